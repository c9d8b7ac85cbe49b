import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import announcements
from marquel.endpoints.announcements import _parse_announcements_html, get_announcements
from marquel.format.record_codec import to_json
from portal import read_page

PAGE = "/company/OGDC"
URL = "https://dps.psx.com.pk/company/OGDC"
COLUMNS = ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"]


def soup_of(markup):
    return BeautifulSoup(markup, "html.parser")


def tab(*rows):
    body = "".join("<tr>" + "".join(row) + "</tr>" for row in rows)
    return f'<div class="tabs__panel"><table class="tbl"><tbody>{body}</tbody></table></div>'


def row(date, title, document=""):
    return [f"<td>{date}</td>", f"<td>{title}</td>", f"<td>{document}</td>"]


def table(df):
    return [(*index, *values) for index, values in zip(df.index, df.itertuples(index=False))]


# ---------------------------------------------------------------- the page


def test_the_three_tabs_of_a_company_page(portal, logged):
    portal.page(PAGE, "company_ogdc.html")
    df = get_announcements("ogdc")
    assert [call.request.url for call in portal.calls] == [URL]
    assert df.index.names == ["SYMBOL", "DATE"] and list(df.columns) == COLUMNS
    assert df["SECTION"].value_counts().to_dict() == {"Financial Results": 27, "Board Meetings": 20, "Others": 38}
    base = "https://dps.psx.com.pk"
    assert table(df)[:3] == [
        ("OGDC", "Oct 28, 2024", "Financial Results for the Quarter Ended September 30, 2024", "Financial Results",
         f"{base}/download/image/241028134501-1.gif", f"{base}/download/document/241028134501.pdf"),
        ("OGDC", "Sep 19, 2024", "Financial Results for the Year Ended June 30, 2024", "Financial Results",
         f"{base}/download/image/240919170012-1.gif", f"{base}/download/document/240919170012.pdf"),
        ("OGDC", "Apr 29, 2024", "Financial Results for the Quarter Ended March 31, 2024", "Financial Results",
         None, f"{base}/download/document/240429151133.pdf"),
    ]
    board = df[df["SECTION"] == "Board Meetings"]
    assert table(board)[:2] == [
        ("OGDC", "Oct 21, 2024", "Board Meeting on October 28, 2024", "Board Meetings", None, None),  # no target
        ("OGDC", "Sep 10, 2024", "Board Meeting on September 19, 2024", "Board Meetings",
         f"{base}/download/image/240910093000-1.gif", f"{base}/download/document/240910093000.pdf"),  # one anchor
    ]
    others = df[df["SECTION"] == "Others"]
    assert [values[-2:] for values in table(others)[:2]] == [(None, None), (None, None)]  # _self target; no anchor
    assert logged == [("INFO", "Fetching announcements data for ogdc"),
                      ("INFO", "Successfully parsed announcements HTML for OGDC: 85 announcements"),
                      ("INFO", "Successfully fetched announcements data for ogdc: 85 announcements")]


def test_rows_that_are_no_announcements_are_passed_over(logged):
    df = _parse_announcements_html(soup_of(read_page("company_partial.html")), "tele")
    assert table(df) == [
        ("TELE", "Aug 29, 2024", "Financial Results for the Year Ended June 30, 2024", "Financial Results", None,
         "https://dps.psx.com.pk/download/document/240829.pdf"),
        ("TELE", "Oct 22, 2024", "Board Meeting on October 30, 2024", "Board Meetings", None, None),
        ("TELE", "Oct 22, 2024", "Change in Date of Board Meeting", "Board Meetings",
         "https://dps.psx.com.pk/download/image/241022-1.gif", None),
    ]
    assert logged == [("INFO", "Successfully parsed announcements HTML for tele: 3 announcements")]


@pytest.mark.parametrize("tables, sections", [
    (2, ["Financial Results", "Board Meetings"]),
    (5, ["Financial Results", "Board Meetings", "Others"]),
])
def test_the_section_is_the_place_of_the_table(tables, sections):
    page = "".join(tab(row(f"Jan 0{n}, 2024", f"Item {n}")) for n in range(tables))
    df = _parse_announcements_html(soup_of(page), "x")
    assert df["SECTION"].tolist() == sections


@pytest.mark.parametrize("reference, link", [
    ("241028-1.gif", "https://dps.psx.com.pk/download/image/241028-1.gif"),
    ("/etc/passwd", "https://dps.psx.com.pk/download/image/%2Fetc%2Fpasswd"),
    ("https://evil.example/x.gif", "https://dps.psx.com.pk/download/image/https%3A%2F%2Fevil.example%2Fx.gif"),
    ("javascript:alert(1)", "https://dps.psx.com.pk/download/image/javascript%3Aalert%281%29"),
    ("..", None),
    (".", None),
    ("a b?c#d", "https://dps.psx.com.pk/download/image/a%20b%3Fc%23d"),
    ("", "https://dps.psx.com.pk/download/image/"),
])
def test_the_image_reference_stays_inside_the_download_path(reference, link):
    df = _parse_announcements_html(soup_of(tab(row("D", "T", f'<a data-images="{reference}">View</a>'))), "x")
    assert df["IMAGE_LINK"].tolist() == [link]


@pytest.mark.parametrize("href, link", [
    ("/download/document/1.pdf", "https://dps.psx.com.pk/download/document/1.pdf"),
    ("download/document/1.pdf", "https://dps.psx.com.pk/download/document/1.pdf"),
    ("https://dps.psx.com.pk/download/document/1.pdf", "https://dps.psx.com.pk/download/document/1.pdf"),
    ("https://cdn.example.com/1.pdf", "https://cdn.example.com/1.pdf"),
    ("//cdn.example.com/1.pdf", "https://cdn.example.com/1.pdf"),
])
def test_the_document_link_is_the_href_joined_to_the_portal(href, link):
    df = _parse_announcements_html(soup_of(tab(row("D", "T", f'<a href="{href}" target="_blank">PDF</a>'))), "x")
    assert df["PDF_LINK"].tolist() == [link]


