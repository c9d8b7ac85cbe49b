import datetime
import decimal
import math
import sys

import numpy as np
import pytest

import marquel.core.cache as cache

from marquel.core import utils
from marquel.endpoints import gauge_strip


# ---------------------------------------------------------------- symbols


@pytest.mark.parametrize(
    "given, clean",
    [
        ("OGDC", "OGDC"),
        (" ogdc ", "OGDC"),
        ("\togdc\n", "OGDC"),
        ("ogdc\u3000", "OGDC"),  # str.strip() whitespace, not only ASCII
        ("BOP-ETF", "BOP-ETF"),
        ("mii30", "MII30"),
        ("A" * 15, "A" * 15),
    ],
)
def test_validate_symbol_accepts_and_cleans(given, clean):
    assert utils.validate_symbol(given) == clean


@pytest.mark.parametrize(
    "given",
    ["", "   ", "A" * 16, "A B", "OGDC/../x", "OG.DC", "OGDC?x=1", "ÖGDC", "\u017f", "-", "---",
     " - "],
)
def test_validate_symbol_refuses(given):
    # "\u017f".upper() is "S": the check looks at the given characters, not their upper case.
    with pytest.raises(ValueError) as raised:
        utils.validate_symbol(given)
    assert str(raised.value) == "Invalid symbol: " + given


@pytest.mark.parametrize("given", [None, 123, b"OGDC"])
def test_validate_symbol_takes_text_only(given):
    with pytest.raises(TypeError) as raised:
        utils.validate_symbol(given)
    assert str(raised.value) == (
        f"Argument 'symbol' has incorrect type (expected str, got {type(given).__name__})"
    )


@pytest.mark.parametrize(
    "given, bare",
    [
        ("OGDC", "OGDC"),
        (" hbl ", "HBL"),
        ("HBL XD", "HBL"),
        ("hbl xr", "HBL"),
        ("JATM  NC ", "JATM"),
        ("ABC XD NC", "ABC"),
        ("HBLXD", "HBL"),  # tags glued to the symbol, as the quote sheet writes them
        ("BOPXDNC", "BOP"),
        ("ogdcxr", "OGDC"),
        ("XD", "XD"),  # never stripped to nothing
        ("XDNC", "XD"),
        (" NC ", "NC"),
    ],
)
def test_normalize_symbol_gives_the_bare_symbol(given, bare):
    assert utils.normalize_symbol(given) == bare


# ---------------------------------------------------------------- periods


@pytest.mark.parametrize(
    "period, days",
    [
        ("1d", 1), ("5d", 5), ("1mo", 30), ("3mo", 90),
        ("6mo", 180), ("1y", 365), ("2y", 730), ("5y", 1825),
    ],
)
def test_format_period_window(period, days):
    before = datetime.datetime.now()
    start, end = utils.format_period(period)
    after = datetime.datetime.now()
    for value in (start, end):
        assert type(value) is datetime.datetime and value.tzinfo is None
    assert before <= end <= after
    assert end - start == datetime.timedelta(days=days)


def test_format_period_ytd_starts_on_first_of_january():
    start, end = utils.format_period("ytd")
    assert start == datetime.datetime(end.year, 1, 1)


def test_format_period_max_reaches_far_back():
    start, end = utils.format_period("max")
    assert (end - start).days >= 20 * 365


@pytest.mark.parametrize("period", ["", "1Y", "10d", "1w", " 1y"])
def test_format_period_refuses_unknown_periods(period):
    with pytest.raises(ValueError) as raised:
        utils.format_period(period)
    message = str(raised.value)
    assert message.startswith(f"Invalid period: {period}.")
    for name in ("1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y"):
        assert name in message


def test_format_period_result_selects_rows_of_a_datetime_index():
    import pandas as pd

    now = datetime.datetime.now()
    dates = pd.DatetimeIndex([now - datetime.timedelta(days=40), now - datetime.timedelta(days=2)])
    frame = pd.DataFrame({"CLOSE": [1.0, 2.0]}, index=dates)
    start, end = utils.format_period("1mo")
    assert frame[(frame.index >= start) & (frame.index <= end)]["CLOSE"].tolist() == [2.0]


# ---------------------------------------------------------------- numbers


