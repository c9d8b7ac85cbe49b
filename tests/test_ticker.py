import collections
import datetime
import inspect
import math
import sys
import types

import pandas as pd
import pytest
import requests

import marquel.endpoints.dividends as dividends_module
from marquel import ticker
from marquel.core.errors import PSXHTTPError, PSXNotFoundError, PSXScopeError, PSXTimeoutError
from marquel.core.parsers import parse_basket_roll_html, parse_quote_sheet_html
from marquel.ticker import PSXTicker, Ticker
from help_text import help_text
from portal import read_page

MARKET_WATCH = "/market-watch"
BOARD = "/trading-board/REG/main"
QUOTE_FIELDS = ["Sector", "Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low"]


@pytest.fixture
def market(portal):
    """The portal's quote sheet, trading board, sector summary and OGDC's company page."""
    portal.page(MARKET_WATCH, "market_watch.html")
    portal.page(BOARD, "trading_board.html")
    portal.page("/sector-summary/sectorwise", "sector_summary.html")
    portal.page("/company/OGDC", "company_ogdc.html")
    return portal


@pytest.fixture(scope="module")
def sheet():
    return parse_quote_sheet_html(read_page("market_watch.html"))


class Frame:
    """A stand-in frame: history() reads `empty` and calls `to_csv`, nothing else."""

    def __init__(self, empty=False):
        self.empty = empty
        self.written = []

    def to_csv(self, path):
        self.written.append(path)


def frame_of(labels, **columns):
    return pd.DataFrame({"Current": range(len(labels)), **columns}, index=pd.Index(labels, dtype=object))


# ---------------------------------------------------------------- the class


@pytest.mark.parametrize("given, stored", [(" ogdc ", "OGDC"), ("hbl\t", "HBL"), ("", ""), ("kse100", "KSE100")])
def test_the_symbol_is_upper_cased_and_stripped(given, stored):
    t = Ticker(given)
    assert vars(t) == {"symbol": stored}
    assert Ticker is PSXTicker and type(t) is PSXTicker


class Text(str):
    pass


@pytest.mark.parametrize("given", [None, b"OGDC", Text("OGDC"), 7])
def test_the_symbol_must_be_text(given):
    with pytest.raises(TypeError) as raised:
        PSXTicker(given)
    assert str(raised.value) == f"Argument 'symbol' has incorrect type (expected str, got {type(given).__name__})"


MEMBERS = [
    ("__init__", "Keep the symbol, stripped and upper-cased (\" ogdc \" gives OGDC)."),
    ("_find_symbol_in_quote_sheet", "Find symbol in Market Watch DataFrame with robust matching."),
    ("info", "Get comprehensive company info from company fundamentals and market watch."),
    ("history", "Get historical price data (EOD or Intraday)."),
    ("sector", "Get sector information for this symbol."),
    ("intraday", "Convenience method for 1m intraday data (last ~2 days)."),
    ("dividends", "Get dividend information for this symbol."),
    ("fast_info", "Quick metrics from Market Watch row (price, change, volume)."),
    ("get_historical", "Get full OHLCV historical data for this symbol."),
    ("orderbook", "Get orderbook/trading board data for this symbol."),
    ("order_book", "Alias for orderbook(). Deprecated - use orderbook() instead."),
    ("announcements", "Get company announcements (financial results, board meetings, etc.)."),
    ("quote_sheet", "Get Market Watch row for this symbol."),
    ("quotesheet", "Alias for quote_sheet(). Deprecated - use quote_sheet() instead."),
    ("snapshot", "Get comprehensive snapshot data from all tabs on company page."),
    ("constituents", "Get index constituents. Only valid for index tickers."),
]
PROPERTIES = {"info", "fast_info", "snapshot"}


def test_a_plain_class_with_its_members_in_order():
    assert PSXTicker.__bases__ == (object,) and type(PSXTicker) is type
    assert PSXTicker.__module__ == "marquel.ticker" and PSXTicker.__qualname__ == "PSXTicker"
    names = [name for name in vars(PSXTicker) if name not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert names == [name for name, _ in MEMBERS]
    for name, help_text in MEMBERS:
        member = vars(PSXTicker)[name]
        assert isinstance(member, property) == (name in PROPERTIES)
        doc = member.__doc__
        assert (doc.splitlines()[0] if doc else None) == help_text
    t = PSXTicker("OGDC")
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(t, name, {})


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, symbol: str)"),
    ("_find_symbol_in_quote_sheet", "(self, df: pandas.core.frame.DataFrame) -> pandas.core.frame.DataFrame"),
    ("history", "(self, period: str = '1y', interval: str = '1d', to_csv: Optional[str] = None)"
                " -> pandas.core.frame.DataFrame"),
    ("get_historical", "(self, start_date: Optional[str] = None, end_date: Optional[str] = None, "
                       "max_workers: int = 5, show_progress: bool = True) -> pandas.core.frame.DataFrame"),
    ("orderbook", "(self) -> pandas.core.frame.DataFrame"),
    ("dividends", "(self) -> pandas.core.frame.DataFrame"),
])
def test_members_are_methods_as_python_makes_them(name, signature):
    t = PSXTicker("OGDC")
    member = getattr(PSXTicker, name)
    assert str(inspect.signature(member)) == signature
    assert member.__name__ == name and member.__qualname__ == f"PSXTicker.{name}"
    assert member.__module__ == "marquel.ticker"
    bound = getattr(t, name)
    assert isinstance(bound, types.MethodType) and bound.__self__ is t and bound.__func__ is member
    assert str(inspect.signature(bound)) == signature.replace("self, ", "").replace("self", "")
    assert inspect.ismethoddescriptor(member) and inspect.isroutine(bound)
    assert ("return" in member.__annotations__) == (" -> " in signature)


