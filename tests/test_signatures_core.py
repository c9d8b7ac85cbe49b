"""Declared annotations of the core services, price history and market boards.

Each row gives a function's parameters as they are declared, "name: annotation"
or the bare name where the parameter has none, and its declared result (None
where it has none). They are read from the module's declarations, which the
type stubs and the run-time signatures are made from.
"""

import importlib

import pytest

from declared_records import parameters_text, records_declaring

FRAME_OR_RECORDS = "Optional[Union[pd.DataFrame, Dict[str, Any]]]"
DATE_OR_TEXT = "Optional[Union[date, str]]"

DECLARED = [
    ("marquel.core.fetchers", "fetch_html", "url: str, timeout: float, ttl: Optional[float]", "str"),
    ("marquel.core.fetchers", "fetch_json", "url: str, timeout: float, ttl: Optional[float]", None),
    ("marquel.core.fetchers", "fetch_post",
     "url: str, data: dict, timeout: float, ttl: Optional[float], kind: str", None),
    ("marquel.core.fetchers", "_reset_session", "", None),
    ("marquel.core.fetchers", "_browser_get", "url: str, timeout: float", "requests.Response"),
    ("marquel.core.parse", "clean_text", "text: str", "Optional[str]"),
    ("marquel.core.parse", "parse_range", "value: str", "Optional[tuple]"),
    ("marquel.core.parse", "extract_table_data", "soup: BeautifulSoup, table_selector: str",
     "Optional[pd.DataFrame]"),
    ("marquel.core.parse", "extract_stats_items", "soup: BeautifulSoup, panel_selector: str", "Dict[str, Any]"),
    ("marquel.core.parse", "_clean_value_by_type", "label: str, value: str", "Any"),
    ("marquel.core.parse", "extract_json_data", "response_text: str", "Optional[Dict[str, Any]]"),
    ("marquel.core.code_reader", "parse_symbol_from_td", "td_element: Tag", "Dict[str, any]"),
    ("marquel.core.code_reader", "parse_symbols_from_table", "soup: BeautifulSoup, table_selector: Optional[str]",
     "List[Dict[str, any]]"),
    ("marquel.core.code_reader", "extract_symbol_from_href", "href: str", "Optional[str]"),
    ("marquel.core.normalize", "normalize_field_names", "df: pd.DataFrame, inplace: bool", "pd.DataFrame"),
    ("marquel.core.normalize", "normalize_numeric_values", "df: pd.DataFrame, fill_na: bool", None),
    ("marquel.core.normalize", "ensure_no_nulls", "df: pd.DataFrame, default_values: Dict[str, Any]", None),
    ("marquel.core.clean", "clean_numeric_series", "series: pd.Series, is_percent: bool, as_int: bool, default",
     None),
    ("marquel.core.clean", "clean_indices_series", "series", None),
    ("marquel.core.export", "save_dataframe", "df: pd.DataFrame, path: str, format: str", "str"),
    ("marquel.core.export", "_ensure_parent", "path: str", "None"),
    ("marquel.format.record_codec", "to_json", "df: pd.DataFrame, orient: str", "Union[Dict[str, Any], list]"),
    ("marquel.format.record_codec", "to_json_string", "df, orient: str, indent: int", "str"),
    ("marquel.format.record_codec", "format_json_for_api", "df", "Dict[str, Any]"),
    ("marquel.format.record_codec", "clean_json_data", "data", "Any"),
    ("marquel.format.tables", "beautify_dataframe", "df: pd.DataFrame, symbol: Optional[str]", None),
    ("marquel.format.tables", "format_volume", "value: Union[float, int, str]", None),
    ("marquel.format.tables", "format_dataframe_display", "df: pd.DataFrame", None),
    ("marquel.endpoints.historical", "get_historical_data",
     f"symbol: str, start_date: {DATE_OR_TEXT}, end_date: {DATE_OR_TEXT}, max_workers: int, show_progress: bool",
     "pd.DataFrame"),
    ("marquel.endpoints.historical", "get_multiple_symbols",
     f"symbols: List[str], start_date: {DATE_OR_TEXT}, end_date: {DATE_OR_TEXT}, max_workers: int, "
     "show_progress: bool", "pd.DataFrame"),
    ("marquel.endpoints.historical", "_generate_date_range", "start: date, end: date", "List[date]"),
    ("marquel.endpoints.historical", "_download_data", "symbol: str, date: date", None),
    ("marquel.endpoints.historical", "_preprocess_data", "data: List[pd.DataFrame]", None),
    ("marquel.endpoints.timeseries", "get_intraday", "symbol: str, format: str, show_progress: bool",
     FRAME_OR_RECORDS),
    ("marquel.endpoints.timeseries", "get_history", "symbol: str, period: str, format: str, show_progress: bool",
     FRAME_OR_RECORDS),
    ("marquel.endpoints.timeseries", "_parse_historical_data", "data: Dict[str, Any], symbol: str, period: str",
     "Optional[pd.DataFrame]"),
    ("marquel.endpoints.quote_sheet", "get_quote_sheet", "format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.quote_sheet", "get_symbol_quote", "symbol: str, format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.quote_sheet", "_parse_quote_sheet_data", "data: Dict[str, Any]", "Optional[pd.DataFrame]"),
    ("marquel.endpoints.bid_ladder", "get_orderbook", "symbol: Optional[str], format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.bid_ladder", "get_symbol_orderbook", "symbol: str, format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.bid_ladder", "get_symbols", "", "pd.DataFrame"),
    ("marquel.endpoints.performers", "get_performers", "category: str, format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.performers", "get_top_losers", "format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.performers", "_parse_performers_html", "soup, category: str", "Optional[pd.DataFrame]"),
    ("marquel.endpoints.performers", "_parse_performers_data", "data: Dict[str, Any], category: str",
     "Optional[pd.DataFrame]"),
    ("marquel.endpoints.sectors", "get_sector_summary", "sector_code: Optional[str], format: str",
     FRAME_OR_RECORDS),
    ("marquel.endpoints.sectors", "get_sector_constituents", "sector_code: str, format: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.sectors", "_parse_sector_constituents_html", "soup, sector_code: str", FRAME_OR_RECORDS),
    ("marquel.endpoints.sectors", "_parse_sector_constituents_data", "data: Dict[str, Any], sector_code: str",
     "Optional[pd.DataFrame]"),
    ("marquel.core.cache", "cache_get", "key: str", "Any"),
    ("marquel.core.cache", "cache_set", "key: str, value: Any, ttl: float", "None"),
    ("marquel.core.cache", "get_cached_barred_roll", "", "Optional[pd.DataFrame]"),
    ("marquel.core.cache", "set_cached_combined_listings", "df: pd.DataFrame", "None"),
    ("marquel.core.fetch", "get_html", "url: str", "Optional[BeautifulSoup]"),
    ("marquel.core.parsers", "parse_quote_sheet_html", "html: str", "pd.DataFrame"),
    ("marquel.core.parsers", "parse_performers_html", "html: str", "Dict[str, pd.DataFrame]"),
    ("marquel.core.parsers", "parse_timeseries_eod_json", "data: Any", "Optional[pd.DataFrame]"),
    ("marquel.core.parsers", "parse_snapshot_html", "html: str", "Dict[str, Dict[str, str]]"),
    ("marquel.core.utils", "validate_symbol", "symbol: str", "str"),
    ("marquel.core.utils", "format_period", "period: str", "Tuple[datetime, datetime]"),
    ("marquel.core.utils", "round_numeric_values", "value: Any, decimals: int", "Any"),
    ("marquel.core.utils", "get_psx_gauge_strip_codes", "", "Dict[str, str]"),
    ("marquel.endpoints.constants", "get_index_url", "code: str", "str"),
    ("marquel.endpoints.constants", "get_timeseries_eod_url", "symbol: str", "str"),
]

MODULES = sorted({row[0] for row in DECLARED})


def declarations(name):
    return importlib.import_module(name).__mq_declarations__


def declared(name, function):
    """(parameters, result) as the module declares them; None where there is no result annotation."""
    records = records_declaring(importlib.import_module(name), function)
    assert records, f"{name}.{function} is not declared"
    _, _, params, result = records[-1]
    return parameters_text(params), result or None


@pytest.mark.parametrize("name, function, params, result", DECLARED)
def test_declared_annotations(name, function, params, result):
    assert declared(name, function) == (params, result)


@pytest.mark.parametrize("name", MODULES)
def test_every_annotation_evaluates_in_its_module(name):
    namespace = dict(vars(importlib.import_module(name)))
    for record in declarations(name):
        if record[0] == "def":
            for text in [param[1] for param in record[2]] + [record[3]]:
                if text:
                    eval(text, namespace)
