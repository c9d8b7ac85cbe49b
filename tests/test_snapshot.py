import pytest
import requests

from marquel.core.parsers import parse_snapshot_html
from marquel.endpoints import snapshot
from marquel.endpoints.snapshot import get_snapshot
from portal import read_page

PAGE = "/company/OGDC"
QUOTE = {"Open": "198.25", "High": "201.80", "Low": "197.60", "Volume": "9,513,236", "LDCP": "198.01",
         "Circuit Breaker": "178.21 — 217.81", "1-Year Change": "41.27%"}


def item(label, value):
    return (f'<div class="stats_item"><div class="stats_label">{label}</div>'
            f'<div class="stats_value">{value}</div></div>')


def panel(name, *items, classes="tabs__panel"):
    return f'<div class="{classes}" data-name="{name}"><div class="stats">{"".join(items)}</div></div>'


# ---------------------------------------------------------------- the page reader


def test_a_company_page_gives_its_quote_tabs():
    tabs = parse_snapshot_html(read_page("company_ogdc.html"))
    # the equity profile's items stand in no tab panel; the announcement and
    # financial tabs hold tables, not statistics
    assert list(tabs) == ["REG", "FUT", "CSF"]
    assert all(metrics == QUOTE and list(metrics) == list(QUOTE) for metrics in tabs.values())


@pytest.mark.parametrize("body, tabs", [
    # texts as the page shows them: white space collapsed, nested markup read whole
    (panel(" REG ", item(" Day\n Range ", "197.60 &ndash;\n <b>201.80</b>"), item("VAR", "")),
     {"REG": {"Day Range": "197.60 – 201.80", "VAR": ""}}),
    # an item belongs to its nearest named panel; an item without a label is left out
    (panel("REG", item("Open", "1"), panel("Intraday", item("Open", "2"), classes="tabs__panel x")),
     {"REG": {"Open": "1"}, "Intraday": {"Open": "2"}}),
    (panel("REG", item("", "1"), '<div class="stats_item"><div class="stats_value">2</div></div>'), {}),
    # a repeated label keeps its place and its last value; a repeated tab gathers both
    (panel("REG", item("Open", "1"), item("High", "3"), item("Open", "2")) + panel("REG", item("Low", "0")),
     {"REG": {"Open": "2", "High": "3", "Low": "0"}}),
    # no panel name, or items outside the panels
    ('<div class="tabs__panel">' + item("Open", "1") + "</div>" + item("High", "2"), {}),
    ("", {}),
    ("<!-- nothing -->", {}),
])
def test_the_page_reader(body, tabs):
    result = parse_snapshot_html(f"<html><body>{body}</body></html>" if body else body)
    assert result == tabs and list(result) == list(tabs)
    for name, metrics in tabs.items():
        assert list(result[name]) == list(metrics)


# ---------------------------------------------------------------- the endpoint


def test_the_snapshot_of_a_company(portal, logged):
    portal.page(PAGE, "company_ogdc.html")
    first = get_snapshot(" ogdc ")
    assert list(first) == ["REG", "FUT", "CSF"] and first["REG"] == QUOTE
    # the page is kept for 60 seconds: one request; every format gives the same dict
    assert get_snapshot("OGDC", format="json") == first
    assert get_snapshot("OGDC", "dataframe") == first
    assert [call.request.url for call in portal.calls] == ["https://dps.psx.com.pk/company/OGDC"]
    assert logged == []


def test_the_page_is_fetched_with_its_time_out_and_time_to_live(portal, monkeypatch):
    seen = []
    monkeypatch.setattr(snapshot, "fetch_html", lambda url, **options: seen.append((url, options)) or "")
    assert get_snapshot("HUBC") == {}
    assert seen == [("https://dps.psx.com.pk/company/HUBC", {"timeout": 30.0, "ttl": 60})]


@pytest.mark.parametrize("answer, line", [
    ({"body": read_page("company_partial.html")}, ("WARNING", "No snapshot data found for OGDC")),
    ({"status": 404, "body": "gone"},
     ("ERROR", "Error fetching snapshot data for OGDC: HTTP 404 for https://dps.psx.com.pk/company/OGDC")),
    ({"body": requests.ConnectionError("refused")}, ("ERROR", "Error fetching snapshot data for OGDC: refused")),
])
def test_no_snapshot_gives_an_empty_dict(portal, logged, answer, line):
    portal.mock.add("GET", portal.url(PAGE), **answer)
    assert get_snapshot("OGDC") == {}
    assert logged == [line]


def test_a_refused_symbol_is_not_fetched(portal, logged):
    assert get_snapshot("OG/../DC") == {}
    assert len(portal.calls) == 0
    assert logged == [("ERROR", "Error fetching snapshot data for OG/../DC: Invalid symbol: OG/../DC")]


def test_arguments():
    with pytest.raises(TypeError, match=r"Argument 'symbol' has incorrect type \(expected str, got bytes\)"):
        get_snapshot(b"OGDC")
    with pytest.raises(TypeError, match=r"Argument 'format' has incorrect type \(expected str, got NoneType\)"):
        get_snapshot("OGDC", None)
