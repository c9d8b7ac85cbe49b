import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import performers
from marquel.format.record_codec import to_json
from plain_signature import plain_signature

PAGE = "/performers"
URL = "https://dps.psx.com.pk/performers"

SYMBOLS = {
    "active": ["WTL", "KEL", "OGDC"],
    "advancers": ["PIBTL", "HUBC"],
    "decliners": ["SPEL", "PSO"],
}


@pytest.fixture
def page(portal):
    portal.page(PAGE, "performers.html")
    return portal


# ---------------------------------------------------------------- endpoint


@pytest.mark.parametrize("category", ["active", "advancers", "decliners"])
def test_each_category_is_its_table_beautified(page, category, logged):
    df = performers.get_performers(category)
    assert df.index.name == "SYMBOL" and df.index.tolist() == SYMBOLS[category]
    assert list(df.columns) == ["PRICE", "CHANGE", "%CHANGE", "VOLUME"]
    assert str(df["VOLUME"].dtype) == "Int64"
    assert logged == [
        ("INFO", f"Fetching top performers data for category: {category}"),
        ("INFO", f"Successfully fetched performers data for {category}: {len(SYMBOLS[category])} stocks"),
    ]


def test_change_texts_become_change_and_percentage(page):
    active = performers.get_performers()
    assert active.loc["WTL"].tolist() == [1.23, -0.10, -7.52, 112345678]
    assert active.loc["OGDC", "PRICE"] == 1234.5  # 1,234.50
    assert active.loc["OGDC", ["CHANGE", "%CHANGE"]].isna().all()  # N/A
    decliners = performers.get_performers("decliners")
    assert decliners.loc["SPEL", ["CHANGE", "%CHANGE"]].tolist() == [-0.46, -7.57]
    advancers = performers.get_performers("advancers")
    assert advancers.loc["HUBC", "CHANGE"] == 1.23 and pd.isna(advancers.loc["HUBC", "%CHANGE"])  # "+1.23"


def test_every_category_reads_one_page_cached_for_thirty_seconds(page, monkeypatch):
    fetches = []
    fetch_html = performers.fetch_html
    monkeypatch.setattr(performers, "fetch_html", lambda *a, **k: fetches.append((a, k)) or fetch_html(*a, **k))
    for category in ["active", "decliners", "advancers"]:
        assert performers.get_performers(category) is not None
    assert len(page.calls) == 1
    assert fetches == [((URL,), {"timeout": 30.0, "ttl": 30})] * 3


@pytest.mark.parametrize("category", ["gainers", "Active", "", "active "])
def test_an_unknown_category_logs_one_line_and_sends_nothing(portal, category, logged):
    assert performers.get_performers(category) is None
    assert logged == [(
        "ERROR",
        f"Invalid category {category}: Invalid category: {category}. "
        "Use one of: ['active', 'advancers', 'decliners']",
    )]
    assert len(portal.calls) == 0


def test_json_records_only_for_exactly_json(page):
    frame = performers.get_performers("advancers")
    assert isinstance(performers.get_performers("advancers", format="JSON"), pd.DataFrame)
    records = performers.get_performers("advancers", format="json")
    assert records == to_json(frame)
    assert records[0] == {"PRICE": 7.15, "CHANGE": 0.65, "%CHANGE": 10.0, "VOLUME": 21004500}


@pytest.mark.parametrize(
    "shortcut, category",
    [(performers.get_top_gainers, "advancers"), (performers.get_top_losers, "decliners"),
     (performers.get_most_active, "active")],
)
def test_shortcuts_fix_the_category(page, shortcut, category):
    assert shortcut("json") == to_json(performers.get_performers(category))
    assert shortcut().index.tolist() == SYMBOLS[category]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: performers.get_performers(None), "Argument 'category' has incorrect type (expected str, got NoneType)"),
        (lambda: performers.get_performers("active", 1), "Argument 'format' has incorrect type (expected str, got int)"),
        (lambda: performers.get_top_losers(b"json"), "Argument 'format' has incorrect type (expected str, got bytes)"),
        (lambda: performers._parse_performers_data(None, "active"),
         "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda: performers._parse_performers_html(None, 0),
         "Argument 'category' has incorrect type (expected str, got int)"),
    ],
)
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0


def test_a_failed_fetch_gives_none_and_names_the_category(portal, logged):
    portal.text(PAGE, "busy", status=500)
    assert performers.get_performers("decliners") is None
    assert logged[-1] == ("ERROR", f"Error fetching performers data for decliners: HTTP 500 for {URL}")


def test_a_missing_list_warns(page, monkeypatch, logged):
    monkeypatch.setattr(performers, "parse_performers_html", lambda html: {"top_active": pd.DataFrame()})
    assert performers.get_performers("decliners") is None
    assert performers.get_performers("active") is None
    assert [line for line in logged if line[0] == "WARNING"] == [
        ("WARNING", "No performers data parsed for category decliners"),
        ("WARNING", "No performers data parsed for category active"),
    ]


