import pandas as pd
import pytest
from bs4 import BeautifulSoup

from marquel.endpoints import indices
from marquel.format.record_codec import to_json
from portal import read_page

BASE = "https://dps.psx.com.pk"


@pytest.fixture
def live(portal):
    """The indices page (KSE100, KSE30, KMI30, ALLSHR, BKTi, OGTi, NEWIDX live) and
    the constituents pages of KSE100, KSE30 and BKTi."""
    portal.page("/indices", "indices_overview.html")
    for code in ("KSE100", "KSE30", "BKTi"):
        portal.page(f"/indices/{code}", "basket_roll_kse30.html")
    return portal


def requested(portal):
    return [call.request.url.removeprefix(BASE) for call in portal.calls]


# ---------------------------------------------------------------- get_index


def test_a_live_index_gives_its_constituents(live, logged):
    df = indices.get_index()
    assert df.index.name == "SYMBOL" and df.index.tolist() == ["OGDC", "HUBC", "LUCK"]
    assert df.loc["HUBC", ["LDCP", "IDX_WTG", "VOLUME"]].tolist() == [1134.2, 8.02, 3120000]
    assert logged == [("INFO", "Fetching index constituents data for KSE100"),
                      ("INFO", "Successfully fetched index constituents data for KSE100: 3 constituents")]
    records = indices.get_index("KSE100", format="json")
    assert records == to_json(df) and "SYMBOL" not in records[0]
    assert isinstance(indices.get_index("KSE100", "JSON"), pd.DataFrame)


@pytest.mark.parametrize("code", [
    "kse100",     # the case counts
    "KMIALLSHR",  # its row on the indices page has five cells
    "UPP9",       # its row shows no code in a <b>
    "XYZ",
])
def test_a_code_that_is_not_live_is_refused_without_a_request(live, code, logged):
    assert indices.get_index(code) is None
    assert logged == [("WARNING", f"Index {code} not in PSX indices snapshot.")]
    assert requested(live) == ["/indices"]


def test_codes_are_spelled_as_the_portal_spells_them(live):
    assert indices.get_index("BKTI") is None
    assert len(indices.get_index("BKTi")) == 3
    assert requested(live) == ["/indices", "/indices/BKTi"]


def test_the_known_codes_let_bkti_through_when_the_indices_page_is_down(portal):
    portal.text("/indices", "down", status=503)
    portal.page("/indices/BKTi", "basket_roll_kse30.html")
    assert len(indices.get_index("BKTi")) == 3
    assert indices.get_index("NEWIDX") is None


def test_a_page_is_requested_once_within_five_minutes(live, spy, logged):
    fetches = spy(indices, "fetch_html")
    first, second = indices.get_index("KSE30"), indices.get_index("KSE30")
    pd.testing.assert_frame_equal(first, second)
    assert requested(live) == ["/indices", "/indices/KSE30"]
    assert fetches == [((f"{BASE}/indices/KSE30",), {"timeout": 30.0, "ttl": 300})] * 2
    assert [line for line in logged if line[1].startswith("Fetching")] == [
        ("INFO", "Fetching index constituents data for KSE30")] * 2


def test_failures_give_none(live, logged):
    live.text("/indices/KMI30", "gone", status=404)
    live.text("/indices/ALLSHR", "<html><body><p>No constituents</p></body></html>")
    assert indices.get_index("KMI30") is None
    assert logged[-1] == ("ERROR", f"Error fetching index constituents data for KMI30: HTTP 404 for {BASE}/indices/KMI30")
    assert indices.get_index("ALLSHR") is None
    assert logged[-1] == ("WARNING", "No index data parsed for ALLSHR")


@pytest.mark.parametrize("codes, error", [
    (None, "'NoneType' object has no attribute 'keys'"),
    (RuntimeError("no codes"), "no codes"),
])
def test_a_code_list_that_cannot_be_had(portal, monkeypatch, codes, error, logged):
    def get_codes():
        if isinstance(codes, Exception):
            raise codes
        return codes
    monkeypatch.setattr(indices, "get_psx_gauge_strip_codes", get_codes)
    assert indices.get_index("KSE100") is None
    assert logged == [("ERROR", f"Error fetching index constituents data for KSE100: {error}")]
    assert indices.get_all_indices() == {}
    assert logged[-1] == ("ERROR", f"Error fetching list of indices: {error}")
    assert len(portal.calls) == 0


# ---------------------------------------------------------------- get_all_indices


