import logging

import pandas as pd
import pytest

import marquel.core.cache as cache
from marquel.endpoints import approved_roll, barred_roll
from listings_page import COMPLIANT, NON_COMPLIANT, defaulter, listings_page

COMPLIANT_PAGE = "/listings-table/main/nc"
PAGE = "/listings-table/main/dc"
LOGGER = "marquel.endpoints.barred_roll"


@pytest.fixture
def lines(caplog):
    """(level, message) of every line of the module's standard-library logger."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def rolls(portal):
    portal.page(COMPLIANT_PAGE, "listings_compliant.html")
    portal.page(PAGE, "listings_non_compliant.html")
    return portal


def requested(portal):
    return [call.request.url.rsplit("/", 1)[-1] for call in portal.calls]


def test_the_roll_is_the_cleaned_page(portal, lines):
    portal.page(PAGE, "listings_non_compliant.html")
    df = barred_roll.get_barred_roll()
    assert list(df.columns) == ["NAME", "SECTOR", "NON_COMPLIANCE", "CLEARING_TYPE", "SHARES", "FREE_FLOAT",
                                "LISTED_IN", "INDEX_MEMBERSHIPS", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY",
                                "COMPLIANCE_STATUS"]
    assert df.index.tolist() == ["AAPK", "DCL", "GLCL", "KHSM", "SBL"]
    assert df["SECTOR"].tolist() == ["Paper Board and Packaging", "Cement", "Leasing Companies",
                                     "Sugar and Allied Industries", "Commercial Banks"]
    assert df["NON_COMPLIANCE"].tolist() == ["5.11.1.(abc)5.11.2(a)", "5.6.1(a)", "5.11.1.(b)", "5x11x1", ""]
    assert df.loc["AAPK", "SHARES"] == 1183200 and df.loc["KHSM", "NAME"] == "Khairpur Sugar Mills Limited"
    assert df["MARKET_CAP_CATEGORY"].tolist() == ["Micro Cap", "Mid Cap", "Unknown", "Micro Cap", "Large Cap"]
    assert df["FREE_FLOAT_PERCENTAGE"].fillna(-1).tolist() == [25.0, 25.0, -1, -1, 25.0]
    assert set(df["COMPLIANCE_STATUS"]) == {"Non-Compliant"}
    assert lines() == []


@pytest.mark.parametrize("sector, name", [
    ("PAPER, BOARD & PACKAGING", "Paper Board and Packaging"),
    ("PAPER BOARD & PACKAGING", "Paper Board and Packaging"),
    ("CLOSE - END MUTUAL FUND", "Close-End Mutual Fund"),
    ("LEASING COMPANIES", "Leasing Companies"),
    ("INV. BANKS / INV. COS. / SECURITIES COS.", "Investment Banks and Securities"),
    ("OIL & GAS EXPLORATION", "Oil and Gas Exploration"),
    ("COMMERCIAL BANKS", "Commercial Banks"),
    ("", "Unknown"),
    (None, "Unknown"),
    (float("nan"), "Unknown"),
])
def test_non_compliant_sector_names(sector, name):
    assert barred_roll._normalize_sector_name(sector) == name


def test_a_cleaning_that_stops_leaves_the_status_out():
    headings = [h for h in NON_COMPLIANT if h != "Listed In"]
    raw = pd.DataFrame([defaulter("AAA")[:-1]], columns=headings)
    df = barred_roll._clean_barred_roll_data(raw)
    assert "COMPLIANCE_STATUS" not in df.columns and df.loc[0, "SECTOR"] == "Cement"
    full = barred_roll._clean_barred_roll_data(pd.DataFrame([defaulter("AAA", shares="-")], columns=NON_COMPLIANT))
    assert full.loc[0, "COMPLIANCE_STATUS"] == "Non-Compliant" and full.loc[0, "MARKET_CAP_CATEGORY"] == "Unknown"


# ---------------------------------------------------------------- combined listing


def test_the_combined_listing(rolls, lines):
    compliant = approved_roll.get_approved_roll()
    barred = barred_roll.get_barred_roll()
    compliant_before, barred_before = compliant.copy(), barred.copy()

    df = barred_roll.get_all_listings_combined()
    assert list(df.columns) == list(compliant.columns) + ["COMPLIANCE_STATUS", "NON_COMPLIANCE"]
    assert df.index.tolist() == ["AAPK", "ABCS", "ATRL", "DCL", "DCL", "FCCL", "GATM", "GLCL", "HBL", "JSCL",
                                 "KHSM", "LUCK", "OGDC", "PSO", "SBL", "TRG"]
    assert df.loc["DCL", "COMPLIANCE_STATUS"].tolist() == ["Compliant", "Non-Compliant"]
    assert df.loc["DCL", "NON_COMPLIANCE"].tolist() == [None, "5.6.1(a)"]
    assert df.loc["ABCS", "NON_COMPLIANCE"] is None and df.loc["AAPK", "COMPLIANCE_STATUS"] == "Non-Compliant"
    assert df.loc["AAPK", "INDEX_MEMBERSHIPS"] == ["ALLSHR"]
    assert lines() == [
        ("INFO", "Fetching combined listings data (Compliant + Non-Compliant)"),
        ("INFO", "Successfully created combined listings: 16 companies"),
        ("INFO", "  Compliant: 11 companies"),
        ("INFO", "  Non-Compliant: 5 companies"),
    ]
    # The rolls held in their slots are not labelled.
    assert approved_roll.get_approved_roll() is compliant and barred_roll.get_barred_roll() is barred
    pd.testing.assert_frame_equal(compliant, compliant_before)
    pd.testing.assert_frame_equal(barred, barred_before)

    assert barred_roll.get_all_listings_combined() is df
    assert cache.get_cached_combined_listings() is df
    records = barred_roll.get_all_listings_combined("json")
    assert len(records) == 16 and "SYMBOL" not in records[0] and records[0]["NON_COMPLIANCE"].startswith("5.11")
    assert lines()[-2:] == [("INFO", "Fetching combined listings data (Compliant + Non-Compliant)"),
                            ("INFO", "Using cached combined listings data")]
    assert len(rolls.calls) == 2


def test_a_held_combined_listing_asks_for_neither_roll(rolls, lines):
    held = pd.DataFrame({"NAME": ["x"]})
    cache.set_cached_combined_listings(held)
    assert barred_roll.get_all_listings_combined() is held
    assert len(rolls.calls) == 0 and cache.get_cached_approved_roll() is None


def test_an_empty_compliant_roll_stops_the_combined_listing(rolls, lines):
    cache.set_cached_approved_roll(pd.DataFrame())
    assert barred_roll.get_all_listings_combined() is None
    assert lines()[-1] == ("ERROR", "Failed to get compliant listings data")
    assert len(rolls.calls) == 0 and cache.get_cached_combined_listings() is None


def test_a_missing_non_compliant_roll_stops_the_combined_listing(portal, lines):
    portal.page(COMPLIANT_PAGE, "listings_compliant.html")
    portal.page(PAGE, "listings_non_compliant.html", status=500)
    assert barred_roll.get_all_listings_combined() is None
    assert lines()[-1] == ("ERROR", "Failed to get non-compliant listings data")
    assert requested(portal) == ["nc", "dc"]


# pandas warns that all-None columns will count for the concatenated dtype one day.
@pytest.mark.filterwarnings("ignore:The behavior of DataFrame concatenation:FutureWarning")
def test_rows_of_a_roll_whose_cleaning_stopped_have_no_status(portal, lines):
    portal.page(COMPLIANT_PAGE, "listings_compliant.html")
    headings = [h for h in NON_COMPLIANT if h != "Listed In"]
    portal.text(PAGE, listings_page(headings, [defaulter("ZZZ")[:-1]]))
    df = barred_roll.get_all_listings_combined()
    assert df.loc["ZZZ", "COMPLIANCE_STATUS"] is None and df.loc["ZZZ", "NON_COMPLIANCE"] == "5.11.1.(a)"
    assert df.loc["ZZZ", "INDEX_MEMBERSHIPS"] is None
    summary = barred_roll.get_compliance_summary()
    assert summary.index.tolist() == ["Compliant"] and summary.loc["Compliant", "COMPANIES_COUNT"] == 11


def test_a_non_compliant_page_without_its_clauses_column(portal):
    portal.page(COMPLIANT_PAGE, "listings_compliant.html")
    portal.text(PAGE, listings_page(COMPLIANT, [["ZZZ", "Z Limited", "CEMENT", "CDS", "10", "5", "ALLSHR"]]))
    df = barred_roll.get_all_listings_combined()
    assert df.loc["ZZZ", "NON_COMPLIANCE"] is None and df.loc["ZZZ", "COMPLIANCE_STATUS"] == "Non-Compliant"
    assert "NON_COMPLIANCE" not in barred_roll.get_barred_roll().columns


# ---------------------------------------------------------------- compliance summary


def test_the_compliance_summary(rolls, lines):
    df = barred_roll.get_compliance_summary()
    assert df.index.name == "COMPLIANCE_STATUS" and df.index.tolist() == ["Compliant", "Non-Compliant"]
    assert list(df.columns) == ["COMPANIES_COUNT", "TOTAL_SHARES", "AVG_SHARES", "TOTAL_FREE_FLOAT",
                                "AVG_FREE_FLOAT", "AVG_FREE_FLOAT_PCT", "MARKET_CAP_DISTRIBUTION"]
    barred = df.loc["Non-Compliant"]
    assert barred.tolist()[:6] == [5, 3125635200.0, 781408800.0, 781408800.0, 195352200.0, 25.0]
    assert barred["MARKET_CAP_DISTRIBUTION"] == {"Micro Cap": 2, "Mid Cap": 1, "Unknown": 1, "Large Cap": 1}
    compliant = df.loc["Compliant"]
    assert compliant["COMPANIES_COUNT"] == 11 and compliant["AVG_FREE_FLOAT_PCT"] == 36.11
    assert lines()[0] == ("INFO", "Creating compliance summary")
    assert lines()[-1] == ("INFO", "Created compliance summary for 2 compliance statuses")

    records = barred_roll.get_compliance_summary("json")
    assert [r["COMPANIES_COUNT"] for r in records] == [11, 5] and "COMPLIANCE_STATUS" not in records[0]


def test_no_combined_listing_gives_no_summary(portal, lines):
    portal.page(COMPLIANT_PAGE, "listings_compliant.html", status=404)
    assert barred_roll.get_compliance_summary() is None
    assert lines() == [
        ("INFO", "Creating compliance summary"),
        ("INFO", "Fetching combined listings data (Compliant + Non-Compliant)"),
        ("ERROR", "Failed to get compliant listings data"),
        ("ERROR", "Failed to get combined listings data"),
    ]


# ---------------------------------------------------------------- by reason


@pytest.mark.parametrize("reason, symbols", [
    ("5.11.1", ["AAPK", "GLCL", "KHSM"]),
    (r"5\.11\.1", ["AAPK", "GLCL"]),
    ("5.11.1.(B", None),
    ("5.11.1.\\(B", ["GLCL"]),
    ("5.6.1", ["DCL"]),
    ("", ["AAPK", "DCL", "GLCL", "KHSM", "SBL"]),
    ("9.9.9", None),
])
def test_non_compliant_companies_by_reason(portal, lines, reason, symbols):
    portal.page(PAGE, "listings_non_compliant.html")
    df = barred_roll.get_non_compliant_by_reason(reason)
    assert (None if df is None else df.index.tolist()) == symbols
    assert lines()[0] == ("INFO", "Getting non-compliant companies by reason: " + reason)
    if symbols:
        assert lines()[1:] == [("INFO", f"Found {len(symbols)} non-compliant companies for reason: {reason}")]
        assert len(barred_roll.get_non_compliant_by_reason(reason, "json")) == len(symbols)


def test_a_reason_that_is_no_pattern_logs_the_error(portal, lines):
    portal.page(PAGE, "listings_non_compliant.html")
    assert barred_roll.get_non_compliant_by_reason("5.11.1.(a") is None
    level, message = lines()[-1]
    assert level == "ERROR"
    assert message.startswith("Error filtering non-compliant companies by reason 5.11.1.(a: missing )")


def test_by_reason_without_a_roll_or_its_clauses(portal, lines):
    portal.page(PAGE, "listings_non_compliant.html", status=500)
    assert barred_roll.get_non_compliant_by_reason("5.11") is None
    assert lines()[-1] == ("ERROR", "Failed to get non-compliant listings data")
    cache.set_cached_barred_roll(pd.DataFrame({"NAME": ["x"]}, index=pd.Index(["AAA"], name="SYMBOL")))
    assert barred_roll.get_non_compliant_by_reason("5.11") is None
    assert lines()[-1] == ("ERROR", "Error filtering non-compliant companies by reason 5.11: 'NON_COMPLIANCE'")


@pytest.mark.parametrize("call", [
    lambda: barred_roll.get_non_compliant_by_reason(None),
    lambda: barred_roll.get_non_compliant_by_reason(5.11),
    lambda: barred_roll.get_non_compliant_by_reason("5.11", None),
    lambda: barred_roll.get_all_listings_combined(1),
    lambda: barred_roll.get_compliance_summary(None),
])
def test_arguments_must_be_text(rolls, lines, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
    assert len(rolls.calls) == 0 and lines() == []


def test_the_module_logs_through_the_standard_library(run_python):
    done = run_python("""
        import logging
        from marquel.endpoints import barred_roll
        assert barred_roll.logger is logging.getLogger("marquel.endpoints.barred_roll")
        assert barred_roll.logger.handlers == [] and barred_roll.logger.level == logging.NOTSET
        assert "marquel.endpoints.approved_roll" not in __import__("sys").modules
        for name in ["get_cached_barred_roll", "set_cached_barred_roll", "get_cached_combined_listings",
                     "set_cached_combined_listings", "beautify_dataframe", "to_json", "requests", "BeautifulSoup"]:
            getattr(barred_roll, name)
    """)
    assert done.stderr == ""
