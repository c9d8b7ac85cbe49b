import json
import os
import subprocess
import sys
from collections import OrderedDict
from datetime import date, datetime

import numpy as np
import pandas as pd
import pytest
from loguru import logger

from marquel.format import record_codec
from marquel.format.record_codec import clean_json_data, format_json_for_api, to_json, to_json_string

NONE_ATTRIBUTE_ERROR = "'NoneType' object has no attribute 'empty'"


@pytest.fixture
def error_lines():
    """Error lines that the module writes through loguru."""
    lines = []

    def sink(message):
        record = message.record
        if record["name"] == "marquel.format.record_codec":
            lines.append(record["message"])

    handler = logger.add(sink, level="ERROR", format="{message}")
    yield lines
    logger.remove(handler)


def _quotes():
    return pd.DataFrame(
        {"CURRENT": [101.5, np.nan], "VOLUME": [1500, 20]},
        index=pd.Index(["OGDC", "PPL"], name="SYMBOL"),
    )


@pytest.mark.parametrize("orient, expected", [("records", []), ("values", {}), ("index", {})])
def test_empty_frame(orient, expected, error_lines):
    result = to_json(pd.DataFrame(columns=["A", "B"]), orient)
    assert result == expected and type(result) is type(expected)
    assert error_lines == []


def test_none_raises_before_the_guard(error_lines):
    with pytest.raises(AttributeError, match=NONE_ATTRIBUTE_ERROR):
        to_json(None)
    assert error_lines == []


@pytest.mark.parametrize(
    "index",
    [
        pd.Index(["OGDC", "PPL"], name="SYMBOL"),
        pd.MultiIndex.from_tuples([("OGDC", "2024"), ("PPL", "2024")], names=["SYMBOL", "DATE"]),
    ],
    ids=["SYMBOL", "SYMBOL, DATE"],
)
def test_index_is_not_part_of_the_records(index):
    df = _quotes().set_axis(index)
    assert to_json(df) == [{"CURRENT": 101.5, "VOLUME": 1500}, {"CURRENT": None, "VOLUME": 20}]


def test_date_time_columns_become_text_and_missing_values_none():
    df = pd.DataFrame(
        {
            "DATE": pd.to_datetime(["2024-03-15", None]),
            "TIME": pd.to_datetime(["2024-03-15 04:30", "2024-03-15 05:00"], utc=True).tz_convert(
                "Asia/Karachi"
            ),
            "PRICE": [1.25, np.nan],
            "VOLUME": pd.array([5, None], dtype="Int64"),
        }
    )
    assert to_json(df) == [
        {"DATE": "2024-03-15 00:00:00", "TIME": "2024-03-15 09:30:00", "PRICE": 1.25, "VOLUME": 5},
        {"DATE": None, "TIME": "2024-03-15 10:00:00", "PRICE": None, "VOLUME": None},
    ]
    assert pd.api.types.is_datetime64_any_dtype(df["DATE"])


def test_index_orientation_with_dates():
    df = pd.DataFrame({"CLOSE": [1.5, 2.0]}, index=pd.to_datetime(["2024-03-15", "2024-03-18"]))
    assert to_json(df, orient="index") == {
        "2024-03-15 00:00:00": {"CLOSE": 1.5},
        "2024-03-18 00:00:00": {"CLOSE": 2.0},
    }


@pytest.mark.parametrize(
    "df, orient",
    [
        (_quotes(), "bogus"),
        (_quotes(), "Records"),
        (_quotes().set_axis(["OGDC", "OGDC"]), "index"),
    ],
    ids=["no orientation", "capital R", "repeated index label"],
)
def test_refused_orientation_gives_empty_dict_and_error_line(df, orient, error_lines):
    assert to_json(df, orient) == {}
    assert len(error_lines) == 1
    assert error_lines[0].startswith("Error converting DataFrame to JSON: ")


def test_orient_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'orient' has incorrect type \(expected str, got NoneType\)$"):
        to_json(_quotes(), None)


def test_json_string_keeps_non_ascii_and_indents():
    df = pd.DataFrame({"NAME": ["کراچی"]})
    assert to_json_string(df) == '[\n  {\n    "NAME": "کراچی"\n  }\n]'
    assert to_json_string(df, "records", 2.9) == to_json_string(df)
    assert to_json_string(df, indent=0) == '[\n{\n"NAME": "کراچی"\n}\n]'
    assert to_json_string(pd.DataFrame()) == "[]"
    assert to_json_string(pd.DataFrame(), "values") == "{}"


@pytest.mark.parametrize("indent, got", [(None, "NoneType"), ("2", "str")])
def test_json_string_indent_type_error(indent, got):
    with pytest.raises(TypeError, match=rf"^Argument 'indent' has incorrect type \(expected int, got {got}\)$"):
        to_json_string(_quotes(), indent=indent)


def test_json_string_failure_gives_braces(error_lines):
    assert to_json_string(None) == "{}"
    assert error_lines == ["Error converting DataFrame to JSON string: " + NONE_ATTRIBUTE_ERROR]


def test_json_string_calls_the_module_to_json(monkeypatch, error_lines):
    calls = []
    monkeypatch.setattr(record_codec, "to_json", lambda *args: calls.append(args) or {"ok": 1})
    df = _quotes()
    assert to_json_string(df, "split", 0) == '{\n"ok": 1\n}'
    assert calls == [(df, "split")]


