import math
import random
import struct

import numpy as np
import pandas as pd
import pytest

from marquel.format import tables
from marquel.format.tables import (
    beautify_dataframe,
    format_currency,
    format_dataframe_display,
    format_percentage,
    format_volume,
)

FORMATTERS = [format_currency, format_percentage, format_volume]


@pytest.mark.parametrize("function", [beautify_dataframe, format_dataframe_display])
def test_empty_frame_comes_back_itself(function):
    df = pd.DataFrame(columns=["symbol", "volume"])
    assert function(df) is df
    assert list(df.columns) == ["symbol", "volume"]


@pytest.mark.parametrize(
    "label, expected",
    [
        ("symbol", "SYMBOL"),
        ("Percent_Change", "%CHANGE"),
        ("PERCENT_CHANGE", "%CHANGE"),
        ("Volume", "VOLUME"),
        ("name", "NAME"),
        ("Listed In", "LISTED IN"),
        # KELVIN SIGN lower-cases to "k": the map, not upper(), names it.
        ("mar\u212aet_cap", "MARKET_CAP"),
    ],
)
def test_labels_take_the_upper_case_vocabulary(label, expected):
    result = beautify_dataframe(pd.DataFrame({label: ["x"]}))
    assert list(result.columns) == [expected]


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame([[1, 2]]),
        pd.DataFrame([[1]], columns=pd.MultiIndex.from_tuples([("a", "b")])),
    ],
    ids=["int labels", "column levels"],
)
def test_labels_without_lower_raise_attribute_error(frame):
    with pytest.raises(AttributeError, match="has no attribute 'lower'"):
        beautify_dataframe(frame)


def _symbol_column_frame():
    return pd.DataFrame({"symbol": ["OGDC", "PPL"], "current": [1.0, 2.0]}, index=[10, 11])


def _dated_frame():
    index = pd.DatetimeIndex(["2024-03-15", "2024-03-18"], name="DATE")
    return pd.DataFrame({"close": [1.0, 2.0]}, index=index)


def _symbol_indexed_frame():
    return pd.DataFrame(
        {"symbol": ["x", "y"], "close": [1.0, 2.0]},
        index=pd.Index(["OGDC", "PPL"], name="SYMBOL"),
    )


@pytest.mark.parametrize(
    "make, symbol, index_name, index_values, columns",
    [
        (_symbol_column_frame, "OGDC", "SYMBOL", ["OGDC", "PPL"], ["CURRENT"]),
        (_symbol_column_frame, "", None, [10, 11], ["SYMBOL", "CURRENT"]),
        (_symbol_column_frame, None, None, [10, 11], ["SYMBOL", "CURRENT"]),
        (_dated_frame, "OGDC", "SYMBOL", list(pd.to_datetime(["2024-03-15", "2024-03-18"])), ["CLOSE"]),
        (_symbol_indexed_frame, "OGDC", "SYMBOL", ["OGDC", "PPL"], ["SYMBOL", "CLOSE"]),
    ],
    ids=["column becomes index", "empty symbol", "no symbol", "index renamed", "already indexed"],
)
def test_symbol_index_step(make, symbol, index_name, index_values, columns):
    result = beautify_dataframe(make(), symbol)
    assert result.index.name == index_name
    assert list(result.index) == index_values
    assert list(result.columns) == columns


def test_symbol_by_name_and_type_checked():
    df = _symbol_column_frame()
    assert beautify_dataframe(df=df, symbol="OGDC").index.name == "SYMBOL"
    with pytest.raises(TypeError, match=r"^Argument 'symbol' has incorrect type \(expected str, got int\)$"):
        beautify_dataframe(df, 5)


def test_columns_converted_rounded_and_cast():
    df = pd.DataFrame(
        {
            "current": ["1,234.50", "5", "-"],
            "change": ["0.5", "x", "1"],
            "percent_change": [1.23456, 0.125, None],
            "volume": [1500.0, None, 7.0],
            "market_cap": ["1,000", "2", "3"],
        }
    )
    result = beautify_dataframe(df)
    assert result["CURRENT"].tolist()[1] == 5.0
    assert result["CURRENT"].isna().tolist() == [True, False, True]
    assert result["CHANGE"].isna().tolist() == [False, True, False]
    assert result["%CHANGE"].tolist()[:2] == [1.23, 0.12]
    assert str(result["VOLUME"].dtype) == "Int64"
    assert result["VOLUME"].tolist()[0] == 1500 and result["VOLUME"].tolist()[1] is pd.NA
    assert result["MARKET_CAP"].tolist() == ["1,000", "2", "3"]
    assert list(df.columns)[0] == "current" and df["current"][0] == "1,234.50"


@pytest.mark.parametrize(
    "columns, error",
    [
        ({"volume": [1500.5]}, TypeError),
        ({"volume": [1.0], "VOLUME": [2.0]}, TypeError),
    ],
    ids=["fractional volume", "volume twice"],
)
def test_volume_failures_reach_the_caller(columns, error):
    with pytest.raises(error):
        beautify_dataframe(pd.DataFrame(columns))


