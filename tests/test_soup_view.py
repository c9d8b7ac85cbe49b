"""The company-page readers read a plain Beautiful Soup tree through their own
mirror of it; any other document through its own select/find calls. Both roads
must give the same frames and log lines, also on trees whose names, classes
and attributes take the unusual shapes that soupsieve and Beautiful Soup
treat in their own ways."""

import bs4
import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import announcements, dividends, issuer_profile
from portal import read_page

PAGES = ["company_ogdc.html", "company_financials_first.html", "company_partial.html", "dividend_ogdc.html"]


class Document:
    """Offers a document's methods without being a BeautifulSoup object."""

    def __init__(self, soup):
        self._soup = soup

    def __getattr__(self, name):
        return getattr(self._soup, name)


def tags(soup):
    return soup.find_all(True)


def upper_names(soup):
    for tag in tags(soup):
        tag.name = tag.name.upper()


def upper_attribute_names(soup):
    for tag in tags(soup):
        tag.attrs = {key.upper(): value for key, value in tag.attrs.items()}


def classes_as_text(soup):
    for tag in tags(soup):
        if "class" in tag.attrs:
            tag["class"] = " \t".join(tag["class"]) + "\n"


def values_as_lists(soup):
    for tag in tags(soup):
        for key in ("href", "target", "data-images", "data-name", "id"):
            if key in tag.attrs:
                tag[key] = [tag[key]] if len(tag.attrs) % 2 else [tag[key], "x"]


def values_none(soup):
    for n, tag in enumerate(tags(soup)):
        for key in ("href", "data-images", "id", "class"):
            if key in tag.attrs and n % 3 == 0:
                tag.attrs[key] = None


def duplicate_attributes(soup):
    # the same attribute under two spellings: the first one counts for a selector
    for tag in tags(soup):
        if "href" in tag.attrs:
            tag.attrs = {"HREF": "https://first.example", **tag.attrs}
        if "data-name" in tag.attrs:
            tag.attrs = {"Data-Name": "Other", **tag.attrs}


def no_tbody(soup):
    for body in soup.find_all("tbody"):
        body.unwrap()


MUTATIONS = [None, upper_names, upper_attribute_names, classes_as_text, values_as_lists, values_none,
             duplicate_attributes, no_tbody]

# Shapes written out: a key-people row whose bold name sits in a heading cell
# inside an outer table's cell (the td of "td strong" lies above the row);
# heading cells and text between the cells (:nth-child counts elements only);
# two #profile elements; a value that differs only in case.
SNIPPETS = [
    """<table><tr><td><div id="profile"><div class="profile__item--people"><table class="tbl"><tbody>
         <tr><th><strong>Nested Name</strong></th><td>CFO</td></tr>
       </tbody></table></div></div></td></tr></table>""",
    """<div id="profile"><div class="profile__item--people"><table class="tbl"><tbody>
         <tr> <th>x</th> <td><strong>First</strong></td> <td>Second</td> </tr>
         <tr><td><b><strong>Deep</strong></b></td>text<td>Title</td></tr>
       </tbody></table></div></div>""",
    """<div id="profile"><p class="profile__item--decription"><p>one</p></p></div>
       <div id="profile"><div class="profile__item--decription"><p>two</p></div>
       <div class="profile__items"><div class="profile__item"><a href="HTTP://CAPS.example">caps</a>
       <a href=" http://padded.example ">padded</a></div></div></div>""",
    """<div id="financials"><div class="tabs__panel" data-name="annual"><table class="tbl"><tbody>
         <tr><td>Lower</td><td>1</td></tr></tbody></table></div>
       <div class="tabs__panel" data-name="Annual"><table class="tbl"><tbody>
         <tr><td>Upper</td><td>2</td><td><table><tr><td>nested</td></tr></table></td></tr></tbody></table></div></div>
       <div class="tabs__panel"><table class="tbl"><tbody><tr><td>D</td><td>T</td>
         <td><a data-images="" href="" target="_blank">x</a></td></tr></tbody></table></div>""",
    """<div class="grid"><div>Dividend Yield</div><div>Dividend Yield 3% Dividend Yield</div></div>
       <table><tr><td>no body</td></tr></table><table><tbody><tr><td>later</td></tr></tbody></table>""",
]


