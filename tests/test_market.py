import math

import pandas as pd
import pytest
import requests

from marquel import market
from marquel.core.utils import round_numeric_values
from marquel.endpoints.gauge_strip import get_gauge_strip, get_homepage_gauge_strip
from marquel.endpoints.performers import get_performers
from marquel.endpoints.quote_sheet import get_quote_sheet
from marquel.endpoints.sectors import get_sector_summary
from portal import read_page

FUNCTIONS = ["top_performers", "sector_summary", "quote_sheet", "get_indices", "get_indices_breakdown",
             "get_sector_breakdown", "get_homepage_indices"]
AVERAGED = ["LDCP", "Open", "High", "Low", "Current", "Change", "Change %", "Volume"]


def constituents_page(*symbols):
    rows = "".join(f'<tr><td><a class="tbl__symbol" href="/company/{s}"><strong>{s}</strong></a></td>'
                   f"<td>{s} Limited</td><td>1</td><td>1</td><td>0</td><td>0%</td><td>1%</td><td>0</td>"
                   f"<td>100</td><td>1</td><td>1</td></tr>" for s in symbols)
    return ("<table><thead><tr><th>SYMBOL</th><th>NAME</th><th>LDCP</th><th>CURRENT</th><th>CHANGE</th>"
            "<th>CHANGE (%)</th><th>IDX WTG (%)</th><th>IDX POINT</th><th>VOLUME</th><th>FREEFLOAT (M)</th>"
            f"<th>MARKET CAP (M)</th></tr></thead><tbody>{rows}</tbody></table>")


@pytest.fixture
def boards(portal):
    """The portal's performers, sector summary and quote sheet."""
    portal.page("/performers", "performers.html")
    portal.page("/sector-summary/sectorwise", "sector_summary.html")
    portal.page("/market-watch", "market_watch.html")
    return portal


@pytest.fixture
def indices(boards):
    """The boards, the indices overview and the home page."""
    boards.page("/indices", "indices_overview.html")
    boards.page("/", "home.html")
    return boards


def test_the_module():
    assert [name for name in vars(market) if name in FUNCTIONS] == FUNCTIONS
    assert market.__doc__.splitlines()[0] == "Market-level functions of marquel."
    assert not hasattr(market, "__all__")
    for name, first_line in [
        ("top_performers", "Get top performers data."), ("sector_summary", "Get sector summary data."),
        ("quote_sheet", "Get full market watch data."), ("get_indices", "Get indices overview."),
        ("get_indices_breakdown",
         "Get complete breakdown of all PSX indices with constituent counts and statistics."),
        ("get_sector_breakdown",
         "Get complete breakdown of all PSX sectors with company counts and computed statistics."),
        ("get_homepage_indices", "Get indices snapshot from PSX homepage."),
    ]:
        function = getattr(market, name)
        assert function.__doc__.splitlines()[0] == first_line
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"):
            function("KSE100")


def test_the_market_on_the_fixture_portal(indices):
    top = market.top_performers()
    assert list(top) == ["top_gainers", "top_decliners", "top_actives"]
    for key, category in zip(top, ["advancers", "decliners", "active"]):
        pd.testing.assert_frame_equal(top[key], get_performers(category))
    sheet = market.quote_sheet()
    assert "Change %" in sheet.columns and "Listed In" in sheet.columns
    pd.testing.assert_frame_equal(sheet, get_quote_sheet())
    pd.testing.assert_frame_equal(market.sector_summary(), get_sector_summary())
    pd.testing.assert_frame_equal(market.get_indices(), get_gauge_strip())
    assert list(market.get_indices().index) == ["KSE100", "KSE30", "KMI30", "ALLSHR", "BKTi", "NEWIDX"]
    pd.testing.assert_frame_equal(market.get_homepage_indices(), get_homepage_gauge_strip())


