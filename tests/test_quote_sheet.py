import math

import pandas as pd
import pytest
import requests

from marquel.core.parsers import parse_quote_sheet_html, parse_sector_summary_html
from marquel.core.utils import get_sector_code_to_name_map
from marquel.endpoints import quote_sheet
from marquel.endpoints.quote_sheet import (
    _parse_quote_sheet_data,
    get_quote_sheet,
    get_symbol_quote,
)
from portal import read_page

PATH = "/market-watch"
HEADINGS = ["Sector", "Listed In", "LDCP", "Open", "High", "Low", "Current", "Change",
            "Change %", "Volume"]


@pytest.fixture(scope="module")
def sheet():
    return parse_quote_sheet_html(read_page("market_watch.html"))


# ---------------------------------------------------------------- the page


def test_sheet_layout(sheet):
    assert list(sheet.columns) == HEADINGS
    assert len(sheet) == 600 and sheet.index.is_unique
    assert list(sheet.index[:8]) == ["HUBC", "OGDCXD", "KELNC", "PSOXR", "BOPXDNC", "TELE",
                                     "MEBL", "JSGCL"]
    numbers = sheet[HEADINGS[2:]]
    assert all(pd.api.types.is_numeric_dtype(dtype) for dtype in numbers.dtypes)
    assert str(sheet["Volume"].dtype) == "Int64"


def test_row_as_the_page_shows_it(sheet):
    row = sheet.loc["OGDCXD"]
    assert row["Sector"] == "OIL & GAS EXPLORATION COMPANIES"
    assert row["Listed In"] == "KSE100,ALLSHR,KSE30,KMI30"
    assert [row[h] for h in HEADINGS[2:]] == [1234.56, 1240.0, 1250.1, 1230.0, 1245.6, 11.04,
                                             0.89, 12345678]


@pytest.mark.parametrize(
    "label, sector",
    [("MEBL", "COMMERCIAL BANKS"),  # a name on the page is upper-cased
     ("JSGCL", "INV. BANKS / INV. COS. / SECURITIES COS."),
     ("HUBC", "POWER GENERATION & DISTRIBUTION")],
)
def test_sector_names(sheet, label, sector):
    assert sheet.loc[label, "Sector"] == sector


def test_dashes_are_missing_values(sheet):
    tele = sheet.loc["TELE"]
    assert math.isnan(tele["Open"]) and math.isnan(tele["Low"]) and tele["Current"] == 9.8
    assert tele["Volume"] is pd.NA
    assert sheet.loc["JSGCL", "Volume"] == 0 and sheet.loc["JSGCL", "Listed In"] == ""


def test_every_sector_is_a_sector_of_the_summary(sheet):
    summary = parse_sector_summary_html(read_page("sector_summary.html"))
    known = set(summary["SECTOR NAME"]) | set(get_sector_code_to_name_map().values())
    assert set(sheet["Sector"]) <= known


@pytest.mark.parametrize(
    "headings, cells, percent",
    [(["SYMBOL", "CHANGE", "CHANGE (%)"], ["-0.46 (-7.57%)", ""], -7.57),
     (["SYMBOL", "CHANGE", "CHANGE (%)"], ["-0.46 (-7.57%)", "-"], -7.57),
     (["SYMBOL", "CHANGE", "CHANGE (%)"], ["-0.46 (-7.57%)", "-7.6%"], -7.6),  # its own cell first
     (["SYMBOL", "CHANGE"], ["+1.23 (+1.15%)"], 1.15),
     (["SYMBOL", "CHANGE"], ["+1.23"], math.nan)],
)
def test_change_brackets_fill_the_percentage(headings, cells, percent):
    head = "".join(f"<th>{h}</th>" for h in headings)
    row = "".join(f"<td>{c}</td>" for c in ["OGDC", *cells])
    df = parse_quote_sheet_html(f"<table><tr>{head}</tr><tr>{row}</tr></table>")
    assert df.at["OGDC", "Change %"] == pytest.approx(percent, nan_ok=True)
    assert df.at["OGDC", "Change"] == float(cells[0].split()[0])


@pytest.mark.parametrize(
    "html",
    ["", "<p>closed</p>",
     "<table><thead><tr><th>SYMBOL</th><th>SECTOR</th></tr></thead><tbody></tbody></table>",
     "<table><tr><th>SYMBOL</th></tr><tr><td>-</td></tr></table>"],
)
def test_page_without_rows_gives_an_empty_frame(html):
    df = parse_quote_sheet_html(html)
    assert isinstance(df, pd.DataFrame) and df.empty and list(df.columns) == HEADINGS


# ---------------------------------------------------------------- endpoints


