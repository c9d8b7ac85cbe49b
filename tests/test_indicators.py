import collections
import math

import numpy as np
import pandas as pd
import pytest

from marquel.analysis import indicators


def frame(prices, column="CLOSE", start="2024-01-01"):
    return pd.DataFrame({column: prices}, index=pd.date_range(start, periods=len(prices), name="TIME"))


def random_walk(rows, seed=11, level=100.0):
    rng = np.random.default_rng(seed)
    # Rounded to the tick, as the portal quotes them: equal neighbours happen.
    return np.round(level * np.exp(np.cumsum(rng.normal(0, 0.01, rows))), 2)


# ---------------------------------------------------------------- reference loops


def loop_rsi(prices, window):
    out = [math.nan] * len(prices)
    if len(prices) <= window:
        return out
    changes = [prices[i] - prices[i - 1] for i in range(1, len(prices))]
    gains = [max(c, 0.0) for c in changes]
    losses = [max(-c, 0.0) for c in changes]
    avg_gain = sum(gains[:window]) / window
    avg_loss = sum(losses[:window]) / window
    for i in range(window, len(prices)):
        if i > window:
            avg_gain = (avg_gain * (window - 1) + gains[i - 1]) / window
            avg_loss = (avg_loss * (window - 1) + losses[i - 1]) / window
        if avg_loss == 0:
            out[i] = 50.0 if avg_gain == 0 else 100.0
        else:
            out[i] = 100 - 100 / (1 + avg_gain / avg_loss)
    return out


def loop_ema(values, span):
    alpha = 2 / (span + 1)
    out = [values[0]]
    for value in values[1:]:
        out.append(alpha * value + (1 - alpha) * out[-1])
    return out


def loop_window(values, window, statistic):
    return [math.nan if i + 1 < window else statistic(values[i + 1 - window:i + 1]) for i in range(len(values))]


def loop_mean(values):
    return sum(values) / len(values)


def loop_population_std(values):
    mean = loop_mean(values)
    return math.sqrt(sum((v - mean) ** 2 for v in values) / len(values))


def close(actual, expected, rtol=1e-9):
    np.testing.assert_allclose(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float),
                               rtol=rtol, atol=1e-9)


# ---------------------------------------------------------------- values


@pytest.mark.parametrize("window", [14, 5, 1])
def test_rsi_is_wilders_smoothing_seeded_with_the_simple_mean(window):
    prices = random_walk(300)
    rsi = indicators.rsi(frame(prices), window)
    close(rsi, loop_rsi(list(prices), window))
    assert rsi.iloc[:window].isna().all() and rsi.iloc[window:].notna().all()
    assert ((rsi.iloc[window:] >= 0) & (rsi.iloc[window:] <= 100)).all()


@pytest.mark.parametrize(
    "prices, latest",
    [
        ([1, 2, 3, 4, 5, 6], 100.0),  # no losses
        ([6, 5, 4, 3, 2, 1], 0.0),  # no gains
        ([5, 5, 5, 5, 5, 5], 50.0),  # no change at all
        ([5, 5, 5, 5, 5, 6], 100.0),  # a gain after a flat start
    ],
)
def test_rsi_without_losses_gains_or_moves(prices, latest):
    assert indicators.rsi(frame(prices), 3).iloc[-1] == latest


def test_rsi_of_fewer_changes_than_the_window_is_all_nan():
    rsi = indicators.rsi(frame([1.0, 2.0, 3.0]), 14)
    assert len(rsi) == 3 and rsi.isna().all()


def test_macd_lines_are_exponential_averages_from_the_first_price():
    prices = list(random_walk(400))
    line, signal, histogram = indicators.macd(frame(prices))
    fast, slow = loop_ema(prices, 12), loop_ema(prices, 26)
    expected_line = [f - s for f, s in zip(fast, slow)]
    expected_signal = loop_ema(expected_line, 9)
    close(line, expected_line)
    close(signal, expected_signal)
    close(histogram, [a - b for a, b in zip(expected_line, expected_signal)])
    assert line.iloc[0] == 0.0  # both averages start at the first price