def test_all_live_indices_in_the_portals_order(live, spy):
    calls = spy(indices, "get_psx_gauge_strip_codes")
    result = indices.get_all_indices()
    assert list(result) == ["KSE100", "KSE30", "KMI30", "ALLSHR", "BKTi", "OGTi", "NEWIDX"]
    assert [code for code, df in result.items() if df is not None] == ["KSE100", "KSE30", "BKTi"]
    assert len(calls) == 8
    assert requested(live).count("/indices") == 1  # the codes are read from one cached page
    records = indices.get_all_indices("json")
    assert records["KSE30"] == to_json(result["KSE30"]) and records["KMI30"] is None


def test_all_indices_goes_on_past_a_code_that_raises(live, monkeypatch, logged):
    monkeypatch.setattr(indices, "get_psx_gauge_strip_codes", lambda: {"KSE30": "", 30: "", "KSE100": ""})
    result = indices.get_all_indices()
    assert list(result) == ["KSE30", 30, "KSE100"] and result[30] is None
    assert ("ERROR", "Error fetching data for 30: Argument 'index_name' has incorrect type "
                     "(expected str, got int)") in logged
    assert result["KSE100"] is not None


def test_no_live_code_gives_an_empty_dictionary_and_no_line(portal, monkeypatch, logged):
    monkeypatch.setattr(indices, "get_psx_gauge_strip_codes", dict)
    assert indices.get_all_indices() == {}
    assert indices.get_index() is None
    assert logged == [("WARNING", "Index KSE100 not in PSX indices snapshot.")]


