import json
import math
import sys

import pandas as pd
import pytest
from bs4 import BeautifulSoup
from loguru import logger

from marquel.core import parse
from marquel.core.parse import (
    _clean_value_by_type,
    clean_text,
    extract_json_data,
    extract_stats_items,
    extract_table_data,
    parse_number,
    parse_percentage,
    parse_range,
)

NBSP, EM_SPACE, EN_DASH = "\u00a0", "\u2003", "\u2013"
ARABIC_82, ARABIC_114 = "\u0668\u0662", "\u0661\u0661\u0664"


@pytest.fixture
def error_lines():
    lines = []
    handler = logger.add(lambda message: lines.append(message.record), level="ERROR", format="{message}")
    yield lines
    logger.remove(handler)


def same(actual, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(actual, float) and math.isnan(actual)
    return actual == expected and type(actual) is type(expected)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", None),
        ("-", None),
        ("  -  ", None),
        ("   ", None),
        (f"{NBSP}{EM_SPACE}-\t", None),
        ("  1,234  ", "1,234"),
        (f"{NBSP}12{NBSP}", "12"),
        ("12%", "12%"),
        ("1 - 2", "1 - 2"),
        ("--", "--"),
        (" - x", "- x"),
        ("N/A", "N/A"),
    ],
)
def test_clean_text(text, expected):
    assert clean_text(text) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", None),
        ("-", None),
        ("1,234", 1234.0),
        ("1,234.56", 1234.56),
        (" 12 ", 12.0),
        (f"{NBSP}1,234.50{NBSP}", 1234.5),
        ("-1.5", -1.5),
        ("+3", 3.0),
        ("1e3", 1000.0),
        ("1_000", 1000.0),
        ("\u0661\u0662\u0663", 123.0),  # float() reads any Unicode decimal digits
        ("nan", math.nan),
        ("-inf", -math.inf),
        ("12%", None),
        ("1 - 2", None),
        ("(1,234)", None),
        ("Rs. 5", None),
        ("\u00b2", None),  # a digit to isdigit(), but not a decimal digit
        ("1__0", None),
        ("--", None),
        ("\x1c12\x1f", 12.0),  # white space to str.strip()
    ],
)
def test_parse_number(value, expected):
    assert same(parse_number(value), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", None),
        ("-", None),
        ("1,234", None),
        ("12", None),
        ("12%", 12.0),
        ("1.15%", 1.15),
        ("-0.50%", -0.5),
        ("12 %", 12.0),
        (f"{NBSP}+3.5%{NBSP}", 3.5),
        ("%", None),
        ("1,234%", None),
        ("1 - 2", None),
        ("1 - 2%", None),
        ("50%%", 50.0),
        # inner white space is float()'s: it takes U+0085 but not the ASCII
        # separators U+001C..U+001F, which str.strip() does take
        ("12\x85%", 12.0),
        ("12\x1c%", None),
    ],
)
def test_parse_percentage(value, expected):
    assert same(parse_percentage(value), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", None),
        ("-", None),
        ("1,234", None),
        ("12%", None),
        ("1 - 2", (1.0, 2.0)),
        ("82 - 114", (82.0, 114.0)),
        ("114 - 82", (114.0, 82.0)),
        ("1,234.5 - 2,000", (1234.5, 2000.0)),
        ("10-20", (10.0, 20.0)),
        ("1,23 - 4", (123.0, 4.0)),
        ("  82\t-\n114  ", (82.0, 114.0)),
        (f"82{NBSP}-{EM_SPACE}114", (82.0, 114.0)),
        (f"{ARABIC_82} - {ARABIC_114}", (82.0, 114.0)),
        ("1\x1c-\x1f2", (1.0, 2.0)),  # white space to the pattern's \s
        # a sign belongs to its number
        ("-5 - 3", (-5.0, 3.0)),
        ("-10 - -5", (-10.0, -5.0)),
        ("5--3", (5.0, -3.0)),
        # only a text that is wholly a range
        ("-1.5", None),
        ("2024-01-15", None),
        ("1.5 - 2.5 - 3.5", None),
        ("52-week: 82 - 114", None),
        ("82 - 114 PKR", None),
        ("1, - 2", None),
        ("1. - 2", None),
        (f"82 {EN_DASH} 114", None),
        ("82 to 114", None),
        ("+5 - 3", None),
    ],
)
def test_parse_range(value, expected):
    assert parse_range(value) == expected
    if expected is not None:
        assert type(parse_range(value)) is tuple


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", None),
        ("-", None),
        ("1,234", 1234.0),
        ("12%", 12.0),
        ("-0.75%", -0.75),
        ("1 - 2", (1.0, 2.0)),
        ("-5 - 3", (-5.0, 3.0)),
        ("-1.5", -1.5),
        ("2024-01-15", "2024-01-15"),
        ("52-week high", "52-week high"),
        (" - ", None),
        ("N/A", "N/A"),
        ("Yes", "Yes"),
        ("1,234 PKR", None),
        ("\u00b2", None),
        ("\u0661,\u0662\u0663\u0664", 1234.0),
    ],
)
def test_clean_value_by_type(value, expected):
    assert same(_clean_value_by_type("any label", value), expected)


