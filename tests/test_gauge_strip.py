import math

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import gauge_strip
from marquel.format.record_codec import to_json

BASE = "https://dps.psx.com.pk"


@pytest.fixture
def overview(portal):
    portal.page("/indices", "indices_overview.html")
    return portal


@pytest.fixture
def home(portal):
    portal.page("/", "home.html")
    return portal


def values(df, label):
    return [None if isinstance(v, float) and math.isnan(v) else v for v in df.loc[label].tolist()]


def overview_page(*rows):
    """An indices page of the given rows: (code cell markup, five data-order values or None)."""
    def cell(order):
        return "<td>x</td>" if order is None else f'<td data-order="{order}">x</td>'
    body = "".join(f"<tr><td>{code}</td>{''.join(cell(o) for o in orders)}</tr>" for code, orders in rows)
    return f'<html><body><table class="tbl"><tbody>{body}</tbody></table></body></html>'


# ---------------------------------------------------------------- overview


def test_the_overview_of_the_live_indices(overview, logged):
    df = gauge_strip.get_gauge_strip()
    assert df.index.name == "INDEX"
    assert df.index.tolist() == ["KSE100", "KSE30", "KMI30", "ALLSHR", "BKTi", "NEWIDX"]
    assert df.columns.tolist() == ["HIGH", "LOW", "CURRENT", "CHANGE", "PERCENTAGE_CHANGE"]
    assert values(df, "KSE100") == [163570.83, 161766.61, 162163.81, -1140.32, -0.7]
    assert logged == [
        ("INFO", "Fetching indices snapshot data"),
        ("WARNING", "Error parsing indices row: could not convert string to float: '1.2.3'"),  # OGTi
        ("INFO", "Successfully parsed indices snapshot HTML: 6 indices"),
        ("INFO", "Successfully fetched indices snapshot data: 6 indices"),
    ]
    records = gauge_strip.get_gauge_strip("json")
    assert records == to_json(df) and "INDEX" not in records[0]
    assert isinstance(gauge_strip.get_gauge_strip("JSON"), pd.DataFrame)
    assert len(overview.calls) == 1  # codes and table from one cached page


@pytest.mark.parametrize("code, expected", [
    ("KSE30", [49600.0, 49001.0, 49512.07, 487.24, 0.5]),  # ".5"
    ("KMI30", [None] * 5),                                 # "1,234.5", "+5", ".", "-", " 12"
    ("ALLSHR", [None, None, 98765.43, -312.1, -0.32]),     # no attribute, an empty one
    ("BKTi", [41200.0, 40700.0, 41005.1, 105.1, 0.26]),    # a seventh cell is ignored
])
def test_numbers_come_from_the_data_order_attributes(overview, code, expected):
    assert values(gauge_strip.get_gauge_strip(), code) == expected


def test_only_live_codes_are_kept_case_and_all(overview, monkeypatch, logged):
    monkeypatch.setattr(gauge_strip, "get_psx_gauge_strip_codes", lambda: {"KSE100": "", "bkti": "", "XYZ": ""})
    assert gauge_strip.get_gauge_strip().index.tolist() == ["KSE100"]
    monkeypatch.setattr(gauge_strip, "get_psx_gauge_strip_codes", dict)
    logged.clear()
    df = gauge_strip.get_gauge_strip()
    assert df.empty and gauge_strip.get_gauge_strip("json") == []
    assert logged[-1] == ("INFO", "Successfully fetched indices snapshot data: 0 indices")


def test_a_failing_code_list_sends_no_request(portal, monkeypatch, logged):
    monkeypatch.setattr(gauge_strip, "get_psx_gauge_strip_codes", lambda: None)
    assert gauge_strip.get_gauge_strip() is None
    assert logged[-1] == ("ERROR", "Error fetching indices snapshot data: 'NoneType' object has no attribute 'keys'")
    assert len(portal.calls) == 0


def test_the_live_codes_are_asked_once_before_the_page(monkeypatch):
    steps = []

    def codes():
        steps.append("codes")
        if steps.count("codes") > 1:
            raise AssertionError("asked twice")
        return {"KSE100": "KSE100"}

    def fetch_html(url, timeout, ttl):
        steps.append("page")
        return overview_page(("<b>KSE100</b>", ["1"] * 5), ("<b>KSE30</b>", ["2"] * 5))

    monkeypatch.setattr(gauge_strip, "get_psx_gauge_strip_codes", codes)
    monkeypatch.setattr(gauge_strip, "fetch_html", fetch_html)
    assert gauge_strip.get_gauge_strip().index.tolist() == ["KSE100"]
    assert steps == ["codes", "page"]


