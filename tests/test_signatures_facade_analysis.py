"""Declared annotations of the ticker, market, listings and analytics modules.

Each row is a function as its module declares it (__mq_declarations__, the
record that the type stubs and the run-time signatures are made from): every
parameter with its annotation text, then the result's; a bare name or no
"->" means that none is declared. Every text must also evaluate in the
module's namespace, as Python evaluates a def's annotations (and resolves a
string annotation, as typing.get_type_hints does).
"""
import importlib

import pytest

from declared_records import parameters_text, records_declaring

FRAMES = "Union[pd.DataFrame, Dict[str, pd.DataFrame]]"
SERIES = "Union[pd.Series, Dict[str, pd.Series]]"
FLOATS = "Union[float, Dict[str, float]]"
THREE = "Tuple[pd.Series, pd.Series, pd.Series]"


def declared_text(record):
    """(name: annotation, ...) -> result, as a Python def would read."""
    if record[0] == "property":
        params, result = "self", record[2]
    else:
        params, result = parameters_text(record[2]), record[3]
    return f"({params})" + (f" -> {result}" if result else "")


def annotation_texts(record):
    if record[0] == "property":
        return [record[2]]
    return [p[1] for p in record[2] if p[1]] + ([record[3]] if record[3] else [])


@pytest.mark.parametrize("module_name, function, declared", [
    ("marquel.ticker", "PSXTicker.__init__", "(self, symbol: str)"),
    ("marquel.ticker", "PSXTicker.get_historical",
     "(self, start_date: Optional[str], end_date: Optional[str], max_workers: int, show_progress: bool)"
     " -> pd.DataFrame"),
    ("marquel.ticker", "PSXTicker.dividends", "(self) -> pd.DataFrame"),
    ("marquel.ticker", "PSXTicker.snapshot", "(self) -> Dict[str, Any]"),
    ("marquel.market", "top_performers", "() -> Dict[str, pd.DataFrame]"),
    ("marquel.market", "get_indices", "() -> pd.DataFrame"),
    ("marquel.market", "get_sector_breakdown", "() -> Dict[str, Any]"),
    ("marquel.endpoints.approved_roll", "get_approved_roll", "(format: str)"),
    ("marquel.endpoints.approved_roll", "_clean_approved_roll_data", "(df)"),
    ("marquel.endpoints.approved_roll", "_normalize_sector_name", "(sector: str) -> str"),
    ("marquel.endpoints.approved_roll", "_parse_index_memberships", "(listed_in: str)"),
    ("marquel.endpoints.approved_roll", "get_symbols_by_index", "(index_name: str, format: str)"),
    ("marquel.endpoints.barred_roll", "_categorize_market_cap", "(shares: int) -> str"),
    ("marquel.endpoints.barred_roll", "get_compliance_summary", "(format: str)"),
    ("marquel.endpoints.barred_roll", "get_non_compliant_by_reason", "(reason: str, format: str)"),
    ("marquel.analysis.stats", "_get_price_column", "(df: pd.DataFrame, column: str) -> str"),
    ("marquel.analysis.stats", "returns", f"(df: {FRAMES}, column: str) -> {SERIES}"),
    ("marquel.analysis.stats", "correlation_matrix",
     "(df_dict: Dict[str, pd.DataFrame], column: str) -> pd.DataFrame"),
    ("marquel.analysis.stats", "beta", "(df_stock: pd.DataFrame, df_market: pd.DataFrame, column: str) -> float"),
    ("marquel.analysis.stats", "var", f"(df: {FRAMES}, confidence_level: float, column: str) -> {FLOATS}"),
    ("marquel.analysis.performance", "sharpe_ratio",
     f"(df: {FRAMES}, risk_free_rate: float, column: str, periods_per_year: int) -> {FLOATS}"),
    ("marquel.analysis.performance", "drawdown_duration", f"(df: {FRAMES}, column: str) -> {SERIES}"),
    ("marquel.analysis.performance", "jensen_alpha",
     "(df_stock: pd.DataFrame, df_market: pd.DataFrame, risk_free_rate: float, column: str,"
     " periods_per_year: int) -> float"),
    ("marquel.analysis.performance", "performance_summary",
     f"(df: {FRAMES}, risk_free_rate: float, column: str) -> Union[Dict, Dict[str, Dict]]"),
    ("marquel.analysis.insights", "interpret_stock",
     "(df: 'pd.DataFrame', symbol: 'Optional[str]', risk_free_rate: 'float') -> 'Dict'"),
    ("marquel.analysis.insights", "interpret_portfolio",
     "(portfolio_data: 'Dict[str, pd.DataFrame]', risk_free_rate: 'float') -> 'Dict'"),
    ("marquel.analysis.insights", "generate_trading_signals",
     "(df: 'pd.DataFrame', symbol: 'Optional[str]') -> 'Dict'"),
    ("marquel.analysis.insights", "market_sentiment_analysis", "(market_data: 'Dict[str, pd.DataFrame]') -> 'Dict'"),
    ("marquel.endpoints.snapshot", "get_snapshot", "(symbol: str, format: str) -> Dict[str, Dict[str, str]]"),
    ("marquel.analysis.indicators", "rsi", f"(df: {FRAMES}, window: int, column: Optional[str]) -> {SERIES}"),
    ("marquel.analysis.indicators", "macd",
     f"(df: {FRAMES}, fast: int, slow: int, signal: int, column: Optional[str])"
     f" -> Union[{THREE}, Dict[str, {THREE}]]"),
    ("marquel.analysis.indicators", "bollinger_bands",
     f"(df: {FRAMES}, window: int, num_std: float, column: Optional[str]) -> Union[{THREE}, Dict[str, {THREE}]]"),
])
def test_declared_annotations(module_name, function, declared):
    module = importlib.import_module(module_name)
    record = records_declaring(module, function)[-1]
    assert declared_text(record) == declared
    namespace = vars(module)
    for text in annotation_texts(record):
        value = eval(text, namespace)
        if isinstance(value, str):
            eval(value, namespace)
