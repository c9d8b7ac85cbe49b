import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import issuer_profile
from marquel.endpoints.issuer_profile import _parse_fundamentals_html, get_issuer_profile
from portal import read_page

PAGE = "/company/OGDC"
URL = "https://dps.psx.com.pk/company/OGDC"


def soup_of(markup):
    return BeautifulSoup(markup, "html.parser")


def page_soup(name):
    return soup_of(read_page(name))


def rows(df):
    return [(*index, value) for index, value in df["VALUE"].items()]


# ---------------------------------------------------------------- the page


def test_a_company_page_gives_every_fact_in_section_order(portal, logged):
    portal.page(PAGE, "company_ogdc.html")
    df = get_issuer_profile("ogdc")
    assert [call.request.url for call in portal.calls] == [URL]
    assert df.index.names == ["SYMBOL", "CATEGORY", "METRIC"] and list(df.columns) == ["VALUE"]
    assert set(df.index.get_level_values("SYMBOL")) == {"OGDC"}
    assert list(dict.fromkeys(df.index.get_level_values("CATEGORY"))) == [
        "Profile", "Governance", "Equity Profile", "Financials Annual", "Financials Quarterly", "Ratios"]
    table = rows(df)
    assert table[0][:3] == ("OGDC", "Profile", "Business Description")
    assert table[0][3].startswith("Oil and Gas Development Company Limited (OGDCL) is the national")
    assert "engaged in theexploration and developmentof oil" in table[0][3]  # fragments joined as the page splits them
    assert table[1:3] == [("OGDC", "Governance", "Ahmed Hayat Lak", "CEO"),
                          ("OGDC", "Governance", "Zafar Masud", "Chairperson")]
    assert table[7:10] == [
        ("OGDC", "Profile", "Address", "OGDCL House, Plot No. 3, F-6/G-6, Blue Area, Jinnah Avenue, Islamabad"),
        ("OGDC", "Profile", "Website", "http://www.ogdcl.com"),
        ("OGDC", "Equity Profile", "Market Cap (000's)", "853,961,212.50")]
    assert ("OGDC", "Financials Annual", "EPS", "48.59 | 52.22 | 32.46 | 21.99") in table
    assert ("OGDC", "Financials Quarterly", "Sales", "106,320,444 | 118,505,116 | 114,017,332 | 113,480,019") in table
    assert table[-1] == ("OGDC", "Ratios", "PEG", "-0.57 | 0.10 | 0.15 | -1.87")
    assert len(df) == 25
    assert logged == [("INFO", "Fetching company fundamentals data for ogdc"),
                      ("INFO", "Successfully parsed company fundamentals HTML for OGDC: 25 data points"),
                      ("INFO", "Successfully fetched company fundamentals data for ogdc: 25 data points")]


def test_the_frame_is_the_one_the_rows_would_make():
    df = _parse_fundamentals_html(page_soup("company_financials_first.html"), "hubc")
    literal = pd.DataFrame([{"CATEGORY": c, "METRIC": m, "VALUE": v} for _, c, m, v in rows(df)])
    literal["SYMBOL"] = "HUBC"
    pd.testing.assert_frame_equal(df, literal.set_index(["SYMBOL", "CATEGORY", "METRIC"]))


def test_sections_come_in_their_own_order_wherever_the_page_puts_them():
    df = _parse_fundamentals_html(page_soup("company_financials_first.html"), "hubc")
    assert [row[1:] for row in rows(df)] == [
        ("Profile", "Business Description", "The Hub Power Company Limited develops, owns and operates power stations."),
        ("Governance", "Kamran Kamal", "CEO"),
        ("Profile", "Address", "11th Floor, Ocean Tower, Clifton, Karachi"),
        ("Profile", "Website", "https://www.hubpower.com"),
        ("Equity Profile", "Shares", "1,297,154,400"),
        ("Financials Annual", "Sales", "124,582,919 | 156,773,400"),
        ("Financials Annual", "EPS", "49.48 | 38.22"),
        ("Financials Quarterly", "EPS", "9.65 | 10.12"),
        ("Ratios", "Net Profit Margin (%)", "28.41 | 19.90"),
        ("Ratios", "EPS Growth (%)", "29.46 | 4.34"),
    ]


