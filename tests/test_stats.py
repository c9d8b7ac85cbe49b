"""marquel.analysis.stats: price column, returns and risk statistics."""
import collections
import math

import numpy as np
import pandas as pd
import pytest

from marquel.analysis import stats
from plain_signature import plain_signature
from price_frames import frame, np_beta, random_walk, same, simple_returns

NAN = float("nan")


@pytest.fixture(scope="module")
def walk():
    return random_walk(seed=11)


@pytest.fixture(scope="module")
def market():
    # Another walk on a shifted calendar: only part of its dates are the stock's.
    df = random_walk(seed=12, rows=320)
    return df.iloc[25:]


# ---------------------------------------------------------------- price column


@pytest.mark.parametrize(
    "columns, column, chosen",
    [
        (["OPEN", "CLOSE", "LDCP"], None, "LDCP"),
        (["CLOSE", "CURRENT"], None, "CURRENT"),
        (["close", "Close"], None, "Close"),
        (["OPEN", "close"], None, "close"),
        (["OPEN", "CLOSE"], "OPEN", "OPEN"),
    ],
)
def test_the_price_column_is_the_named_one_else_the_first_preferred(columns, column, chosen):
    df = pd.DataFrame({c: [1.0, 2.0] for c in columns})
    assert stats._get_price_column(df, column) == chosen


@pytest.mark.parametrize(
    "columns, column, message",
    [
        (["CLOSE"], "close", "Column 'close' not found in DataFrame. Available columns: ['CLOSE']"),
        (["OPEN", "HIGH"], None,
         "No close price column found. Available columns: ['OPEN', 'HIGH']. Expected one of: "
         "['LDCP', 'CURRENT', 'CLOSE', 'Close', 'CLOSE', 'Close', 'close']"),
    ],
)
def test_a_missing_price_column_is_a_value_error_listing_the_columns(columns, column, message):
    df = pd.DataFrame({c: [1.0] for c in columns})
    with pytest.raises(ValueError) as raised:
        stats.returns(df, column)
    assert str(raised.value) == message


# ---------------------------------------------------------------- returns


@pytest.mark.parametrize(
    "prices, values, rows",
    [
        ([100, 110, 99], [0.1, -0.1], [1, 2]),
        ([100, NAN, 121], [0.0, 0.21], [1, 2]),  # a gap takes the last price
        ([NAN, NAN, 100, 110], [0.0, 0.0, 0.1], [1, 2, 3]),  # leading gaps take the first
        ([100], [NAN], [0]),  # one row: one NaN, not an empty series
        ([NAN, NAN, NAN], [NAN, NAN, NAN], [0, 1, 2]),  # nothing known: every row kept
        ([], [], []),
        ([0, 5], [math.inf], [1]),
        ([0, 0, 5], [math.inf], [2]),  # 0/0 is dropped
    ],
)
def test_returns_are_simple_changes_of_the_filled_prices(prices, values, rows):
    df = frame(*prices)
    rets = stats.returns(df)
    expected = pd.Series(values, index=df.index[rows], name="CLOSE", dtype=float)
    pd.testing.assert_series_equal(rets, expected, rtol=1e-12, check_freq=False)


@pytest.mark.parametrize(
    "dtype, prices, values",
    [
        ("int64", [100, 110, 99], [0.1, -0.1]),
        ("uint32", [100, 110, 99], [0.1, -0.1]),
        ("float32", [100, None, 121], [0.0, 0.21]),
        ("Float64", [100, 110, 99], [0.1, -0.1]),
        ("Float64", [None, 100, None, 121], [0.0, 0.0, 0.21]),
    ],
)
def test_returns_of_columns_of_other_types(dtype, prices, values):
    rets = stats.returns(pd.DataFrame({"CLOSE": pd.array(prices, dtype=dtype)}))
    assert rets.tolist() == pytest.approx(values, rel=1e-6) and list(rets.index) == list(range(1, len(prices)))


