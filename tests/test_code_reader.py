import pytest
from bs4 import BeautifulSoup, NavigableString

from marquel.core import code_reader
from marquel.core.code_reader import (
    extract_symbol_from_href,
    parse_symbol_from_td,
    parse_symbols_from_table,
)

PARSERS = ["html.parser", "lxml", "html5lib"]

PORTAL_CELL = (
    '<td data-search="OGDC"><a class="tbl__symbol" href="/company/OGDC" '
    'data-title="Oil &amp; Gas Development"><strong>OGDC</strong></a>'
    '<div class="tag">XD</div></td>'
)


def first_td(html, parser="html.parser"):
    return BeautifulSoup(f"<table><tr>{html}</tr></table>", parser).find("td")


CELLS = [
    # the four sources, in order
    (PORTAL_CELL, "OGDC", ["XD"]),
    ('<td data-search="JATM"><a href="/company/JATM"><strong>JATM</strong></a>'
     '<div class="tag">NC</div></td>', "JATM", ["NC"]),
    ('<td data-search=" ogdc "><a href="/company/HUBC">HUBC</a></td>', "OGDC", []),
    ('<td data-search="\u00a0luck\u00a0">x</td>', "LUCK", []),
    ('<td data-search="   "><a href="/company/hubc">x</a></td>', "HUBC", []),
    ('<td><a href="https://dps.psx.com.pk/company/PSO?tab=1">x</a></td>', "PSO", []),
    ('<td><a href="/company/abc-def">x</a></td>', "ABC", []),
    # only the first link with an href is tried for a company path
    ('<td><a href="/news">x</a><a href="/company/LUCK">LUCK</a></td>', "XLUCK", []),
    ('<td><a>no href</a><a href="/company/mari">M</a></td>', "MARI", []),
    ('<td><a href="/quote/x">ENGRO</a></td>', "ENGRO", []),
    # link text, with one trailing status suffix removed
    ('<td><a class="tbl__symbol">KELXD</a></td>', "KEL", []),
    ('<td><a class="tbl__symbol">KEL NC</a></td>', "KEL", ["NC"]),
    ('<td><a class="tbl__symbol">abcxdnc</a></td>', "ABCXD", []),
    ('<td><a class="red tbl__symbol"><strong>PSO</strong> Pakistan State Oil XR</a></td>',
     "PSO", ["XR"]),
    # a source that yields "" leaves the next one to run
    ('<td><a class="tbl__symbol"><strong>xd</strong></a></td>', "XD", ["XD"]),
    # cell text: two to six letters or digits at the start, no suffix removed
    ("<td>KEL<span>XD</span></td>", "KELXD", []),
    ("<td>KEL XD</td>", "KEL", ["XD"]),
    ("<td>OGDCXD</td>", "OGDCXD", []),
    ("<td>  fauji7fert </td>", "FAUJI7", []),
    ("<td>K</td>", "", []),
    ("<td>-</td>", "", []),
    ("<td></td>", "", []),
    ("<td>OG<!-- XD -->DC</td>", "OGDC", []),
    # under re.IGNORECASE the long s and the dotless i match [A-Z]; upper() maps them
    ("<td>\u017fel</td>", "SEL", []),
    ('<td><a href="/company/\u0131bl">x</a></td>', "IBL", []),
    # tags: boxes first (any text), else whole words of the cell text
    ('<td data-search="KEL"><div class="tag">xd</div><div class="tag"> </div>'
     '<div class="tag red">NC</div><div class="tags">DC</div></td>', "KEL", ["XD", "NC"]),
    ('<td data-search="KEL"><div class="tag">Halal</div></td>', "KEL", ["HALAL"]),
    ('<td data-search="KEL"><div class="tags">DC</div></td>', "KEL", ["DC"]),
    ("<td>KEL XD and xd again</td>", "KEL", ["XD", "XD"]),
    ("<td>KEL_XD XD2 X-D dc-</td>", "KEL", ["DC"]),
    ('<td data-search="KEL">n\u00e9XD \u00e9xd xr</td>', "KEL", ["XR"]),
    # nested tables are searched at any depth
    ('<td><table><tr><td><a href="/company/mari">MARI</a>'
     '<div class="tag">NC</div></td></tr></table></td>', "MARI", ["NC"]),
]


@pytest.mark.parametrize("parser", PARSERS)
@pytest.mark.parametrize("html, symbol, tags", CELLS)
def test_symbol_cell(html, symbol, tags, parser):
    assert parse_symbol_from_td(first_td(html, parser)) == {"symbol": symbol, "tags": tags}