def test_properties_carry_their_annotations():
    assert PSXTicker.info.fget.__annotations__ == {"return": ticker.Dict[str, ticker.Any]}
    assert str(inspect.signature(PSXTicker)) == "(symbol: str)"


def test_help_lists_the_members_with_their_signatures():
    text = help_text(PSXTicker)
    for line in ["history(self, period: str = '1y', interval: str = '1d', to_csv: Optional[str] = None) "
                 "-> pandas.core.frame.DataFrame", "Get historical price data (EOD or Intraday).",
                 "Readonly properties defined here:", "fast_info",
                 "Quick metrics from Market Watch row (price, change, volume)."]:
        assert line in text


@pytest.mark.parametrize("call, message", [
    (lambda t: t.sector(1), "PSXTicker.sector() takes 1 positional argument but 2 were given"),
    (lambda t: t.history("1y", "1d", None, 4), "PSXTicker.history() takes from 1 to 4 positional arguments "
                                              "but 5 were given"),
    (lambda t: t.history(days=3), "PSXTicker.history() got an unexpected keyword argument 'days'"),
    (lambda t: PSXTicker(), "PSXTicker.__init__() missing required argument 'symbol' (pos 2)"),
    # a property's getter called by hand is bound and checked as any member
    (lambda t: PSXTicker.snapshot.fget(t, 1), "PSXTicker.snapshot() takes 1 positional argument but 2 were given"),
    (lambda t: PSXTicker.info.fget(), "PSXTicker.info() missing required argument 'self' (pos 1)"),
    (lambda t: PSXTicker.fast_info.fget(t, symbol="X"), "PSXTicker.fast_info() got an unexpected keyword argument "
                                                        "'symbol'"),
])
def test_argument_count_errors_name_the_method(call, message):
    with pytest.raises(TypeError) as raised:
        call(PSXTicker("OGDC"))
    assert str(raised.value) == message


def test_members_reach_each_other_through_the_instance(monkeypatch, sheet):
    class Mine(PSXTicker):
        def __init__(self, symbol):
            super().__init__(symbol)
            self.calls = []

        def orderbook(self):
            return "my book"

        def quote_sheet(self):
            self.calls.append("quote_sheet")
            return sheet.loc[["OGDCXD"]]

        def history(self, period="1y", interval="1d", to_csv=None):
            return (period, interval)

    mine = Mine("ogdc")
    assert mine.symbol == "OGDC"
    assert mine.order_book() == "my book"
    assert mine.intraday() == ("1d", "1m")
    assert mine.fast_info["symbol"] == "OGDCXD" and mine.calls == ["quote_sheet"]  # through quotesheet()
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: None)
    assert mine.info["Market Watch"]["Sector"] == "OIL & GAS EXPLORATION COMPANIES"
    assert mine.calls == ["quote_sheet", "quote_sheet"]


# ---------------------------------------------------------------- price history


def test_history_reads_the_series_of_its_interval(monkeypatch):
    calls = []
    eod, ticks = Frame(), Frame()
    monkeypatch.setattr(ticker, "get_history", lambda *a, **k: calls.append(("eod", a, k)) or eod)
    monkeypatch.setattr(ticker, "get_intraday", lambda *a, **k: calls.append(("int", a, k)) or ticks)
    t = PSXTicker("ogdc")
    assert t.history() is eod
    assert t.history("5y") is eod
    assert t.history(period="5y", interval="1m") is ticks  # the period is not used
    assert t.intraday() is ticks
    assert calls == [("eod", ("OGDC",), {"period": "1y", "format": "dataframe"}),
                     ("eod", ("OGDC",), {"period": "5y", "format": "dataframe"}),
                     ("int", ("OGDC",), {"format": "dataframe"}),
                     ("int", ("OGDC",), {"format": "dataframe"})]
    assert eod.written == [] and ticks.written == []


