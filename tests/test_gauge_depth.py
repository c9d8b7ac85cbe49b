import math

import pandas as pd
import pytest
import requests
from bs4 import BeautifulSoup

import marquel.core.fetchers as fetchers
from marquel.endpoints import gauge_depth
from marquel.format.record_codec import to_json

HOME = "https://dps.psx.com.pk/"


@pytest.fixture
def home(portal):
    portal.page("/", "home.html")
    return portal


def panel(inner):
    html = f'<div class="tabs__panel marketIndices__details" data-name="KSE100">{inner}</div>'
    return BeautifulSoup(html, "html.parser").div


def stats(label, value, range_attributes=""):
    numrange = f'<div class="numRange" {range_attributes}></div>' if range_attributes is not None else ""
    return (f'<div class="stats_item"><div class="stats_label">{label}</div>'
            f'<div class="stats_value">{value}</div>{numrange}</div>')


def cells(df):
    """The frame's rows as lists, NaN as None."""
    return {label: [None if isinstance(v, float) and math.isnan(v) else v for v in row]
            for label, row in zip(df.index, df.values.tolist())}


# ---------------------------------------------------------------- panel dictionary


@pytest.mark.parametrize("inner, expected", [
    ("", {}),
    ('<div class="marketIndices__price">162,163.81 <span>-1,140.32 (-0.70%)</span></div>',
     {"Price": "162,163.81", "Change": "-1,140.32 (-0.70%)"}),
    ('<div class="marketIndices__price">162,163.81</div>', {"Price": "162,163.81"}),
    ('<div class="marketIndices__price"></div>', {"Price": ""}),
    ('<div class="marketIndices__price">162,163.81  -1,140.32</div>', {"Price": "162,163.81", "Change": " -1,140.32"}),
    ('<div class="marketIndices__date">As of <span>Oct 27, 2025</span></div>', {"Date": "As ofOct 27, 2025"}),
])
def test_price_and_date(inner, expected):
    assert gauge_depth._extract_index_data(panel(inner), "KSE100") == {"Index": "KSE100", **expected}


DAY_RANGE = "161,766.61 \u2014 163,570.83"
ALL_ATTRIBUTES = 'data-low="1" data-high="2" data-current="3"'


@pytest.mark.parametrize("value, attributes, ranges", [
    # the attributes place the keys, the text gives the values
    (DAY_RANGE, ALL_ATTRIBUTES, {"low": 161766.61, "high": 163570.83, "current": None}),
    (DAY_RANGE + " (162,163.81)", None, {"low": 161766.61, "high": 163570.83, "current": 162163.81}),
    ("100 to 200", ALL_ATTRIBUTES, {"low": "1", "high": "2", "current": "3"}),  # no dash: the text is not read
    ("161,766.61 \u2013 163,570.83", 'data-low="1"', {"low": "1"}),             # an en dash is no dash here
    ("100 to 200 (-5)", None, {"low": 100.0, "high": 200.0, "current": 5.0}),
    ("2025-10-27", None, {"low": 2025.0, "high": 10.0, "current": 27.0}),
    ("-1,140.32", 'data-high="9"', {"high": "9"}),                               # a dash but no range
    ("-5.2 - -3.1", None, {}),
])
def test_stats_items_and_their_ranges(value, attributes, ranges):
    data = gauge_depth._extract_index_data(panel(stats("Day Range", value, attributes)), "KSE100")
    expected = {"Index": "KSE100", "Day Range": value, **{f"Day Range {word}": v for word, v in ranges.items()}}
    assert list(data.items()) == list(expected.items())


def test_items_additional_metrics_and_table_rows_in_order():
    inner = (stats("Volume", "1") + '<div class="stats_item"><div class="stats_label">Lost</div>'
             '<div class="numRange" data-low="1"></div></div>' + stats("", "empty label")
             + stats("High", "5") + stats("Volume", "2", ALL_ATTRIBUTES)
             + '<div class="index__stat"><span class="metric__label">Trades</span><span class="value">7</span></div>'
             + '<div class="metric__item"><span class="label"></span><span class="value">x</span></div>'
             + "<table><tr><td>Market Cap</td><td>9</td><td>ignored</td></tr><tr><th>Head</th><td>x</td></tr>"
             + "<tr><td>High</td><td>6</td></tr></table>")
    data = gauge_depth._extract_index_data(panel(inner), "KSE100")
    assert list(data.items()) == [
        ("Index", "KSE100"), ("Volume", "2"), ("", "empty label"), ("High", "6"),
        ("Volume low", "1"), ("Volume high", "2"), ("Volume current", "3"), ("Trades", "7"), ("Market Cap", "9"),
    ]