def documents():
    for name in PAGES:
        for mutation in MUTATIONS:
            yield name, mutation
    for snippet in SNIPPETS:
        yield snippet, None


def build(markup, mutation, **options):
    soup = BeautifulSoup(markup if markup.lstrip().startswith("<") else read_page(markup), "html.parser",
                         **options)
    if mutation:
        mutation(soup)
    return soup


def results(soup, monkeypatch, logged):
    """Everything the three modules read from one document, with their log lines."""
    monkeypatch.setattr(dividends, "get_html", lambda url: soup)
    read = [
        issuer_profile._parse_fundamentals_html(soup, "OGDC"),
        announcements._parse_announcements_html(soup, "OGDC"),
        dividends.get_dividend_info("OGDC"),
        dividends.get_dividend_history("OGDC"),
    ]
    lines = list(logged)
    logged.clear()
    return read, lines


@pytest.mark.parametrize("markup, mutation", list(documents()),
                         ids=lambda value: getattr(value, "__name__", str(value)[:20]))
def test_the_mirror_reads_as_beautiful_soup_does(markup, mutation, monkeypatch, logged):
    mirrored, mirrored_lines = results(build(markup, mutation), monkeypatch, logged)
    called, called_lines = results(Document(build(markup, mutation)), monkeypatch, logged)
    assert mirrored_lines == called_lines
    for ours, theirs in zip(mirrored, called):
        if ours is None or theirs is None:
            assert ours is theirs
        else:
            pd.testing.assert_frame_equal(ours, theirs)


@pytest.mark.parametrize("page, opening, closing", [
    ("dividend_ogdc.html", "<div>", "</div>"),
    ("company_ogdc.html", "<table><tr><td>", "</td></tr></table>"),
])
def test_a_deeply_nested_page_reads_as_beautiful_soup_does(page, opening, closing, monkeypatch, logged):
    # the page inside 3,000 elements, which a descendant combinator may climb
    markup = opening * 3000 + read_page(page) + closing * 3000
    mirrored, mirrored_lines = results(build(markup, None), monkeypatch, logged)
    called, called_lines = results(Document(build(markup, None)), monkeypatch, logged)
    assert mirrored_lines == called_lines
    assert sum(frame is not None for frame in mirrored) >= 2
    for ours, theirs in zip(mirrored, called):
        if ours is None or theirs is None:
            assert ours is theirs
        else:
            pd.testing.assert_frame_equal(ours, theirs)


def test_class_texts_from_a_builder_that_keeps_them_whole(monkeypatch, logged):
    mirrored = results(build("company_ogdc.html", None, multi_valued_attributes=None), monkeypatch, logged)
    called = results(Document(build("company_ogdc.html", None, multi_valued_attributes=None)), monkeypatch, logged)
    assert mirrored[1] == called[1]
    pd.testing.assert_frame_equal(mirrored[0][0], called[0][0])
    assert len(mirrored[0][1]) == 85


@pytest.fixture
def no_select(monkeypatch):
    """Beautiful Soup's own search methods fail: only the mirror can read."""
    def refuse(*args, **kwargs):
        raise RuntimeError("searched through Beautiful Soup")
    for name in ("select", "select_one", "find", "find_all"):
        monkeypatch.setattr(bs4.Tag, name, refuse)


PAGE = read_page("company_ogdc.html")


@pytest.mark.parametrize("make, mirrored", [
    (lambda: BeautifulSoup(PAGE, "html.parser"), True),
    (lambda: BeautifulSoup(PAGE, "lxml"), True),
    (lambda: BeautifulSoup(PAGE, "html5lib"), False),  # elements carry the XHTML namespace
    (lambda: BeautifulSoup(PAGE.replace("</body>", "<template><p>t</p></template></body>"), "html.parser"), False),
    (lambda: BeautifulSoup(PAGE, "xml"), False),
    (lambda: [node for node in BeautifulSoup(PAGE, "html.parser").contents if isinstance(node, bs4.Tag)][0],
     False),  # an element, not a whole document
])
def test_the_mirror_stands_in_only_for_plain_html_documents(make, mirrored, no_select, logged):
    soup = make()
    df = issuer_profile._parse_fundamentals_html(soup, "OGDC")
    if mirrored:
        assert len(df) == 25
    else:
        assert df is None
        assert logged == [("ERROR", "Error parsing company fundamentals HTML: searched through Beautiful Soup")]