@pytest.mark.parametrize("interval", ["5m", "1D", "", "1d "])
def test_other_intervals_are_out_of_scope(portal, interval):
    with pytest.raises(PSXScopeError) as raised:
        PSXTicker("OGDC").history(interval=interval)
    assert str(raised.value) == "interval must be '1d' or '1m'"
    assert len(portal.calls) == 0


@pytest.mark.parametrize("result", [None, Frame(empty=True)])
def test_no_series_is_not_found_and_writes_nothing(monkeypatch, result, tmp_path):
    monkeypatch.setattr(ticker, "get_history", lambda *a, **k: result)
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker("OGDC").history(to_csv=str(tmp_path / "x.csv"))
    assert str(raised.value) == "No data returned for requested timeseries"
    assert raised.value.__context__ is None and raised.value.__cause__ is None
    assert list(tmp_path.iterdir()) == []


def test_history_to_csv(portal, tmp_path):
    portal.page("/timeseries/eod/OGDC", "timeseries_eod_ogdc.json", content_type="application/json")
    path = tmp_path / "ogdc.csv"
    df = PSXTicker("OGDC").history(period="1mo", to_csv=str(path))
    written = pd.read_csv(path, index_col=0, parse_dates=[0, 1])
    assert written.index.name == df.index.name == "DATE" and len(written) == len(df) > 0
    assert list(written.columns) == list(df.columns)
    assert written["CLOSE"].tolist() == df["CLOSE"].tolist()
    frame = Frame()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ticker, "get_history", lambda *a, **k: frame)
        assert PSXTicker("OGDC").history(to_csv="") is frame and frame.written == []
        PSXTicker("OGDC").history(to_csv="out.csv")
        assert frame.written == ["out.csv"]


@pytest.mark.parametrize("options, message", [
    ({"period": 1}, "Argument 'period' has incorrect type (expected str, got int)"),
    ({"interval": None}, "Argument 'interval' has incorrect type (expected str, got NoneType)"),
    ({"to_csv": b"x.csv"}, "Argument 'to_csv' has incorrect type (expected str, got bytes)"),
])
def test_history_argument_types(portal, options, message):
    with pytest.raises(TypeError) as raised:
        PSXTicker("OGDC").history(**options)
    assert str(raised.value) == message and len(portal.calls) == 0


@pytest.mark.parametrize("options, passed", [
    ({}, ("OGDC", None, None, 5, True)),
    ({"start_date": "2024-01-01", "end_date": "2024-03-31"}, ("OGDC", "2024-01-01", "2024-03-31", 5, True)),
    ({"max_workers": 3.9, "show_progress": 0}, ("OGDC", None, None, 3, False)),
    ({"max_workers": True, "show_progress": "yes"}, ("OGDC", None, None, 1, True)),
])
def test_get_historical_passes_its_values_by_position(monkeypatch, options, passed):
    calls = []
    monkeypatch.setattr(ticker, "get_historical_data", lambda *args, **kwargs: calls.append((args, kwargs)) or "df")
    assert PSXTicker("ogdc").get_historical(**options) == "df"
    assert calls == [(passed, {})]
    assert [type(value) for value in calls[0][0][3:]] == [int, bool]


@pytest.mark.parametrize("options, message", [
    ({"max_workers": "3"}, "Argument 'max_workers' has incorrect type (expected int, got str)"),
    ({"start_date": datetime.date(2024, 1, 1)}, "Argument 'start_date' has incorrect type (expected str, got "
                                                 "datetime.date)"),
    ({"end_date": 20240101}, "Argument 'end_date' has incorrect type (expected str, got int)"),
    # the worker count is converted before the dates are checked
    ({"start_date": 1, "max_workers": None}, "Argument 'max_workers' has incorrect type (expected int, got "
                                             "NoneType)"),
])
def test_get_historical_argument_types(monkeypatch, options, message):
    monkeypatch.setattr(ticker, "get_historical_data", lambda *args: pytest.fail("called"))
    with pytest.raises(TypeError) as raised:
        PSXTicker("OGDC").get_historical(**options)
    assert str(raised.value) == message


def test_get_historical_lets_the_download_errors_through(portal):
    for month in (1, 2):
        portal.text("/historical", "<table></table>", method="POST",
                    form={"month": month, "year": 2024, "symbol": "ZZZZ"})
    with pytest.raises(PSXNotFoundError, match="^No historical data found for ZZZZ"):
        PSXTicker("zzzz").get_historical("2024-01-01", "2024-02-10", show_progress=False)
    with pytest.raises(ValueError, match="does not match format"):
        PSXTicker("ZZZZ").get_historical("2024/01/01", show_progress=False)


# ---------------------------------------------------------------- quote sheet


