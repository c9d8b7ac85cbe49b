import numpy as np
import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.core.utils import get_sector_code_to_name_map
from marquel.endpoints import sectors
from marquel.format.record_codec import to_json
from plain_signature import plain_signature
from portal import read_page

PAGE = "/sector-summary/sectorwise"
URL = "https://dps.psx.com.pk/sector-summary/sectorwise"


@pytest.fixture
def page(portal):
    portal.page(PAGE, "sector_summary.html")
    return portal


def sector_page(*tables):
    """A page of the given tables: each a list of rows, each row a list of cells."""
    def table(rows):
        return "<table>" + "".join("<tr>" + "".join(rows_cells) + "</tr>" for rows_cells in rows) + "</table>"
    return "<html><body>" + "".join(table(rows) for rows in tables) + "</body></html>"


def serve(portal, html):
    portal.text(PAGE, html)
    return portal


def symbol(code):
    return f'<td><a class="tbl__symbol" href="/company/{code}"><strong>{code}</strong></a></td>'


SUMMARY = [["<th>Sector Code</th>", "<th>Sector Name</th>"], ["<td>0801</td>", "<td>AUTOMOBILE ASSEMBLER</td>"]]


# ---------------------------------------------------------------- summary


@pytest.mark.parametrize("code", [None, ""])
def test_the_summary_lists_every_sector(page, code, logged):
    df = sectors.get_sector_summary(code)
    names = get_sector_code_to_name_map()
    assert len(df) == 38 and df.index[0] == "0801"
    assert {k: v for k, v in df["SECTOR NAME"].items() if k in names} == names
    assert list(df.columns[:5]) == ["SECTOR NAME", "ADVANCE", "DECLINE", "UNCHANGE", "TURNOVER"]
    assert df.loc["0802", ["ADVANCE", "DECLINE", "UNCHANGE", "TURNOVER"]].tolist() == [1, 3, 1, 2469134]
    assert logged == [("INFO", "Fetching sector summary data"),
                      ("INFO", "Successfully fetched sector summary data: 38 sectors")]


def test_summary_and_constituents_share_one_page_for_300_seconds(page, monkeypatch):
    fetches = []
    fetch_html = sectors.fetch_html
    monkeypatch.setattr(sectors, "fetch_html", lambda *a, **k: fetches.append((a, k)) or fetch_html(*a, **k))
    assert sectors.get_sector_summary() is not None
    assert sectors.get_sector_constituents("0802") is not None
    assert sectors.get_sector_summary("0804") is not None
    assert len(page.calls) == 1
    assert fetches == [((URL,), {"timeout": 30.0, "ttl": 300})] * 3


def test_a_code_gives_the_constituents_by_either_endpoint(page, logged):
    df = sectors.get_sector_summary("0801")
    pd.testing.assert_frame_equal(df, sectors.get_sector_constituents("0801"))
    assert df.index.name == "SYMBOL" and df.index.tolist() == ["HCAR", "INDU"]
    assert df.loc["HCAR", "COMPANY_NAME"] == "Honda Atlas Cars (Pakistan) Ltd."
    assert df["TAG"].tolist() == ["XD,NC", None]
    assert ("INFO", "Successfully fetched sector summary data: 2 sectors") in logged
    assert logged[-1] == ("INFO", "Successfully fetched constituents for sector 0801: 2 companies")


def test_constituent_numbers_lose_their_separators(page):
    df = sectors.get_sector_constituents("0801")
    indu = df.loc["INDU"]
    assert indu[["LDCP", "OPEN", "HIGH", "LOW", "CURRENT"]].tolist() == [1250.0, 1251.0, 1260.0, 1240.0, 1234.5]
    assert indu[["CHANGE", "%CHANGE", "VOLUME"]].tolist() == [-15.5, -1.24, 98700]
    assert df.loc["HCAR", ["CHANGE", "VOLUME"]].tolist() == [3.75, 1234567]


