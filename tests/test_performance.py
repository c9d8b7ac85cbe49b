"""marquel.analysis.performance: ratios, returns, drawdowns, trade statistics."""
import collections
import math

import numpy as np
import pandas as pd
import pytest

from marquel.analysis import performance, stats
from plain_signature import plain_signature
from price_frames import frame, np_beta, np_drawdown, random_walk, same, simple_returns

NAN = float("nan")
RF = 0.08
DAILY_RF = RF / 252
SUMMARY_KEYS = ["total_return", "annualized_return", "annualized_volatility", "sharpe_ratio",
                "sortino_ratio", "calmar_ratio", "max_drawdown", "win_rate", "profit_loss_ratio",
                "recovery_factor"]


@pytest.fixture(scope="module")
def walk():
    return random_walk(seed=21)


@pytest.fixture(scope="module")
def market():
    return random_walk(seed=22, rows=330, spread=0.012).iloc[30:]  # from the stock's 31st row on


def numpy_summary(prices):
    r = simple_returns(prices)
    excess = r - DAILY_RF
    deepest = np_drawdown(r).min()
    growth = np.prod(1 + r)
    annual = growth ** (252 / len(r)) - 1
    return {
        "total_return": growth - 1,
        "annualized_return": annual,
        "annualized_volatility": r.std(ddof=1) * math.sqrt(252),
        "sharpe_ratio": excess.mean() / excess.std(ddof=1) * math.sqrt(252),
        "sortino_ratio": excess.mean() / excess[excess < 0].std(ddof=1) * math.sqrt(252),
        "calmar_ratio": annual / abs(deepest),
        "max_drawdown": deepest,
        "win_rate": (r > 0).mean(),
        "profit_loss_ratio": r[r > 0].mean() / abs(r[r < 0].mean()),
        "recovery_factor": (growth - 1) / abs(deepest),
    }


# ---------------------------------------------------------------- against first principles


def test_the_summary_matches_numpy_and_leaves_the_frame_alone(walk):
    before = walk.copy()
    summary = performance.performance_summary(walk)
    assert list(summary) == SUMMARY_KEYS
    assert summary == pytest.approx(numpy_summary(walk["CLOSE"]), rel=1e-9)
    assert all(type(value) is np.float64 for value in summary.values())
    pd.testing.assert_frame_equal(walk, before)


def test_drawdown_series_and_durations_match_numpy(walk):
    dd = np_drawdown(simple_returns(walk["CLOSE"]))
    durations, run = [], 0
    for depth in dd:
        run = run + 1 if depth < 0 else 0
        durations.append(float(run))
    drawdown = performance.drawdown(walk)
    np.testing.assert_allclose(drawdown.to_numpy(), dd, rtol=1e-12, atol=1e-15)
    assert drawdown.name == "CLOSE" and drawdown.index.equals(walk.index[1:])
    duration = performance.drawdown_duration(walk)
    assert duration.tolist() == durations and max(durations) > 5
    assert duration.dtype == np.float64 and duration.name is None and duration.index.equals(walk.index[1:])


def test_benchmark_relative_ratios_match_numpy(walk, market):
    s = simple_returns(walk["CLOSE"])[30:]
    m = simple_returns(market["CLOSE"])[:len(s)]
    active, b = s - m, np_beta(s, m)
    assert performance.information_ratio(walk, market) == pytest.approx(active.mean() / active.std(ddof=1), rel=1e-9)
    assert performance.treynor_ratio(walk, market) == pytest.approx((s.mean() - DAILY_RF) / b, rel=1e-9)
    assert performance.jensen_alpha(walk, market) == pytest.approx(
        s.mean() - (DAILY_RF + b * (m.mean() - DAILY_RF)), rel=1e-9)
    monthly = performance.treynor_ratio(walk, market, 0.05, "CLOSE", 12)
    assert monthly == pytest.approx((s.mean() - 0.05 / 12) / b, rel=1e-9)


def test_periods_per_year_annualise_and_spread_the_rate(walk):
    r = simple_returns(walk["CLOSE"])
    excess = r - 0.05 / 12
    assert performance.sharpe_ratio(walk, 0.05, None, 12) == pytest.approx(
        excess.mean() / excess.std(ddof=1) * math.sqrt(12), rel=1e-9)
    assert performance.annualized_volatility(walk, periods_per_year=12) == pytest.approx(r.std(ddof=1) * math.sqrt(12))
    assert performance.sharpe_ratio(walk, periods_per_year=252.9) == performance.sharpe_ratio(walk)
    half_year = frame(100, 101, 103, 102, 104, 105, 105.5)
    growth = half_year["CLOSE"].iloc[-1] / 100
    assert performance.annualized_return(half_year, periods_per_year=12) == pytest.approx(growth ** 2 - 1)
    deepest = 102 / 103 - 1  # calmar keeps 252 periods a year
    assert performance.calmar_ratio(half_year) == pytest.approx((growth ** 42 - 1) / -deepest)