def test_calls_go_through_the_module_names(monkeypatch):
    monkeypatch.setattr(parse, "clean_text", lambda text: "7")
    assert parse_number("abc") == 7.0
    monkeypatch.setattr(parse, "parse_range", lambda value: None)
    monkeypatch.setattr(parse, "parse_number", lambda value: None)
    assert _clean_value_by_type("x", "1 - 2") == "7"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: clean_text(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (lambda: parse_number(None), "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (lambda: parse_percentage(1.5), "Argument 'value' has incorrect type (expected str, got float)"),
        (lambda: parse_range(b"1 - 2"), "Argument 'value' has incorrect type (expected str, got bytes)"),
        (lambda: _clean_value_by_type("x", None),
         "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (lambda: extract_json_data(b"{}"),
         "Argument 'response_text' has incorrect type (expected str, got bytes)"),
        (lambda: extract_stats_items(BeautifulSoup("", "html.parser"), None),
         "Argument 'panel_selector' has incorrect type (expected str, got NoneType)"),
        (lambda: extract_json_data("[1, 2]"), "Expected dict, got list"),
        (lambda: extract_json_data("42"), "Expected dict, got int"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


TABLES = """
<div id="box"><p>no table here</p></div>
<table id="first"><tr><th>Symbol</th><th>Volume</th></tr><tr><td>OGDC</td><td>1,500</td></tr></table>
<table id="second"><tr><th>A</th></tr><tr><td>x</td></tr></table>
"""


@pytest.mark.parametrize("selector", [None, "", "#first"])
def test_table_data(selector):
    frame = extract_table_data(BeautifulSoup(TABLES, "html.parser"), selector)
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"Symbol": ["OGDC"], "Volume": [1500]}))


@pytest.mark.parametrize(
    "markup, selector, logged",
    [
        (TABLES, "#missing", None),
        ("<p>no table</p>", None, None),
        (TABLES, "#box", "Error extracting table data: No tables found"),
        (None, None, "Error extracting table data: 'NoneType' object has no attribute 'find'"),
    ],
)
def test_table_data_absent(markup, selector, logged, error_lines):
    soup = None if markup is None else BeautifulSoup(markup, "html.parser")
    assert extract_table_data(soup, table_selector=selector) is None
    assert [line["message"] for line in error_lines] == ([logged] if logged else [])
    assert all(line["name"] == "marquel.core.parse" for line in error_lines)


def stats_item(label, value=None):
    value_html = "" if value is None else f'<span class="stats_value">{value}</span>'
    return f'<div class="stats_item"><span class="stats_label">{label}</span>{value_html}</div>'


PANEL = (
    '<div class="tabs__panel" data-name="FUT">' + stats_item("Market Cap", "9") + "</div>"
    '<div class="tabs__panel" data-name="REG">'
    + stats_item("Market Cap", " 1,234 ")
    + stats_item("Change", "-0.75%")
    + stats_item("Range", "82 - 114")
    + stats_item("Status", "Active")
    + stats_item("Note", "-")
    + stats_item("Orphan")
    + stats_item("Beta", "<b>-</b>0.35")
    + stats_item("Ex-Date", "2024-01-15")
    + stats_item("Volume", "1,500 PKR")
    + stats_item("Change", "1.5%")
    + "</div>"
)