def test_announcements_of_one_day_stay_separate_rows():
    df = _parse_announcements_html(soup_of(tab(row("Jan 02, 2024", "First"), row("Jan 02, 2024", "Second"))), "x")
    assert df.loc[("X", "Jan 02, 2024"), "TITLE"].tolist() == ["First", "Second"]


class BrokenRows:
    """A document whose second row cannot be read."""

    def __init__(self, soup):
        self.soup = soup

    def select(self, selector):
        return [Table(found) for found in self.soup.select(selector)]


class Table:
    def __init__(self, tag):
        self.tag = tag

    def select(self, selector):
        rows = self.tag.select(selector)
        rows[1] = None
        return rows


@pytest.mark.parametrize("soup, lines", [
    (soup_of("<p>no tabs</p>"), [("WARNING", "No announcement tables found in HTML")]),
    (soup_of(tab(["<th>Date</th><th>Title</th><th>Document</th>"], row(" ", "No date"), row("Jan 01", "\n"))),
     [("WARNING", "No valid announcement data extracted")]),
    (None, [("ERROR", "Error parsing announcements HTML: 'NoneType' object has no attribute 'select'")]),
])
def test_a_page_without_announcements_gives_none(soup, lines, logged):
    assert _parse_announcements_html(soup, "x") is None
    assert logged == lines


def test_a_row_that_fails_costs_only_itself(logged):
    soup = soup_of(tab(row("Jan 01", "First"), row("Jan 02", "Second"), row("Jan 03", "Third")))
    df = _parse_announcements_html(BrokenRows(soup), "x")
    assert df["TITLE"].tolist() == ["First", "Third"]
    assert logged[0] == ("WARNING", "Error parsing announcement row: 'NoneType' object has no attribute 'find_all'")


# ---------------------------------------------------------------- the endpoint


@pytest.mark.parametrize("format", ["dataframe", "json", "csv", "DataFrame"])
def test_no_announcements_give_the_empty_result_of_the_format(portal, format, logged):
    portal.text(PAGE, "<html><body><p>No announcements</p></body></html>")
    result = get_announcements("ogdc", format)
    if format == "dataframe":
        expected = pd.DataFrame(columns=COLUMNS)
        expected.index.name = "SYMBOL"
        pd.testing.assert_frame_equal(result, expected)
    else:
        assert result == []
    assert logged[-2:] == [("WARNING", "No announcement tables found in HTML"),
                           ("WARNING", "No announcements data found for ogdc")]


def test_a_document_that_cannot_be_read_gives_the_empty_result(monkeypatch, logged):
    class Unreadable:
        def select(self, selector):
            raise RuntimeError("not a page")
    monkeypatch.setattr(announcements, "get_html", lambda url: Unreadable())
    assert get_announcements("ogdc", "json") == []
    assert logged[-2:] == [("ERROR", "Error parsing announcements HTML: not a page"),
                           ("WARNING", "No announcements data found for ogdc")]


def test_records_for_json_only(portal):
    portal.page(PAGE, "company_ogdc.html")
    frame = get_announcements("OGDC")
    records = get_announcements("OGDC", format="json")
    assert records == to_json(frame) and len(records) == 85
    assert list(records[0]) == COLUMNS
    assert isinstance(get_announcements("OGDC", "csv"), pd.DataFrame)


@pytest.mark.parametrize("symbol", [" ogdc", "OGDC"])
def test_the_validated_symbol_is_fetched_and_labels_the_rows(portal, symbol, logged):
    portal.page(PAGE, "company_ogdc.html")
    df = get_announcements(symbol)
    assert [call.request.url for call in portal.calls] == [URL]
    assert set(df.index.get_level_values("SYMBOL")) == {"OGDC"}
    assert logged[0] == ("INFO", f"Fetching announcements data for {symbol}")


def test_failures_give_none(portal, monkeypatch, logged):
    assert get_announcements("OG DC") is None
    assert logged == [("ERROR", "Error fetching announcements data for OG DC: Invalid symbol: OG DC")]
    assert len(portal.calls) == 0

    logged.clear()
    portal.text(PAGE, "down", status=503)
    assert get_announcements("ogdc") is None
    assert logged[1:] == [("WARNING", f"Failed to fetch page {URL}: HTTP 503"),
                          ("ERROR", "Failed to fetch announcements data for ogdc")]

    logged.clear()
    monkeypatch.setattr(announcements, "validate_symbol", lambda symbol: None)
    assert get_announcements("ogdc") is None
    assert logged == [("ERROR", "Invalid symbol: ogdc")]


@pytest.mark.parametrize("call, message", [
    (lambda: get_announcements(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: get_announcements("OGDC", 1), "Argument 'format' has incorrect type (expected str, got int)"),
    (lambda: _parse_announcements_html(None, None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
])
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0


def test_loading_keeps_the_applications_log_handlers(run_python):
    done = run_python("""
        import sys
        from loguru import logger
        logger.add(sys.stdout, format="{message}")
        import marquel.endpoints.announcements as announcements
        announcements._parse_announcements_html(None, "x")
        print(hasattr(announcements, "_N"))
    """)
    assert done.stdout.splitlines() == [
        "Error parsing announcements HTML: 'NoneType' object has no attribute 'select'", "False"]
    assert done.stderr == ""