@pytest.mark.parametrize("symbol, labels", [
    ("HUBC", ["HUBC"]),
    ("ogdcxd", ["OGDCXD"]),   # the exact label
    ("OGDC", ["OGDCXD"]),     # without its tag
    ("BOP", ["BOPXDNC"]),     # without every tag
    ("BOPXD", ["BOPXDNC"]),
    ("KEL", ["KELNC"]),
])
def test_the_quote_sheet_row_of_a_symbol(market, sheet, symbol, labels):
    rows = PSXTicker(symbol).quote_sheet()
    pd.testing.assert_frame_equal(rows, sheet.loc[labels])
    pd.testing.assert_frame_equal(PSXTicker(symbol).quotesheet(), rows)


@pytest.mark.parametrize("labels, symbol, found", [
    (["OGDC", "HBLXD"], "OGDC", ["OGDC"]),
    (["OGDC", "HBLXD"], "HBL", ["HBLXD"]),
    (["ogdc", "HBL"], "OGDC", ["ogdc"]),                      # case-blind
    (["ABCXD", "X", "ABCXR"], "ABC", ["ABCXD", "ABCXR"]),      # every match, in frame order
    (["HBLXD", "MEBL", "HBLXD"], "HBL", ["HBLXD", "HBLXD"]),   # each row once
    (["hblXD"], "HBL", ["hblXD"]),                            # tag removed, then case-blind
    (["XD", "XDNC"], "XD", ["XD"]),
    (["XDNC"], "XD", ["XDNC"]),                               # never stripped to nothing
    ([101, 202], "202", [202]),                               # labels compared as text
])
def test_symbol_matching(labels, symbol, found):
    df = frame_of(labels)
    rows = PSXTicker(symbol)._find_symbol_in_quote_sheet(df)
    assert list(rows.index) == found
    assert list(rows["Current"]) == [i for i, label in enumerate(labels) if label in found]


@pytest.mark.parametrize("labels, symbol, message", [
    (["hblxd"], "HBL", "Symbol 'HBL' not found in Market Watch. Available symbols (sample): hblxd"),
    (["A", "B", "C"], "ZZZ", "Symbol 'ZZZ' not found in Market Watch. Available symbols (sample): A, B, C"),
    ([f"S{i}" for i in range(25)], "ZZZ",
     "Symbol 'ZZZ' not found in Market Watch. Available symbols (sample): " + ", ".join(f"S{i}" for i in range(10))),
    ([], "OGDC", "Market Watch is empty"),
])
def test_a_symbol_not_on_the_sheet(labels, symbol, message):
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker(symbol)._find_symbol_in_quote_sheet(frame_of(labels))
    assert str(raised.value) == message


@pytest.mark.parametrize("bare", [None, 5])
def test_a_normalize_symbol_that_gives_no_text_matches_no_bare_label(monkeypatch, bare):
    # 5 once read as text took the length of an eight-letter label and raised TypeError
    df = frame_of(["ABCDEFGH", "OGDCXD"])
    monkeypatch.setattr(ticker, "normalize_symbol", lambda symbol: bare)
    with pytest.raises(PSXNotFoundError, match="^Symbol 'OGDC' not found in Market Watch"):
        PSXTicker("OGDC")._find_symbol_in_quote_sheet(df)
    monkeypatch.setattr(ticker, "fetch_html", lambda url, timeout, ttl: "<html></html>")
    monkeypatch.setattr(ticker, "parse_bid_ladder_html", lambda html: df)
    with pytest.raises(PSXNotFoundError, match="^Symbol OGDC not found on trading board$"):
        PSXTicker("OGDC").orderbook()


def test_the_quote_sheet_is_fetched_again_once_with_a_longer_time_out(monkeypatch, sheet):
    calls = []

    def fetch(url, timeout, ttl):
        calls.append((url, timeout, ttl))
        if len(calls) == 1:
            raise PSXTimeoutError("timed out")
        return read_page("market_watch.html")

    monkeypatch.setattr(ticker, "fetch_html", fetch)
    assert list(PSXTicker("HUBC").quote_sheet().index) == ["HUBC"]
    assert calls == [("https://dps.psx.com.pk/market-watch", 30.0, 30), ("https://dps.psx.com.pk/market-watch", 45.0, 30)]


def test_the_retry_reads_the_fetch_function_and_address_again(monkeypatch, sheet):
    calls = []
    mirror = "https://mirror.example/market-watch"

    def retry(url, timeout, ttl):
        calls.append((url, timeout))
        return read_page("market_watch.html")

    def first(url, timeout, ttl):
        calls.append((url, timeout))
        monkeypatch.setattr(ticker, "fetch_html", retry)
        monkeypatch.setattr(ticker, "QUOTE_SHEET_URL", mirror)
        raise PSXTimeoutError("timed out")

    monkeypatch.setattr(ticker, "fetch_html", first)
    PSXTicker("HUBC").quote_sheet()
    assert calls == [("https://dps.psx.com.pk/market-watch", 30.0), (mirror, 45.0)]