def test_missing_parts_are_skipped(logged):
    df = _parse_fundamentals_html(page_soup("company_partial.html"), "tele")
    assert [row[1:] for row in rows(df)] == [
        ("Profile", "Business Description", ""),            # an empty paragraph still counts
        ("Governance", "Syed Aamir Hussain", "CEO"),        # rows without a bold name or a title give nothing
        ("Profile", "Website", "www.telecard.com.pk"),      # read from the text: the only link is a mail link
        ("Financials Annual", "Sales", " | 1,908,332"),     # a one-cell heading row gives nothing
        ("Financials Annual", "EPS", "-0.41"),
    ]
    assert logged == [("INFO", "Successfully parsed company fundamentals HTML for tele: 5 data points")]


def test_equal_labels_stay_separate_rows():
    df = _parse_fundamentals_html(soup_of(
        '<div class="company__ratios"><table class="tbl"><thead><tr><td>Head</td><td>x</td></tr></thead><tbody>'
        "<tr><td>PEG</td><td>1</td></tr><tr><td>PEG</td><td>2</td></tr></tbody></table></div>"), "x")
    assert rows(df) == [("X", "Ratios", "PEG", "1"), ("X", "Ratios", "PEG", "2")]


def profile(items="", outside=""):
    return soup_of(f'<div id="profile"><div class="profile__items">{items}</div></div>{outside}')


@pytest.mark.parametrize("page, website", [
    (profile('<div class="profile__item"><a href="mailto:ir@x.com">mail</a>'
             '<a href="HTTPS://CAPS.COM">caps</a><a href=" http://x.com.pk ">site</a></div>'), " http://x.com.pk "),
    (profile('<div class="profile__item"><a href="mailto:ir@x.com">mail</a></div>',
             '<a href="/about">about</a><a href="https://www.psx.com.pk">PSX</a>'), "https://www.psx.com.pk"),
    (profile('<div class="profile__item"><p>See www.x.com.pk for more</p></div>'), "www.x.com.pk"),
    (profile('<div class="profile__item"><p>Site:</p><p>https://x.com.pk</p><p>More</p></div>'),
     "https://x.com.pkMore"),
    (profile('<div class="profile__item"><a href="mailto:ir@x.com">http, no address</a></div>'), None),
    (profile('<div class="profile__item"><p>no address here</p></div>'), None),
])
def test_website_from_the_first_link_that_names_an_address_else_from_the_text(page, website):
    df = _parse_fundamentals_html(page, "x")
    found = [value for _, _, metric, value in rows(df) if metric == "Website"] if df is not None else []
    assert found == ([website] if website else [])


class Failing:
    """A document whose rows fail to be read where asked."""

    def __init__(self, soup, failing_text):
        self.soup, self.failing_text = soup, failing_text

    def select(self, selector):
        return [Row(tag, self.failing_text) for tag in self.soup.select(selector)]

    def select_one(self, selector):
        return self.soup.select_one(selector)


class Row:
    def __init__(self, tag, failing_text):
        self.tag, self.failing_text = tag, failing_text

    def __getattr__(self, name):
        if self.failing_text in self.tag.get_text():
            raise ValueError(f"cannot read {self.failing_text}")
        return getattr(self.tag, name)


