"""What every marquel function shares: argument checks, signatures, guards, logging."""
import collections
import inspect

import pandas as pd
import pytest
from loguru import logger

from marquel.core import cache, fetchers
from marquel.format import record_codec, tables
from help_text import help_text
from plain_signature import plain_signature

URL = "https://dps.psx.com.pk/market-watch"


def type_error(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fetchers.fetch_html(1), type_error("url", "str", "int")),
        (lambda: fetchers.fetch_html(None), type_error("url", "str", "NoneType")),
        (lambda: fetchers.fetch_html(Text(URL)), type_error("url", "str", "Text")),
        (lambda: fetchers.fetch_post(URL, [("a", 1)]), type_error("data", "dict", "list")),
        (lambda: fetchers.fetch_post(URL, collections.OrderedDict()), type_error("data", "dict", "collections.OrderedDict")),
        (lambda: fetchers.fetch_json(URL, ttl="60"), type_error("ttl", "float", "str")),
        (lambda: tables.beautify_dataframe(pd.DataFrame({"a": [1]}), 5), type_error("symbol", "str", "int")),
        (lambda: record_codec.to_json_string(pd.DataFrame(), indent=None), type_error("indent", "int", "NoneType")),
        (lambda: record_codec.to_json_string(pd.DataFrame(), indent="2"), type_error("indent", "int", "str")),
        (lambda: record_codec.to_json(pd.DataFrame(), orient=None), type_error("orient", "str", "NoneType")),
    ],
)
def test_wrong_argument_kinds_name_the_parameter_and_both_types(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_a_float_parameter_raises_the_interpreters_own_conversion_error():
    with pytest.raises(TypeError, match="must be real number, not str"):
        fetchers.fetch_html(URL, timeout="5")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fetchers.fetch_html(), "fetch_html() missing required argument 'url' (pos 1)"),
        (lambda: fetchers.fetch_html(URL, 1.0, None, 4), "fetch_html() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: fetchers.fetch_html(URL, wait=1), "fetch_html() got an unexpected keyword argument 'wait'"),
        (lambda: fetchers.fetch_html(URL, url=URL), "fetch_html() got multiple values for argument 'url'"),
        (lambda: cache.cache_clear(1), "cache_clear() takes 0 positional arguments but 1 was given"),
    ],
)
def test_wrong_argument_counts_name_the_function(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_numbers_are_converted_to_the_declared_kind(monkeypatch):
    stored = []
    monkeypatch.setattr(fetchers, "cache_get", lambda key: "<html/>")
    monkeypatch.setattr(fetchers, "cache_set", lambda *args: stored.append(args))
    assert fetchers.fetch_html(url=URL, timeout=3, ttl=True) == "<html/>"
    frame = pd.DataFrame({"a": [1]})
    assert record_codec.to_json_string(frame, indent=2.9) == record_codec.to_json_string(frame, indent=2)


def test_every_parameter_can_be_given_by_name_and_signatures_are_real():
    assert plain_signature(fetchers.fetch_html) == "(url, timeout=5.0, ttl=None)"
    assert plain_signature(fetchers.fetch_post) == "(url, data, timeout=5.0, ttl=None, kind='text')"
    assert plain_signature(record_codec.to_json_string) == "(df, orient='records', indent=2)"
    frame = pd.DataFrame({"a": [1]})
    assert record_codec.to_json(df=frame, orient="records") == [{"a": 1}]
    assert fetchers.fetch_html.__module__ == "marquel.core.fetchers"
    assert f"fetch_html{inspect.signature(fetchers.fetch_html)}" in help_text(fetchers.fetch_html)


class Interrupting:
    def __init__(self, error):
        self.error = error

    def loads(self, text):
        raise self.error


def test_guards_catch_exceptions_but_let_interrupts_through(monkeypatch):
    frame = pd.DataFrame({"a": [1]})
    monkeypatch.setattr(record_codec, "json", Interrupting(ValueError("bad {text}")))
    assert record_codec.to_json(frame) == []
    monkeypatch.setattr(record_codec, "json", Interrupting(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        record_codec.to_json(frame)


@pytest.fixture
def log_records():
    records = []
    handler = logger.add(lambda message: records.append(message.record), level="DEBUG")
    yield records
    logger.remove(handler)


def test_log_records_carry_the_module_name_and_unformatted_text(monkeypatch, log_records):
    monkeypatch.setattr(record_codec, "json", Interrupting(ValueError("bad {text} {0}")))
    record_codec.to_json(pd.DataFrame({"a": [1]}))
    assert [(r["name"], r["level"].name, r["message"]) for r in log_records] == [
        ("marquel.format.record_codec", "ERROR", "Error converting DataFrame to JSON: bad {text} {0}")
    ]


def test_users_can_silence_the_library_by_name(monkeypatch, log_records):
    monkeypatch.setattr(record_codec, "json", Interrupting(ValueError("bad")))
    logger.disable("marquel")
    try:
        record_codec.to_json(pd.DataFrame({"a": [1]}))
    finally:
        logger.enable("marquel")
    assert log_records == []


def test_a_replaced_module_logger_is_used_at_call_time(monkeypatch):
    lines = []

    class Recorder:
        def error(self, message):
            lines.append(message)

    monkeypatch.setattr(record_codec, "logger", Recorder())
    monkeypatch.setattr(record_codec, "json", Interrupting(ValueError("bad")))
    record_codec.to_json(pd.DataFrame({"a": [1]}))
    assert lines == ["Error converting DataFrame to JSON: bad"]


def test_the_package_root_gathers_the_public_names():
    import marquel

    for name in marquel.__all__:
        assert getattr(marquel, name) is not None
    assert marquel.to_json is record_codec.to_json
    assert issubclass(marquel.PSXTimeoutError, marquel.PSXHTTPError)