@pytest.mark.parametrize("second", [[50.0, 55.0, 55.0], [50.0, 55.0, NAN]], ids=["no gap", "a gap"])
def test_two_columns_of_the_price_label_give_returns_of_both(second):
    # Frames put side by side (pd.concat(axis=1)) repeat the label: the column
    # lookup gives a frame, whose returns are a frame of both columns.
    df = pd.DataFrame({"a": [100.0, 110.0, 99.0], "b": second}).set_axis(["CLOSE", "CLOSE"], axis=1)
    expected = pd.DataFrame([[0.1, 0.1], [-0.1, 0.0]], index=[1, 2], columns=["CLOSE", "CLOSE"])
    pd.testing.assert_frame_equal(stats.returns(df), expected)


def test_returns_match_numpy_and_leave_the_frame_alone(walk):
    before = walk.copy()
    rets = stats.returns(walk)
    np.testing.assert_allclose(rets.to_numpy(), simple_returns(walk["CLOSE"]), rtol=1e-12)
    assert list(rets.index) == list(walk.index[1:])
    pd.testing.assert_frame_equal(walk, before)


# ---------------------------------------------------------------- per-symbol mapping

MAPPED = [
    (stats.returns, ()),
    (stats.volatility, (5,)),
    (stats.skewness, ()),
    (stats.kurtosis, ()),
    (stats.var, (0.1,)),
    (stats.cvar, (0.1,)),
    (stats.autocorrelation, (2,)),
]


@pytest.mark.parametrize("function, args", MAPPED, ids=lambda f: getattr(f, "__name__", ""))
@pytest.mark.parametrize("kind", [dict, collections.OrderedDict, lambda items: collections.defaultdict(list, items)])
def test_a_dictionary_of_frames_gives_a_plain_dict_in_its_order(function, args, kind, walk, market):
    frames = kind([("PPL", market), ("OGDC", walk)])
    answer = function(frames, *args)
    assert type(answer) is dict and list(answer) == ["PPL", "OGDC"]
    assert same(answer["PPL"], function(market, *args)) and same(answer["OGDC"], function(walk, *args))


def test_the_mapping_calls_the_public_name_with_the_converted_arguments(monkeypatch, walk):
    calls = []
    monkeypatch.setattr(stats, "var", lambda *args: calls.append(args) or 1.0)
    answer = stats.cvar({"A": {"B": walk}}, 1, "CLOSE")  # the inner dict is mapped again
    assert answer == {"A": {"B": pytest.approx(simple_returns(walk["CLOSE"]).mean())}}
    assert calls == [(walk, 1.0, "CLOSE")] and type(calls[0][1]) is float


@pytest.mark.parametrize(
    "frames, error",
    [
        ({"A": frame(1, 2), "B": None}, AttributeError),
        ({"A": frame(1, 2), "B": pd.DataFrame({"OPEN": [1.0]})}, ValueError),
    ],
)
def test_one_failing_entry_fails_the_whole_mapping(frames, error):
    with pytest.raises(error):
        stats.returns(frames)


def test_an_empty_dictionary_gives_an_empty_dict():
    assert [f({}) for f in (stats.returns, stats.skewness, stats.var)] == [{}, {}, {}]


# ---------------------------------------------------------------- volatility


def test_volatility_is_the_rolling_sample_deviation_with_unfilled_windows_at_zero(walk):
    rets = simple_returns(walk["CLOSE"])
    vol = stats.volatility(walk, 20)
    windows = np.lib.stride_tricks.sliding_window_view(rets, 20)
    expected = np.concatenate([np.zeros(19), windows.std(axis=1, ddof=1)])
    np.testing.assert_allclose(vol.to_numpy(), expected, rtol=1e-9, atol=1e-15)
    assert vol.name == "CLOSE" and list(vol.index) == list(walk.index[1:])