def test_macd_with_other_periods():
    prices = list(random_walk(120, seed=3))
    line, signal, _ = indicators.macd(frame(prices), 5, 35, 5)
    expected_line = [f - s for f, s in zip(loop_ema(prices, 5), loop_ema(prices, 35))]
    close(line, expected_line)
    close(signal, loop_ema(expected_line, 5))


@pytest.mark.parametrize("window, num_std", [(20, 2.0), (5, 1.5), (1, 2.0)])
def test_bollinger_bands_use_the_rolling_mean_and_population_deviation(window, num_std):
    prices = list(random_walk(250))
    middle, upper, lower = indicators.bollinger_bands(frame(prices), window, num_std)
    mean = loop_window(prices, window, loop_mean)
    deviation = loop_window(prices, window, loop_population_std)
    close(middle, mean)
    close(upper, [m + num_std * d for m, d in zip(mean, deviation)])
    close(lower, [m - num_std * d for m, d in zip(mean, deviation)])
    assert middle.iloc[:window - 1].isna().all() and middle.iloc[window - 1:].notna().all()


def test_bands_of_a_flat_window_close_on_the_price_exactly():
    prices = list(random_walk(40)) + [123.45] * 25
    middle, upper, lower = indicators.bollinger_bands(frame(prices))
    assert middle.iloc[-1] == upper.iloc[-1] == lower.iloc[-1] == 123.45


@pytest.mark.parametrize("window", [20, 1500])
def test_long_series_do_not_drift(window):
    # A sliding window that only adds and removes values loses digits over a
    # long series of large prices; every value must match its own window.
    prices = random_walk(6000, seed=5, level=50_000.0)
    middle, upper, _ = indicators.bollinger_bands(frame(prices), window)
    ends = np.arange(window - 1, len(prices), 97)
    windows = [prices[end + 1 - window:end + 1] for end in ends]
    np.testing.assert_allclose(middle.to_numpy()[ends], [w.mean() for w in windows], rtol=1e-12)
    np.testing.assert_allclose((upper - middle).to_numpy()[ends] / 2, [w.std() for w in windows], rtol=1e-7)


def test_a_bad_tick_leaves_no_trace_once_it_left_the_window():
    prices = random_walk(400)
    prices[100] = 1e12
    middle, upper, _ = indicators.bollinger_bands(frame(prices))
    average = indicators.moving_average(frame(prices), 20)
    after = np.arange(120, 400)
    windows = [prices[end - 19:end + 1] for end in after]
    np.testing.assert_allclose(middle.to_numpy()[after], [w.mean() for w in windows], rtol=1e-12)
    np.testing.assert_allclose(average.to_numpy()[after], [w.mean() for w in windows], rtol=1e-12)
    np.testing.assert_allclose((upper - middle).to_numpy()[after] / 2, [w.std() for w in windows], rtol=1e-9)


@pytest.mark.parametrize("window", [20, 3, 1])
def test_moving_average(window):
    prices = list(random_walk(100))
    average = indicators.moving_average(frame(prices), window)
    close(average, loop_window(prices, window, loop_mean))
    assert average.name == f"MA_{window}"


@pytest.mark.parametrize("span", [20, 2, 1])
def test_exponential_moving_average(span):
    prices = list(random_walk(100))
    average = indicators.exponential_moving_average(frame(prices), span)
    close(average, loop_ema(prices, span))
    assert average.name == f"EMA_{span}"


def test_defaults_and_shapes():
    df = frame(random_walk(60))
    assert indicators.rsi(df).equals(indicators.rsi(df, 14))
    assert indicators.moving_average(df).equals(indicators.moving_average(df, 20))
    results = [indicators.rsi(df), *indicators.macd(df), *indicators.bollinger_bands(df),
               indicators.moving_average(df), indicators.exponential_moving_average(df)]
    assert [s.name for s in results] == ["RSI", "MACD", "MACD_SIGNAL", "MACD_HISTOGRAM", "BB_MIDDLE", "BB_UPPER",
                                         "BB_LOWER", "MA_20", "EMA_20"]
    for series in results:
        assert series.index.equals(df.index) and series.dtype == np.float64