def test_the_page_is_fetched_through_the_cache_for_five_minutes(overview, spy):
    fetches = spy(gauge_strip, "fetch_html")
    gauge_strip.get_gauge_strip()
    gauge_strip.get_index_overview("KSE100")
    assert fetches == [((f"{BASE}/indices",), {"timeout": 30.0, "ttl": 300})] * 2
    assert len(overview.calls) == 1


@pytest.mark.parametrize("page, lines", [
    ("", [("ERROR", "Failed to fetch indices snapshot data")]),
    ("<html><body><table><tbody><tr><td>x</td></tr></tbody></table></body></html>",
     [("WARNING", "No indices table found in HTML"), ("WARNING", "No indices snapshot data parsed")]),
    (overview_page(("<b>KSE100</b>", ["1"] * 4), ("KSE30", ["1"] * 5), ("<b> </b>", ["1"] * 5),
                   ("<b>KMI30</b>", ["1-2"] * 5)),
     [("WARNING", "Error parsing indices row: could not convert string to float: '1-2'"),
      ("WARNING", "No valid indices data extracted"), ("WARNING", "No indices snapshot data parsed")]),
])
def test_pages_without_an_overview(portal, page, lines, logged):
    portal.text("/indices", page)
    assert gauge_strip.get_gauge_strip() is None
    assert [line for line in logged if not line[1].startswith(("Fetching", "Could not read"))] == lines


def test_rows_of_every_tbl_table_are_read_and_numbers_may_all_be_missing(portal, monkeypatch):
    page = overview_page(("<b>KSE100</b>", [None] * 5)) + overview_page(("<b>KSE100</b>", ["2"] * 5))
    portal.text("/indices", page)
    df = gauge_strip.get_gauge_strip()
    assert df.index.tolist() == ["KSE100", "KSE100"]
    assert values(df.iloc[[0]], "KSE100") == [None] * 5


def test_an_http_failure(portal, logged):
    portal.text("/indices", "down", status=503)
    assert gauge_strip.get_gauge_strip() is None
    assert logged[-1] == ("ERROR", f"Error fetching indices snapshot data: HTTP 503 for {BASE}/indices")


def test_the_parser_refuses_what_is_no_document(logged):
    assert gauge_strip._parse_gauge_strip_html(None) is None
    assert logged == [("ERROR", "Error parsing indices snapshot HTML: 'NoneType' object has no attribute 'select'")]
    df = gauge_strip._parse_gauge_strip_html(BeautifulSoup(overview_page(("<b>X</b>", ["3"] * 5)), "html.parser"))
    assert df.index.tolist() == ["X"] and df.index.name == "INDEX"


# ---------------------------------------------------------------- one index


@pytest.mark.parametrize("asked, label", [("kse100", "KSE100"), ("KSE30", "KSE30"), ("bkti", "BKTi"), ("BKTi", "BKTi")])
def test_the_overview_of_one_index(overview, asked, label):
    df = gauge_strip.get_index_overview(asked)
    assert df.index.tolist() == [label] and df.index.name is None
    assert df.columns.tolist() == ["HIGH", "LOW", "CURRENT", "CHANGE", "PERCENTAGE_CHANGE"]
    records = gauge_strip.get_index_overview(asked, format="json")
    assert records == to_json(df) and len(records) == 1 and "INDEX" not in records[0]


def test_an_index_that_is_not_in_the_snapshot(overview, logged):
    assert gauge_strip.get_index_overview("xyz") is None
    assert logged[-1] == ("WARNING", "Index xyz not found in snapshot")


def test_an_index_shown_twice(portal, logged):
    portal.text("/indices", overview_page(("<b>KSE100</b>", ["1"] * 5), ("<b>KSE100</b>", ["2"] * 5)))
    assert len(gauge_strip.get_gauge_strip()) == 2
    assert gauge_strip.get_index_overview("KSE100") is None
    assert logged[-1] == ("ERROR", "Error fetching index overview for KSE100: 2 rows of the snapshot are labelled KSE100")


@pytest.mark.parametrize("asked, high", [("BKTi", 1.0), ("BKTI", 2.0)])
def test_the_row_spelled_as_asked_wins_over_its_upper_case(portal, asked, high):
    portal.text("/indices", overview_page(("<b>BKTi</b>", ["1"] * 5), ("<b>BKTI</b>", ["2"] * 5)))
    df = gauge_strip.get_index_overview(asked)
    assert df.index.tolist() == [asked] and df["HIGH"].tolist() == [high]


@pytest.mark.parametrize("asked", ["bkti", "Bkti"])
def test_rows_that_match_only_by_upper_case_are_ambiguous(portal, asked, logged):
    portal.text("/indices", overview_page(("<b>BKTi</b>", ["1"] * 5), ("<b>BKTI</b>", ["2"] * 5)))
    assert gauge_strip.get_index_overview(asked) is None
    assert logged[-1] == ("ERROR", f"Error fetching index overview for {asked}: 2 rows of the snapshot are labelled BKTI")