def test_two_failed_fetches_report_the_first(portal):
    portal.fail(MARKET_WATCH, requests.ConnectTimeout("connect timed out"))
    portal.text(MARKET_WATCH, "busy", status=503)
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker("OGDC").quote_sheet()
    assert str(raised.value) == "Failed to fetch Market Watch: connect timed out"
    second = raised.value.__context__
    assert isinstance(second, PSXHTTPError) and str(second).startswith("HTTP 503")
    assert isinstance(second.__context__, PSXTimeoutError)
    assert len(portal.calls) == 2


def test_one_error_raised_by_both_fetches_is_not_made_its_own_context(monkeypatch):
    error = PSXTimeoutError("timed out")

    def fetch(url, timeout, ttl):
        raise error

    monkeypatch.setattr(ticker, "fetch_html", fetch)
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker("OGDC").quote_sheet()
    assert raised.value.__context__ is error and error.__context__ is None


def test_an_interrupt_is_not_retried(monkeypatch):
    calls = []

    def fetch(url, timeout, ttl):
        calls.append(timeout)
        raise KeyboardInterrupt

    monkeypatch.setattr(ticker, "fetch_html", fetch)
    with pytest.raises(KeyboardInterrupt):
        PSXTicker("OGDC").quote_sheet()
    assert calls == [30.0]


def test_fast_info(market, sheet):
    info = PSXTicker("ogdc").fast_info
    assert list(info) == ["Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low", "symbol"]
    row = sheet.loc["OGDCXD"]
    assert info == {**{key: row[key] for key in list(info)[:-1]}, "symbol": "OGDCXD"}


def test_fast_info_of_a_row_without_some_fields(monkeypatch):
    monkeypatch.setattr(PSXTicker, "quote_sheet",
                        lambda self: pd.DataFrame({"Volume": [5], "Current": [1.5], "Other": [0]}, index=["HBLXD"]))
    info = PSXTicker("HBL").fast_info
    assert list(info) == ["Current", "Volume", "symbol"] and info == {"Current": 1.5, "Volume": 5, "symbol": "HBLXD"}


# ---------------------------------------------------------------- order book and constituents


@pytest.mark.parametrize("symbol, label", [("OGDC", "OGDC"), ("ogdc", "OGDC"), ("OGDCXD", "OGDC"),
                                           ("BOPXDNC", "BOP"), ("PSOXR", "PSO")])
def test_the_order_book_of_a_symbol(market, spy, symbol, label):
    fetches = spy(ticker, "fetch_html")
    book = PSXTicker(symbol).orderbook()
    assert list(book.index) == [label]
    assert list(book.columns) == ["BID_PRICE", "BID_VOLUME", "ASK_PRICE", "ASK_VOLUME", "SPREAD"]
    pd.testing.assert_frame_equal(PSXTicker(symbol).order_book(), book)
    assert fetches[0] == (("https://dps.psx.com.pk/trading-board/REG/main",), {"timeout": 20.0, "ttl": 30})


@pytest.mark.parametrize("labels, symbol, message", [
    (["OGDC"], "HUBC", "Symbol HUBC not found on trading board"),
    (["ogdc"], "OGDC", "Symbol OGDC not found on trading board"),  # no case-blind step
    ([], "OGDC", "Trading board is empty"),
])
def test_a_symbol_not_on_the_board(monkeypatch, labels, symbol, message):
    monkeypatch.setattr(ticker, "fetch_html", lambda url, timeout, ttl: "<html></html>")
    monkeypatch.setattr(ticker, "parse_bid_ladder_html", lambda html: frame_of(labels))
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker(symbol).orderbook()
    assert str(raised.value) == message


def test_order_book_fetch_errors_pass_unchanged(portal):
    portal.text(BOARD, "busy", status=503)
    with pytest.raises(PSXHTTPError, match="^HTTP 503 for https://dps.psx.com.pk/trading-board/REG/main$"):
        PSXTicker("OGDC").order_book()
    assert len(portal.calls) == 1  # no retry


def test_constituents_of_an_index(portal, spy):
    portal.page("/indices/KSE30", "basket_roll_kse30.html")
    portal.page("/indices/OGDC", "company_ogdc.html")
    fetches = spy(ticker, "fetch_html")
    pd.testing.assert_frame_equal(PSXTicker("kse30").constituents(),
                                  parse_basket_roll_html(read_page("basket_roll_kse30.html")))
    assert fetches == [(("https://dps.psx.com.pk/indices/KSE30",), {"timeout": 30.0, "ttl": 300})]
    with pytest.raises(PSXScopeError, match="^Constituents available only for index symbols$"):
        PSXTicker("OGDC").constituents()


