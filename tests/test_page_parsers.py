"""The package's page parsers of the performers page, the sector summary and an
index's constituents page."""

import math
import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from bs4 import BeautifulSoup

import marquel
from marquel.core import parsers
from marquel.core.code_reader import parse_symbol_from_td
from marquel.core.utils import get_sector_code_to_name_map
from marquel.endpoints.sectors import _parse_sector_constituents_html
from portal import read_page

PERFORMER_COLUMNS = ["PRICE", "CHANGE", "%CHANGE", "VOLUME"]
PERFORMER_TYPES = ["float64", "float64", "float64", "Int64"]
SUMMARY_COLUMNS = ["SECTOR NAME", "ADVANCE", "DECLINE", "UNCHANGE", "TURNOVER", "MARKET CAP (B)"]
BASKET_COLUMNS = ["NAME", "LDCP", "CURRENT", "CHANGE", "%CHANGE", "IDX_WTG", "IDX_POINT", "VOLUME",
                  "FREE_FLOAT", "MARKET_CAP"]


def types(df):
    return [str(dtype) for dtype in df.dtypes]


def symbols_by_shared_rules(html, table_position):
    """parse_symbol_from_td of the first cell of every data row of a table."""
    table = BeautifulSoup(html, "html.parser").find_all("table")[table_position]
    return [parse_symbol_from_td(row.find("td"))["symbol"] for row in table.find("tbody").find_all("tr")]


def one_table(headings, *rows):
    head = "".join(f"<th>{h}</th>" for h in headings)
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


# ---------------------------------------------------------------- performers


def test_performers_page_gives_three_frames():
    html = read_page("performers.html")
    frames = parsers.parse_performers_html(html)
    assert list(frames) == ["top_active", "top_advancers", "top_decliners"]
    for position, df in enumerate(frames.values()):
        assert df.index.name == "SYMBOL" and list(df.columns) == PERFORMER_COLUMNS
        assert types(df) == PERFORMER_TYPES
        assert df.index.tolist() == symbols_by_shared_rules(html, position)
    assert frames["top_active"].loc["OGDC"].tolist()[0] == 1234.5


@pytest.mark.parametrize(
    "text, change, percent",
    [
        ("-0.46 (-7.57%)", -0.46, -7.57),
        ("+1.23", 1.23, math.nan),
        ("N/A", math.nan, math.nan),
        ("", math.nan, math.nan),
        ("+1,234.50 (+12.5 %)", 1234.5, 12.5),
        ("\u22120.50 (\u22121.00%)", -0.5, -1.0),
        ("2.5%", math.nan, 2.5),
    ],
)
def test_change_texts(text, change, percent):
    html = one_table(["SYMBOL", "PRICE", "CHANGE", "VOLUME"], ["OGDC", "106.90", text, "1,000"])
    df = parsers.parse_performers_html(html)["top_active"]
    assert df.at["OGDC", "CHANGE"] == pytest.approx(change, nan_ok=True)
    assert df.at["OGDC", "%CHANGE"] == pytest.approx(percent, nan_ok=True)


def test_a_percentage_column_of_its_own_is_read():
    html = one_table(["Symbol", "Current", "Change", "Change (%)", "Volume"], ["PSO", "165.3", "-3.10", "-1.84%", "1"])
    df = parsers.parse_performers_html(html)["top_active"]
    assert df.loc["PSO", ["PRICE", "CHANGE", "%CHANGE"]].tolist() == [165.3, -3.1, -1.84]


@pytest.mark.parametrize("html", ["", "   ", "<html><body><p>closed</p></body></html>",
                                  one_table(["NAME", "VALUE"], ["a", "1"])])
def test_a_page_without_lists_gives_empty_frames(html):
    for df in parsers.parse_performers_html(html).values():
        assert df.empty and list(df.columns) == PERFORMER_COLUMNS and types(df) == PERFORMER_TYPES