def test_quote_sheet_as_parsed(portal, sheet):
    portal.page(PATH, "market_watch.html")
    pd.testing.assert_frame_equal(get_quote_sheet(), sheet)
    pd.testing.assert_frame_equal(get_quote_sheet(format="JSON"), sheet)


def test_records_hold_the_headings_and_no_symbol(portal):
    portal.page(PATH, "market_watch.html")
    records = get_quote_sheet(format="json")
    assert len(records) == 600
    assert all(list(record) == HEADINGS for record in records)
    assert records[5]["Volume"] is None and records[5]["Open"] is None  # TELE's dashes


def test_page_is_fetched_once_in_30_seconds(portal):
    portal.page(PATH, "market_watch.html")
    get_quote_sheet()
    get_symbol_quote("HUBC")
    get_symbol_quote("PSOXR", "json")
    assert len(portal.calls) == 1


def test_fetch_arguments(monkeypatch):
    seen = []
    monkeypatch.setattr(quote_sheet, "fetch_html",
                        lambda *args, **kwargs: seen.append((args, kwargs)) or read_page("market_watch.html"))
    get_quote_sheet()
    assert seen == [((quote_sheet.QUOTE_SHEET_URL,), {"timeout": 30.0, "ttl": 30})]


@pytest.mark.parametrize(
    "symbol, label",
    [("HUBC", "HUBC"), ("hubc", "HUBC"), ("OGDCXD", "OGDCXD"), ("ogdcxd", "OGDCXD"),
     ("BOPxdNC", "BOPXDNC"), ("OGDC", None), (" HUBC", None), ("ZZZZ", None), ("", None)],
)
def test_symbol_quote_matches_the_label_exactly(portal, symbol, label):
    portal.page(PATH, "market_watch.html")
    quote = get_symbol_quote(symbol)
    if label is None:
        assert quote is None
    else:
        assert list(quote.index) == [label] and list(quote.columns) == HEADINGS


def test_symbol_quote_records(portal, sheet):
    portal.page(PATH, "market_watch.html")
    assert get_symbol_quote("kelnc", format="json") == [
        {"Sector": "POWER GENERATION & DISTRIBUTION", "Listed In": "ALLSHR", "LDCP": 4.51,
         "Open": 4.55, "High": 4.6, "Low": 4.4, "Current": 4.42, "Change": -0.09,
         "Change %": -2.0, "Volume": 98765432}]


@pytest.mark.parametrize(
    "answer",
    [dict(status=500, body="busy"), dict(body=requests.ConnectionError("down")),
     dict(body="<p>market closed</p>")],
)
def test_failure_gives_none(portal, answer):
    portal.mock.add("GET", portal.url(PATH), **answer)
    assert get_quote_sheet() is None
    assert get_quote_sheet("json") is None
    assert get_symbol_quote("HUBC") is None


def test_failed_parse_gives_none(portal, monkeypatch):
    portal.page(PATH, "market_watch.html")
    monkeypatch.setattr(quote_sheet, "parse_quote_sheet_html", lambda html: 1 / 0)
    assert get_quote_sheet() is None


@pytest.mark.parametrize(
    "call, message",
    [(lambda: get_quote_sheet(format=None),
      "Argument 'format' has incorrect type (expected str, got NoneType)"),
     (lambda: get_symbol_quote(None),
      "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
     (lambda: get_symbol_quote("HUBC", 1),
      "Argument 'format' has incorrect type (expected str, got int)"),
     (lambda: _parse_quote_sheet_data([]),
      "Argument 'data' has incorrect type (expected dict, got list)")],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---------------------------------------------------------------- JSON-shaped data


def test_quote_data_rows():
    df = _parse_quote_sheet_data({"data": [{"SYMBOL": "OGDC", "CURRENT": 120.5, "EXTRA": 1}]})
    assert df.index.name == "SYMBOL" and list(df.index) == ["OGDC"]
    assert list(df.columns) == ["CURRENT", "EXTRA", "OPEN", "HIGH", "LOW", "VOLUME"]
    assert df.loc["OGDC", "CURRENT"] == 120.5 and df.loc["OGDC", "OPEN"] is None


@pytest.mark.parametrize(
    "data, index",
    [({"data": []}, []), ({"data": [{"CURRENT": 1}, {"CURRENT": 2}]}, [None, None]),
     ({"data": {"SYMBOL": ["A"], "OPEN": [1]}}, ["A"])],
)
def test_quote_data_shapes(data, index):
    df = _parse_quote_sheet_data(data)
    assert list(df.index) == index
    assert {"CURRENT", "OPEN", "HIGH", "LOW", "VOLUME"} <= set(df.columns)


@pytest.mark.parametrize("data", [{}, {"rows": []}, {"data": 5}])
def test_quote_data_without_rows(data):
    assert _parse_quote_sheet_data(data) is None