def test_stats_items():
    stats = extract_stats_items(BeautifulSoup(PANEL, "html.parser"))
    assert list(stats.items()) == [
        ("Market Cap", 1234.0),
        ("Change", 1.5),
        ("Range", (82.0, 114.0)),
        ("Status", "Active"),
        ("Beta", -0.35),
        ("Ex-Date", "2024-01-15"),
    ]


def test_stats_items_of_another_panel():
    stats = extract_stats_items(BeautifulSoup(PANEL, "html.parser"), '[data-name="FUT"]')
    assert stats == {"Market Cap": 9.0}


@pytest.mark.parametrize(
    "soup, logged",
    [
        (BeautifulSoup("<div class='tabs__panel'></div>", "html.parser"), []),
        (None, ["Error extracting stats items: 'NoneType' object has no attribute 'select_one'"]),
    ],
)
def test_stats_items_absent(soup, logged, error_lines):
    assert extract_stats_items(soup) == {}
    assert [line["message"] for line in error_lines] == logged


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": 1, "b": [1, 2]}', {"a": 1, "b": [1, 2]}),
        ("null", None),
        ("", None),
        ("{bad", None),
        ('{"a": 1} trailing', None),
    ],
)
def test_json_data(text, expected):
    assert extract_json_data(text) == expected


def test_json_data_reads_nan():
    assert math.isnan(extract_json_data('{"x": NaN}')["x"])


class ApplicationJson:
    """A json module of the application's own: its loads raises what it is given."""

    class JSONDecodeError(ValueError):
        pass

    def __init__(self, error):
        self.error = error

    def loads(self, text):
        raise self.error


def test_json_data_is_none_for_the_decode_error_of_the_modules_json(monkeypatch):
    monkeypatch.setattr(parse, "json", ApplicationJson(ApplicationJson.JSONDecodeError("bad")))
    assert extract_json_data("{") is None


@pytest.mark.parametrize(
    "error",
    [json.JSONDecodeError("bad", "{", 0), ValueError("bad"), RecursionError("deep"), KeyboardInterrupt()],
    ids=["another-json-decode-error", "value-error", "recursion-error", "keyboard-interrupt"],
)
def test_json_data_passes_other_errors_unchanged(monkeypatch, error):
    monkeypatch.setattr(parse, "json", ApplicationJson(error))
    with pytest.raises(type(error)) as raised:
        extract_json_data("{")
    assert raised.value is error


def call_plainly(call):
    call()


def call_while_handling_another(call):
    try:
        raise KeyError("outer")
    except KeyError:
        call()


@pytest.mark.parametrize("caller", [call_plainly, call_while_handling_another])
def test_json_data_chains_a_failed_look_up_of_the_decode_error(monkeypatch, caller):
    class BareJson:
        def loads(self, text):
            raise ValueError("bad")

    monkeypatch.setattr(parse, "json", BareJson())
    with pytest.raises(AttributeError, match="JSONDecodeError") as raised:
        caller(lambda: extract_json_data("{"))
    decode_failure = raised.value.__context__
    assert isinstance(decode_failure, ValueError) and str(decode_failure) == "bad"
    outer = decode_failure.__context__  # as Python chains them, the outer one below the decode failure
    assert outer is None if caller is call_plainly else isinstance(outer, KeyError)
    assert sys.exc_info() == (None, None, None)  # nothing left marked as handled


def test_json_data_makes_no_loop_when_the_look_up_raises_the_decode_failures_own_context(monkeypatch):
    first = RuntimeError("first")

    class Json:
        def loads(self, text):
            try:
                raise first
            except RuntimeError:
                raise ValueError("bad")

        @property
        def JSONDecodeError(self):
            raise first

    monkeypatch.setattr(parse, "json", Json())
    with pytest.raises(RuntimeError) as raised:
        extract_json_data("{")
    assert raised.value is first
    decode_failure = first.__context__
    assert isinstance(decode_failure, ValueError) and decode_failure.__context__ is None  # as Python cuts it
