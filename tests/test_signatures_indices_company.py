"""Declared annotations of the index and company endpoints."""

import importlib

import pytest

from declared_records import parameters_text, records_declaring

FRAME_OR_RECORDS = "Optional[Union[pd.DataFrame, Dict[str, Any]]]"

# module, function, parameters as "name: annotation" (a bare name has none), result ("" for none)
SIGNATURES = [
    ("indices", "get_index", "index_name: str, format: str", ""),
    ("indices", "get_all_indices", "format: str", ""),
    ("indices", "_parse_basket_roll_html", "soup, index_name: str", ""),
    ("indices", "_parse_basket_roll_data", "data: Dict[str, Any], index_name: str", ""),
    ("gauge_strip", "get_gauge_strip", "format: str", ""),
    ("gauge_strip", "get_index_overview", "index_name: str, format: str", ""),
    ("gauge_strip", "_parse_gauge_strip_html", "soup", ""),
    ("gauge_strip", "get_homepage_gauge_strip", "format: str", ""),
    ("gauge_depth", "get_gauge_depth", "index_name: str, format: str", FRAME_OR_RECORDS),
    ("gauge_depth", "get_all_gauge_strip_detailed", "format: str", FRAME_OR_RECORDS),
    ("gauge_depth", "_extract_index_data", "panel, index_name: str", "Dict[str, Any]"),
    ("gauge_depth", "_extract_range_from_text", "text: str", "Optional[Dict[str, Any]]"),
    ("gauge_depth", "_extract_additional_data", "panel, data: Dict[str, Any]", "None"),
    ("gauge_depth", "_create_index_dataframe", "data: Dict[str, Any], index_name: str", "Optional[pd.DataFrame]"),
    ("gauge_depth", "get_index_comparison", "indices: list, format: str", FRAME_OR_RECORDS),
    ("basket_roll", "get_basket_roll", "index_code: str, format: str, force_refresh: bool", ""),
    ("issuer_profile", "get_issuer_profile", "symbol: str, format: str", FRAME_OR_RECORDS),
    ("issuer_profile", "_parse_fundamentals_html", "soup, symbol: str", "Optional[pd.DataFrame]"),
    ("announcements", "get_announcements", "symbol: str, format: str", ""),
    ("announcements", "_parse_announcements_html", "soup, symbol: str", ""),
    ("dividends", "get_dividend_info", "symbol: str, format: str", FRAME_OR_RECORDS),
    ("dividends", "get_dividend_history", "symbol: str, format: str", FRAME_OR_RECORDS),
]


def declaration(module, name):
    (record,) = records_declaring(module, name)
    return record[2], record[3] or ""


@pytest.mark.parametrize("module_name, name, parameters, result", SIGNATURES)
def test_declared_annotations(module_name, name, parameters, result):
    module = importlib.import_module(f"marquel.endpoints.{module_name}")
    params, declared_result = declaration(module, name)
    assert parameters_text(params) == parameters
    assert declared_result == result
    # Each text evaluates in the module's namespace, as a Python function's annotations do;
    # where the function exposes __annotations__, they are those values.
    expected = {p[0]: eval(p[1], vars(module)) for p in params if p[1]}
    if result:
        expected["return"] = eval(result, vars(module))
    annotations = getattr(getattr(module, name), "__annotations__", None)
    if annotations is not None:
        assert annotations == expected
