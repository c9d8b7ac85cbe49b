"""The page parsers read symbol cells of lxml trees with the rules that
parse_symbol_from_td applies to Beautiful Soup trees: the same HTML gives the
same cell either way."""

import lxml.etree
import lxml.html
import pytest
from bs4 import BeautifulSoup

from marquel.core.code_reader import parse_symbol_from_td
from marquel.core.parsers import _symbol_cell_of_lxml

CELLS = [
    # the portal's own symbol cells
    '<td data-search="OGDC"><a class="tbl__symbol" href="/company/OGDC" '
    'data-title="Oil &amp; Gas Development"><strong>OGDC</strong></a><div class="tag">XD</div></td>',
    '<td data-search="JATM"><a href="/company/JATM"><strong>JATM</strong></a>'
    '<div class="tag">NC</div><div class="tag">XR</div></td>',
    # each source in turn, and what makes it give way to the next
    '<td data-search=" ogdc "><a href="/company/HUBC">HUBC</a></td>',
    '<td data-search="\u00a0luck\u00a0">x</td>',
    '<td data-search="   "><a href="/company/hubc">x</a></td>',
    '<td data-search=""><a href="https://dps.psx.com.pk/company/PSO?tab=1">x</a></td>',
    '<td><a href="/company/abc-def">x</a></td>',
    '<td><a href="/news">x</a><a href="/company/LUCK">LUCK</a></td>',
    '<td><a>no href</a><a href="/company/mari">M</a></td>',
    '<td><a href>empty</a><a href="/company/mari">M</a></td>',
    '<td><a href="/quote/x">ENGRO</a></td>',
    '<td><a class="tbl__symbol">KELXD</a></td>',
    '<td><a class="tbl__symbol">KEL NC</a></td>',
    '<td><a class="tbl__symbol">abcxdnc</a></td>',
    '<td><a class="red\ttbl__symbol"><strong> PSO </strong> Pakistan State Oil XR</a></td>',
    '<td><a class="tbl__symbolic">PSO</a> x</td>',
    '<td><a class="tbl__symbol"><strong>xd</strong></a></td>',
    '<td><a class="tbl__symbol"><b>SNGP</b><strong></strong></a></td>',
    '<td><span><a class="tbl__symbol"><em>ff</em><strong>FFC<i>L</i></strong></a></span></td>',
    # the cell's own text
    "<td>KEL<span>XD</span></td>",
    "<td>KEL XD</td>",
    "<td>OGDCXD</td>",
    "<td>  fauji7fert </td>",
    "<td>K</td>",
    "<td>-</td>",
    "<td></td>",
    "<td>\n  <br>\n  MEBL \n</td>",
    "<td>OG<!-- XD -->DC</td>",
    "<td>OG<?pi XD?>DC</td>",
    "<td>HU<script>var XD = 1;</script>BC</td>",
    "<td>HU<style>.XD {}</style>BC XD</td>",
    "<td>AB<template>XD</template> <rt>NC</rt><rp>DC</rp>CD</td>",
    "<td><b>L</b><i>U</i>CK &amp; XR</td>",
    "<td>\u017fel</td>",
    '<td><a href="/company/\u0131bl">x</a></td>',
    "<td>\u00e9KEL XD</td>",
    # tag boxes, else the words of the text
    '<td data-search="KEL"><div class="tag">xd</div><div class="tag"> </div>'
    '<div class="tag red">NC</div><div class="tags">DC</div></td>',
    '<td data-search="KEL"><div class="tag">Halal</div></td>',
    '<td data-search="KEL"><div class="tag"><!-- c --></div>XD</td>',
    '<td data-search="KEL"><div class="x\u00a0tag">NC</div></td>',
    '<td data-search="KEL"><div class="tag"><div class="tag">DC</div>NC</div></td>',
    "<td>KEL XD and xd again</td>",
    "<td>KEL_XD XD2 X-D dc-</td>",
    '<td data-search="KEL">n\u00e9XD \u00e9xd xr</td>',
    # nested tables are searched at any depth
    '<td><table><tr><td><a href="/company/mari">MARI</a>'
    '<div class="tag">NC</div></td></tr></table></td>',
]


def soup_cell(html):
    return BeautifulSoup(f"<table><tr>{html}</tr></table>", "html.parser").find("td")


def lxml_html_cell(html):
    return next(lxml.html.fromstring(f"<table><tr>{html}</tr></table>").iter("td"))


def lxml_etree_cell(html):
    return next(lxml.etree.HTML(f"<table><tr>{html}</tr></table>").iter("td"))


@pytest.mark.parametrize("tree", [lxml_html_cell, lxml_etree_cell])
@pytest.mark.parametrize("html", CELLS)
def test_same_cell_as_beautiful_soup(html, tree):
    assert _symbol_cell_of_lxml(tree(html)) == parse_symbol_from_td(soup_cell(html))


def test_portal_cell():
    html = CELLS[0]
    assert _symbol_cell_of_lxml(lxml_html_cell(html)) == {"symbol": "OGDC", "tags": ["XD"]}


def test_cell_inside_ruby_text_has_no_text():
    # Beautiful Soup types the strings below an <rt> apart from plain strings,
    # so get_text() of a cell there is empty.
    html = "<div><rt><table><tr><td>LUCK XD</td></tr></table></rt></div>"
    soup_td = BeautifulSoup(html, "html.parser").find("td")
    assert parse_symbol_from_td(soup_td) == {"symbol": "", "tags": []}
    assert _symbol_cell_of_lxml(lxml.html.fromstring(html).find(".//td")) == {"symbol": "", "tags": []}


@pytest.mark.parametrize(
    "value", [None, "OGDC", 42, lxml.html.fromstring("<p><!-- OGDC --></p>")[0]]
)
def test_value_that_is_not_an_element(value):
    assert _symbol_cell_of_lxml(value) == {"symbol": "", "tags": []}


def test_every_cell_of_the_market_watch_page():
    from portal import read_page

    html = read_page("market_watch.html")
    soup_cells = [row.find("td") for row in BeautifulSoup(html, "html.parser").find_all("tr")[1:]]
    lxml_cells = [row[0] for row in lxml.html.fromstring(html).iter("tr") if row.find("td") is not None]
    assert len(soup_cells) == len(lxml_cells) > 500
    assert [_symbol_cell_of_lxml(td) for td in lxml_cells] == [
        parse_symbol_from_td(td) for td in soup_cells
    ]


def test_a_deep_cell_is_read_without_running_out_of_c_stack(run_python):
    # 5,000 levels read on a thread with a 512 KiB stack: a walk that recursed
    # once per level would overflow it.
    done = run_python("""
        import threading
        import lxml.etree
        from marquel.core.parsers import _symbol_cell_of_lxml

        td = node = lxml.etree.Element("td")
        for _ in range(5000):
            node = lxml.etree.SubElement(node, "div")
        node.text = "OGDC XD"
        node.tail = " NC"
        read = []
        threading.stack_size(512 * 1024)
        thread = threading.Thread(target=lambda: read.append(_symbol_cell_of_lxml(td)))
        thread.start()
        thread.join()
        print(read)
    """)
    assert done.stdout == "[{'symbol': 'OGDC', 'tags': ['XD', 'NC']}]\n"
