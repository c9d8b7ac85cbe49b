import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

import marquel.core.cache as cache
from marquel.endpoints import approved_roll, barred_roll
from marquel.format.record_codec import to_json
from listings_page import COMPLIANT, NON_COMPLIANT, company

PAGE = "/listings-table/main/nc"
BOTH = pytest.mark.parametrize("module", [approved_roll, barred_roll], ids=["compliant", "non-compliant"])


@pytest.fixture
def roll(portal):
    portal.page(PAGE, "listings_compliant.html")
    return portal


def tidy(value):
    """NaN as None, so rows compare with ==."""
    return None if isinstance(value, float) and math.isnan(value) else value


def rows(df, *columns):
    return [(symbol, *map(tidy, values)) for symbol, *values in df[list(columns)].itertuples()]


def hold(*raw_rows, headings=COMPLIANT):
    """Puts the roll cleaned from these page rows in the compliant slot."""
    raw = pd.DataFrame(list(raw_rows), columns=headings)
    df = approved_roll._clean_approved_roll_data(raw).set_index("SYMBOL")
    cache.set_cached_approved_roll(df)
    return df


# ---------------------------------------------------------------- the roll


def test_the_roll_is_the_cleaned_page(roll):
    df = approved_roll.get_approved_roll()
    assert list(df.columns) == ["NAME", "SECTOR", "CLEARING_TYPE", "SHARES", "FREE_FLOAT", "LISTED_IN",
                                "INDEX_MEMBERSHIPS", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY"]
    assert rows(df, "SECTOR", "SHARES", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY", "INDEX_MEMBERSHIPS") == [
        ("OGDC", "Oil and Gas Exploration", 4300928400, 25.0, "Large Cap",
         ["ALLSHR", "KSE100", "KMIALLSHR", "MII30", "KSE30", "KMI30"]),
        ("PSO", "Oil and Gas Marketing", 469473000, 40.0, "Mid Cap", ["ALLSHR", "KSE100", "KMIALLSHR", "KSE30"]),
        ("ATRL", "Oil and Gas Refineries", 106616000, 30.0, "Mid Cap", ["ALLSHR", "KSE100", "KSE100PR"]),
        ("LUCK", "Cement", 1465265000, 40.0, "Large Cap", ["ALLSHR", "KSE100", "KMIALLSHR"]),
        ("FCCL", "Cement", 2452220000, 40.0, "Large Cap", ["ALLSHR", "KMIALLSHR"]),
        ("DCL", "Cement", None, None, "Unknown", ["ALLSHR"]),
        ("HBL", "Commercial Banks", 1466852508, 25.0, "Large Cap", ["ALLSHR", "KSE100", "MII30", "KSE30"]),
        ("GATM", "Textile Composite", 12000000, 25.0, "Small Cap", ["ALLSHR"]),
        ("ABCS", "Textile Spinning", 0, None, "Micro Cap", []),
        ("TRG", "Technology and Communication", 545390000, 50.0, "Mid Cap", ["ALLSHR", "KSE100"]),
        ("JSCL", "Investment Banks and Securities", 915870000, 50.0, "Mid Cap", ["ALLSHR", "KSE100"]),
    ]
    # Every cell loses its commas, names too; a header cell in a row is a cell.
    assert df.loc["GATM", "NAME"] == "Gul Ahmed Textile Mills Ltd. Karachi"
    assert df.loc["HBL", "NAME"] == "Habib Bank Limited"
    assert df.loc["OGDC", "NAME"] == "Oil & Gas Development Company Limited"
    assert df["FREE_FLOAT"].dtype == np.float64 and df.loc["GATM", "FREE_FLOAT"] == 3000000


@pytest.mark.parametrize("dropped, kept", [
    ("Sector", []),
    ("Name", ["SECTOR", "SHARES", "FREE_FLOAT"]),
    ("Listed In", ["SECTOR", "SHARES", "FREE_FLOAT", "NAME"]),
    ("Free Float", ["SECTOR", "SHARES", "NAME", "INDEX_MEMBERSHIPS"]),
    ("Shares", ["SECTOR", "FREE_FLOAT", "NAME", "INDEX_MEMBERSHIPS"]),
])
def test_the_cleaning_stops_at_the_first_step_without_its_column(dropped, kept):
    headings = [h for h in COMPLIANT if h != dropped]
    raw = pd.DataFrame([[cell for h, cell in zip(COMPLIANT, company("AAA", shares="2000", name=" A "))
                         if h != dropped]], columns=headings)
    before = raw.copy()
    df = approved_roll._clean_approved_roll_data(raw)
    pd.testing.assert_frame_equal(raw, before)
    labels = [approved_roll_label(h) for h in headings]
    derived = [c for c in ["INDEX_MEMBERSHIPS", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY"] if c in kept]
    assert list(df.columns) == labels + derived
    cleaned = {"SECTOR": "Cement", "SHARES": 2000, "FREE_FLOAT": 250, "NAME": "A", "INDEX_MEMBERSHIPS": ["ALLSHR"]}
    raw_text = dict(zip(labels, raw.iloc[0]))
    for label in labels:
        assert df.loc[0, label] == (cleaned[label] if label in kept else raw_text[label])


def approved_roll_label(heading):
    return {"Symbol": "SYMBOL", "Name": "NAME", "Sector": "SECTOR", "ClearingType": "CLEARING_TYPE",
            "Shares": "SHARES", "Free Float": "FREE_FLOAT", "Listed In": "LISTED_IN"}[heading]


@pytest.mark.parametrize("raw", [None, "not a frame", 42])
def test_the_cleaning_of_something_else_returns_it(raw):
    assert approved_roll._clean_approved_roll_data(raw) is raw


class TupleCells(pd.Series):
    """A column whose tolist() gives a tuple."""

    def tolist(self):
        return tuple(super().tolist())


class FrameLike(dict):
    """Enough of a frame for the cleaning: columns by label; renaming gives itself."""

    @property
    def columns(self):
        return list(self)

    def rename(self, columns):
        return self


def test_columns_whose_cells_come_in_a_tuple_are_cleaned_as_any_other():
    labels = ["SYMBOL", "NAME", "SECTOR", "CLEARING_TYPE", "SHARES", "FREE_FLOAT", "LISTED_IN"]
    cells = company("AAA", shares="20000000", name=" A ", listed_in="KSE100PR")
    frame = FrameLike({label: TupleCells([cell], dtype=object) for label, cell in zip(labels, cells)})
    df = approved_roll._clean_approved_roll_data(frame)
    assert df is frame
    assert [df[label].iloc[0] for label in ["NAME", "SECTOR", "SHARES", "INDEX_MEMBERSHIPS", "MARKET_CAP_CATEGORY"]] == [
        "A", "Cement", 20000000, ["KSE100", "KSE100PR"], "Small Cap"]


def test_free_float_percentage():
    df = approved_roll._clean_approved_roll_data(pd.DataFrame([
        company("A", shares="1000", free_float="250"),
        company("B", shares="3", free_float="1"),
        company("C", shares="0", free_float="5"),
        company("D", shares="0", free_float="0"),
        company("E", shares="-", free_float="5"),
        company("F", shares="", free_float=""),
        company("G", shares="inf", free_float="5"),
    ], columns=COMPLIANT))
    assert [tidy(v) for v in df["FREE_FLOAT_PERCENTAGE"]] == [25.0, 33.33, None, None, None, None, 0.0]
    assert df["MARKET_CAP_CATEGORY"].tolist() == ["Micro Cap"] * 4 + ["Unknown"] * 3


def raw_column(heading, cells):
    """A raw page frame whose `heading` column holds these cells."""
    raw = pd.DataFrame([company(f"S{i}") for i in range(len(cells))], columns=COMPLIANT)
    raw[heading] = pd.Series(cells, dtype=object)
    return raw


@pytest.mark.parametrize("cells", [
    ["1", "2"], ["1", ""], ["1", "-"], ["1", None], [None, None], ["", "-"], ["007", "0"],
    ["999999999999999", "1"], ["9999999999999999", "1"], ["12345678901234567890", "-"],
    ["1.5", "2"], [" 12", "3"], ["1e5", "1"], ["-5", "1"], ["+5", "1"], ["inf", "1"], ["NaN", "1"],
    ["\u0661\u0662", "1"], ["1_000", "1"], ["abc", "1"], [1, "2"], [float("nan"), "2"],
])
@pytest.mark.parametrize("heading, label", [("Shares", "SHARES"), ("Free Float", "FREE_FLOAT")])
def test_numbers_convert_as_pandas_converts_them(cells, heading, label):
    raw = raw_column(heading, cells)
    df = approved_roll._clean_approved_roll_data(raw)
    pd.testing.assert_series_equal(df[label], pd.to_numeric(raw[heading], errors="coerce"), check_names=False)


@pytest.mark.parametrize("cells", [
    [" Lucky Cement ", "HBL"], ["\x1cPSO\t", None], ["\u00a0\u00c9nergie\u2003", "x"], [None, None],
    ["OGDC", 5], ["OGDC", float("nan")],
])
def test_names_strip_as_pandas_strips_them(cells):
    raw = raw_column("Name", cells)
    df = approved_roll._clean_approved_roll_data(raw)
    pd.testing.assert_series_equal(df["NAME"], raw["Name"].str.strip(), check_names=False)


# ---------------------------------------------------------------- cell functions


@BOTH
@pytest.mark.parametrize("listed_in, codes", [
    ("ALLSHRKMIALLSHR", ["ALLSHR", "KMIALLSHR"]),
    ("KSE100PR", ["KSE100", "KSE100PR"]),
    ("KMI30", ["KMI30"]),
    ("KSE30MII30", ["MII30", "KSE30"]),
    ("kse100", []),
    ("ALLSHR\u00a0KSE100", ["ALLSHR", "KSE100"]),
    ("", []),
    (None, []),
    (float("nan"), []),
    (np.nan, []),
])
def test_index_memberships(module, listed_in, codes):
    assert module._parse_index_memberships(listed_in) == codes


@BOTH
@pytest.mark.parametrize("shares, category", [
    (1_000_000_000, "Large Cap"),
    (999_999_999, "Mid Cap"),
    (100_000_000, "Mid Cap"),
    (10_000_000, "Small Cap"),
    (9_999_999, "Micro Cap"),
    (0, "Micro Cap"),
    (-5, "Micro Cap"),
    (1_000_000_000.5, "Large Cap"),
    (999_999_999.9, "Mid Cap"),
    (10**30, "Large Cap"),
    (np.int64(100_000_000), "Mid Cap"),
    (np.float32(1e7), "Small Cap"),
    (float("nan"), "Unknown"),
    (None, "Unknown"),
    (pd.NA, "Unknown"),
    (float("inf"), "Unknown"),
    (-float("inf"), "Unknown"),
])
def test_market_cap_categories(module, shares, category):
    assert module._categorize_market_cap(shares) == category


class Text(str):
    pass


@BOTH
@pytest.mark.parametrize("function, argument, value, expected", [
    ("_normalize_sector_name", "sector", 5, "int"),
    ("_normalize_sector_name", "sector", Text("CEMENT"), "Text"),
    ("_parse_index_memberships", "listed_in", b"KSE100", "bytes"),
    ("_parse_index_memberships", "listed_in", ["KSE100"], "list"),
    ("_categorize_market_cap", "shares", "1000", "str"),
])
def test_cell_functions_refuse_other_types(module, function, argument, value, expected):
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected \w+, got {expected}\)"):
        getattr(module, function)(value)


@pytest.mark.parametrize("sector, name", [
    ("INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"),
    ("POWER GENERATION & DISTRIBUTION", "Power Generation and Distribution"),
    ("CLOSE-END MUTUAL FUND", "Close-End Mutual Fund"),
    ("CLOSE - END MUTUAL FUND", "Close - End Mutual Fund"),
    ("MISCELLANEOUS", "Miscellaneous"),
    ("OIL & GAS EXPLORATION COMPANIES", "Oil and Gas Exploration Companies"),
    ("oil & gas marketing", "Oil and Gas Marketing"),
    (" CEMENT ", " Cement "),
    ("TECH\t&\n  COMM  /  IT", "Tech and Comm / It"),
    ("PAPER&BOARD 2ND TIER", "Paper&Board 2Nd Tier"),
    ("ÉNERGIE  &  GAZ", "Énergie and Gaz"),
    ("", "Unknown"),
    (None, "Unknown"),
    (float("nan"), "Unknown"),
    (pd.NA, "Unknown"),
])
def test_compliant_sector_names(sector, name):
    assert approved_roll._normalize_sector_name(sector) == name


# ---------------------------------------------------------------- queries


@pytest.mark.parametrize("sector, symbols", [
    ("cement", ["LUCK", "FCCL", "DCL"]),
    ("CEMENT", ["LUCK", "FCCL", "DCL"]),
    ("oil & gas", ["OGDC", "PSO", "ATRL"]),
    ("textile", ["GATM", "ABCS"]),
    ("INV. BANKS / INV. COS. / SECURITIES COS.", ["JSCL"]),
    ("technology", ["TRG"]),
    ("", ["OGDC", "PSO", "ATRL", "LUCK", "FCCL", "DCL", "HBL", "GATM", "ABCS", "TRG", "JSCL"]),
    ("(", None),
    ("mining", None),
])
def test_symbols_by_sector(roll, sector, symbols):
    df = approved_roll.get_symbols_by_sector(sector)
    assert (None if df is None else df.index.tolist()) == symbols


def test_the_sector_is_normalised_by_the_modules_function_at_call_time(roll, monkeypatch):
    asked = []
    monkeypatch.setattr(approved_roll, "_normalize_sector_name", lambda sector: asked.append(sector) or "Cement")
    assert approved_roll.get_symbols_by_sector("building").index.tolist() == ["LUCK", "FCCL", "DCL"]
    assert asked == ["BUILDING"]


@pytest.mark.parametrize("index_name, symbols", [
    (" kse100 ", ["OGDC", "PSO", "ATRL", "LUCK", "HBL", "TRG", "JSCL"]),
    ("kmiallshr", ["OGDC", "PSO", "LUCK", "FCCL"]),
    ("KSE100PR", ["ATRL"]),
    ("MII30", ["OGDC", "HBL"]),
])
def test_symbols_by_index(roll, index_name, symbols):
    assert approved_roll.get_symbols_by_index(index_name).index.tolist() == symbols


def test_index_membership_cells_are_read_as_text():
    df = hold(company("AAA"), company("BBB"), company("CCC"))
    df["INDEX_MEMBERSHIPS"] = pd.Series({"AAA": [" kmi30 "], "BBB": ("KMI30",), "CCC": [Unprintable(), "KMI30"]})
    assert approved_roll.get_symbols_by_index("KMI30").index.tolist() == ["AAA", "CCC"]


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.fixture
def indices(monkeypatch):
    """A stand-in for the indices endpoint, loaded when the fallback runs."""
    module = types.ModuleType("marquel.endpoints.indices")
    module.calls = []
    module.answer = None

    def get_index(*args):
        module.calls.append(args)
        if isinstance(module.answer, Exception):
            raise module.answer
        return module.answer

    module.get_index = get_index
    monkeypatch.setitem(sys.modules, "marquel.endpoints.indices", module)
    return module


def test_an_index_without_listed_companies_falls_back_on_its_constituents(roll, indices):
    indices.answer = pd.DataFrame({"NAME": ["Bank Alfalah"], "IDX WTG (%)": [12.5]},
                                  index=pd.Index(["BAFL"], name="SYMBOL"))
    assert approved_roll.get_symbols_by_index(" bkti ") is indices.answer
    assert approved_roll.get_symbols_by_index("bkti", "json") == [{"NAME": "Bank Alfalah", "IDX WTG (%)": 12.5}]
    assert indices.calls == [("BKTI", "dataframe")] * 2
    approved_roll.get_symbols_by_index("KSE100")
    assert len(indices.calls) == 2


@pytest.mark.parametrize("answer", [None, pd.DataFrame(), RuntimeError("portal down")])
@pytest.mark.parametrize("index_name", ["XYZ", ""])
def test_no_rows_and_no_constituents_give_none(roll, indices, answer, index_name):
    indices.answer = answer
    assert approved_roll.get_symbols_by_index(index_name) is None
    assert indices.calls == [(index_name, "dataframe")]


def test_the_fallback_goes_through_the_indices_endpoint(roll, logged):
    """No stand-in: the code is checked against the portal's indices page, and a
    live code's constituents page is read; a code that is not live is refused
    without a constituents request."""
    roll.page("/indices", "indices_overview.html")        # NEWIDX is live, no company lists it
    roll.page("/indices/NEWIDX", "basket_roll_kse30.html")
    df = approved_roll.get_symbols_by_index(" newidx ")
    assert df.index.name == "SYMBOL" and df.index.tolist() == ["OGDC", "HUBC", "LUCK"]
    assert df.loc["HUBC", "NAME"] == "The Hub Power Company Limited"
    assert approved_roll.get_symbols_by_index("newidx", "json") == to_json(df)
    assert approved_roll.get_symbols_by_index("xyz") is None
    assert ("WARNING", "Index XYZ not in PSX indices snapshot.") in logged
    assert [call.request.url.removeprefix("https://dps.psx.com.pk") for call in roll.calls] == [
        PAGE, "/indices", "/indices/NEWIDX"]  # the roll and both index pages are cached


def test_the_fallback_asks_for_the_code_as_the_portal_spells_it(roll):
    """BKTi is live in that spelling; the upper-cased query must still reach it."""
    roll.page("/indices", "indices_overview.html")
    roll.page("/indices/BKTi", "basket_roll_kse30.html")
    df = approved_roll.get_symbols_by_index("bkti")
    assert df.index.tolist() == ["OGDC", "HUBC", "LUCK"]
    assert roll.calls[-1].request.url == "https://dps.psx.com.pk/indices/BKTi"


def test_large_caps(roll):
    assert approved_roll.get_large_cap_stocks().index.tolist() == ["OGDC", "LUCK", "FCCL", "HBL"]
    records = approved_roll.get_large_cap_stocks("json")
    assert [r["NAME"] for r in records] == ["Oil & Gas Development Company Limited", "Lucky Cement Limited",
                                            "Fauji Cement Company Limited", "Habib Bank Limited"]


def test_no_large_caps_give_none():
    hold(company("AAA", shares="999999999"))
    assert approved_roll.get_large_cap_stocks() is None


def test_sector_summary():
    hold(company("C1", sector="CEMENT", shares="200", free_float="50"),
         company("J1", sector="JUTE", shares="-", free_float="-"),
         company("C2", sector="CEMENT", shares="300", free_float="150"),
         company("S1", sector="SUGAR & ALLIED INDUSTRIES", shares="1000000001", free_float="1"),
         ["NONAME"])
    df = approved_roll.get_sector_summary_from_listings()
    assert df.index.name == "SECTOR"
    assert df.index.tolist() == ["Cement", "Jute", "Sugar and Allied Industries", "Unknown"]
    assert list(df.columns) == ["COMPANIES_COUNT", "TOTAL_SHARES", "AVG_SHARES", "TOTAL_FREE_FLOAT",
                                "AVG_FREE_FLOAT", "AVG_FREE_FLOAT_PCT", "MARKET_CAP_DISTRIBUTION"]
    assert rows(df, *df.columns) == [
        ("Cement", 2, 500, 250.0, 200, 100.0, 37.5, {"Micro Cap": 2}),
        ("Jute", 1, 0, None, 0, None, None, {"Unknown": 1}),
        ("Sugar and Allied Industries", 1, 1000000001, 1000000001.0, 1, 1.0, 0.0, {"Large Cap": 1}),
        ("Unknown", 0, 0, None, 0, None, None, {"Unknown": 1}),
    ]
    records = approved_roll.get_sector_summary_from_listings("json")
    assert records[0] == {"COMPANIES_COUNT": 2, "TOTAL_SHARES": 500.0, "AVG_SHARES": 250.0, "TOTAL_FREE_FLOAT": 200.0,
                          "AVG_FREE_FLOAT": 100.0, "AVG_FREE_FLOAT_PCT": 37.5,
                          "MARKET_CAP_DISTRIBUTION": {"Micro Cap": 2}}
    assert len(records) == 4


def test_a_zero_share_count_leaves_the_sector_average_finite(roll):
    df = approved_roll.get_sector_summary_from_listings()
    assert np.isfinite(df["AVG_FREE_FLOAT_PCT"].dropna()).all()
    assert tidy(df.loc["Textile Spinning", "AVG_FREE_FLOAT_PCT"]) is None


QUERIES = [
    lambda: approved_roll.get_symbols_by_sector("cement"),
    lambda: approved_roll.get_symbols_by_index("KSE100"),
    lambda: approved_roll.get_large_cap_stocks(),
    lambda: approved_roll.get_sector_summary_from_listings(),
]


@pytest.mark.parametrize("query", QUERIES, ids=["sector", "index", "large caps", "summary"])
def test_queries_give_none_without_a_roll(portal, query, indices, logged):
    portal.page(PAGE, "listings_compliant.html", status=500)
    assert query() is None
    cache.set_cached_approved_roll(pd.DataFrame())
    assert query() is None
    assert logged == [] and indices.calls == []


@pytest.mark.parametrize("query, answers", [
    (QUERIES[0], True), (QUERIES[1], False), (QUERIES[2], False), (QUERIES[3], False),
], ids=["sector", "index", "large caps", "summary"])
def test_queries_over_a_roll_whose_cleaning_stopped(query, answers, indices):
    hold(["AAA", "A Limited", "CEMENT", "CDS", "2000000000", "1"],
         headings=COMPLIANT[:-1])
    assert (query() is not None) == answers


def test_queries_leave_the_roll_alone(roll, indices):
    df = approved_roll.get_approved_roll()
    before = df.copy(deep=True)
    for query in QUERIES:
        result = query()
        assert result is not df
    approved_roll.get_symbols_by_sector("", "json")
    assert approved_roll.get_approved_roll() is df
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("call", [
    lambda: approved_roll.get_symbols_by_sector(None),
    lambda: approved_roll.get_symbols_by_sector("cement", format=None),
    lambda: approved_roll.get_symbols_by_index(100),
    lambda: approved_roll.get_large_cap_stocks(format=1),
    lambda: approved_roll.get_sector_summary_from_listings(b"json"),
])
def test_query_arguments_must_be_text(roll, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
    assert len(roll.calls) == 0


# ---------------------------------------------------------------- loading


def test_loading_keeps_the_applications_log_handlers_and_sends_nothing(run_python):
    done = run_python("""
        import sys
        from loguru import logger
        lines = []
        logger.add(lambda message: lines.append(message), level="INFO")
        from marquel.endpoints import approved_roll as module
        logger.info("still heard")
        assert len(lines) == 1, lines
        assert "marquel.endpoints.indices" not in sys.modules
        names = ["pd", "Optional", "Dict", "Any", "Union", "List", "requests", "BeautifulSoup", "re", "logger",
                 "beautify_dataframe", "to_json", "get_cached_approved_roll", "set_cached_approved_roll"]
        print([name for name in names if not hasattr(module, name)])
    """)
    assert done.stdout.strip() == "[]"