# ---------------------------------------------------------------- worked examples and short data


def test_the_worked_example():
    df = frame(100, 110, 99, 104.5, 121)
    assert performance.cumulative_returns(df).tolist() == pytest.approx([0.1, -0.01, 0.045, 0.21])
    assert performance.drawdown(df).tolist() == pytest.approx([0.0, -0.1, -0.05, 0.0])
    assert performance.max_drawdown(df) == pytest.approx(-0.1)
    assert performance.drawdown_duration(df).tolist() == [0.0, 1.0, 2.0, 0.0]
    assert performance.recovery_factor(df) == pytest.approx(2.1)


@pytest.mark.parametrize(
    "prices, drawdowns, durations",
    [
        ((100, 90, 95), [-0.1, -0.05], [1.0, 2.0]),  # a loss in the first period counts
        ((100, 90, 80), [-0.1, -0.2], [1.0, 2.0]),
        ((100, 90), [-0.1], [1.0]),
        ((100, 99, 98, 100, 99.5), [-0.01, -0.02, 0.0, -0.005], [1.0, 2.0, 0.0, 1.0]),
        ((100, 101, 102), [0.0, 0.0], [0.0, 0.0]),
    ],
)
def test_drawdowns_count_from_the_first_price(prices, drawdowns, durations):
    df = frame(*prices)
    assert performance.drawdown(df).tolist() == pytest.approx(drawdowns)
    assert performance.max_drawdown(df) == pytest.approx(min(drawdowns))
    assert performance.drawdown_duration(df).tolist() == durations


SHORT = {"one row": (100,), "two rows": (100, 90), "no rows": (), "no prices": (NAN, NAN, NAN)}


@pytest.mark.parametrize(
    "data, function, expected",
    [
        ("one row", "cumulative_returns", [NAN]),
        ("one row", "drawdown", [NAN]),
        ("one row", "drawdown_duration", [0.0]),
        ("one row", "max_drawdown", NAN),
        ("one row", "win_rate", 0.0),
        ("two rows", "cumulative_returns", [-0.1]),
        ("two rows", "annualized_return", NAN),
        ("two rows", "annualized_volatility", NAN),
        ("two rows", "calmar_ratio", NAN),
        ("two rows", "sharpe_ratio", NAN),
        ("two rows", "sortino_ratio", NAN),
        ("two rows", "recovery_factor", -1.0),
        ("no rows", "cumulative_returns", []),
        ("no rows", "drawdown_duration", []),
        ("no rows", "max_drawdown", NAN),
        ("no rows", "win_rate", NAN),
        ("no rows", "profit_loss_ratio", NAN),
        ("no rows", "recovery_factor", NAN),  # not an index error
        ("no prices", "annualized_return", 0.0),
        ("no prices", "annualized_volatility", NAN),
        ("no prices", "max_drawdown", NAN),
        ("no prices", "drawdown", [NAN, NAN, NAN]),
        ("no prices", "drawdown_duration", [0.0, 0.0, 0.0]),
        ("no prices", "win_rate", 0.0),
        ("no prices", "recovery_factor", NAN),
    ],
)
def test_short_data(data, function, expected):
    result = getattr(performance, function)(frame(*SHORT[data]))
    if isinstance(expected, list):
        np.testing.assert_allclose(result.to_numpy(), expected)
    else:
        assert result == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize(
    "prices, summary",
    [
        ((100,), dict.fromkeys(SUMMARY_KEYS, NAN) | {"win_rate": 0.0}),
        ((), dict.fromkeys(SUMMARY_KEYS, NAN)),  # not an index error
    ],
)
def test_summary_of_short_frames(prices, summary):
    assert same(performance.performance_summary(frame(*prices)), summary)


def test_summary_of_a_rising_frame_has_no_drawdown_figures():
    summary = performance.performance_summary(frame(100, 101, 103, 106, 110))
    assert summary["max_drawdown"] == 0.0
    assert np.isnan(summary["calmar_ratio"]) and np.isnan(summary["recovery_factor"])


# ---------------------------------------------------------------- Sharpe and Sortino