def test_json_records_only_for_exactly_json(page):
    frame = sectors.get_sector_constituents("0807")
    assert sectors.get_sector_constituents("0807", "json") == to_json(frame)
    assert "SYMBOL" not in sectors.get_sector_constituents("0807", "json")[0]
    assert isinstance(sectors.get_sector_summary(format="JSON"), pd.DataFrame)
    assert sectors.get_sector_summary(format="json") == to_json(sectors.get_sector_summary())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sectors.get_sector_constituents(None),
         "Argument 'sector_code' has incorrect type (expected str, got NoneType)"),
        (lambda: sectors.get_sector_summary(801), "Argument 'sector_code' has incorrect type (expected str, got int)"),
        (lambda: sectors.get_sector_summary(None, None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
        (lambda: sectors._parse_sector_summary_data(None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda: sectors._parse_sector_constituents_html(None, 820),
         "Argument 'sector_code' has incorrect type (expected str, got int)"),
    ],
)
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0


def test_a_failed_fetch_gives_none(portal, logged):
    portal.text(PAGE, "down", status=503)
    assert sectors.get_sector_summary() is None
    assert logged[-1] == ("ERROR", f"Error fetching sector summary data: HTTP 503 for {URL}")
    assert sectors.get_sector_constituents("0801") is None
    assert logged[-1] == ("ERROR", f"Error fetching constituents for sector 0801: HTTP 503 for {URL}")


# ---------------------------------------------------------------- finding a sector's table


@pytest.mark.parametrize(
    "code, symbols",
    [
        ("0804", ["LUCK", "DGKC"]),      # by position
        ("O&GMCs", ["OGDC", "PPL"]),     # position 20
        ("0807", ["HBL", "MCB"]),        # by the code in the table's text
        ("Banks", ["HBL", "MCB"]),       # by the upper-cased text
        ("o&gmcs", ["OGDC", "PPL"]),     # an oil and gas code: by the words OIL and GAS
    ],
)
def test_sector_tables_are_found(page, code, symbols):
    assert sectors.get_sector_constituents(code).index.tolist() == symbols


@pytest.mark.parametrize("code", ["0899", "", "   ", "Cement Makers"])
def test_a_code_that_no_table_holds_is_not_found(page, code, logged):
    assert sectors.get_sector_constituents(code) is None
    assert [line for line in logged if line[0] == "WARNING"] == [
        ("WARNING", f"No table found for sector code {code}"),
        ("WARNING", f"Could not find table for sector {code} even after content search"),
        ("WARNING", f"No constituents data parsed for sector {code}"),
    ]


def test_a_mapped_code_beyond_the_page_is_searched_by_text(portal, logged):
    serve(portal, sector_page(SUMMARY))
    assert sectors.get_sector_constituents("0801") is None
    assert ("WARNING", "No table found for sector code 0801") in logged
    few = [["<th>SYMBOL</th>", "<th>NAME</th>"], [symbol("OGDC"), "<td>Oil and Gas Development</td>"]]
    portal.mock.replace("GET", URL, body=sector_page(SUMMARY, few))
    from marquel.core import cache
    cache.cache_clear()
    assert sectors.get_sector_constituents("O&GMCs").index.tolist() == ["OGDC"]
    assert ("INFO", "Found sector table at index 1 by content search") in logged


def companies(*rows):
    return [["<th>SYMBOL</th>", "<th>NAME</th>"], *([symbol(code), f"<td>{name}</td>"] for code, name in rows)]


# Sector tables without a caption naming their code, as a short page (fewer
# than 21 tables) has them: only the oil and gas codes may fall back on the
# words OIL and GAS, and only on whole words.
UNCAPTIONED = sector_page(
    SUMMARY,
    companies(("PBOIL", "Pak Boilers and Gas Cylinders")),
    companies(("OGDC", "Oil &amp; Gas Development"), ("PPL", "Pakistan Petroleum")),
    companies(("PSO", "Pakistan State Oil"), ("SNGP", "Sui Northern Gas Pipelines")),
)


@pytest.mark.parametrize(
    "code, symbols",
    [("0820", ["OGDC", "PPL"]), ("O&GMCs", ["OGDC", "PPL"]), ("o&gmcs", ["OGDC", "PPL"]),
     ("OIL & GAS", ["OGDC", "PPL"]), ("0821", None), ("Boilers", ["PBOIL"])],
)
def test_tables_without_captions(portal, code, symbols, logged):
    serve(portal, UNCAPTIONED)
    df = sectors.get_sector_constituents(code)
    assert (None if df is None else df.index.tolist()) == symbols
    if code == "0820":
        assert ("INFO", "Found sector table at index 2 by content search") in logged


@pytest.mark.parametrize(
    "names, expected",
    [(["Habib Bank", ""], ["Habib Bank", ""]), (["", ""], ["", ""])],
)
def test_a_heading_row_without_cells_names_the_columns_once(portal, names, expected):
    rows = [[], [symbol("HBL"), f"<td>{names[0]}</td>", "<td>1,120.05</td>"],
            [symbol("MCB"), f"<td>{names[1]}</td>", "<td>210</td>"]]
    serve(portal, sector_page(SUMMARY, rows))
    df = sectors.get_sector_constituents("0801")
    assert list(df.columns) == ["COMPANY_NAME", "LDCP"]
    assert df["COMPANY_NAME"].tolist() == expected and df["LDCP"].tolist() == [1120.05, 210.0]


def test_rows_without_a_symbol_are_left_out(portal):
    rows = [["<th>Symbol</th>", "<th>Name</th>", "<th>Change (%)</th>", "<th>Volume</th>"],
            ["<td>-</td>", "<td>Legend</td>"],
            ["<th>Sub heading</th>"],
            ['<td colspan="2">Total</td>', "<td>-2.50%</td>"],
            [symbol("PSO"), "<td>Pakistan State Oil</td>", "<td>-2.50%</td>", "<td>1 234</td>", "<td>extra</td>"]]
    serve(portal, sector_page(SUMMARY, rows))
    df = sectors.get_sector_constituents("0801")
    assert df.index.tolist() == ["PSO"] and list(df.columns) == ["COMPANY_NAME", "%CHANGE", "VOLUME"]
    assert df.loc["PSO", ["%CHANGE", "VOLUME"]].tolist() == [-2.5, 1234]


# ---------------------------------------------------------------- standalone parsers


def test_local_summary_parser_reads_the_first_table():
    soup = BeautifulSoup(read_page("sector_summary.html"), "html.parser")
    df = sectors._parse_sector_summary_html(soup)
    assert df.index.name == "SECTOR_CODE" and df.index[:2].tolist() == ["0801", "0802"]
    assert list(df.columns) == ["SECTOR_NAME", "ADVANCES", "DECLINES", "UNCHANGED", "TURNOVER", "MARKET_CAP"]
    assert df.loc["0802", ["TURNOVER", "MARKET_CAP"]].tolist() == [2469134, 246.9]


def test_local_summary_parser_failures(logged):
    assert sectors._parse_sector_summary_html(BeautifulSoup("<p>none</p>", "html.parser")) is None
    assert logged[-1] == ("WARNING", "No tables found in sector summary HTML")
    headless = BeautifulSoup("<table><tr><td>1</td><td>2</td></tr></table>", "html.parser")
    assert sectors._parse_sector_summary_html(headless) is None
    assert logged[-1][0] == "ERROR" and logged[-1][1].startswith("Error parsing sector summary HTML: ")


def test_local_data_parsers(logged):
    summary = sectors._parse_sector_summary_data({"data": []})
    assert summary.empty and summary.index.name == "SECTOR_CODE"
    assert list(summary.columns) == ["SECTOR_NAME", "ADVANCES", "DECLINES", "TURNOVER"]
    assert logged[-1] == ("WARNING", "Missing columns in sector data: "
                                     "['SECTOR_CODE', 'SECTOR_NAME', 'ADVANCES', 'DECLINES', 'TURNOVER']")
    assert sectors._parse_sector_summary_data({}) is None
    assert logged[-1] == ("WARNING", "No 'data' key found in sector summary response")

    members = sectors._parse_sector_constituents_data({"data": [{"SYMBOL": "OGDC", "CURRENT": 106.9}]}, "0820")
    assert members.to_dict("index") == {"OGDC": {"CURRENT": 106.9, "SECTOR_CODE": "0820", "VOLUME": None}}
    assert logged[-1] == ("WARNING", "Missing columns in constituents data: ['VOLUME']")
    assert sectors._parse_sector_constituents_data({"data": 5}, "0820") is None
    assert logged[-1][1].startswith("Error parsing sector constituents data: ")


def test_module_shape():
    assert plain_signature(sectors.get_sector_summary) == "(sector_code=None, format='dataframe')"
    assert plain_signature(sectors.get_sector_constituents) == "(sector_code, format='dataframe')"
    assert sectors.SECTOR_SUMMARY_URL == URL
    assert not hasattr(sectors, "_N")


def test_without_loguru_the_module_logs_nowhere(run_python):
    done = run_python("""
        import sys
        import marquel.format.record_codec  # needs loguru itself
        sys.modules["loguru"] = None
        from marquel.endpoints import sectors
        assert isinstance(sectors.logger, sectors._N)
        assert sectors.logger.remove() is None
        def refused(*args, **kwargs):
            raise RuntimeError("offline")
        sectors.fetch_html = refused
        assert sectors.get_sector_summary() is None
    """)
    assert done.stdout == "" and done.stderr == ""