def test_performers_json_document():
    document = {"data": {
        "top_active": [{"symbol": "ogdc", "price": 106.9, "change": "-0.46 (-0.43%)", "volume": 5233000}],
        "advancers": [{"SYMBOL": "PPL", "PRICE": "96.10", "CHANGE": 0.95, "PERCENT_CHANGE": 0.99, "VOLUME": "4,120,500"}],
    }}
    frames = parsers.parse_performers_json(document)
    assert frames["top_active"].loc["OGDC"].tolist() == [106.9, -0.46, -0.43, 5233000]
    assert frames["top_advancers"].loc["PPL"].tolist() == [96.1, 0.95, 0.99, 4120500]
    assert frames["top_decliners"].empty and types(frames["top_decliners"]) == PERFORMER_TYPES
    assert all(df.empty for df in parsers.parse_performers_json(None).values())


# ---------------------------------------------------------------- sector summary


def test_sector_summary_rows_are_keyed_by_the_code_as_text():
    df = parsers.parse_sector_summary_html(read_page("sector_summary.html"))
    assert df.index.name == "SECTOR CODE" and df.index[0] == "0801" and df.index.dtype == object
    assert list(df.columns) == SUMMARY_COLUMNS
    assert types(df) == ["object", "Int64", "Int64", "Int64", "float64", "float64"]
    names = get_sector_code_to_name_map()
    assert {code: name for code, name in df["SECTOR NAME"].items() if code in names} == names
    assert df.loc["0807"].tolist() == ["COMMERCIAL BANKS", 6, 3, 0, 8641969.0, 864.15]


def test_sector_names_are_upper_cased():
    html = one_table(["Sector Code", "Sector Name", "Advance", "Turnover"], ["0838", "Property ", "2", "1 234"])
    df = parsers.parse_sector_summary_html(html)
    assert df.loc["0838", ["SECTOR NAME", "ADVANCE", "TURNOVER"]].tolist() == ["PROPERTY", 2, 1234.0]
    assert df["DECLINE"].isna().all()


@pytest.mark.parametrize("html", ["", read_page("performers.html")])
def test_a_page_without_the_summary_gives_an_empty_frame(html):
    df = parsers.parse_sector_summary_html(html)
    assert df.empty and list(df.columns) == SUMMARY_COLUMNS and df.index.name == "SECTOR CODE"


# ---------------------------------------------------------------- index constituents


def test_constituents_of_an_index():
    html = read_page("basket_roll_kse30.html")
    df = parsers.parse_basket_roll_html(html)
    assert df.index.name == "SYMBOL" and df.index.tolist() == symbols_by_shared_rules(html, 1) == ["OGDC", "HUBC", "LUCK"]
    assert list(df.columns) == BASKET_COLUMNS
    assert types(df) == ["object"] + ["float64"] * 6 + ["Int64", "float64", "float64"]
    assert df.loc["HUBC"].tolist() == ["The Hub Power Company Limited", 1134.2, 1146.75, 12.55, 1.11, 8.02, 12.31,
                                       3120000, 1037.36, 1487612.9]


@pytest.mark.parametrize(
    "cell, value",
    [("1,234.50", 1234.5), ("1 234", 1234.0), ("\u22121.5", -1.5), ("-", math.nan), ("12abc", math.nan),
     ("1.2.3", math.nan), ("", math.nan), ("+0.75", 0.75), (".5", 0.5)],
)
def test_constituent_numbers(cell, value):
    html = one_table(["SYMBOL", "LDCP", "IDX POINT"], ["OGDC", cell, "1"])
    assert parsers.parse_basket_roll_html(html).loc["OGDC", "LDCP"] == pytest.approx(value, nan_ok=True)


@pytest.mark.parametrize(
    "html",
    ["", read_page("performers.html"), one_table(["SYMBOL", "NAME", "CURRENT"], ["OGDC", "Oil", "1"]),
     one_table(["SYMBOL", "IDX WTG (%)"])],
)
def test_a_page_without_constituents_gives_an_empty_frame(html):
    df = parsers.parse_basket_roll_html(html)
    assert df.empty and list(df.columns) == BASKET_COLUMNS and df.index.name == "SYMBOL"


@pytest.mark.parametrize(
    "volumes, expected, dtype",
    [(["1,500", "2,000"], [1500, 2000], "Int64"),
     (["1,500", "-"], [1500, pd.NA], "Int64"),
     (["1,500.5", "2,000"], [1500.5, 2000.0], "float64"),  # a fraction keeps every value
     (["1e19", "-"], [1e19, math.nan], "float64")],  # beyond int64
)
def test_volumes_are_whole_numbers_unless_one_is_not(volumes, expected, dtype):
    html = one_table(["SYMBOL", "VOLUME", "WEIGHT (%)"], ["OGDC", volumes[0], "1%"], ["PPL", volumes[1], "2%"])
    df = parsers.parse_basket_roll_html(html)
    pd.testing.assert_series_equal(df["VOLUME"], pd.Series(expected, dtype=dtype, index=df.index, name="VOLUME"))
    assert df["IDX_WTG"].tolist() == [1.0, 2.0]