# Script text is no cell text where the tree builder marks it as script, which
# html5lib's builder does not do: these cells are read with the parsers named.
PARSER_CELLS = [
    ("<td>HU<script>XD</script>BC</td>", "html.parser", "HUBC", []),
    ("<td>HU<script>XD</script>BC</td>", "lxml", "HUBC", []),
]


@pytest.mark.parametrize("html, parser, symbol, tags", PARSER_CELLS)
def test_symbol_cell_with_one_parser(html, parser, symbol, tags):
    assert parse_symbol_from_td(first_td(html, parser)) == {"symbol": symbol, "tags": tags}


def test_symbol_cell_shape():
    cell = parse_symbol_from_td(td_element=first_td(PORTAL_CELL))
    assert list(cell) == ["symbol", "tags"]
    assert type(cell["symbol"]) is str and all(type(tag) is str for tag in cell["tags"])


def test_whole_document_is_an_element():
    soup = BeautifulSoup('<p><a href="/company/ogdc">x</a></p> XR', "html.parser")
    assert parse_symbol_from_td(soup) == {"symbol": "OGDC", "tags": ["XR"]}


@pytest.mark.parametrize("value", [None, "OGDC", NavigableString("OGDC XD"), 42, {"symbol": "X"}])
def test_value_that_is_not_an_element(value):
    first = parse_symbol_from_td(value)
    assert first == {"symbol": "", "tags": []}
    first["tags"].append("XD")
    assert parse_symbol_from_td(value) == {"symbol": "", "tags": []}


TABLE = """
<table id="board">
  <tr><th>SYMBOL</th><th>CURRENT</th></tr>
  <tr><td data-search="OGDC"><a href="/company/OGDC">OGDC</a></td><td>120.5</td></tr>
  <tr><td>-</td><td>1</td></tr>
  <tr><th>note</th></tr>
  <tr><th>X</th><td><a class="tbl__symbol">HUBCNC</a><div class="tag">NC</div></td></tr>
  <tr><td><table><tr><td>inner</td></tr></table></td></tr>
</table>
<table id="other"><tr><th>h</th></tr><tr><td data-search="PSO"></td></tr></table>
"""

BOARD = [
    {"symbol": "OGDC", "tags": []},
    {"symbol": "HUBC", "tags": ["NC"]},
    {"symbol": "INNER", "tags": []},  # the outer row's first td holds the nested table
    {"symbol": "INNER", "tags": []},  # the nested row itself
]


@pytest.mark.parametrize("parser", PARSERS)
@pytest.mark.parametrize(
    "html, selector, expected",
    [
        (TABLE, None, BOARD),
        (TABLE, "", BOARD),
        (TABLE, "#other", [{"symbol": "PSO", "tags": []}]),
        (TABLE, "#missing", []),
        ("<p>no table</p>", None, []),
        ("<table><tr><td data-search='OGDC'></td></tr></table>", None, []),  # header only
        ("<table></table>", None, []),
    ],
)
def test_symbols_from_table(html, selector, expected, parser):
    soup = BeautifulSoup(html, parser)
    assert parse_symbols_from_table(soup, table_selector=selector) == expected


def test_table_rows_go_through_the_module_name(monkeypatch):
    seen = []
    monkeypatch.setattr(
        code_reader, "parse_symbol_from_td",
        lambda td: seen.append(td.get_text()) or {"symbol": td.get_text().upper(), "tags": []},
    )
    soup = BeautifulSoup("<table><tr><td>h</td></tr><tr><td>a</td></tr><tr><td></td></tr></table>",
                         "html.parser")
    assert parse_symbols_from_table(soup) == [{"symbol": "A", "tags": []}]
    assert seen == ["a", ""]


@pytest.mark.parametrize(
    "soup, selector, error",
    [
        (None, None, AttributeError),
        ("<table>", None, AttributeError),
        (BeautifulSoup("<table></table>", "html.parser"), "table[", Exception),
    ],
)
def test_table_errors_reach_the_caller(soup, selector, error):
    with pytest.raises(error):
        parse_symbols_from_table(soup, selector)


@pytest.mark.parametrize(
    "href, expected",
    [
        ("/company/JATM", "JATM"),
        ("/Company/ogdc", "OGDC"),
        ("https://dps.psx.com.pk/company/PSO?x=1", "PSO"),
        ("/company//company/hubc", "HUBC"),
        ("/company/-", None),
        ("/quote/ogdc", None),
        ("", None),
    ],
)
def test_symbol_from_href(href, expected):
    assert extract_symbol_from_href(href) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: extract_symbol_from_href(None),
         "Argument 'href' has incorrect type (expected str, got NoneType)"),
        (lambda: parse_symbols_from_table(BeautifulSoup("", "html.parser"), 5),
         "Argument 'table_selector' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
