"""Member cost of PSXTicker beside a plain Python class with the same bodies.

    .venv/bin/python bench/ticker_members.py

PSXTicker's members are C++ functions bound as Python methods; this times
reading t.symbol, constructing a ticker, calls of history() and intraday()
(which reaches history() through the instance) whose series lookup returns a
cached result, and the snapshot property, over a Python stand-in and over the
library's own snapshot endpoint answering from a cached page, against the same
bodies written in Python. Prints nanoseconds
per operation (the timing loop's own cost taken off) and the ratio
PSXTicker / Python class (the median over runs made side by side); the goal
is a ratio of at most 1.1.
"""
import timeit

import pandas as pd

from marquel import ticker
from marquel.endpoints import snapshot
from marquel.core.errors import PSXNotFoundError, PSXScopeError
from marquel.ticker import PSXTicker


def check_text(name, value, none_allowed=False):
    if type(value) is not str and not (none_allowed and value is None):
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")


class PyTicker:
    def __init__(self, symbol: str) -> None:
        check_text("symbol", symbol)
        self.symbol = symbol.upper().strip()

    def history(self, period: str = "1y", interval: str = "1d", to_csv=None) -> pd.DataFrame:
        check_text("period", period)
        check_text("interval", interval)
        check_text("to_csv", to_csv, none_allowed=True)
        if interval == "1d":
            df = get_history(self.symbol, period=period, format="dataframe")
        elif interval == "1m":
            df = get_intraday(self.symbol, format="dataframe")
        else:
            raise PSXScopeError("interval must be '1d' or '1m'")
        if df is None or df.empty:
            raise PSXNotFoundError("No data returned for requested timeseries")
        if to_csv:
            df.to_csv(to_csv)
        return df

    def intraday(self) -> pd.DataFrame:
        return self.history(period="1d", interval="1m")

    @property
    def snapshot(self) -> dict:
        try:
            data = get_snapshot(self.symbol, format="dict")
            if type(data) is dict:
                return data
        except Exception:
            pass
        return {}


class Cached:
    """A cached result as light as possible, so that the member cost shows."""

    empty = False


RESULT = Cached()


def get_history(symbol, period, format):
    return RESULT


def get_intraday(symbol, format):
    return RESULT


TABS = {"REG": {"Open": "198.25"}}


def python_snapshot(symbol, format):
    return TABS


get_snapshot = python_snapshot


def endpoint_snapshot():
    """The library's own get_snapshot, its page fetch and page reader answered
    by C callables that hand back a cached page and its reading."""
    snapshot.fetch_html = "<cached page>".format
    snapshot.parse_snapshot_html = {"<cached page>": TABS}.get
    return snapshot.get_snapshot


# (label, statement, the snapshot lookup both classes call, counted in the goal)
CASES = [
    ("t.symbol", "t.symbol", python_snapshot, True),
    ("Ticker('ogdc')", "Ticker('ogdc')", python_snapshot, True),
    ("t.history()", "t.history()", python_snapshot, True),
    ("t.history('5y', interval='1d')", "t.history('5y', interval='1d')", python_snapshot, True),
    ("t.intraday()", "t.intraday()", python_snapshot, True),
    # The interpreter runs a property whose getter is a Python function inline
    # in the caller's frame (and the Python stand-in it calls too), and reads
    # self.symbol and the module global through specialised instructions; a
    # C++ getter is called, and looks both up, through the C API. Shown for
    # what it costs.
    ("t.snapshot (Python stand-in)", "t.snapshot", python_snapshot, False),
    ("t.snapshot (the endpoint, cached)", "t.snapshot", None, True),
]


def per_call(statement, namespaces, number=200_000, repeat=15):
    """ns per run of statement in each namespace (the timing loop's own cost
    taken off): the runs alternate, each side keeps its best run, and the ratio
    of the first side to the second is the median of the ratios of runs made
    side by side, so a busy moment of the machine weighs on both alike."""
    timers = [timeit.Timer(statement, globals=ns) for ns in namespaces]
    empty = timeit.Timer("pass")
    runs = [[] for _ in timers]
    loop = float("inf")
    for _ in range(repeat):
        loop = min(loop, empty.timeit(number) / number)
        for i, timer in enumerate(timers):
            runs[i].append(timer.timeit(number) / number)
    best = [(min(r) - loop) * 1e9 for r in runs]
    ratios = sorted((a - loop) / (b - loop) for a, b in zip(runs[0], runs[-1]))
    return best, ratios[len(ratios) // 2]


def main():
    ticker.get_history = get_history
    ticker.get_intraday = get_intraday
    print(f"{'operation':34} {'PSXTicker ns':>12} {'Python ns':>10} {'ratio':>6}")
    worst = 0.0
    global get_snapshot
    for label, statement, lookup, in_goal in CASES:
        get_snapshot = ticker.get_snapshot = lookup or endpoint_snapshot()
        (ours, theirs), ratio = per_call(statement, [{"t": PSXTicker("OGDC"), "Ticker": PSXTicker},
                                                     {"t": PyTicker("OGDC"), "Ticker": PyTicker}])
        if in_goal:
            worst = max(worst, ratio)
        print(f"{label:34} {ours:12.1f} {theirs:10.1f} {ratio:6.2f}{'' if in_goal else '  (not in the goal)'}")
    print(f"worst ratio of attribute reads, construction and method calls {worst:.2f} (goal: at most 1.1)")


if __name__ == "__main__":
    main()