def test_an_empty_frame_gives_empty_series():
    df = frame([])
    assert len(indicators.rsi(df)) == 0
    assert [len(s) for s in indicators.macd(df)] == [0, 0, 0]
    assert [len(s) for s in indicators.bollinger_bands(df)] == [0, 0, 0]


# ---------------------------------------------------------------- the price column


def test_price_column_is_chosen_as_the_statistics_module_chooses_it():
    df = pd.DataFrame({"CLOSE": [1.0, 2.0, 3.0], "LDCP": [10.0, 20.0, 30.0]})
    assert indicators.moving_average(df, 2).tolist()[1:] == [15.0, 25.0]
    assert indicators.moving_average(df, 2, "CLOSE").tolist()[1:] == [1.5, 2.5]
    with pytest.raises(ValueError, match="No close price column found"):
        indicators.rsi(pd.DataFrame({"OPEN": [1.0], "HIGH": [2.0]}))
    with pytest.raises(ValueError, match="Column 'close' not found"):
        indicators.macd(df, column="close")


def test_missing_prices_are_filled_forward_then_backward():
    df = frame([np.nan, 2.0, np.nan, 4.0, np.nan])
    before = df.copy()
    assert indicators.moving_average(df, 2).tolist()[1:] == [2.0, 2.0, 3.0, 4.0]
    assert indicators.rsi(df, 2).tolist()[2:] == [50.0, 100.0, 100.0]
    pd.testing.assert_frame_equal(df, before)
    assert indicators.exponential_moving_average(frame([np.nan, np.nan]), 3).isna().all()


@pytest.mark.parametrize(
    "values",
    [
        pd.array([1, 2, None, 4], dtype="Int64"),
        pd.array([1.0, 2.0, None, 4.0], dtype="Float64"),
        np.array([1, 2, None, 4], dtype=object),
        [1, 2, 2, 4],
    ],
)
def test_integer_object_and_nullable_price_columns(values):
    assert indicators.moving_average(frame(values), 2).tolist()[1:] == [1.5, 2.0, 3.0]


def test_a_text_price_column_raises():
    with pytest.raises(ValueError):
        indicators.rsi(frame(["a", "b", "c"]))


# ---------------------------------------------------------------- dictionaries and arguments


def test_a_dict_of_frames_gives_a_plain_dict_in_order():
    a, b = frame(random_walk(40, seed=1)), frame(random_walk(40, seed=2), column="LDCP")
    for given in ({"PPL": a, "OGDC": b}, collections.OrderedDict([("PPL", a), ("OGDC", b)])):
        averages = indicators.moving_average(given, 5)
        assert type(averages) is dict and list(averages) == ["PPL", "OGDC"]
        assert averages["OGDC"].equals(indicators.moving_average(b, 5))
    bands = indicators.bollinger_bands({"PPL": a}, 10, 1.0)
    for got, expected in zip(bands["PPL"], indicators.bollinger_bands(a, 10, 1.0)):
        assert got.equals(expected)
    assert indicators.rsi({}) == {}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda df: indicators.rsi(df, 0), ValueError, "window must be at least 1, got 0"),
        (lambda df: indicators.macd(df, 12, -1), ValueError, "slow must be at least 1, got -1"),
        (lambda df: indicators.exponential_moving_average(df, span=0), ValueError, "span must be at least 1"),
        (lambda df: indicators.moving_average(df, "5"), TypeError,
         "Argument 'window' has incorrect type (expected int, got str)"),
        (lambda df: indicators.rsi(df, column=5), TypeError,
         "Argument 'column' has incorrect type (expected str, got int)"),
        (lambda df: indicators.bollinger_bands(df, 20, "2"), TypeError, None),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(frame([1.0, 2.0, 3.0]))
    if message:
        assert message in str(raised.value)


def test_a_float_window_is_taken_as_an_integer():
    df = frame(random_walk(30))
    assert indicators.moving_average(df, 5.9).equals(indicators.moving_average(df, 5))