@pytest.mark.parametrize("rows, window, nonzero", [(31, 30, 1), (31, 1, 0), (10, 30, 0)])
def test_volatility_windows(walk, rows, window, nonzero):
    vol = stats.volatility(walk.iloc[:rows], window)
    assert len(vol) == rows - 1 and (vol != 0).sum() == nonzero
    if nonzero:
        assert vol.iloc[-1] == pytest.approx(np.std(simple_returns(walk["CLOSE"][:rows]), ddof=1))


# ---------------------------------------------------------------- correlation and beta


def test_correlation_and_beta_use_the_common_dates_only(walk, market):
    # The market frame starts on the stock's 26th row: its returns from the 27th
    # row on meet the stock's until the stock's last row.
    s = simple_returns(walk["CLOSE"])[25:]
    m = simple_returns(market["CLOSE"])[:len(s)]
    assert stats.correlation(walk, market) == pytest.approx(np.corrcoef(s, m)[0, 1], rel=1e-9)
    assert stats.beta(walk, market) == pytest.approx(np_beta(s, m), rel=1e-9)


def test_a_frame_against_itself_has_correlation_and_beta_one(walk):
    assert stats.correlation(walk, walk) == pytest.approx(1.0)
    assert stats.beta(walk, walk) == 1.0
    # n / (n - 1) with unequal divisors: 4/3 for four returns.
    assert stats.beta(frame(100, 101, 99, 103, 102), frame(100, 101, 99, 103, 102)) == 1.0


def test_columns_are_chosen_per_frame(walk):
    quote = walk[["CLOSE"]].rename(columns={"CLOSE": "LDCP"}) * 2
    assert stats.correlation(walk, quote) == pytest.approx(1.0)
    assert stats.beta(walk, quote) == pytest.approx(1.0)


@pytest.mark.parametrize(
    "first, second",
    [
        (frame(100, 101, 103), frame(100, 102, 104, start="2024-01-02")),  # one common return
        (frame(100, 101, 103), frame(100, 102, start="2025-01-01")),  # none
        (frame(100, 101, 103, 99), frame(50, 50, 50, 50)),  # a market that never moves
    ],
)
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_correlation_and_beta_are_nan_without_two_common_moving_returns(first, second):
    assert np.isnan(stats.correlation(first, second)) and np.isnan(stats.beta(first, second))


def test_correlation_matrix_labels_and_values(walk, market):
    third = random_walk(seed=13)
    matrix = stats.correlation_matrix({"C": third, "A": walk, "B": market})
    assert list(matrix.index) == list(matrix.columns) == ["C", "A", "B"]
    assert np.diag(matrix.to_numpy()) == pytest.approx([1.0, 1.0, 1.0])
    assert matrix.loc["A", "B"] == pytest.approx(stats.correlation(walk, market))
    assert matrix.loc["C", "A"] == pytest.approx(
        np.corrcoef(simple_returns(third["CLOSE"]), simple_returns(walk["CLOSE"]))[0, 1])


@pytest.mark.parametrize(
    "frames, error, message",
    [
        ({"A": frame(1, 2)}, ValueError, "Need at least 2 stocks to calculate correlation matrix"),
        ({}, ValueError, "Need at least 2 stocks to calculate correlation matrix"),
        (collections.OrderedDict(A=frame(1, 2), B=frame(1, 2)), TypeError,
         "Argument 'df_dict' has incorrect type (expected dict, got collections.OrderedDict)"),
    ],
)
def test_correlation_matrix_refuses(frames, error, message):
    with pytest.raises(error) as raised:
        stats.correlation_matrix(frames)
    assert str(raised.value) == message


# ---------------------------------------------------------------- one-series statistics


@pytest.mark.parametrize(
    "function, minimum",
    [(stats.skewness, 3), (stats.kurtosis, 4), (stats.var, 10), (stats.cvar, 10),
     (lambda df: stats.autocorrelation(df, 2), 3)],
    ids=["skewness", "kurtosis", "var", "cvar", "autocorrelation"],
)
def test_statistics_need_a_minimum_number_of_returns(function, minimum, walk):
    assert np.isnan(function(walk.iloc[:minimum]))  # minimum - 1 returns
    assert not np.isnan(function(walk.iloc[:minimum + 2]))


