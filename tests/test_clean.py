import math

import pandas as pd
import pytest

from marquel.core import clean


@pytest.mark.parametrize(
    "function, kwargs, dtype",
    [
        (clean.clean_numeric_series, {}, "float64"),
        (clean.clean_numeric_series, {"as_int": True}, "int64"),
        (clean.clean_indices_series, {}, "object"),
    ],
)
def test_none_gives_an_empty_series(function, kwargs, dtype):
    result = function(None, **kwargs)
    assert isinstance(result, pd.Series)
    assert result.empty and result.dtype == dtype


@pytest.mark.parametrize(
    "cells, kwargs, expected, dtype",
    [
        (
            ["1,234", " 56 ", "nan", None, math.nan, "", "abc"],
            {},
            [1234.0, 56.0, 0.0, 0.0, 0.0, 0.0, 0.0],
            "float64",
        ),
        (["12.5%", "-3%"], {"is_percent": True}, [12.5, -3.0], "float64"),
        (["12.5%", "4"], {}, [0.0, 4.0], "float64"),
        (["NaN", "x", "7"], {"default": -1}, [-1.0, -1.0, 7.0], "float64"),
        (["1,000", "2.7", None], {"as_int": True}, [1000, 2, 0], "int64"),
        (["x", "3"], {"as_int": True, "default": 9}, [9, 3], "int64"),
        ([pd.NA, "5"], {"default": 2.5}, [2.5, 5.0], "float64"),
        # Whole numbers still come back as floats.
        (["1", "2"], {}, [1.0, 2.0], "float64"),
        ([], {}, [], "float64"),
    ],
)
def test_clean_numeric_series(cells, kwargs, expected, dtype):
    result = clean.clean_numeric_series(pd.Series(cells, dtype=object), **kwargs)
    assert result.dtype == dtype
    assert result.tolist() == expected


def test_numeric_keeps_index_and_name_and_leaves_input_alone():
    series = pd.Series(["1,5", None], index=["a", "b"], name="VOLUME")
    result = clean.clean_numeric_series(series)
    pd.testing.assert_series_equal(
        result, pd.Series([15.0, 0.0], index=["a", "b"], name="VOLUME")
    )
    assert series.tolist() == ["1,5", None]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        # float(default) fails even when nothing was missing.
        ({"default": "x"}, ValueError),
        ({"default": None}, TypeError),
    ],
)
def test_numeric_default_that_is_no_number(kwargs, error):
    with pytest.raises(error):
        clean.clean_numeric_series(pd.Series(["1"]), **kwargs)


def test_numeric_of_a_list_raises_attribute_error():
    with pytest.raises(AttributeError):
        clean.clean_numeric_series(["1"])


@pytest.mark.parametrize(
    "cells, expected",
    [
        (["KSE100", "NaN", None, "<NA>"], ["KSE100", "", "", ""]),
        ([math.nan, pd.NA, "nan"], ["", "", ""]),
        (["KSE100, NaN", "None of them", ""], ["KSE100, NaN", "None of them", ""]),
        ([30, 1.5], ["30", "1.5"]),
    ],
)
def test_clean_indices_series(cells, expected):
    series = pd.Series(cells, dtype=object, index=range(10, 10 + len(cells)), name="INDEX")
    result = clean.clean_indices_series(series)
    assert result.tolist() == expected
    assert list(result.index) == list(series.index) and result.name == "INDEX"
    assert not result.isna().any()