def test_constituents_errors_pass_unchanged(portal):
    with pytest.raises(ValueError, match="Invalid code for a portal address"):
        PSXTicker(" ").constituents()
    portal.text("/indices/KSE100", "gone", status=404)
    with pytest.raises(PSXHTTPError):
        PSXTicker("KSE100").constituents()


@pytest.mark.parametrize("parser, member, error, message", [
    ("parse_quote_sheet_html", "quote_sheet", PSXNotFoundError, "Market Watch is empty"),
    ("parse_bid_ladder_html", "orderbook", PSXNotFoundError, "Trading board is empty"),
    ("parse_basket_roll_html", "constituents", PSXScopeError, "Constituents available only for index symbols"),
])
def test_a_parser_that_gives_none_reads_as_an_empty_page(monkeypatch, parser, member, error, message):
    monkeypatch.setattr(ticker, "fetch_html", lambda url, timeout, ttl: "<html></html>")
    monkeypatch.setattr(ticker, parser, lambda html: None)
    with pytest.raises(error) as raised:
        getattr(PSXTicker("KSE100"), member)()
    assert str(raised.value) == message


# ---------------------------------------------------------------- company information


def test_info_merges_the_quote_sheet_row_and_the_profile(market, sheet):
    info = PSXTicker("OGDC").info
    assert list(info) == ["symbol", "Market Watch", "Profile", "Governance", "Equity Profile",
                          "Financials Annual", "Financials Quarterly", "Ratios",
                          "Sector", "Current", "Change", "Change %", "Volume"]
    market_watch = info["Market Watch"]
    assert list(market_watch) == QUOTE_FIELDS
    assert market_watch == {field: sheet.loc["OGDCXD", field] for field in QUOTE_FIELDS}
    for field in ["Sector", "Current", "Change", "Change %", "Volume"]:
        assert info[field] is market_watch[field]
    assert info["symbol"] == "OGDC"
    assert info["Governance"]["Ahmed Hayat Lak"] == "CEO"
    assert info["Profile"]["Website"] == "http://www.ogdcl.com"
    assert info["Ratios"]["PEG"] == "-0.57 | 0.10 | 0.15 | -1.87"


def test_info_of_a_symbol_missing_from_the_sheet(market):
    market.page("/company/ZZZZ", "company_ogdc.html")
    info = PSXTicker("zzzz").info
    assert list(info)[:3] == ["symbol", "Market Watch", "Profile"]
    assert info["Market Watch"] == {"Note": "Market watch data unavailable for ZZZZ"}
    assert not {"Sector", "Current", "Change", "Change %", "Volume"} & set(info)


@pytest.mark.parametrize("rows, expected", [
    (pd.DataFrame(), {"symbol": "HBL", "Profile": {"Note": "Limited data available for HBL on PSX website."}}),
    (pd.DataFrame({"Sector": ["COMMERCIAL BANKS"], "Other": [1]}, index=["HBLXD"]),
     {"symbol": "HBL", "Market Watch": {"Sector": "COMMERCIAL BANKS"}, "Sector": "COMMERCIAL BANKS"}),
    (pd.DataFrame({"Other": [1]}, index=["HBLXD"]),  # no field of the block: no key
     {"symbol": "HBL", "Profile": {"Note": "Limited data available for HBL on PSX website."}}),
])
def test_info_without_a_profile(monkeypatch, rows, expected):
    monkeypatch.setattr(PSXTicker, "quote_sheet", lambda self: rows)
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: None)
    assert PSXTicker("HBL").info == expected


def profile_frame(rows):
    df = pd.DataFrame(rows, columns=["CATEGORY", "METRIC", "VALUE"])
    df["SYMBOL"] = "HBL"
    return df.set_index(["SYMBOL", "CATEGORY", "METRIC"])


def test_profile_values_that_say_nothing_are_dropped(monkeypatch):
    rows = [("Profile", "Empty", ""), ("Profile", "Blank", "   "), ("Profile", "nan text", "nan"),
            ("Profile", "Zero", 0), ("Profile", "None", None), ("Profile", "NaN text", "NaN"),
            ("Profile", "None text", "None"), ("Profile", "Dash", "-"), ("Profile", "Missing", math.nan),
            ("Profile", None, "no metric"), ("Profile", "Dash", "--"),
            ("Governance", "Nobody", ""), (None, "Lost", "x"), ("Ratios", "PEG", "1.2")]
    monkeypatch.setattr(PSXTicker, "quote_sheet", lambda self: pd.DataFrame())
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: profile_frame(rows))
    info = PSXTicker("HBL").info
    assert list(info) == ["symbol", "Profile", "Ratios"]
    profile = info["Profile"]
    # NaN passes the truth test but reads "nan"
    assert list(profile) == ["NaN text", "None text", "Dash", ""]
    assert profile["Dash"] == "--" and profile[""] == "no metric"
    assert info["Ratios"] == {"PEG": "1.2"}