def test_a_portal_that_is_down(portal, spy):
    baskets = spy(market, "get_basket_roll")
    top = market.top_performers()
    assert list(top) == ["top_gainers", "top_decliners", "top_actives"]
    for frame in [*top.values(), market.sector_summary(), market.quote_sheet(), market.get_indices(),
                  market.get_homepage_indices()]:
        assert isinstance(frame, pd.DataFrame) and frame.empty and list(frame.columns) == []
    assert market.get_indices_breakdown() == {"total_indices": 0, "indices": [], "total_symbols_analyzed": 0,
                                              "unique_symbols": 0}
    assert market.get_sector_breakdown() == {"total_sectors": 0, "sectors": [], "total_companies": 0}
    assert baskets == []  # no constituents request without an overview


def test_one_missing_category_leaves_the_others(monkeypatch):
    frames = {"advancers": pd.DataFrame({"a": [1]}), "decliners": None, "active": pd.DataFrame()}
    calls = []
    monkeypatch.setattr(market, "get_performers",
                        lambda category, format: calls.append((category, format)) or frames[category])
    top = market.top_performers()
    assert calls == [("advancers", "dataframe"), ("decliners", "dataframe"), ("active", "dataframe")]
    assert top["top_gainers"] is frames["advancers"] and top["top_actives"] is frames["active"]
    assert top["top_decliners"].empty


def test_the_indices_overview_must_be_a_frame(monkeypatch):
    monkeypatch.setattr(market, "get_gauge_strip", lambda format: [("KSE100", 1)])
    assert market.get_indices().empty


# ---------------------------------------------------------------- indices breakdown


def test_the_indices_breakdown_on_the_fixture_portal(indices):
    boards = indices
    boards.text("/indices/KSE100", constituents_page("OGDC", "HUBC", "LUCK", "MEBL", "PPL"))
    boards.page("/indices/KSE30", "basket_roll_kse30.html")                  # OGDC, HUBC, LUCK
    boards.text("/indices/KMI30", "gone", status=404)
    boards.text("/indices/ALLSHR", constituents_page("EFERT", "ENGRO", "FFC", "HUBC", "SYS"))
    boards.page("/indices/BKTi", "company_ogdc.html")                        # no constituents table
    boards.fail("/indices/NEWIDX", requests.ConnectionError("refused"))
    breakdown = market.get_indices_breakdown()
    assert list(breakdown) == ["total_indices", "indices", "total_symbols_analyzed", "unique_symbols"]
    assert [(code, count) for code, count, _ in breakdown["indices"]] == [
        ("KSE100", 5), ("ALLSHR", 5), ("KSE30", 3), ("KMI30", 0), ("BKTi", 0), ("NEWIDX", 0)]
    assert breakdown["total_indices"] == 6 and breakdown["total_symbols_analyzed"] == 13
    assert breakdown["unique_symbols"] == 9
    overview = get_gauge_strip()
    stats = dict((code, stats) for code, _, stats in breakdown["indices"])
    assert stats["KSE100"] == {label.lower(): overview.loc["KSE100", label] for label in overview.columns}
    assert list(stats["KSE100"]) == ["high", "low", "current", "change", "percentage_change"]
    assert stats["KMI30"] == stats["BKTi"] == stats["NEWIDX"] == {}  # figures or not, no constituents


def overview_frame(codes, columns=("HIGH", "CURRENT")):
    return pd.DataFrame([[1.0] * len(columns)] * len(codes), columns=list(columns),
                        index=pd.Index(codes, name="INDEX"))


def members(count, prefix):
    return pd.DataFrame({"NAME": ["x"] * count}, index=pd.Index([f"{prefix}{i}" for i in range(count)], name="SYMBOL"))


def test_counts_sort_largest_first_and_keep_the_overview_order(monkeypatch):
    tables = {"A": members(30, "S"), "B": members(100, "S"), "C": members(30, "T")}
    calls = []
    monkeypatch.setattr(market, "get_gauge_strip", lambda format: overview_frame(["A", "B", "C"]))
    monkeypatch.setattr(market, "get_basket_roll", lambda *args: calls.append(args) or tables[args[0]])
    breakdown = market.get_indices_breakdown()
    assert [(code, count) for code, count, _ in breakdown["indices"]] == [("B", 100), ("A", 30), ("C", 30)]
    assert breakdown["total_symbols_analyzed"] == 160 and breakdown["unique_symbols"] == 130
    assert calls == [("A",), ("B",), ("C",)]  # one positional code each, in overview order
    assert all(type(entry) is tuple and type(entry[1]) is int for entry in breakdown["indices"])