def test_api_envelope_on_success():
    df = _quotes()
    df.attrs["source"] = "psx"
    before = datetime.now()
    envelope = format_json_for_api(df)
    after = datetime.now()
    assert list(envelope) == ["status", "data", "count", "timestamp", "metadata"]
    assert envelope["status"] == "success"
    assert envelope["data"] == to_json(df)
    assert envelope["count"] == 2
    assert before <= datetime.fromisoformat(envelope["timestamp"]) <= after
    assert "T" in envelope["timestamp"]
    assert envelope["metadata"] is df.attrs


def test_api_envelope_of_an_empty_frame():
    envelope = format_json_for_api(pd.DataFrame())
    assert {k: envelope[k] for k in ("status", "data", "count", "metadata")} == {
        "status": "success",
        "data": [],
        "count": 0,
        "metadata": {},
    }


def test_api_envelope_on_failure(error_lines):
    envelope = format_json_for_api(None)
    assert list(envelope) == ["status", "message", "data", "count", "timestamp"]
    assert envelope["status"] == "error"
    assert envelope["message"] == NONE_ATTRIBUTE_ERROR
    assert envelope["data"] == [] and envelope["count"] == 0
    datetime.fromisoformat(envelope["timestamp"])
    assert error_lines == ["Error formatting DataFrame for API: " + NONE_ATTRIBUTE_ERROR]


def test_api_envelope_of_an_unconvertible_frame(error_lines):
    df = pd.DataFrame([[1, 2]], columns=["A", "A"])
    envelope = format_json_for_api(df)
    assert envelope["status"] == "success" and envelope["data"] == [] and envelope["count"] == 0
    assert len(error_lines) == 1 and error_lines[0].startswith("Error converting DataFrame to JSON: ")


TUPLE_WITH_NAN = (1, float("nan"))


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"a": [1, float("nan"), date(2024, 3, 15)]}, {"a": [1, None, "2024-03-15"]}),
        ([None, pd.NaT, pd.NA, np.float64("nan")], [None, None, None, None]),
        (pd.Timestamp("2024-03-15 09:30"), "2024-03-15T09:30:00"),
        (datetime(2024, 3, 15, 9, 30, 1, 5), "2024-03-15T09:30:01.000005"),
        ("nan", "nan"),
        ({date(2024, 3, 15): float("nan")}, {date(2024, 3, 15): None}),
    ],
)
def test_clean_json_data(data, expected):
    assert clean_json_data(data) == expected


def test_clean_json_data_leaves_other_containers_alone():
    assert clean_json_data(TUPLE_WITH_NAN) is TUPLE_WITH_NAN
    ordered = OrderedDict([("b", 1), ("a", float("nan"))])
    ordered.move_to_end("b")
    cleaned = clean_json_data(ordered)
    assert type(cleaned) is dict and list(cleaned.items()) == [("a", None), ("b", 1)]
    with pytest.raises(ValueError, match="ambiguous"):
        clean_json_data(np.array([1.0, 2.0]))


def test_clean_json_data_recurses_through_the_module_name(monkeypatch):
    original = record_codec.clean_json_data
    seen = []

    def spy(value):
        seen.append(value)
        return original(value)

    monkeypatch.setattr(record_codec, "clean_json_data", spy)
    assert original({"a": [1, "x"]}) == {"a": [1, "x"]}
    assert seen == [[1, "x"], 1, "x"]


def nested(depth, leaf):
    for level in range(depth):
        leaf = {"a": leaf} if level % 2 else [leaf]
    return leaf


def test_clean_json_data_of_a_list_that_holds_itself_raises_recursion_error():
    looped = [1]
    looped.append(looped)
    for _ in range(3):
        with pytest.raises(RecursionError):
            clean_json_data(looped)
    assert clean_json_data(nested(300, float("nan"))) == nested(300, None)


def test_clean_json_data_leaves_every_level_after_an_error():
    deep_failure = nested(20, np.array([1.0, 2.0]))
    for _ in range(1000):
        with pytest.raises(ValueError, match="ambiguous"):
            clean_json_data(deep_failure)
    assert clean_json_data(nested(300, 1)) == nested(300, 1)


def test_clean_json_data_on_small_thread_stacks_raises_instead_of_crashing():
    script = (
        "import threading\n"
        "from marquel.format.record_codec import clean_json_data\n"
        "looped = []\n"
        "looped.append(looped)\n"
        "deep = 1\n"
        "for _ in range(5000):\n"
        "    deep = {'a': [deep]}\n"
        "def run():\n"
        "    print(clean_json_data([float('nan')]))\n"
        "    for data in (looped, deep):\n"
        "        try:\n"
        "            clean_json_data(data)\n"
        "        except RecursionError:\n"
        "            print('RecursionError')\n"
        "for size in (32, 256):\n"
        "    threading.stack_size(size * 1024)\n"
        "    worker = threading.Thread(target=run)\n"
        "    worker.start()\n"
        "    worker.join()\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert (out.returncode, out.stdout) == (0, "[None]\nRecursionError\nRecursionError\n" * 2)


def test_records_round_trip_as_json_text():
    df = _quotes().reset_index()
    assert json.loads(to_json_string(df, indent=0)) == to_json(df)