FALLBACK = {"Business Description": "No business description available for HBL on PSX website.",
            "Website": "No website available for HBL on PSX website."}


@pytest.mark.parametrize("rows, expected", [
    # categories are read one after the other: those before the failing one stay
    ([("Profile", "Website", "hbl.com"), ("Governance", "Boss", "CEO"), ("Ratios", "PEG", pd.NA),
      ("Profile", "Address", "Karachi")],
     {"Profile": {"Website": "hbl.com", "Address": "Karachi"}, "Governance": {"Boss": "CEO"}}),
    ([("Governance", "Boss", "CEO"), ("Ratios", "PEG", pd.NA), ("Profile", "Website", "hbl.com")],
     {"Governance": {"Boss": "CEO"}, "Profile": FALLBACK}),
])
def test_a_profile_that_fails_part_way_keeps_what_was_read(monkeypatch, rows, expected):
    monkeypatch.setattr(PSXTicker, "quote_sheet", lambda self: pd.DataFrame())
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: profile_frame(rows))
    info = PSXTicker("HBL").info
    assert info == {"symbol": "HBL", **expected} and list(info) == ["symbol", *expected]


def test_a_profile_without_its_three_columns_gives_column_dictionaries(monkeypatch):
    df = pd.DataFrame({"SYMBOL": ["HBL", "HBL"], "NAME": ["Habib Bank", "HBL"], "symbol": [1, 2], "CAP": [5, 6]})
    monkeypatch.setattr(PSXTicker, "quote_sheet", lambda self: pd.DataFrame())
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: df)
    assert PSXTicker("HBL").info == {"symbol": "HBL", "NAME": {0: "Habib Bank", 1: "HBL"}, "CAP": {0: 5, 1: 6}}


def test_a_failed_profile_gives_the_fallback(monkeypatch, sheet):
    def failing(symbol, format):
        raise RuntimeError("boom")

    monkeypatch.setattr(PSXTicker, "quote_sheet", lambda self: sheet.loc[["OGDCXD"]])
    monkeypatch.setattr(ticker, "get_issuer_profile", failing)
    info = PSXTicker("OGDC").info
    assert list(info) == ["symbol", "Market Watch", "Profile", "Sector", "Current", "Change", "Change %", "Volume"]
    assert info["Profile"] == {"Business Description": "No business description available for OGDC on PSX website.",
                               "Website": "No website available for OGDC on PSX website."}


def test_the_sector_of_a_symbol(market, sheet):
    rows = PSXTicker("OGDC").sector()
    assert list(rows.index) == ["0820"] and rows.loc["0820", "SECTOR NAME"] == "OIL & GAS EXPLORATION COMPANIES"


@pytest.mark.parametrize("summary, expected", [
    (pd.DataFrame({"Sector Name": ["CEMENT", "COMMERCIAL BANKS"]}, index=["0804", "0807"]), ["0807"]),
    (pd.DataFrame({"SECTOR NAME": ["CEMENT"]}, index=["0804"]), []),   # no match: the summary's columns
    (pd.DataFrame({"NAME": ["COMMERCIAL BANKS"]}, index=["0807"]), None),  # no name column: no columns
    (None, None),
    (pd.DataFrame(), None),
])
def test_sector_rows(monkeypatch, summary, expected):
    monkeypatch.setattr(PSXTicker, "quote_sheet",
                        lambda self: pd.DataFrame({"Sector": ["COMMERCIAL BANKS"]}, index=["HBL"]))
    monkeypatch.setattr(ticker, "get_issuer_profile", lambda symbol, format: None)
    monkeypatch.setattr(ticker, "get_sector_summary", lambda format: summary)
    rows = PSXTicker("HBL").sector()
    if expected is None:
        assert rows.empty and list(rows.columns) == []
    else:
        assert list(rows.index) == expected and list(rows.columns) == list(summary.columns)


def test_no_sector_means_no_summary_request(monkeypatch):
    monkeypatch.setattr(PSXTicker, "info", property(lambda self: {"symbol": self.symbol, "Sector": ""}))
    monkeypatch.setattr(ticker, "get_sector_summary", lambda format: pytest.fail("fetched"))
    rows = PSXTicker("HBL").sector()
    assert rows.empty and list(rows.columns) == []


def test_dividends_from_the_stock_analysis_site(portal):
    portal.mock.add("GET", "https://stockanalysis.com/quote/psx/OGDC/dividend/", body=read_page("dividend_ogdc.html"),
                    content_type="text/html; charset=utf-8")
    df = PSXTicker("OGDC").dividends()
    assert df.index.name == "SYMBOL" and df.iloc[0]["DIVIDEND YIELD"] == "5.61%"