@pytest.mark.parametrize("failing, warning", [
    ("Zafar Masud", "Error parsing key people row: cannot read Zafar Masud"),
    ("Free Float %", "Error parsing equity profile item: cannot read Free Float %"),
    ("259,718,001", "Error parsing annual financials row: cannot read 259,718,001"),
    ("11.25", "Error parsing quarterly financials row: cannot read 11.25"),
    ("PEG", "Error parsing ratios row: cannot read PEG"),
])
def test_a_row_that_fails_costs_only_itself(failing, warning, logged):
    soup = page_soup("company_ogdc.html")
    df = _parse_fundamentals_html(Failing(soup, failing), "ogdc")
    assert len(df) == 24
    assert ("WARNING", warning) in logged


@pytest.mark.parametrize("soup, line", [
    (soup_of("<p>nothing of a company page</p>"), ("WARNING", "No valid fundamentals data extracted")),
    (None, ("ERROR", "Error parsing company fundamentals HTML: 'NoneType' object has no attribute 'select_one'")),
])
def test_a_page_without_facts_gives_none(soup, line, logged):
    assert _parse_fundamentals_html(soup, "x") is None
    assert logged == [line]


# ---------------------------------------------------------------- the endpoint


@pytest.mark.parametrize("symbol", ["ogdc", " OGDC "])
def test_the_validated_symbol_is_fetched_and_labels_the_rows(portal, symbol, logged):
    portal.page(PAGE, "company_ogdc.html")
    df = get_issuer_profile(symbol)
    assert [call.request.url for call in portal.calls] == [URL]
    assert set(df.index.get_level_values("SYMBOL")) == {"OGDC"}
    assert logged[0] == ("INFO", f"Fetching company fundamentals data for {symbol}")


def test_records_for_json_only(portal):
    portal.page(PAGE, "company_ogdc.html")
    records = get_issuer_profile("OGDC", format="json")
    assert records[:2] == [{"VALUE": get_issuer_profile("OGDC").iloc[0, 0]}, {"VALUE": "CEO"}]
    assert len(records) == 25
    assert isinstance(get_issuer_profile("OGDC", "JSON"), pd.DataFrame)


def test_a_refused_symbol_sends_nothing(portal, logged):
    assert get_issuer_profile("OG/DC") is None
    assert logged == [("ERROR", "Error fetching company fundamentals data for OG/DC: Invalid symbol: OG/DC")]
    assert len(portal.calls) == 0


def test_a_falsy_validation_sends_nothing(portal, monkeypatch, logged):
    monkeypatch.setattr(issuer_profile, "validate_symbol", lambda symbol: "")
    assert get_issuer_profile("OGDC") is None
    assert logged == [("ERROR", "Invalid symbol: OGDC")] and len(portal.calls) == 0


def test_a_page_that_cannot_be_had_gives_none(portal, logged):
    portal.text(PAGE, "gone", status=404)
    assert get_issuer_profile("ogdc") is None
    assert logged == [("INFO", "Fetching company fundamentals data for ogdc"),
                      ("WARNING", f"Failed to fetch page {URL}: HTTP 404"),
                      ("ERROR", "Failed to fetch company fundamentals data for ogdc")]


def test_a_page_without_facts_gives_none_from_the_endpoint(portal, logged):
    portal.text(PAGE, "<html><body><p>Company not found</p></body></html>")
    assert get_issuer_profile("ogdc") is None
    assert logged[1:] == [("WARNING", "No valid fundamentals data extracted"),
                          ("WARNING", "No fundamentals data parsed for ogdc")]


def test_a_failure_after_the_fetch_gives_none(portal, monkeypatch, logged):
    portal.page(PAGE, "company_ogdc.html")
    monkeypatch.setattr(issuer_profile, "beautify_dataframe", lambda df: 1 / 0)
    assert get_issuer_profile("ogdc") is None
    assert logged[-1] == ("ERROR", "Error fetching company fundamentals data for ogdc: division by zero")


@pytest.mark.parametrize("call, message", [
    (lambda: get_issuer_profile(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: get_issuer_profile("OGDC", None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: _parse_fundamentals_html(None, b"OGDC"), "Argument 'symbol' has incorrect type (expected str, got bytes)"),
])
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0