def test_nested_table_rows_are_visited_once_per_enclosing_table():
    data = {}
    inner = "<table><tr><td><table><tr><td>A</td><td>1</td></tr></table></td></tr></table>"
    assert gauge_depth._extract_additional_data(panel(inner), data) is None
    assert data == {"A1": "A", "A": "1"}  # the outer row reads the inner cells too


class Failing:
    """A panel whose stats items cannot be read."""
    def select_one(self, selector):
        return None

    def select(self, selector):
        raise RuntimeError("broken panel")


class ShrinkingPanel:
    """A panel that empties the list of stats items it handed out while they are read."""
    def select_one(self, selector):
        return None

    def select(self, selector):
        self.items = [ShrinkingItem(self) for _ in range(3)] if selector == ".stats_item" else []
        return self.items


class ShrinkingItem:
    def __init__(self, panel):
        self.panel = panel

    def select_one(self, selector):
        self.panel.items.clear()  # frees the other items, unless the reader holds them
        return None


def test_a_panel_that_changes_what_it_handed_out(logged):
    assert gauge_depth._extract_index_data(ShrinkingPanel(), "KSE100") == {"Index": "KSE100"}
    assert logged == []


def test_a_failing_panel_gives_an_empty_dictionary(logged):
    assert gauge_depth._extract_index_data(Failing(), "KSE100") == {}
    assert logged == [("ERROR", "Error extracting data from panel: broken panel")]
    data = {"kept": 1}
    assert gauge_depth._extract_additional_data(Failing(), data) is None
    assert data == {"kept": 1} and logged[-1] == ("WARNING", "Error extracting additional data: broken panel")


@pytest.mark.parametrize("text, expected", [
    ("161,766.61 \u2014 163,570.83", (161766.61, 163570.83, None)),
    ("1\u20142 - 3", (1.0, 2.0, 3.0)),          # the em dash is tried first
    ("x 5-6 y 7-8", (5.0, 6.0, 7.0)),
    ("12.5to13", (12.5, 13.0, None)),
    ("1.-2", None),
    ("\u0661\u0662 - \u0663", (12.0, 3.0, None)),  # Unicode digits, as re and float() read them
    ("no range", None),
    ("", None),
])
def test_range_texts(text, expected):
    range_ = gauge_depth._extract_range_from_text(text)
    if expected is None:
        assert range_ is None
    else:
        assert list(range_) == ["low", "high", "current"]
        assert tuple(range_.values()) == expected


# ---------------------------------------------------------------- metric frame


def test_the_metric_frame():
    data = {"Index": "KSE100", "Price current": "c", "Price": "162163.81", "Price low": "l", "Price high": "h",
            "Price band low": "band", "Price change": "x", "Price Low": "y", "Change": "-1140.32",
            "Change  high": "two blanks", "Change ": "trailing", "index": "i"}
    df = gauge_depth._create_index_dataframe(data, "KSE100")
    assert df.index.name == "METRIC" and df.columns.tolist() == ["VALUE", "LOW", "HIGH", "CURRENT"]
    rows = cells(df)
    assert list(rows) == [key for key in data if key != "Index"]
    assert rows["Price"] == ["162163.81", "band", "h", "c"]
    assert rows["Price low"] == ["l", None, None, None]
    assert rows["Change"] == ["-1140.32", None, "two blanks", None]
    assert rows["index"] == ["i", None, None, None]


@pytest.mark.parametrize("data", [{}, {"Index": "KSE100"}])
def test_no_metric_gives_none_without_a_line(data, logged):
    assert gauge_depth._create_index_dataframe(data, "KSE100") is None
    assert logged == []


def test_a_key_that_is_not_text(logged):
    assert gauge_depth._create_index_dataframe({"Price": "1", 5: "x"}, "KSE100") is None
    assert logged == [("ERROR", "Error creating DataFrame: 'int' object has no attribute 'startswith'")]


# ---------------------------------------------------------------- one index


