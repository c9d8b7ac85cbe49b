"""The road that both listings share: the page fetched outside the shared
session, read, cleaned, indexed by SYMBOL, kept in the cache module's slot and
returned as the very frame held there."""

import logging
from dataclasses import dataclass

import pandas as pd
import pytest
import requests

import marquel.core.cache as cache
import marquel.core.fetchers as fetchers
from marquel.endpoints import approved_roll, barred_roll
from listings_page import COMPLIANT, NON_COMPLIANT, company, defaulter, listings_page


@dataclass
class Roll:
    get: object
    path: str
    page: str
    held: object
    store: object
    headings: list
    row: object
    module: object


ROLLS = [
    pytest.param(Roll(approved_roll.get_approved_roll, "/listings-table/main/nc", "listings_compliant.html",
                      cache.get_cached_approved_roll, cache.set_cached_approved_roll, COMPLIANT, company, approved_roll),
                 id="compliant"),
    pytest.param(Roll(barred_roll.get_barred_roll, "/listings-table/main/dc", "listings_non_compliant.html",
                      cache.get_cached_barred_roll, cache.set_cached_barred_roll, NON_COMPLIANT, defaulter, barred_roll),
                 id="non-compliant"),
]


@pytest.fixture(params=ROLLS)
def roll(request):
    return request.param


@pytest.fixture
def quiet(logged, caplog):
    """Asserts after the test that nothing was logged, through loguru or logging."""
    caplog.set_level(logging.DEBUG)
    yield
    assert logged == [] and caplog.records == []


def test_the_page_is_fetched_once_and_the_frame_kept(portal, roll, quiet):
    portal.page(roll.path, roll.page)
    df = roll.get()
    assert df.index.name == "SYMBOL" and len(df) > 0
    assert roll.held() is df
    assert roll.get() is df and roll.get("dataframe") is df
    records = roll.get("json")
    assert records == roll.get("json") and records is not roll.get("json")
    assert "SYMBOL" not in records[0] and len(records) == len(df)
    assert len(portal.calls) == 1


def test_the_package_root_gives_both_rolls():
    import marquel

    assert marquel.get_approved_roll is approved_roll.get_approved_roll
    assert marquel.get_barred_roll is barred_roll.get_barred_roll


BROWSER_HEADERS = {
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/129.0.0.0 Safari/537.36",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.5",
    "Accept-Encoding": "gzip, deflate",
    "Connection": "keep-alive",
    "Upgrade-Insecure-Requests": "1",
}


class RecordingRequests:
    """Stands in for a module's `requests`: records each get, then sends it."""

    exceptions = requests.exceptions

    def __init__(self):
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return requests.get(*args, **kwargs)


def test_the_request_goes_out_on_its_own(portal, roll, monkeypatch):
    url = portal.page(roll.path, roll.page)
    sent = RecordingRequests()
    monkeypatch.setattr(roll.module, "requests", sent)
    stamp = fetchers._LAST_REQUEST_TIME
    assert roll.get() is not None
    [(args, kwargs)] = sent.calls
    assert args == (url,) and kwargs["timeout"] == 15 and type(kwargs["timeout"]) is int
    assert kwargs["headers"] == BROWSER_HEADERS and kwargs.get("verify", True) is True
    assert fetchers._LAST_REQUEST_TIME == stamp  # neither the shared session nor its throttle
    (call,) = portal.calls
    assert call.request.req_kwargs["verify"] is not False  # True, or the CA bundle in use


def test_a_page_over_the_size_cap_gives_none(portal, roll, monkeypatch):
    portal.page(roll.path, roll.page)
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 1024)
    assert roll.get() is None and roll.held() is None


def test_a_held_frame_is_returned_as_it_is(portal, roll):
    held = pd.DataFrame()
    roll.store(held)
    assert roll.get() is held
    assert roll.get("json") == []
    assert len(portal.calls) == 0


def page_variants(headings, row):
    rows = [row("AAA"), row("BBB")]
    return {
        "no table of class tbl": listings_page(headings, rows, table_class="data"),
        "no thead": listings_page(headings, rows, head=False),
        "no tbody": listings_page(headings, rows, body=False),
        "no row": listings_page(headings, []),
        "a row with an extra cell": listings_page(headings, [rows[0], rows[1] + ["extra"]]),
        "no Symbol heading": listings_page(["Code"] + headings[1:], rows),
    }


@pytest.mark.parametrize("variant", list(page_variants(COMPLIANT, company)))
def test_a_page_that_cannot_be_read_gives_none(portal, roll, variant, quiet):
    portal.text(roll.path, page_variants(roll.headings, roll.row)[variant])
    assert roll.get() is None
    assert roll.held() is None


@pytest.mark.parametrize("answer", [
    {"status": 404}, {"status": 500}, {"error": requests.ConnectionError("refused")},
    {"error": requests.Timeout("read timed out")},
])
def test_a_failed_request_gives_none_and_stores_nothing(portal, roll, answer, quiet):
    if "error" in answer:
        portal.fail(roll.path, answer["error"])
    else:
        portal.page(roll.path, roll.page, status=answer["status"])
    assert roll.get() is None and roll.get("json") is None
    assert roll.held() is None


def test_a_failing_slot_gives_none(portal, roll, monkeypatch):
    portal.page(roll.path, roll.page)
    setter = "set_cached_approved_roll" if roll.module is approved_roll else "set_cached_barred_roll"
    monkeypatch.setattr(roll.module, setter, lambda df: 1 / 0)
    assert roll.get() is None


def test_short_and_empty_rows_are_kept_with_missing_cells(portal, roll):
    short = roll.row("SHRT")[:2]
    portal.text(roll.path, listings_page(roll.headings, [roll.row("FULL"), short, []]).replace(
        "<tr></tr>", "<tr>\n</tr>"))
    df = roll.get()
    assert df.index.tolist() == ["FULL", "SHRT", None]
    row = df.loc["SHRT"]
    assert row["NAME"] == "SHRT Limited" and row["SECTOR"] == "Unknown" and row["LISTED_IN"] is None
    assert row["INDEX_MEMBERSHIPS"] == [] and row["MARKET_CAP_CATEGORY"] == "Unknown"
    assert pd.isna(row["SHARES"]) and pd.isna(row["FREE_FLOAT_PERCENTAGE"])


@pytest.mark.parametrize("format, frame", [("json", False), ("JSON", True), ("csv", True), ("", True),
                                           ("dataframe", True)])
def test_only_json_asks_for_records(portal, roll, format, frame):
    portal.page(roll.path, roll.page)
    result = roll.get(format)
    assert isinstance(result, pd.DataFrame) if frame else isinstance(result, list)


@pytest.mark.parametrize("format", [None, 1, b"json"])
def test_a_format_that_is_not_text_raises_before_any_request(portal, roll, format):
    portal.page(roll.path, roll.page)
    with pytest.raises(TypeError, match="Argument 'format' has incorrect type"):
        roll.get(format)
    assert len(portal.calls) == 0