@pytest.mark.parametrize(
    "prices, rate, sortino",
    [
        ((100, 101, 103, 106, 110), RF, NAN),  # every return above the rate: no downside
        ((100, 101, 100, 102, 104), RF, NAN),  # one downside return
        ((100, 101, 101, 100, 102), 0.0, NAN),  # a flat period is no downside at rate 0 ...
        ((100, 101, 101, 100, 102), RF, "numpy"),  # ... but is below the default rate
    ],
)
def test_sortino_downside(prices, rate, sortino):
    if sortino == "numpy":
        excess = simple_returns(prices) - rate / 252
        sortino = excess.mean() / excess[excess < 0].std(ddof=1) * math.sqrt(252)
    assert performance.sortino_ratio(frame(*prices), rate) == pytest.approx(sortino, nan_ok=True)


def test_constant_prices_give_no_ratios():
    flat = frame(50, 50, 50, 50)
    assert np.isnan(performance.sharpe_ratio(flat, 0)) and np.isnan(performance.sortino_ratio(flat, 0))


@pytest.mark.parametrize(
    "ratio, prices, deviation",
    [
        (performance.sharpe_ratio, 100 * 1.01 ** np.arange(21), lambda excess: excess.std(ddof=1)),
        (performance.sortino_ratio, 100 * 0.99 ** np.arange(21), lambda excess: excess[excess < 0].std(ddof=1)),
    ],
    ids=["sharpe", "sortino"],
)
def test_a_deviation_left_by_rounding_counts_as_zero(ratio, prices, deviation):
    # Equal returns leave a deviation of rounding size, not 0: dividing by it
    # would give a ratio near 1e15.
    assert 0 < deviation(simple_returns(prices) - DAILY_RF) < 1e-15
    assert np.isnan(ratio(frame(*prices)))


def test_a_tracking_error_left_by_rounding_counts_as_zero(walk):
    tripled = walk * 3
    active = stats.returns(walk) - stats.returns(tripled)
    assert 0 < active.std() < 1e-15
    assert np.isnan(performance.information_ratio(walk, tripled))


# ---------------------------------------------------------------- against a benchmark


def test_information_ratio_is_not_annualised():
    stock, benchmark = frame(100, 102, 106.08), frame(100, 101, 102.01)  # active 0.01, 0.03
    assert performance.information_ratio(stock, benchmark) == pytest.approx(1.414214, rel=1e-6)


@pytest.mark.parametrize(
    "stock, market",
    [
        (frame(100, 101, 103), frame(100, 102, start="2025-01-01")),  # no common date
        (frame(100, 101, 103), frame(100, 102, 104, start="2024-01-02")),  # one common return
    ],
)
def test_without_two_common_returns_the_ratios_are_nan_and_beta_is_not_asked(stock, market, monkeypatch):
    monkeypatch.setattr(stats, "beta", lambda *args: pytest.fail("beta was called"))
    for ratio in (performance.information_ratio, performance.treynor_ratio, performance.jensen_alpha):
        assert np.isnan(ratio(stock, market))


def test_a_frame_against_itself(walk):
    r = simple_returns(walk["CLOSE"])
    assert np.isnan(performance.information_ratio(walk, walk))
    assert performance.treynor_ratio(walk, walk) == pytest.approx(r.mean() - DAILY_RF, rel=1e-12)
    assert performance.jensen_alpha(walk, walk) == pytest.approx(0.0, abs=1e-18)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_a_market_or_stock_that_never_moves(walk):
    flat = walk.assign(CLOSE=100.0)
    assert np.isnan(performance.treynor_ratio(walk, flat)) and np.isnan(performance.jensen_alpha(walk, flat))
    assert np.isnan(performance.treynor_ratio(flat, walk))  # beta 0
    assert performance.jensen_alpha(flat, walk) == pytest.approx(-DAILY_RF)
    assert performance.jensen_alpha(flat, walk, 0.06, None, 12) == pytest.approx(-0.005)


def test_beta_is_taken_from_the_statistics_module_at_each_call(walk, market, monkeypatch):
    s = simple_returns(walk["CLOSE"])[30:]
    m = simple_returns(market["CLOSE"])[:len(s)]
    monkeypatch.setattr(stats, "beta", lambda *args: 2.0)
    assert performance.treynor_ratio(walk, market) == pytest.approx((s.mean() - DAILY_RF) / 2)
    assert performance.jensen_alpha(walk, market) == pytest.approx(s.mean() - (DAILY_RF + 2 * (m.mean() - DAILY_RF)))
    monkeypatch.delattr(stats, "beta")
    with pytest.raises(ImportError, match="cannot import name 'beta'"):
        performance.treynor_ratio(walk, market)