def test_the_detail_panel_of_kse100(home, logged):
    df = gauge_depth.get_gauge_depth()
    rows = cells(df)
    assert df.index.name == "METRIC" and df.columns.tolist() == ["VALUE", "LOW", "HIGH", "CURRENT"]
    assert list(rows)[:4] == ["Price", "Change", "Date", "High"]
    assert rows["Day Range"] == ["161,766.61 \u2014 163,570.83", 161766.61, 163570.83, None]
    assert rows["52-Week Range"] == ["98,012.44 \u2013 165,301.20", 98012.44, 165301.2, 162163.81]
    assert rows["Volume"][0] == "412,345,679"  # the table row replaced the stats item, in place
    assert list(rows)[-2:] == ["Trades", "Market Cap"]
    assert logged == [("INFO", "Fetching detailed index snapshot for KSE100"),
                      ("INFO", "Successfully fetched detailed index snapshot for KSE100: 17 metrics")]
    records = gauge_depth.get_gauge_depth("KSE100", "json")
    assert records == to_json(df) and list(records[0]) == ["VALUE", "LOW", "HIGH", "CURRENT"]
    assert isinstance(gauge_depth.get_gauge_depth("KSE100", "JSON"), pd.DataFrame)


BROWSER_HEADERS = [
    ("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/129.0.0.0 Safari/537.36"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate"),
    ("Connection", "keep-alive"),
    ("Upgrade-Insecure-Requests", "1"),
]


def test_its_own_request_every_call(home, spy):
    sent = spy(gauge_depth.requests, "get")
    gauge_depth.get_gauge_depth("KMI30")
    gauge_depth.get_gauge_depth("KMI30")
    assert len(home.calls) == 2 and fetchers._SESSION is None  # outside the shared session and cache
    (url,), options = sent[0]
    assert url == "https://dps.psx.com.pk" and home.calls[0].request.url == HOME
    # TLS verification and redirects stay the HTTP library's defaults
    assert list(options) == ["headers", "timeout", "stream"]
    assert list(options["headers"].items()) == BROWSER_HEADERS
    assert options["timeout"] == 15 and type(options["timeout"]) is int and options["stream"] is True
    assert all(home.calls[0].request.headers[name] == value for name, value in BROWSER_HEADERS)


def test_a_page_over_the_size_cap_is_a_failed_request(home, monkeypatch, logged):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 1000)
    assert gauge_depth.get_gauge_depth() is None
    assert logged[-1] == ("ERROR", "Request failed for index KSE100: Response from https://dps.psx.com.pk "
                                   "is larger than 1000 bytes")


@pytest.mark.parametrize("code, line", [
    ("kse100", ("ERROR", "No data found for index: kse100")),
    ('KSE"100', ("ERROR", 'Error fetching detailed index snapshot for KSE"100: ')),
])
def test_panels_that_are_not_found(home, code, line, logged):
    assert gauge_depth.get_gauge_depth(code) is None
    assert logged[-1][0] == line[0] and logged[-1][1].startswith(line[1])


@pytest.mark.parametrize("answer", [dict(body="gone", status=404), dict(body="busy", status=503),
                                    dict(body=requests.exceptions.ReadTimeout("read timed out"))])
def test_request_failures(portal, answer, logged):
    portal.mock.add("GET", HOME, **answer)
    assert gauge_depth.get_gauge_depth() is None
    assert len(portal.calls) == 1
    assert logged[-1][0] == "ERROR" and logged[-1][1].startswith("Request failed for index KSE100: ")


ODD_PANELS = "".join(
    f'<div class="tabs__panel marketIndices__details" data-name="{code}">'
    f'<div class="marketIndices__price">{price}</div></div>'
    for code, price in [("KSE 100", "1"), ("a]b", "2"), ("x'y", "3"), ("\u015eEK", "4")])


@pytest.mark.parametrize("code, price", [("KSE 100", "1"), ("a]b", "2"), ("x'y", "3"), ("\u015eEK", "4")])
@pytest.mark.parametrize("before", [
    '<div class="tabs__panel" data-name="{code}"><div class="marketIndices__price">0</div></div>',
    '<template><div class="tabs__panel marketIndices__details" data-name="{code}">'
    '<div class="marketIndices__price">0</div></div></template>',
])
def test_the_panel_is_the_first_element_the_selector_names(portal, code, price, before):
    portal.text("/", before.format(code=code) + ODD_PANELS)
    assert gauge_depth.get_gauge_depth(code).loc["Price", "VALUE"] == price


def test_a_panel_with_nothing_to_read(portal, logged):
    portal.text("/", '<div class="tabs__panel marketIndices__details" data-name="KSE100"><p>soon</p></div>')
    assert gauge_depth.get_gauge_depth() is None
    assert logged[-1] == ("WARNING", "Failed to create DataFrame for index KSE100")


def test_a_panel_whose_reading_fails(home, monkeypatch, logged):
    monkeypatch.setattr(gauge_depth, "_extract_index_data", lambda panel, name: {})
    assert gauge_depth.get_gauge_depth() is None
    assert logged[-1] == ("WARNING", "No data extracted for index KSE100")