def test_no_snapshot_gives_none_without_a_line_of_its_own(portal, logged):
    portal.text("/indices", "down", status=503)
    assert gauge_strip.get_index_overview("KSE100") is None
    assert not any("overview" in message for _, message in logged)


# ---------------------------------------------------------------- home-page strip


def test_the_home_page_strip(home, logged):
    df = gauge_strip.get_homepage_gauge_strip()
    assert df.index.name == "NAME"
    assert df.index.tolist() == ["KSE100", "KSE30", "KMI30", "ALLSHR", "BKTi", "KSE100"]
    assert df.columns.tolist() == ["VALUE", "VALUE_RAW", "CHANGE", "CHANGE_RAW", "CHANGE_PERCENT",
                                   "CHANGE_PERCENT_RAW", "DATE"]
    assert values(df.iloc[[0]], "KSE100") == [162163.81, "162,163.81", -1140.32, "-1,140.32", -0.7, "(-0.70%)",
                                              "Oct 27, 2025"]
    assert values(df, "KMI30")[4] == -0.95                      # the number in brackets
    assert values(df, "ALLSHR") == [None, "n/a", None, "unchanged", None, "-0.93%", None]
    assert values(df, "BKTi")[2:5] == [None, "1.2.3", None]     # (1,234.5%) does not read
    assert logged == [("INFO", "Fetching homepage indices snapshot"),
                      ("INFO", "Successfully fetched homepage indices snapshot: 6 indices")]
    records = gauge_strip.get_homepage_gauge_strip("json")
    assert records == to_json(df) and "NAME" not in records[0]
    assert len(home.calls) == 1


def strip_page(value="1", change="1", percent="(1%)", name="KSE100"):
    return (f'<div class="topIndices__item"><div class="topIndices__item__name">{name}</div>'
            f'<div class="topIndices__item__val">{value}</div><div class="topIndices__item__change">{change}</div>'
            f'<div class="topIndices__item__changep">{percent}</div></div>')


@pytest.mark.parametrize("texts, numbers", [
    (dict(value="161,281.76", change="+487.24", percent="(+0.95%)"), [161281.76, 487.24, 0.95]),
    (dict(value="abc", change="abc", percent="-0.93%"), [None, None, None]),
    (dict(value="1_000", change="1.2.3", percent="(1,234.5%)"), [1000.0, None, None]),
    (dict(value=" 7 ", change="-1,521.39 pts", percent="-487.24 (-0.95%)"), [7.0, -1521.39, -0.95]),
    (dict(value="", change="-", percent="(5.%)"), [None, None, 5.0]),
    (dict(value="١٢٣", change="(٤٥)", percent="(٦%)"), [123.0, 45.0, 6.0]),  # Unicode digits
])
def test_strip_numbers(portal, texts, numbers):
    portal.text("/", strip_page(**texts))
    df = gauge_strip.get_homepage_gauge_strip()
    assert [None if isinstance(v, float) and math.isnan(v) else v
            for v in df.iloc[0][["VALUE", "CHANGE", "CHANGE_PERCENT"]].tolist()] == numbers


@pytest.mark.parametrize("page, line", [
    ("", ("ERROR", "Failed to fetch homepage")),
    ("<html><body><div class='topIndices'></div></body></html>", ("WARNING", "No homepage indices data extracted")),
    (strip_page(name="  "), ("WARNING", "No homepage indices data extracted")),
])
def test_home_pages_without_a_strip(portal, page, line, logged):
    portal.text("/", page)
    assert gauge_strip.get_homepage_gauge_strip() is None
    assert logged[-1] == line


def test_the_home_page_is_cached_for_a_minute(home, spy):
    fetches = spy(gauge_strip, "fetch_html")
    gauge_strip.get_homepage_gauge_strip()
    gauge_strip.get_homepage_gauge_strip()
    assert fetches == [((f"{BASE}/",), {"timeout": 30.0, "ttl": 60})] * 2
    assert len(home.calls) == 1


@pytest.mark.parametrize("call, message", [
    (lambda: gauge_strip.get_gauge_strip(None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: gauge_strip.get_index_overview(100), "Argument 'index_name' has incorrect type (expected str, got int)"),
    (lambda: gauge_strip.get_index_overview("KSE100", format=1),
     "Argument 'format' has incorrect type (expected str, got int)"),
    (lambda: gauge_strip.get_homepage_gauge_strip(b"json"),
     "Argument 'format' has incorrect type (expected str, got bytes)"),
])
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0