@pytest.mark.parametrize(
    "value, decimals, expected",
    [
        (3.14159, 2, 3.14),
        (3.14159, 0, 3.0),
        (1234.5678, -2, 1200.0),
        (7, 2, 7),
        (np.float64(2.4567), 2, np.float64(2.46)),
        (decimal.Decimal("1.2345"), 3, decimal.Decimal("1.234")),
    ],
)
def test_round_numeric_values_rounds_numbers(value, decimals, expected):
    result = utils.round_numeric_values(value, decimals=decimals)
    assert result == expected and type(result) is type(expected)


def test_round_numeric_values_default_is_two_places():
    assert utils.round_numeric_values(12.3456) == 12.35


@pytest.mark.parametrize("value", [float("nan"), np.float64("nan")])
def test_round_numeric_values_keeps_nan(value):
    assert math.isnan(utils.round_numeric_values(value))


@pytest.mark.parametrize("value", ["1.234", None, True, 1 + 2j, [1.234]])
def test_round_numeric_values_leaves_other_values(value):
    assert utils.round_numeric_values(value) is value


# ---------------------------------------------------------------- portal tables

KNOWN_CODES = [
    "KSE100", "KSE100PR", "ALLSHR", "KSE30", "KMI30", "BKTi", "OGTi", "KMIALLSHR", "PSXDIV20",
    "UPP9", "NITPGI", "NBPPGI", "MZNPI", "JSMFI", "ACI", "JSGBKTI", "HBLTTI", "MII30",
]
# The codes of tests/pages/indices_overview.html: rows of six cells or more with
# a code in a <b> (KMIALLSHR has five cells, UPP9 no <b>).
LIVE_CODES = ["KSE100", "KSE30", "KMI30", "ALLSHR", "BKTi", "OGTi", "NEWIDX"]
OVERVIEW_URL = "https://dps.psx.com.pk/indices"


def test_gauge_strip_codes_are_read_from_the_indices_page_in_page_order(portal, spy):
    portal.page("/indices", "indices_overview.html")
    fetches = spy(utils, "fetch_html")
    codes = utils.get_psx_gauge_strip_codes()
    assert type(codes) is dict and list(codes) == LIVE_CODES
    assert codes["KSE100"] == "KSE-100 Index" and codes["NEWIDX"] == "NEWIDX"
    assert fetches == [((OVERVIEW_URL,), {"timeout": 30.0, "ttl": 300})]


def test_gauge_strip_codes_parse_each_cached_page_once(portal, monkeypatch):
    portal.page("/indices", "indices_overview.html")
    import bs4

    trees = []

    class CountingSoup(bs4.BeautifulSoup):
        def __init__(self, *args, **kwargs):
            trees.append(args)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(bs4, "BeautifulSoup", CountingSoup)
    first = utils.get_psx_gauge_strip_codes()
    first.clear()  # a new dict every call
    assert list(utils.get_psx_gauge_strip_codes()) == LIVE_CODES
    assert len(trees) == 1 and len(portal.calls) == 1
    cache.cache_clear()  # a new page object: read again
    assert list(utils.get_psx_gauge_strip_codes()) == LIVE_CODES
    assert len(trees) == 2 and len(portal.calls) == 2


@pytest.mark.parametrize("answer", [
    dict(body="down", status=503),
    dict(body="<html><body><p>No indices today</p></body></html>"),
])
def test_gauge_strip_codes_fall_back_to_the_known_codes(portal, answer):
    portal.text("/indices", **answer)
    codes = utils.get_psx_gauge_strip_codes()
    assert list(codes) == KNOWN_CODES and codes["BKTi"] == "Banks Tradable Index"


def test_a_failed_codes_fetch_is_remembered_for_a_minute(portal, spy, logged):
    portal.text("/indices", "down", status=503)
    for _ in range(3):
        assert list(utils.get_psx_gauge_strip_codes()) == KNOWN_CODES
    assert len(portal.calls) == 1
    assert logged == [("WARNING", "Could not read the live index codes, using the known codes: "
                                  f"HTTP 503 for {OVERVIEW_URL}")]
    stored = spy(utils, "cache_set")
    cache.cache_clear()  # forgets the failure
    utils.get_psx_gauge_strip_codes()
    assert len(portal.calls) == 2
    assert stored == [((f"live-index-codes::failed::{OVERVIEW_URL}", True, 60.0), {})]