@pytest.mark.parametrize(
    "function, value, expected",
    [
        (format_currency, 1234.5, "1,234.50"),
        (format_currency, -1234.5, "-1,234.50"),
        (format_currency, -5, "-5.00"),
        (format_currency, 1234567.891, "1,234,567.89"),
        (format_currency, 0.125, "0.12"),
        (format_currency, -0.0, "-0.00"),
        (format_currency, 1e22, "10,000,000,000,000,000,000,000.00"),
        (format_currency, math.nan, "nan"),
        (format_currency, -math.inf, "-inf"),
        (format_currency, " 12 ", "12.00"),
        (format_currency, "abc", "abc"),
        (format_currency, "12,000", "12,000"),
        (format_currency, None, "None"),
        (format_currency, pd.NA, "<NA>"),
        (format_currency, np.float32(0.1), "0.10"),
        (format_currency, 10**400, str(10**400)),
        (format_percentage, 1.15, "1.15%"),
        (format_percentage, 0.0115, "0.01%"),
        (format_percentage, "1.15%", "1.15%"),
        (format_percentage, math.inf, "inf%"),
        (format_percentage, -12345.678, "-12345.68%"),
        (format_percentage, 10**400, str(10**400)),
        (format_volume, 999, "999"),
        (format_volume, 1000, "1.0K"),
        (format_volume, 999_999, "1000.0K"),
        (format_volume, 1_500_000, "1.5M"),
        (format_volume, 2_500_000_000, "2.5B"),
        (format_volume, 1234.9, "1.2K"),
        (format_volume, "1e3", "1.0K"),
        (format_volume, -1000, "-1000"),
        (format_volume, -0.5, "0"),
        (format_volume, -1e19, "-10000000000000000000"),
        (format_volume, math.nan, "nan"),
        (format_volume, math.inf, "inf"),
        (format_volume, "-inf", "-inf"),
        (format_volume, 10**400, str(10**400)),
    ],
)
def test_formatters(function, value, expected):
    assert function(value) == expected


@pytest.mark.parametrize("function", FORMATTERS)
def test_formatters_hand_back_text_itself_and_pass_other_errors(function):
    text = "12,000"
    assert function(text) is text

    class Broken:
        def __float__(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        function(Broken())


@pytest.mark.parametrize("function", FORMATTERS)
def test_formatters_take_exactly_one_argument(function):
    assert function(value=1000) == function(1000)
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(1, 2)


def _python_volume(value):
    whole = int(float(value))
    for size, suffix in ((1_000_000_000, "B"), (1_000_000, "M"), (1_000, "K")):
        if whole >= size:
            return f"{whole / size:.1f}{suffix}"
    return str(whole)


def _sample_numbers(count):
    rng = random.Random(20240315)
    numbers = []
    for _ in range(count):
        kind = rng.randrange(6)
        if kind == 0:  # any finite double, subnormals and huge ones included
            number = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if not math.isfinite(number):
                continue
        elif kind == 1:  # prices
            number = round(rng.uniform(-1e7, 1e7), rng.randrange(6))
        elif kind == 2:  # decimal halves, where rounding is decided
            number = rng.randrange(-10**9, 10**9) / 1000 + rng.choice([0.005, 0.0005, 0.05])
        elif kind == 3:  # around the volume thresholds
            number = rng.choice([1e3, 1e6, 1e9]) * rng.uniform(0.9, 1100) - rng.random()
        elif kind == 4:  # whole numbers beyond 2**53 and 2**63
            number = float(rng.randrange(-2**80, 2**80))
        else:
            number = rng.uniform(-1, 1) * 10 ** rng.randrange(-12, 300)
        numbers.append(number)
    return numbers


@pytest.mark.parametrize(
    "function, python",
    [
        (format_currency, lambda x: format(x, ",.2f")),
        (format_percentage, lambda x: format(x, ".2f") + "%"),
        (format_volume, _python_volume),
    ],
    ids=["currency", "percentage", "volume"],
)
def test_formatters_agree_with_python_format(function, python):
    numbers = _sample_numbers(20000)
    ints = [int(x) for x in numbers[:2000] if abs(x) < 1e300]
    mismatches = [(x, function(x), python(x)) for x in numbers + ints if function(x) != python(x)]
    assert mismatches[:5] == []


def _quote_frame():
    return beautify_dataframe(
        pd.DataFrame(
            {
                "symbol": ["OGDC", "PPL", "HUBC"],
                "current": [1234.5, 98.765, 150.0],
                "change": [1.5, -0.25, 0.0],
                "percent_change": [0.12, -0.25, 0.0],
                "volume": [1_500_000, 2_500, 3_000_000_000],
            }
        ),
        "OGDC",
    )


def test_display_of_a_beautified_quote_frame():
    df = _quote_frame()
    result = format_dataframe_display(df)
    assert result["CURRENT"].tolist() == ["1,234.50", "98.77", "150.00"]
    assert result["%CHANGE"].tolist() == ["0.12%", "-0.25%", "0.00%"]
    assert result["VOLUME"].tolist() == ["1.5M", "2.5K", "3.0B"]
    assert result["CHANGE"].tolist() == [1.5, -0.25, 0.0]
    assert list(result.index) == ["OGDC", "PPL", "HUBC"]
    assert df["CURRENT"].tolist()[0] == 1234.5


def test_display_survives_values_that_overflow():
    df = pd.DataFrame({"VOLUME": [math.inf, 5.0], "PRICE": pd.Series([10**400, 1.0], dtype=object)})
    result = format_dataframe_display(df)
    assert result["VOLUME"].tolist() == ["inf", "5"]
    assert result["PRICE"].tolist() == [str(10**400), "1.00"]


def test_display_looks_formatters_up_at_call_time(monkeypatch):
    monkeypatch.setattr(tables, "format_volume", lambda value: "vol")
    assert format_dataframe_display(_quote_frame())["VOLUME"].tolist() == ["vol"] * 3


def test_display_passes_formatter_errors_through(monkeypatch):
    def broken(value):
        raise RuntimeError("broken formatter")

    monkeypatch.setattr(tables, "format_currency", broken)
    with pytest.raises(RuntimeError, match="broken formatter"):
        format_dataframe_display(_quote_frame())