def test_zero_periods_per_year_divides_by_zero_only_with_enough_returns(walk, market):
    for call in (lambda: performance.sharpe_ratio(walk, periods_per_year=0),
                 lambda: performance.treynor_ratio(walk, market, periods_per_year=0)):
        with pytest.raises(ZeroDivisionError):
            call()
    assert np.isnan(performance.sharpe_ratio(frame(100, 101), periods_per_year=0))


# ---------------------------------------------------------------- trade statistics


@pytest.mark.parametrize(
    "prices, win, profit_loss",
    [
        ((100, 102, 100.98, 100.98, 104.0094), 0.5, 2.5),  # returns 0.02, -0.01, 0, 0.03
        ((100, 101, 103), 1.0, NAN),
        ((100, 99, 97), 0.0, NAN),
    ],
)
def test_win_rate_and_profit_loss_ratio(prices, win, profit_loss):
    df = frame(*prices)
    assert performance.win_rate(df) == pytest.approx(win)
    assert performance.profit_loss_ratio(df) == pytest.approx(profit_loss, nan_ok=True)


# ---------------------------------------------------------------- names, mapping and arguments

MAPPED = ["sharpe_ratio", "sortino_ratio", "calmar_ratio", "cumulative_returns", "annualized_return",
          "annualized_volatility", "drawdown", "max_drawdown", "drawdown_duration", "win_rate",
          "profit_loss_ratio", "recovery_factor", "performance_summary"]


@pytest.mark.parametrize("name", MAPPED)
def test_a_dictionary_of_frames_gives_a_dict_of_results(name, walk, market):
    function = getattr(performance, name)
    answer = function(collections.OrderedDict([("PPL", market), ("OGDC", walk)]))
    assert type(answer) is dict and list(answer) == ["PPL", "OGDC"]
    assert same(answer["PPL"], function(market)) and same(answer["OGDC"], function(walk))


def test_the_mapping_calls_the_public_name_by_position(monkeypatch, walk):
    calls = []
    monkeypatch.setattr(performance, "sharpe_ratio", lambda *args: calls.append(args) or 1.5)
    assert performance.performance_summary({"A": walk}, 0)["A"]["sharpe_ratio"] == 1.5
    assert calls == [(walk, 0.0, None)] and type(calls[0][1]) is float


def test_two_frame_ratios_do_not_map_dictionaries(walk):
    with pytest.raises(TypeError):
        performance.information_ratio({"A": walk}, walk)


def test_functions_read_the_module_names_at_call_time(monkeypatch, walk):
    fixed = pd.Series([0.01, -0.02, 0.03, -0.01], name="X")
    monkeypatch.setattr(performance, "returns", lambda df, column=None: fixed)
    assert performance.win_rate(walk) == 0.5
    assert performance.sharpe_ratio(walk, 0) == pytest.approx(fixed.mean() / fixed.std() * math.sqrt(252))
    assert stats.skewness(walk) != fixed.skew()  # the statistics module keeps its own
    monkeypatch.undo()
    monkeypatch.setattr(performance, "drawdown", lambda df, column=None: pd.Series([0.0, -0.5, -0.2, 0.0]))
    assert performance.max_drawdown(walk) == -0.5
    assert performance.drawdown_duration(walk).tolist() == [0.0, 1.0, 2.0, 0.0]
    monkeypatch.setattr(performance, "max_drawdown", lambda df, column=None: -0.25)
    summary = performance.performance_summary(walk)
    assert summary["max_drawdown"] == -0.25
    assert summary["recovery_factor"] == pytest.approx(summary["total_return"] / 0.25)


def test_signatures_and_declared_argument_kinds(walk):
    assert plain_signature(performance.treynor_ratio) == (
        "(df_stock, df_market, risk_free_rate=0.08, column=None, periods_per_year=252)")
    assert plain_signature(performance.performance_summary) == "(df, risk_free_rate=0.08, column=None)"
    assert performance.performance_summary(walk, 0)["sharpe_ratio"] == performance.sharpe_ratio(walk, 0.0)
    with pytest.raises(TypeError, match="must be real number, not str"):
        performance.performance_summary(walk, "0.08")
    with pytest.raises(TypeError, match=r"^Argument 'column' has incorrect type \(expected str, got int\)$"):
        performance.drawdown(walk, 5)
    with pytest.raises(TypeError, match=r"^Argument 'periods_per_year' has incorrect type \(expected int, got str\)$"):
        performance.annualized_return(walk, None, "12")