# ---------------------------------------------------------------- every page parser


def first_frame(result):
    return result["top_active"] if isinstance(result, dict) else result


PAGE_PARSERS = [
    # parser, headings, the key of a good row
    (parsers.parse_quote_sheet_html, ["SYMBOL", "SECTOR", "LISTED IN", "LDCP"], "OGDC"),
    (parsers.parse_bid_ladder_html, ["SYMBOL", "NAME", "BID PRICE", "ASK PRICE"], "OGDC"),
    (parsers.parse_performers_html, ["SYMBOL", "PRICE", "CHANGE", "VOLUME"], "OGDC"),
    (parsers.parse_sector_summary_html, ["SECTOR CODE", "SECTOR NAME", "ADVANCE", "DECLINE"], "0820"),
    (parsers.parse_basket_roll_html, ["SYMBOL", "NAME", "IDX WTG (%)", "IDX POINT"], "OGDC"),
]


@pytest.mark.parametrize("parser, headings, key", PAGE_PARSERS)
@pytest.mark.parametrize(
    "spanning",
    ['<td colspan="2">No records found</td><td>-</td><td>-</td>',
     '<td colspan="4">REGULAR MARKET</td>',
     '<td colspan="2">Total</td><td>5</td><td>7</td>',
     '<td colspan=" 3x">Total</td><td>5</td>'],
)
def test_rows_whose_key_cell_spans_columns_are_no_records(parser, headings, key, spanning):
    head = "".join(f"<th>{h}</th>" for h in headings)
    good = f"<td>{key}</td><td>Oil</td><td>1</td><td>2</td>"
    html = f"<table><thead><tr>{head}</tr></thead><tbody><tr>{spanning}</tr><tr>{good}</tr></tbody></table>"
    assert first_frame(parser(html)).index.tolist() == [key]


@pytest.mark.parametrize("parser, headings, key", PAGE_PARSERS)
def test_cells_after_a_spanning_cell_keep_their_columns(parser, headings, key):
    head = f"<th colspan=\"2\">{headings[0]}</th>" + "".join(f"<th>{h}</th>" for h in headings[1:])
    rows = [f'<td colspan="2">{key}</td><td>5</td><td>6</td><td>7</td><td>8</td>',  # the key cell spans
            f'<td>{key}</td><td>note</td><td colspan="2">n/a</td><td>7</td><td>8</td>']
    html = f"<table><tr>{head}</tr>" + "".join(f"<tr>{row}</tr>" for row in rows) + "</table>"
    df = first_frame(parser(html))
    assert df.index.tolist() == [key]
    # headings[1] and headings[2] stand over the spanning n/a, headings[3] over 7
    reference = first_frame(parser(one_table([headings[0], "X", *headings[1:]], [key, "note", "", "", "7"])))
    assert missing_as_none(df.loc[key]) == missing_as_none(reference.loc[key])
    assert 7 in missing_as_none(df.loc[key])


@pytest.mark.parametrize("parser, headings, key", PAGE_PARSERS)
@pytest.mark.parametrize(
    "table, found",
    [
        ('<thead><tr><th colspan="4">Market Watch</th></tr><tr>{head}</tr><tr>{filters}</tr></thead>'
         "<tbody>{rows}</tbody>", True),
        ('<tr><th colspan="4">Top Active Stocks</th></tr><tr>{head}</tr>{rows}', True),
        ("<tr><td>Notes</td></tr>" * 4 + "<tr>{head}</tr>{rows}", True),  # the fifth row
        ("<tr><td>Notes</td></tr>" * 5 + "<tr>{head}</tr>{rows}", False),  # the sixth is too far down
    ],
    ids=["title-and-filter-rows-in-thead", "title-row-without-thead", "fifth-row", "sixth-row"],
)
def test_the_heading_row_is_the_first_that_holds_the_key_heading(parser, headings, key, table, found):
    head = "".join(f"<th>{h}</th>" for h in headings)
    filters = '<th><input type="search"></th>' * len(headings)
    rows = f"<tr><td>{key}</td><td>Oil</td><td>1</td><td>2</td></tr>"
    html = "<table>" + table.format(head=head, filters=filters, rows=rows) + "</table>"
    assert first_frame(parser(html)).index.tolist() == ([key] if found else [])