@pytest.mark.parametrize("columns, index_name, kept", [
    (["SYMBOL", "YIELD"], "SYMBOL", ["YIELD"]),
    (["Symbol", "YIELD"], "Symbol", ["YIELD"]),
    (["SYMBOL", "YIELD"], "TICKER", ["SYMBOL", "YIELD"]),
    (["Symbol", "YIELD"], "SYMBOL", ["Symbol", "YIELD"]),
])
def test_dividends_drop_a_copy_of_the_index(monkeypatch, columns, index_name, kept):
    df = pd.DataFrame([["OGDC", "5%"]], columns=columns, index=pd.Index(["OGDC"], name=index_name))
    monkeypatch.setattr(dividends_module, "get_dividend_info", lambda symbol: df)
    assert list(PSXTicker("OGDC").dividends().columns) == kept


@pytest.mark.parametrize("result", [None, pd.DataFrame()])
def test_dividends_found_quietly_missing_are_returned(monkeypatch, result):
    monkeypatch.setattr(dividends_module, "get_dividend_info", lambda symbol: result)
    assert PSXTicker("OGDC").dividends() is result


def test_dividend_errors_are_not_found(monkeypatch):
    monkeypatch.setitem(sys.modules, "marquel.endpoints.dividends", None)
    with pytest.raises(PSXNotFoundError) as raised:
        PSXTicker("OGDC").dividends()
    assert str(raised.value).startswith("Dividends not available: import of marquel.endpoints.dividends halted")
    assert isinstance(raised.value.__context__, ImportError) and raised.value.__cause__ is None
    monkeypatch.undo()

    monkeypatch.delattr(dividends_module, "get_dividend_info")
    with pytest.raises(PSXNotFoundError, match="^Dividends not available: cannot import name 'get_dividend_info' "
                                               "from 'marquel.endpoints.dividends' ") as raised:
        PSXTicker("OGDC").dividends()
    assert isinstance(raised.value.__context__, ImportError)
    monkeypatch.undo()

    def failing(symbol):
        raise ValueError("bad page")

    monkeypatch.setattr(dividends_module, "get_dividend_info", failing)
    with pytest.raises(PSXNotFoundError, match="^Dividends not available: bad page$"):
        PSXTicker("OGDC").dividends()


def test_announcements_of_a_company(market):
    df = PSXTicker("OGDC").announcements()
    assert df.index.names == ["SYMBOL", "DATE"] and len(df) == 85
    assert df.iloc[0]["TITLE"] == "Financial Results for the Quarter Ended September 30, 2024"


@pytest.mark.parametrize("result", [None, ["not", "a", "frame"]])
def test_missing_announcements_give_an_empty_frame(monkeypatch, result):
    monkeypatch.setattr(ticker, "get_announcements", lambda symbol, format: result)
    df = PSXTicker("OGDC").announcements()
    assert df.empty and list(df.columns) == ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"]


def test_no_announcements_give_the_placeholder_row(monkeypatch):
    monkeypatch.setattr(ticker, "get_announcements", lambda symbol, format: pd.DataFrame(columns=["TITLE"]))
    df = PSXTicker("hbl").announcements()
    assert list(df.index) == [0] and list(df.columns) == ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"]
    assert df.loc[0].tolist() == ["No announcements available for HBL on PSX website.", "N/A", None, None]


def test_the_snapshot_of_the_company_page(market):
    snap = PSXTicker("OGDC").snapshot
    assert list(snap) == ["REG", "FUT", "CSF"] and snap["REG"]["LDCP"] == "198.01"


def test_a_page_without_panels_has_an_empty_snapshot(portal):
    portal.page("/company/OGDC", "company_partial.html")
    assert PSXTicker("OGDC").snapshot == {}


@pytest.mark.parametrize("result, expected", [
    (None, {}), ([("REG", {})], {}), (collections.OrderedDict(REG={}), {}), (RuntimeError("down"), {}),
])
def test_a_snapshot_that_is_no_dict_is_empty(monkeypatch, result, expected):
    def get_snapshot(symbol, format):
        assert (symbol, format) == ("OGDC", "dict")
        if isinstance(result, Exception):
            raise result
        return result

    monkeypatch.setattr(ticker, "get_snapshot", get_snapshot)
    assert PSXTicker("OGDC").snapshot == expected


def test_the_snapshot_is_the_endpoints_own_dict(monkeypatch):
    tabs = {"REG": {"Open": "1"}}
    monkeypatch.setattr(ticker, "get_snapshot", lambda symbol, format: tabs)
    assert PSXTicker("OGDC").snapshot is tabs