# ---------------------------------------------------------------- several indices


def test_the_five_detail_panels(home, logged):
    df = gauge_depth.get_all_gauge_strip_detailed()
    assert df.index.names == ["INDEX", "METRIC"] and df.columns.tolist() == ["VALUE", "LOW", "HIGH", "CURRENT"]
    assert list(dict.fromkeys(df.index.get_level_values("INDEX"))) == ["KSE100", "KMI30", "KSE30", "ALLSHR",
                                                                       "KMIALLSHR"]
    pd.testing.assert_frame_equal(df.loc["KSE30"], gauge_depth.get_gauge_depth("KSE30"))
    assert logged[-3] == ("INFO", "Successfully fetched detailed snapshot for 5 indices")
    records = gauge_depth.get_all_gauge_strip_detailed("json")
    assert records == to_json(df) and list(records[0]) == ["VALUE", "LOW", "HIGH", "CURRENT"]


def test_indices_without_data_are_left_out(home, monkeypatch, logged):
    get_gauge_depth = gauge_depth.get_gauge_depth

    def some(code, format):
        if code == "KSE100":
            raise RuntimeError("no panel")
        return get_gauge_depth(code, format) if code in ("KMI30", "KSE30") else pd.DataFrame()
    monkeypatch.setattr(gauge_depth, "get_gauge_depth", some)
    df = gauge_depth.get_all_gauge_strip_detailed()
    assert list(dict.fromkeys(df.index.get_level_values("INDEX"))) == ["KMI30", "KSE30"]
    assert ("WARNING", "Failed to get data for KSE100: no panel") in logged
    assert logged[-1] == ("INFO", "Successfully fetched detailed snapshot for 2 indices")


def test_no_index_with_data(portal, monkeypatch, logged):
    monkeypatch.setattr(gauge_depth, "get_gauge_depth", lambda code, format: None)
    assert gauge_depth.get_all_gauge_strip_detailed() is None
    assert logged[-1] == ("WARNING", "No detailed index data retrieved")
    assert gauge_depth.get_index_comparison() is None
    assert logged[-2:] == [("INFO", "Getting comparison data for indices: ['KSE100', 'KMI30', 'KSE30']"),
                           ("WARNING", "No comparison data retrieved")]
    assert gauge_depth.get_index_comparison([]) is None
    assert logged[-2] == ("INFO", "Getting comparison data for indices: []")


def test_a_comparison_sets_values_side_by_side(home, logged):
    df = gauge_depth.get_index_comparison(["KSE30", "kse100", 30, "KMI30", "KSE30"])
    assert df.index.name == "INDEX" and df.index.tolist() == ["KSE30", "KMI30", "KSE30"]
    kse30 = gauge_depth.get_gauge_depth("KSE30").index.tolist()
    assert df.columns.tolist()[:len(kse30)] == kse30
    assert df.columns.tolist()[len(kse30):] == ["Volume", "1-Year Change"]
    assert df.loc["KMI30", "Price"] == "238,110.55" and pd.isna(df.loc["KMI30", "52-Week Range"])
    assert ("WARNING", "Failed to get comparison data for 30: Argument 'index_name' has incorrect type "
                       "(expected str, got int)") in logged
    assert ("INFO", "Successfully created comparison for 3 indices") in logged
    records = gauge_depth.get_index_comparison(["KSE30"], "json")
    assert len(records) == 1 and list(records[0]) == kse30 and records[0]["Price"] == "49,512.07"


@pytest.mark.parametrize("call, message", [
    (lambda: gauge_depth.get_gauge_depth(None), "Argument 'index_name' has incorrect type (expected str, got NoneType)"),
    (lambda: gauge_depth.get_gauge_depth(100), "Argument 'index_name' has incorrect type (expected str, got int)"),
    (lambda: gauge_depth.get_all_gauge_strip_detailed(1), "Argument 'format' has incorrect type (expected str, got int)"),
    (lambda: gauge_depth.get_index_comparison(("KSE100",)),
     "Argument 'indices' has incorrect type (expected list, got tuple)"),
    (lambda: gauge_depth._extract_index_data(None, None),
     "Argument 'index_name' has incorrect type (expected str, got NoneType)"),
    (lambda: gauge_depth._create_index_dataframe([], "X"), "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda: gauge_depth._extract_range_from_text(1), "Argument 'text' has incorrect type (expected str, got int)"),
])
def test_wrong_argument_kinds_raise(portal, call, message, logged):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert logged == [] and len(portal.calls) == 0