def test_shape_statistics_match_their_formulas(walk):
    r = simple_returns(walk["CLOSE"])
    n, d = len(r), r - r.mean()
    m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
    skew = math.sqrt(n * (n - 1)) / (n - 2) * m3 / m2 ** 1.5
    s2 = (d ** 2).sum() / (n - 1)
    kurt = (n * (n + 1) * (d ** 4).sum() / ((n - 1) * (n - 2) * (n - 3) * s2 ** 2)
            - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3)))
    assert stats.skewness(walk) == pytest.approx(skew, rel=1e-9)
    assert stats.kurtosis(walk) == pytest.approx(kurt, rel=1e-9)
    assert stats.autocorrelation(walk, 3) == pytest.approx(np.corrcoef(r[:-3], r[3:])[0, 1], rel=1e-9)


@pytest.mark.parametrize("level", [0.05, 0.01, 0.25])
def test_var_is_a_percentile_and_cvar_the_mean_beyond_it(walk, level):
    r = simple_returns(walk["CLOSE"])
    threshold = np.percentile(r, level * 100)
    assert stats.var(walk, level) == pytest.approx(threshold, rel=1e-12)
    assert stats.cvar(walk, level) == pytest.approx(r[r <= threshold].mean(), rel=1e-12)
    assert stats.cvar(walk, level) <= stats.var(walk, level)


def test_var_interpolates_between_returns():
    prices = 100 * np.cumprod(np.concatenate([[1.0], 1 + np.arange(-5, 5) / 100]))
    assert stats.var(frame(*prices)) == pytest.approx(-0.0455)
    assert stats.cvar(frame(*prices)) == pytest.approx(-0.05)


@pytest.mark.parametrize("lag, expected", [(0, 1.0), (5, NAN)])
def test_autocorrelation_lags(lag, expected):
    rets = frame(100, 103, 99, 104, 100, 107)  # five returns
    assert same(stats.autocorrelation(rets, lag), expected)


# ---------------------------------------------------------------- names and arguments


def test_functions_read_the_module_names_at_call_time(monkeypatch, walk):
    fixed = pd.Series([0.01, -0.02, 0.03, 0.0], name="X")
    monkeypatch.setattr(stats, "returns", lambda df, column=None: fixed)
    assert stats.skewness(walk) == pytest.approx(fixed.skew())
    assert stats.volatility(walk, 2).tolist() == pytest.approx([0.0, *fixed.rolling(2).std()[1:]])
    monkeypatch.undo()
    monkeypatch.setattr(stats, "_get_price_column", lambda df, column=None: "OPEN")
    pd.testing.assert_series_equal(stats.returns(walk), walk["OPEN"].pct_change().dropna())
    monkeypatch.setattr(stats, "var", lambda *args: -1.0)  # no return is at or below
    assert np.isnan(stats.cvar(walk))


def test_signatures_and_declared_argument_kinds(walk):
    assert plain_signature(stats.var) == "(df, confidence_level=0.05, column=None)"
    assert plain_signature(stats.volatility) == "(df, window=30, column=None)"
    assert stats.autocorrelation(walk, lag=2.9) == stats.autocorrelation(walk, 2)
    with pytest.raises(TypeError, match=r"^Argument 'column' has incorrect type \(expected str, got int\)$"):
        stats.returns(walk, 5)
    with pytest.raises(TypeError, match=r"^Argument 'window' has incorrect type \(expected int, got str\)$"):
        stats.volatility(walk, "3")
    with pytest.raises(TypeError, match="must be real number, not str"):
        stats.var(walk, "0.05")
    with pytest.raises(AttributeError, match="columns"):
        stats.returns(None)
