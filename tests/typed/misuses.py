"""Misuses that mypy --strict and pyright in strict mode must report against
the installed stubs (tests/test_typing.py): each line marked
"# E: <mypy code> <pyright rule>" is reported by mypy with that error code and
by pyright with that rule, and no other line is. Never run."""

from typing import Dict, List

import pandas as pd

import marquel
from marquel import PSXTicker, get_history, get_intraday, get_orderbook
from marquel.analysis import indicators, performance, stats
from marquel.endpoints.basket_roll import get_basket_roll
from marquel.endpoints.dividends import *  # pyright: ignore[reportWildcardImportFromLibrary]

get_history(42)  # E: call-overload reportArgumentType
stats.returns(pd.DataFrame(), column=1)  # E: call-overload reportCallIssue
stats.var(pd.DataFrame(), confidence=0.01)  # E: call-overload reportCallIssue
get_history("OGDC", periods="1mo")  # E: call-overload reportCallIssue

# The records are None when nothing can be had.
ticks = get_intraday("OGDC", format="json")
print(ticks[:1])  # E: index reportOptionalSubscript

# format="json" gives records, not a frame.
book = get_orderbook(format="json")
if book is not None:
    print(book.head())  # E: attr-defined reportAttributeAccessIssue

print(PSXTicker("OGDC").dividends().head())  # E: union-attr reportOptionalMemberAccess

# The dividends module exports its two functions, not the names it imports.
print(get_dividend_info("OGDC"), validate_symbol("OGDC"))  # E: name-defined reportUndefinedVariable

# A subpackage gives its modules by name, and nothing else.
marquel.endpoints.quotes.get_quote_sheet()  # E: attr-defined reportAttributeAccessIssue

# So does any format but "dataframe" for the index constituents.
constituents = get_basket_roll("KSE100", "json")
if constituents is not None:
    print(constituents.loc["OGDC"])  # E: attr-defined reportAttributeAccessIssue


def a_format_the_checker_cannot_know(fmt: str) -> None:
    either = get_intraday("OGDC", fmt)
    if either is not None:
        print(either.head())  # E: union-attr reportAttributeAccessIssue


def results_used_as_another_type(df: pd.DataFrame, frames: Dict[str, pd.DataFrame]) -> None:
    # A dict of frames gives a dict of results, one frame gives one result.
    worst: float = stats.var(frames)  # E: assignment reportAssignmentType
    ratios: Dict[str, float] = performance.sharpe_ratio(df)  # E: assignment reportAssignmentType
    summary = performance.performance_summary(df)
    print(summary["OGDC"]["sharpe_ratio"])  # E: index reportIndexIssue
    per_symbol = indicators.macd(frames)
    print(per_symbol[0])  # E: index reportArgumentType
    rows: List[str] = get_history("OGDC", format="json") or []  # E: assignment reportAssignmentType
    print(worst, ratios, rows)