def test_an_unreadable_overview_row_gets_empty_stats(monkeypatch):
    overview = pd.DataFrame([[1.0, 2.0]], columns=["HIGH", 7], index=pd.Index(["A"], name="INDEX"))
    monkeypatch.setattr(market, "get_gauge_strip", lambda format: overview)
    monkeypatch.setattr(market, "get_basket_roll", lambda code: members(2, "S"))
    assert market.get_indices_breakdown()["indices"] == [("A", 2, {})]


def test_an_interrupt_is_not_swallowed(monkeypatch):
    def interrupted(code):
        raise KeyboardInterrupt

    monkeypatch.setattr(market, "get_gauge_strip", lambda format: overview_frame(["A"]))
    monkeypatch.setattr(market, "get_basket_roll", interrupted)
    with pytest.raises(KeyboardInterrupt):
        market.get_indices_breakdown()


# ---------------------------------------------------------------- sector breakdown


def literal_sector_breakdown(sector_summary, quote_sheet):
    """The breakdown's steps written out in Python, for comparison."""
    sectors = []
    for sector_code, sector_info in sector_summary.iterrows():
        name = sector_info.get("SECTOR NAME", "") if "SECTOR NAME" in sector_info.index else str(sector_code)
        companies = quote_sheet[quote_sheet["Sector"] == name]
        averages = {}
        for col in AVERAGED:
            if col in companies.columns and not companies.empty:
                mean = pd.to_numeric(companies[col], errors="coerce").mean()
                if pd.notna(mean):
                    averages[col.lower().replace(" ", "_")] = float(round_numeric_values(mean, decimals=2))
        sectors.append({"code": str(sector_code), "name": name,
                        "advances": float(sector_info["ADVANCE"]), "declines": float(sector_info["DECLINE"]),
                        "unchanged": float(sector_info["UNCHANGE"]), "turnover": sector_info["TURNOVER"],
                        "company_count": len(companies), "averages": averages})
    sectors.sort(key=lambda s: s["company_count"], reverse=True)
    return {"total_sectors": len(sectors), "sectors": sectors,
            "total_companies": sum(s["company_count"] for s in sectors)}


def test_the_sector_breakdown_on_the_fixture_portal(boards):
    breakdown = market.get_sector_breakdown()
    expected = literal_sector_breakdown(get_sector_summary(), get_quote_sheet())
    assert breakdown == expected
    sectors = breakdown["sectors"]
    assert [list(s) for s in sectors[:1]] == [["code", "name", "advances", "declines", "unchanged", "turnover",
                                               "company_count", "averages"]]
    assert list(sectors[0]["averages"]) == ["ldcp", "open", "high", "low", "current", "change", "change_%",
                                            "volume"]
    assert breakdown["total_companies"] > 500 and sectors[0]["company_count"] >= sectors[1]["company_count"]
    oil = next(s for s in sectors if s["code"] == "0820")
    assert oil["name"] == "OIL & GAS EXPLORATION COMPANIES" and oil["company_count"] == 12
    assert all(type(value) is float for s in sectors for value in s["averages"].values())


def sheet_of(rows):
    return pd.DataFrame(rows, columns=["Sector", "Current", "Change %", "Volume"]).set_index(
        pd.Index([f"S{i}" for i in range(len(rows))]))


@pytest.fixture
def sector_frames(monkeypatch):
    frames = {}
    calls = []
    monkeypatch.setattr(market, "get_sector_summary", lambda format: calls.append("summary") or frames["summary"])
    monkeypatch.setattr(market, "get_quote_sheet", lambda format: calls.append("sheet") or frames["sheet"])
    frames["calls"] = calls
    return frames