def test_a_value_error_while_parsing_is_logged_as_an_invalid_category(page, monkeypatch, logged):
    def refuse(html):
        raise ValueError("unreadable")

    monkeypatch.setattr(performers, "parse_performers_html", refuse)
    assert performers.get_performers("active") is None
    assert logged[-1] == ("ERROR", "Invalid category active: unreadable")


def test_signatures():
    assert plain_signature(performers.get_performers) == "(category='active', format='dataframe')"
    assert plain_signature(performers.get_top_gainers) == "(format='dataframe')"
    assert plain_signature(performers._parse_performers_html) == "(soup, category)"


# ---------------------------------------------------------------- standalone parsers


def soup_of(*rows, head=("SYMBOL", "PRICE", "CHANGE", "VOLUME"), tables=1):
    heading = "".join(f"<th>{label}</th>" for label in head)
    body = "".join("<tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>" for row in rows)
    table = f"<table><tr>{heading}</tr>{body}</table>"
    return BeautifulSoup(table * tables, "html.parser")


@pytest.mark.parametrize(
    "text, change, percent",
    [
        ("-0.46 (-7.57%)", -0.46, -7.57),
        ("+1.23 (+1.15%)", 1.23, 1.15),
        ("+1.23", 1.23, 0.0),
        ("1.15%", 1.15, 0.0),
        ("N/A", 0.0, 0.0),
        ("", 0.0, 0.0),
        ("٣.٥ (٢%)", 3.5, 2.0),  # digits of another script, as Python reads them
    ],
)
def test_local_parser_splits_change_cells(text, change, percent):
    df = performers._parse_performers_html(soup_of(("OGDC", "106.9", text, "100")), "active")
    assert df.loc["OGDC", ["CHANGE", "%CHANGE"]].tolist() == [change, percent]


def test_local_parser_picks_the_table_of_the_category(logged):
    two = soup_of(("OGDC", "1", "+1", "1"), tables=2)
    assert performers._parse_performers_html(two, "decliners") is None
    assert ("WARNING", "Table index 2 not found for category decliners") in logged
    assert performers._parse_performers_html(two, "gainers").index.tolist() == ["OGDC"]


def test_local_parser_keeps_company_rows_with_a_price():
    soup = soup_of((" xd ", "1", "+1", "1"), ("OGDC", "106.9", "+1", "1 234 567"), ("PPL", "", "+1", "1"),
                   ("PSO", "-", "+1", "abc"))
    df = performers._parse_performers_html(soup, "active")
    assert df.index.tolist() == ["OGDC", "PSO"]
    assert df["PRICE"].tolist() == [106.9, 0.0] and df["VOLUME"].tolist() == [1234567, 0]


def test_local_parser_without_price_or_symbol_columns(logged):
    no_price = performers._parse_performers_html(soup_of(("OGDC", "+1", "1"), head=("SYMBOL", "CHANGE", "VOLUME")), "active")
    assert no_price.empty and set(no_price.columns) >= {"PRICE", "CHANGE", "%CHANGE", "VOLUME"}
    assert logged[-1] == ("INFO", "Successfully parsed performers HTML for active: 0 stocks")
    no_symbol = performers._parse_performers_html(soup_of(("106.9", "+1", "1"), head=("PRICE", "CHANGE", "VOLUME")), "active")
    assert no_symbol.index.tolist() == [0]


@pytest.mark.parametrize(
    "document, category, expected",
    [
        ({"data": [{"SYMBOL": "OGDC", "PRICE": 106.9}]}, "active",
         {"OGDC": {"PRICE": 106.9, "CHANGE": None, "VOLUME": None, "CATEGORY": "active"}}),
        ({"data": {"active": [{"SYMBOL": "A"}], "advancers": [{"SYMBOL": "B"}]}}, "advancers",
         {"B": {"PRICE": None, "CHANGE": None, "VOLUME": None, "CATEGORY": "advancers"}}),
        ({"data": []}, "active", {}),
    ],
)
def test_local_data_parser(document, category, expected):
    df = performers._parse_performers_data(document, category)
    assert df.index.name == "SYMBOL"
    assert df.to_dict("index") == expected


def test_local_data_parser_warns_on_missing_parts(logged):
    performers._parse_performers_data({"data": []}, "active")
    assert logged[-1] == ("WARNING", "Missing columns in performers data: ['SYMBOL', 'PRICE', 'CHANGE', 'VOLUME']")
    assert performers._parse_performers_data({}, "active") is None
    assert logged[-1] == ("WARNING", "No 'data' key found in performers response")
    assert performers._parse_performers_data({"data": {"a": [1], "b": [1, 2]}}, "x") is None
    assert logged[-1][0] == "ERROR" and logged[-1][1].startswith("Error parsing performers data: ")