def test_a_page_read_within_the_failed_minute_gives_its_codes(portal):
    portal.text("/indices", "down", status=503)
    portal.page("/indices", "indices_overview.html")
    failure = f"live-index-codes::failed::{OVERVIEW_URL}"
    for _ in range(2):
        assert list(utils.get_psx_gauge_strip_codes()) == KNOWN_CODES
    assert len(portal.calls) == 1 and cache.cache_get(failure) is True  # no page in hand: nothing sent
    # The overview endpoint takes the known codes, then reads the page well and caches it.
    assert "NEWIDX" not in gauge_strip.get_gauge_strip().index  # only the page names it
    assert len(portal.calls) == 2
    # From then on the codes come from that page, and the next overview shows every index.
    assert list(utils.get_psx_gauge_strip_codes()) == LIVE_CODES
    assert "NEWIDX" in gauge_strip.get_gauge_strip().index
    assert cache.cache_get(failure) is None and len(portal.calls) == 2


@pytest.mark.parametrize(
    "code, name",
    [
        ("0801", "AUTOMOBILE ASSEMBLER"),
        ("0806", "CLOSE - END MUTUAL FUND"),
        ("0813", "INV. BANKS / INV. COS. / SECURITIES COS."),
        ("0822", "PAPER, BOARD & PACKAGING"),
        ("0838", "PROPERTY"),
    ],
)
def test_sector_map_names(code, name):
    assert utils.get_sector_code_to_name_map()[code] == name


def test_sector_map_codes_and_fresh_copy():
    sectors = utils.get_sector_code_to_name_map()
    assert list(sectors) == [f"{n:04d}" for n in range(801, 839) if n != 817]
    sectors["0801"] = "changed"
    assert utils.get_sector_code_to_name_map()["0801"] == "AUTOMOBILE ASSEMBLER"


# ---------------------------------------------------------------- progress


def test_progress_without_tqdm_returns_the_iterable(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    months = [1, 2, 3]
    assert utils.progress(months, desc="Months", total=3, disable=False) is months


def test_progress_wraps_tqdm_with_its_options():
    import io

    import tqdm

    out = io.StringIO()
    bar = utils.progress(iter("abc"), desc="Months", total=3, file=out)
    assert isinstance(bar, tqdm.tqdm)
    assert list(bar) == ["a", "b", "c"]
    assert "Months" in out.getvalue() and "3/3" in out.getvalue()


def test_progress_disabled_still_iterates():
    assert list(utils.progress(range(3), disable=True)) == [0, 1, 2]


@pytest.mark.parametrize("args, kwargs", [((), {}), (([], []), {}), (([],), {"iterable": []})])
def test_progress_needs_exactly_one_iterable(args, kwargs):
    with pytest.raises(TypeError):
        utils.progress(*args, **kwargs)


# ---------------------------------------------------------------- shared names


def test_beautify_dataframe_is_the_tables_function():
    from marquel.format import tables

    assert utils.beautify_dataframe is tables.beautify_dataframe


def test_loads_with_null_logger_when_loguru_is_missing(run_python):
    done = run_python(
        """
        import sys
        sys.modules["loguru"] = None
        from marquel.core import utils
        assert type(utils.logger).__name__ == "_N"
        assert isinstance(utils.logger, utils._N)
        assert utils.logger.info("x", 1, k=2) is None
        assert utils.logger.remove() is None
        assert utils.validate_symbol("ogdc") == "OGDC"
        # marquel.format.tables needs loguru: the name exists, and a call fails
        # with the import error, which the endpoints' own handlers catch.
        try:
            utils.beautify_dataframe(None)
        except ImportError:
            print("ok")
        """
    )
    assert done.stdout == "ok\n"


def test_loguru_default_handler_removed_application_handler_kept(run_python):
    done = run_python(
        """
        from loguru import logger
        lines = []
        logger.add(lambda message: lines.append(message.record["message"]), format="{message}")
        from marquel.core import utils
        assert utils.logger is logger
        assert not hasattr(utils, "_N")
        logger.info("after load")
        assert lines == ["after load"], lines
        try:
            logger.remove(0)
        except ValueError:
            print("ok")
        """
    )
    assert done.stdout == "ok\n"