def sector_constituents(html):
    return _parse_sector_constituents_html(BeautifulSoup("<table></table>" + html, "html.parser"), "OGDC")


@pytest.mark.parametrize(
    "reader, headings, label",
    [
        (parsers.parse_quote_sheet_html, ["SYMBOL", "CHANGE"], "Change %"),
        (parsers.parse_basket_roll_html, ["SYMBOL", "IDX WTG (%)", "CHANGE"], "%CHANGE"),
        (lambda html: parsers.parse_performers_html(html)["top_active"], ["SYMBOL", "PRICE", "CHANGE"], "%CHANGE"),
        (sector_constituents, ["SYMBOL", "NAME", "CHANGE"], "%CHANGE"),
    ],
    ids=["quote-sheet", "constituents", "performers", "sector-constituents"],
)
@pytest.mark.parametrize("spelling", ["% CHANGE", "CHANGE %", "Change (%)"])
def test_every_spelling_of_the_percentage_change_heading(reader, headings, label, spelling):
    cells = {"SYMBOL": "OGDC", "CHANGE": "-0.50", "PRICE": "106.9", "NAME": "Oil", "IDX WTG (%)": "1%"}
    html = one_table([*headings, spelling], [cells[h] for h in headings] + ["-1.25%"])
    df = reader(html)
    assert df.at["OGDC", label] == -1.25 and df.at["OGDC", "CHANGE" if label == "%CHANGE" else "Change"] == -0.5


@pytest.mark.parametrize("parser, headings, key", PAGE_PARSERS)
def test_a_deeply_nested_page_is_read_or_refused_never_read_as_empty(parser, headings, key):
    def nested(depth):
        return "<div>" * depth + one_table(headings, [key, "Oil", "1", "2"]) + "</div>" * depth

    assert first_frame(parser(nested(300))).index.tolist() == [key]
    with pytest.raises(ValueError, match=r"^The page could not be parsed: Excessive depth in document"):
        parser(nested(2100))


def test_wide_headings_cost_no_memory_per_row():
    # 1000 headings of colspan 1000 over 2000 rows: a slot per column covered in
    # every row would take gigabytes; the process may have one.
    program = """
        import resource
        from marquel.core import parsers
        limit = 2 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        head = "<th>SYMBOL</th>" + '<th colspan="1000">LDCP</th>' * 1000
        html = f"<table><tr>{head}</tr>" + "<tr><td>OGDC</td><td>1</td></tr>" * 2000 + "</table>"
        print(len(parsers.parse_quote_sheet_html(html)), len(parsers.parse_bid_ladder_html(html)))
    """
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["2000", "2000"]


def missing_as_none(values):
    return [None if pd.isna(value) or value == "" else value for value in values]


@pytest.mark.parametrize("parser, headings, key", PAGE_PARSERS)
def test_a_lone_surrogate_in_the_page_is_no_error(parser, headings, key):
    html = one_table(headings, [key, "Oil \ud800 Gas", "1", "2"])
    assert first_frame(parser(html)).index.tolist() == [key]
    assert first_frame(parser("\udc80")).empty


def test_a_lone_surrogate_in_a_json_document_is_kept():
    document = {"data": {"top_active": [{"symbol": "og\ud800dc", "price": "1\udc80", "volume": 5}]}}
    df = parsers.parse_performers_json(document)["top_active"]
    assert df.index.tolist() == ["OG\ud800DC"]
    assert math.isnan(df.at["OG\ud800DC", "PRICE"]) and df.at["OG\ud800DC", "VOLUME"] == 5


@pytest.mark.parametrize("parser", [parsers.parse_performers_html, parsers.parse_sector_summary_html,
                                    parsers.parse_basket_roll_html])
def test_pages_are_text(parser):
    with pytest.raises(TypeError, match=r"^Argument 'html' has incorrect type \(expected str, got bytes\)$"):
        parser(b"<table></table>")
