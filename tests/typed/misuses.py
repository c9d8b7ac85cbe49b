"""Misuses that mypy --strict must report against the installed stubs
(tests/test_typing.py): each line marked "# E: code" is reported with that
error code, and no other line is. Never run."""

import pandas as pd

from marquel import PSXTicker, get_history, get_intraday, get_orderbook
from marquel.analysis import stats
from marquel.endpoints.basket_roll import get_basket_roll

get_history(42)  # E: call-overload
stats.returns(pd.DataFrame(), column=1)  # E: arg-type
stats.var(pd.DataFrame(), confidence=0.01)  # E: call-arg
get_history("OGDC", periods="1mo")  # E: call-overload

# The records are None when nothing can be had.
ticks = get_intraday("OGDC", format="json")
print(ticks[:1])  # E: index

# format="json" gives records, not a frame.

book = get_orderbook(format="json")
if book is not None:
    print(book.head())  # E: attr-defined

print(PSXTicker("OGDC").dividends().head())  # E: union-attr

# So does any format but "dataframe" for the index constituents.
constituents = get_basket_roll("KSE100", "json")
if constituents is not None:
    print(constituents.loc["OGDC"])  # E: attr-defined
