import math

import pandas as pd
import pytest

from marquel.core import normalize


@pytest.mark.parametrize(
    "heading, name",
    [
        ("LDCP", "last_close"),
        ("CURRENT", "current_price"),
        ("CHANGE (%)", "change_pct"),
        ("Percent Change", "change_pct"),
        ("Vol", "volume"),
        ("IDX WTG", "index_weight_pct"),
        ("MARKET CAP (M)", "market_cap_m"),
        ("Free Float", "free_float"),
        ("Freefloat (M)", "freefloat_m"),
        ("FREEFLOAT (M)", "freefloat_m"),
        ("LISTED IN", "listed_in"),
        ("PRICE", "price"),
        # Only exact headings are known.
        ("ldcp", "ldcp"),
        ("LDCP ", "LDCP "),
        ("Change %", "Change %"),
    ],
)
def test_field_name_of_heading(heading, name):
    frame = pd.DataFrame({heading: [1]})
    assert list(normalize.normalize_field_names(frame).columns) == [name]


def test_field_names_keep_column_order_and_leave_caller_frame_alone():
    frame = pd.DataFrame(columns=["LDCP", "CURRENT", "Symbol", "Foo", "CHANGE %", "%CHANGE"])
    renamed = normalize.normalize_field_names(frame)
    assert list(renamed.columns) == [
        "last_close", "current_price", "symbol", "Foo", "change_pct", "change_pct",
    ]
    assert renamed is not frame
    assert list(frame.columns) == ["LDCP", "CURRENT", "Symbol", "Foo", "CHANGE %", "%CHANGE"]


@pytest.mark.parametrize("columns", [["LDCP", "Foo"], ["Foo", "bar"]])
def test_field_names_in_place_return_the_same_frame(columns):
    frame = pd.DataFrame(columns=columns)
    assert normalize.normalize_field_names(frame, inplace=1) is frame
    assert list(frame.columns) == [normalize.FIELD_NAME_MAPPING.get(c, c) for c in columns]


def test_later_changes_to_the_field_name_map_apply(monkeypatch):
    frame = pd.DataFrame(columns=["Foo", "LDCP"])
    monkeypatch.setitem(normalize.FIELD_NAME_MAPPING, "Foo", "foo")
    assert list(normalize.normalize_field_names(frame).columns) == ["foo", "last_close"]
    monkeypatch.setattr(normalize, "FIELD_NAME_MAPPING", {"LDCP": "ldcp"})
    assert list(normalize.normalize_field_names(frame).columns) == ["Foo", "ldcp"]


def test_field_names_of_none_raise_attribute_error():
    with pytest.raises(AttributeError):
        normalize.normalize_field_names(None)


NAN = math.nan


@pytest.mark.parametrize(
    "cells, fill_na, expected",
    [
        (["1,234", "5,678"], True, [1234, 5678]),
        (["1.5%", "-0.5%"], True, [0.015, -0.005]),
        # Each cell decides for itself whether it is a percentage.
        (["1.5%", "2"], True, [0.015, 2.0]),
        (["2", "1.5%"], True, [2.0, 0.015]),
        ([None, "5"], True, [0, 5]),
        ([None, "5"], False, [NAN, 5]),
        (["12", "n/a"], True, [12, 0]),
        (["12", "n/a"], False, [12, NAN]),
        ([1, "2,000.5"], True, [1.0, 2000.5]),
    ],
)
def test_numeric_values_of_text_column(cells, fill_na, expected):
    result = normalize.normalize_numeric_values(pd.DataFrame({"v": cells}), fill_na=fill_na)
    pd.testing.assert_series_equal(
        result["v"], pd.Series(expected, name="v"), check_dtype=False
    )


@pytest.mark.parametrize(
    "cells",
    [
        ["OGDC", "HBL"],
        ["Oil & Gas", "Banks"],
        ["2024-01-15", "2024-02-01"],
        ["n/a", None],
    ],
)
@pytest.mark.parametrize("fill_na", [True, False])
def test_column_without_any_number_is_kept(cells, fill_na):
    frame = pd.DataFrame({"name": cells, "price": ["1,000", "2"]})
    result = normalize.normalize_numeric_values(frame, fill_na=fill_na)
    pd.testing.assert_series_equal(result["name"], frame["name"])
    assert result["price"].tolist() == [1000, 2]


@pytest.mark.parametrize("fill_na", [True, False])
def test_numeric_values_leave_other_dtypes_alone(fill_na):
    frame = pd.DataFrame({
        "f": [1.5, NAN],
        "b": [True, False],
        "t": pd.to_datetime(["2024-01-01", None]),
        "s": pd.Series(["1", None], dtype="string"),
    })
    pd.testing.assert_frame_equal(normalize.normalize_numeric_values(frame, fill_na), frame)


def test_numeric_values_work_on_a_copy():
    frame = pd.DataFrame({"v": ["1,000", "5%"]})
    result = normalize.normalize_numeric_values(frame)
    assert result["v"].tolist() == [1000.0, 0.05]
    assert frame["v"].tolist() == ["1,000", "5%"]
    assert normalize.normalize_numeric_values(pd.DataFrame()).empty


def test_numeric_values_with_a_shared_label_raise_attribute_error():
    frame = pd.DataFrame([["1", "2"]], columns=["v", "v"])
    with pytest.raises(AttributeError):
        normalize.normalize_numeric_values(frame)


def test_no_nulls_with_default_fill_values():
    frame = pd.DataFrame({
        "volume": [None, 3], "change": [NAN, 1.0], "low": [NAN, 2.0], "sector": [None, "x"],
    })
    result = normalize.ensure_no_nulls(frame)
    assert result["volume"].tolist() == [0, 3]
    assert result["change"].tolist() == [0.0, 1.0]
    assert result["low"].tolist() == [0.0, 2.0]
    assert result["sector"].tolist() == [None, "x"]
    assert frame["volume"].isna().any()


@pytest.mark.parametrize(
    "defaults, expected",
    [
        ({}, [NAN, 1.0]),
        ({"v": -1, "missing": 0}, [-1.0, 1.0]),
        (None, [NAN, 1.0]),
    ],
)
def test_no_nulls_with_given_map(defaults, expected):
    frame = pd.DataFrame({"v": [NAN, 1.0]})
    result = normalize.ensure_no_nulls(frame, default_values=defaults)
    pd.testing.assert_series_equal(result["v"], pd.Series(expected, name="v"))
    assert result is not frame


def test_no_nulls_refuse_a_dictionary_subclass():
    class Defaults(dict):
        pass

    with pytest.raises(TypeError) as raised:
        normalize.ensure_no_nulls(pd.DataFrame({"v": [1]}), Defaults(v=0))
    assert str(raised.value) == (
        "Argument 'default_values' has incorrect type (expected dict, got Defaults)"
    )