@pytest.mark.parametrize("call, message", [
    (lambda: indices.get_index(None), "Argument 'index_name' has incorrect type (expected str, got NoneType)"),
    (lambda: indices.get_index(100), "Argument 'index_name' has incorrect type (expected str, got int)"),
    (lambda: indices.get_index("KSE100", None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: indices.get_all_indices(None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: indices._parse_basket_roll_data([], "KSE100"), "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda: indices._parse_basket_roll_html(None, 1), "Argument 'index_name' has incorrect type (expected str, got int)"),
])
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0


def test_the_index_modules_keep_the_applications_log_handlers(run_python):
    done = run_python(
        """
        from loguru import logger
        lines = []
        logger.add(lambda message: lines.append(message.record["message"]), format="{message}")
        from marquel.endpoints import basket_roll, gauge_depth, gauge_strip, indices
        assert not any(hasattr(module, "_N") for module in (basket_roll, gauge_depth, gauge_strip, indices))
        logger.info("after load")
        print(lines)
        """
    )
    assert done.stdout == "['after load']\n"


# ---------------------------------------------------------------- standalone parsers


def soup(html):
    return BeautifulSoup(html, "html.parser")


def table(headings, *rows):
    head = "".join(f"<th>{heading}</th>" for heading in headings)
    body = "".join("<tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>" for row in rows)
    return f"<table><tr>{head}</tr>{body}</table>"


def test_the_constituents_table_of_the_portal(logged):
    page = soup(read_page("basket_roll_kse30.html"))
    # Only the first table is read: on the portal's page that is the stats table,
    # which has no heading row.
    assert indices._parse_basket_roll_html(page, "KSE30") is None
    assert logged == [("ERROR", "Error parsing index constituents HTML: 'int' object has no attribute 'strip'")]
    logged.clear()
    df = indices._parse_basket_roll_html(soup(str(page.select_one("#constituentsTable"))), "KSE30")
    assert df.index.tolist() == ["OGDC", "HUBC", "LUCK"]
    assert df.columns.tolist() == ["NAME", "LDCP", "CURRENT", "CHANGE", "%CHANGE", "IDX_WTG", "IDX_POINT",
                                   "VOLUME", "FREE_FLOAT", "MARKET_CAP"]
    assert df.loc["HUBC"].tolist() == ["The Hub Power Company Limited", 1134.2, 1146.75, 12.55, 1.11, 8.02,
                                       12.31, 3120000, 1037.36, 1487612.9]
    assert logged == [("INFO", "Successfully parsed index constituents HTML for KSE30: 3 stocks")]


def test_headings_are_mapped_and_missing_numbers_filled():
    html = table(["Symbol", "Name", "Change (%)", " Weight (%) ", "Contribution", "Volume"],
                 ['<a href="/company/OGDC">OGDC</a>', "Oil", "1.25 %", "10%", "-1.5", "1,234"],
                 ['<a href="/company/PPL">PPL</a>', "Petroleum", "(1.25%)", "x", "2", "-"])
    df = indices._parse_basket_roll_html(soup(html), "X")
    assert df.columns.tolist() == ["NAME", "%CHANGE", "IDX_WTG", "IDX_POINT", "VOLUME",
                                   "LDCP", "CURRENT", "CHANGE", "FREE_FLOAT", "MARKET_CAP"]
    assert df.loc["OGDC", ["%CHANGE", "IDX_WTG", "IDX_POINT", "VOLUME"]].tolist() == [1.25, 10.0, -1.5, 1234]
    assert df.loc["PPL", ["%CHANGE", "IDX_WTG", "VOLUME"]].tolist() == [0.0, 0.0, 0]
    assert df[["FREE_FLOAT", "MARKET_CAP"]].dtypes.tolist() == ["int64", "float64"]


@pytest.mark.parametrize("spelling", ["Change (%)", "% CHANGE", "CHANGE %", "CHANGE(%)"])
def test_every_spelling_of_the_percentage_change_heading(spelling):
    html = table(["Symbol", "Change", spelling], ['<a href="/company/OGDC">OGDC</a>', "-0.5", "-1.25%"])
    df = indices._parse_basket_roll_html(soup(html), "X")
    assert df.loc["OGDC", ["CHANGE", "%CHANGE"]].tolist() == [-0.5, -1.25]
    assert spelling.upper() not in df.columns


def test_symbols_as_read_when_the_rows_do_not_line_up():
    nested = "<table><tr><td>inner</td></tr></table>"
    html = table(["SYMBOL", "NAME"], ["OGDCXD", nested], ["ogdc xd", "b"], ["ABNC", "c"], ["", "d"])
    df = indices._parse_basket_roll_html(soup(html), "X")
    assert df.index.tolist() == ["OGDC", "OGDC", "AB", "NAN"]


def test_symbol_cells_when_the_rows_line_up():
    html = table(["SYMBOL", "NAME"], ['<a class="tbl__symbol" href="/company/HUBC">HUBC</a>', "a"], ["", "b"])
    assert indices._parse_basket_roll_html(soup(html), "X").index.tolist() == ["HUBC", ""]


def test_a_table_without_symbols_keeps_its_row_numbers():
    df = indices._parse_basket_roll_html(soup(table(["Name", "LDCP"], ["a", "1"], ["b", "2"])), "X")
    assert df.index.tolist() == [0, 1] and df["LDCP"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("html, line", [
    ("<p>none</p>", ("WARNING", "No tables found in index constituents HTML")),
    ("<table><tr><td>1</td><td>2</td></tr></table>",
     ("ERROR", "Error parsing index constituents HTML: 'int' object has no attribute 'strip'")),
    ("<table><tr><th>SYMBOL</th></tr></table>", ("WARNING", "Empty DataFrame extracted from index constituents table")),
    (None, ("ERROR", "Error parsing index constituents HTML: 'NoneType' object has no attribute 'find_all'")),
])
def test_tables_that_give_no_frame(html, line, logged):
    document = None if html is None else soup(html)
    assert indices._parse_basket_roll_html(document, "X") is None
    assert logged == [line]


def test_a_constituents_document(logged):
    rows = [{"SYMBOL": "OGDC", "WEIGHT": 10.5}, {"SYMBOL": "PPL", "WEIGHT": 4.2}]
    df = indices._parse_basket_roll_data({"data": rows}, "KSE100")
    assert df.index.name == "SYMBOL" and df.index.tolist() == ["OGDC", "PPL"]
    assert df.columns.tolist() == ["WEIGHT", "INDEX_NAME", "CONTRIBUTION"]
    assert df["INDEX_NAME"].tolist() == ["KSE100"] * 2 and df["CONTRIBUTION"].isna().all()
    assert logged == [("WARNING", "Missing columns in index data: ['CONTRIBUTION']")]


def test_documents_without_rows(logged):
    df = indices._parse_basket_roll_data({"data": []}, "KSE100")
    assert df.empty and df.index.name == "SYMBOL" and df.columns.tolist() == ["INDEX_NAME", "WEIGHT", "CONTRIBUTION"]
    assert logged == [("WARNING", "Missing columns in index data: ['SYMBOL', 'WEIGHT', 'CONTRIBUTION']")]
    assert indices._parse_basket_roll_data({"rows": []}, "KSE100") is None
    assert logged[-1] == ("WARNING", "No 'data' key found in index constituents response")
    assert indices._parse_basket_roll_data({"data": 5}, "KSE100") is None
    assert logged[-1][0] == "ERROR" and logged[-1][1].startswith("Error parsing index constituents data: ")