def test_sector_entries(sector_frames):
    sector_frames["summary"] = pd.DataFrame(
        {"SECTOR NAME": ["CEMENT", "BANKS", "TEXTILE"], "ADVANCE": pd.array([3, 0, None], dtype="Int64"),
         "DECLINE": [1, 2, 3], "TURNOVER": [10, 20.5, None]}, index=pd.Index(["0804", "0807", "0829"]))
    sector_frames["sheet"] = sheet_of([
        ("BANKS", 10.0, "1.5", 100), ("CEMENT", 20.0, "x", 5), ("BANKS", 30.0, "2.5", None),
        ("CEMENT", None, "y", 7), ("OTHER", 1.0, "1", 1)])
    breakdown = market.get_sector_breakdown()
    assert breakdown["total_sectors"] == 3 and breakdown["total_companies"] == 4
    cement, banks, textile = breakdown["sectors"]  # 2, 2 (summary order kept), 0
    assert cement == {"code": "0804", "name": "CEMENT", "advances": 3.0, "declines": 1.0, "unchanged": 0,
                      "turnover": 10.0, "company_count": 2, "averages": {"current": 20.0, "volume": 6.0}}
    assert banks["averages"] == {"current": 20.0, "change_%": 2.0, "volume": 100.0}
    assert type(banks["advances"]) is float and type(cement["unchanged"]) is int
    # a missing count reads as NaN; a sector without companies has no averages
    assert math.isnan(textile["advances"]) and textile["company_count"] == 0 and textile["averages"] == {}


def test_a_sector_row_without_a_name_is_known_by_its_code(sector_frames):
    sector_frames["summary"] = pd.DataFrame({"ADVANCE": [1]}, index=pd.Index(["0804"]))
    sector_frames["sheet"] = sheet_of([("0804", 1.0, "1", 1), ("CEMENT", 2.0, "1", 1)])
    (entry,) = market.get_sector_breakdown()["sectors"]
    assert entry["name"] == "0804" and entry["company_count"] == 1 and entry["turnover"] == 0


@pytest.mark.parametrize("summary, sheet", [
    (None, sheet_of([("CEMENT", 1.0, "1", 1)])),
    (pd.DataFrame(), sheet_of([("CEMENT", 1.0, "1", 1)])),
    (pd.DataFrame(), None),
])
def test_no_sector_summary_gives_the_zero_breakdown(sector_frames, summary, sheet):
    sector_frames["summary"], sector_frames["sheet"] = summary, sheet
    assert market.get_sector_breakdown() == {"total_sectors": 0, "sectors": [], "total_companies": 0}
    assert sector_frames["calls"] == ["summary", "sheet"]  # the quote sheet is still fetched


@pytest.mark.parametrize("sheet", [None, pd.DataFrame({"Current": [1.0]}, index=["OGDC"])])
def test_without_a_quote_sheet_every_sector_counts_no_company(sector_frames, sheet):
    sector_frames["summary"] = pd.DataFrame({"SECTOR NAME": ["CEMENT", "BANKS"], "ADVANCE": [1, 2]},
                                            index=pd.Index(["0804", "0807"]))
    sector_frames["sheet"] = sheet
    breakdown = market.get_sector_breakdown()
    assert [(s["name"], s["company_count"], s["averages"]) for s in breakdown["sectors"]] == [
        ("CEMENT", 0, {}), ("BANKS", 0, {})]
    assert breakdown["total_companies"] == 0


def test_a_count_that_is_no_number_raises(sector_frames):
    sector_frames["summary"] = pd.DataFrame({"SECTOR NAME": ["CEMENT"], "DECLINE": ["many"]}, index=["0804"])
    sector_frames["sheet"] = None
    with pytest.raises(ValueError, match="could not convert string to float: 'many'"):
        market.get_sector_breakdown()


def test_a_missing_rounding_function_fails_as_an_import(sector_frames, monkeypatch):
    import marquel.core.utils as utils

    sector_frames["summary"] = pd.DataFrame({"SECTOR NAME": ["CEMENT"]}, index=["0804"])
    sector_frames["sheet"] = None
    monkeypatch.delattr(utils, "round_numeric_values")
    with pytest.raises(ImportError, match="^cannot import name 'round_numeric_values' from 'marquel.core.utils' "):
        market.get_sector_breakdown()
