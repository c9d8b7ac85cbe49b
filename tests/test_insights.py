import collections
import math

import numpy as np
import pandas as pd
import pytest

from marquel.analysis import indicators, insights, performance, stats

NAN = float("nan")


def frame(prices, column="CLOSE", start="2024-01-01", **more):
    index = pd.date_range(start, periods=len(prices), name="TIME")
    return pd.DataFrame({column: prices, **more}, index=index)


def walk(rows, seed=1, drift=0.0, scale=0.02):
    rng = np.random.default_rng(seed)
    return np.round(100 * np.exp(np.cumsum(rng.normal(drift, scale, rows))), 2)


def series(*values):
    return pd.Series(values, dtype=float)


def as_series(value):
    return value if isinstance(value, pd.Series) else series(value)


FIVE = frame([10.0, 10.0, 10.0, 10.0, 10.0])


# ---------------------------------------------------------------- interpret_stock

STOCK_KEYS = ["symbol", "volatility", "total_return", "annualized_return", "annualized_volatility", "sharpe_ratio",
              "sortino_ratio", "max_drawdown", "win_rate", "rsi", "macd", "macd_signal", "bollinger_position",
              "insights"]

# Figures that give the middle sentence of every family and none of the optional ones.
NEUTRAL = dict(volatility=0.02, sharpe=0.3, total_return=0.0, max_drawdown=0.0, win_rate=0.5, rsi=60.0,
               macd=(1.0, 1.0, 0.0), bands=(10.0, 11.0, 9.0), sortino=0.0)
NEUTRAL_LINES = [
    "Moderate volatility — balanced price movement.",
    "Weak Sharpe ratio — underperforming on risk-adjusted basis.",
    "Sideways movement — minimal price change.",
    "Low drawdown risk — relatively stable performance.",
    "Balanced win rate — mixed daily performance.",
    "Bullish momentum — RSI indicates upward pressure.",
]


def give(value):
    """A fake service: returns the value, or raises it when it is an exception."""
    def service(*args):
        if isinstance(value, BaseException):
            raise value
        return value
    return service


@pytest.fixture
def stock(monkeypatch):
    """interpret_stock over fixed figures: the services are replaced by fakes
    that return NEUTRAL updated with the given figures (an exception raises)."""
    def run(df=FIVE, **given):
        f = dict(NEUTRAL, **given)
        wrap = lambda key, make: give(f[key] if isinstance(f[key], BaseException) else make(f[key]))
        monkeypatch.setattr(insights, "volatility", wrap("volatility", lambda v: series(v)))
        monkeypatch.setattr(insights, "cumulative_returns", wrap("total_return", lambda v: series(0.5, v)))
        monkeypatch.setattr(insights, "sharpe_ratio", give(f["sharpe"]))
        monkeypatch.setattr(insights, "sortino_ratio", give(f["sortino"]))
        monkeypatch.setattr(insights, "max_drawdown", give(f["max_drawdown"]))
        monkeypatch.setattr(insights, "win_rate", give(f["win_rate"]))
        monkeypatch.setattr(insights, "annualized_return", give(0.07))
        monkeypatch.setattr(insights, "annualized_volatility", give(0.25))
        monkeypatch.setattr(insights, "rsi", wrap("rsi", as_series))
        monkeypatch.setattr(insights, "macd", wrap("macd", lambda v: tuple(map(as_series, v))))
        monkeypatch.setattr(insights, "bollinger_bands", wrap("bands", lambda v: tuple(map(as_series, v))))
        return insights.interpret_stock(df, "OGDC")
    return run


def test_interpret_stock_on_a_real_frame_reports_the_services_figures():
    df = frame(walk(300, drift=0.001))
    result = insights.interpret_stock(df, "OGDC", 0.05)
    assert list(result) == STOCK_KEYS
    assert result["symbol"] == "OGDC"
    assert result["volatility"] == pytest.approx(stats.volatility(df).mean())
    assert result["total_return"] == pytest.approx(performance.cumulative_returns(df).iloc[-1])
    assert result["sharpe_ratio"] == pytest.approx(performance.sharpe_ratio(df, 0.05))
    assert result["max_drawdown"] == pytest.approx(performance.max_drawdown(df))
    assert result["rsi"] == indicators.rsi(df).iloc[-1]
    line, signal, _ = indicators.macd(df)
    assert (result["macd"], result["macd_signal"]) == (line.iloc[-1], signal.iloc[-1])
    _, upper, lower = indicators.bollinger_bands(df)
    assert result["bollinger_position"] == pytest.approx(
        (df["CLOSE"].iloc[-1] - lower.iloc[-1]) / (upper.iloc[-1] - lower.iloc[-1]))
    assert 6 <= len(result["insights"]) <= 9
    assert all(" \u2014 " in line for line in result["insights"])


def test_the_middle_of_every_family(stock):
    result = stock()
    assert result["insights"] == NEUTRAL_LINES
    assert (result["rsi"], result["macd"], result["macd_signal"], result["bollinger_position"]) == (60.0, 1.0, 1.0,
                                                                                                   0.5)


@pytest.mark.parametrize(
    "figures, family, sentence",
    [
        ({"volatility": 0.0301}, 0, "High volatility — price fluctuates significantly."),
        ({"volatility": 0.03}, 0, "Moderate volatility — balanced price movement."),
        ({"volatility": 0.015}, 0, "Moderate volatility — balanced price movement."),
        ({"volatility": 0.0149}, 0, "Low volatility — relatively stable price movement."),
        ({"sharpe": -0.01}, 1, "Negative Sharpe ratio — poor risk-adjusted returns."),
        ({"sharpe": 1.01}, 1, "Strong Sharpe ratio — outperforming on risk-adjusted basis."),
        ({"sharpe": 1}, 1, "Good Sharpe ratio — decent risk-adjusted performance."),
        ({"sharpe": 0.5}, 1, "Weak Sharpe ratio — underperforming on risk-adjusted basis."),
        ({"sharpe": NAN}, 1, "Weak Sharpe ratio — underperforming on risk-adjusted basis."),
        ({"total_return": 0.21}, 2, "Strong uptrend — over 20% cumulative gain during period."),
        ({"total_return": 0.2}, 2, "Moderate uptrend — positive performance observed."),
        ({"total_return": -0.11}, 2, "Significant downtrend — substantial losses during period."),
        ({"total_return": -0.1}, 2, "Mild downtrend — slight negative performance."),
        ({"total_return": -0.05}, 2, "Sideways movement — minimal price change."),
        ({"max_drawdown": -0.21}, 3, "High drawdown risk — significant peak-to-trough losses."),
        ({"max_drawdown": -0.2}, 3, "Moderate drawdown risk — notable peak-to-trough losses."),
        ({"max_drawdown": -0.1}, 3, "Low drawdown risk — relatively stable performance."),
        ({"win_rate": 0.61}, 4, "High win rate — majority of trading days are positive."),
        ({"win_rate": 0.6}, 4, "Balanced win rate — mixed daily performance."),
        ({"win_rate": 0.0}, 4, "Low win rate — majority of trading days are negative."),
        ({"rsi": 85.0}, 5, "Overbought conditions — RSI suggests potential reversal."),
        ({"rsi": 70.0}, 5, "Bullish momentum — RSI indicates upward pressure."),
        ({"rsi": 50.0}, 5, "Bearish momentum — RSI indicates downward pressure."),
        ({"rsi": 29.9}, 5, "Oversold conditions — RSI suggests potential bounce."),
        ({"rsi": NAN}, 5, "Bearish momentum — RSI indicates downward pressure."),
    ],
)
def test_stock_thresholds_are_strict(stock, figures, family, sentence):
    lines = stock(**figures)["insights"]
    assert lines[family] == sentence
    assert len(lines) == 6


@pytest.mark.parametrize(
    "figures, sentence",
    [
        ({"macd": (2.0, 1.0, 0.5)}, "Bullish MACD signal — momentum turning positive."),
        ({"macd": (1.0, 2.0, -0.5)}, "Bearish MACD signal — momentum turning negative."),
        ({"macd": (2.0, 1.0, 0.0)}, None),
        ({"macd": (2.0, 1.0, -0.5)}, None),
        ({"bands": (10.0, 10.2, 9.0)}, "Near upper Bollinger Band — potential resistance level."),
        ({"bands": (10.0, 12.0, 9.7)}, "Near lower Bollinger Band — potential support level."),
        ({"bands": (10.0, 10.0, 10.0)}, None),  # bands of no width: the price counts as in the middle
        ({"sortino": 1.01}, "Excellent downside risk management — strong Sortino ratio."),
        ({"sortino": 1}, "Good downside risk management — decent Sortino ratio."),
        ({"sortino": 0.5}, None),
        ({"sortino": NAN}, None),
    ],
)
def test_optional_families(stock, figures, sentence):
    lines = stock(**figures)["insights"]
    assert lines[:6] == NEUTRAL_LINES
    assert lines[6:] == ([sentence] if sentence else [])


def test_bollinger_position_is_the_price_between_the_bands(stock):
    assert stock(bands=(10.0, 12.0, 8.0))["bollinger_position"] == 0.5
    assert stock(bands=(10.0, 11.0, 6.0))["bollinger_position"] == 0.8
    assert stock(bands=(10.0, 10.0, 10.0))["bollinger_position"] == 0.5


@pytest.mark.parametrize(
    "figures, readings",
    [
        ({"rsi": RuntimeError("boom")}, {"rsi": 50}),
        ({"rsi": series()}, {"rsi": 50}),
        ({"macd": RuntimeError("boom")}, {"macd": 0, "macd_signal": 0}),
        ({"macd": (series(1.0), series(2.0))}, {"macd": 0, "macd_signal": 0}),
        ({"macd": (series(), series(), series())}, {"macd": 0, "macd_signal": 0}),
        ({"bands": RuntimeError("boom")}, {"bollinger_position": 0.5}),
        ({"bands": (series(10.0), series(), series(9.0))}, {"bollinger_position": 0.5}),
    ],
)
def test_a_failing_indicator_falls_back(stock, figures, readings):
    result = stock(**figures)
    for key, value in readings.items():
        assert result[key] == value and type(result[key]) is type(value)
    assert result["insights"][5:] == (["Bearish momentum — RSI indicates downward pressure."] if "rsi" in readings
                                      else NEUTRAL_LINES[5:])


def test_a_macd_cross_without_histogram_values_is_an_error(stock):
    result = stock(macd=(series(2.0), series(1.0), series()))
    assert list(result) == ["symbol", "error", "insights"]
    assert result["insights"] == ["Error in analysis - insufficient data or calculation error"]


@pytest.mark.parametrize(
    "df, error, line",
    [
        (None, "No data available", "Insufficient data for analysis"),
        (frame([]), "No data available", "Insufficient data for analysis"),
        (pd.DataFrame(index=range(8)), "No data available", "Insufficient data for analysis"),
        (frame([1.0, 2.0, 3.0, 4.0]), "Insufficient data points", "Need at least 5 data points, got 4"),
    ],
)
def test_stock_without_enough_data(df, error, line):
    assert insights.interpret_stock(df) == {"symbol": None, "error": error, "insights": [line]}


def test_stock_without_a_price_column_or_with_a_failing_service(monkeypatch):
    result = insights.interpret_stock(frame([1.0] * 6, column="OPEN"), "X")
    assert list(result) == ["symbol", "error", "insights"]
    assert result["error"].startswith("No close price column found. Available columns: ")
    monkeypatch.setattr(insights, "win_rate", give(KeyError("gone")))
    assert insights.interpret_stock(FIVE)["error"] == "'gone'"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: insights.interpret_stock({"CLOSE": [1.0] * 6}), AttributeError),
        (lambda: insights.interpret_stock(FIVE, 5), TypeError),
        (lambda: insights.interpret_stock(FIVE, "X", "0.08"), TypeError),
    ],
)
def test_stock_argument_errors_raise(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- interpret_portfolio


@pytest.fixture
def holdings(monkeypatch):
    """Replaces the per-holding Sharpe ratio and volatility with the figures
    kept in a frame's attrs ({"sharpe": ..., "volatility": ...})."""
    monkeypatch.setattr(insights, "sharpe_ratio", lambda df, rate: df.attrs.get("sharpe", 0.3))
    monkeypatch.setattr(insights, "volatility", lambda df: series(df.attrs.get("volatility", 0.02)))

    def make(sharpe=0.3, volatility=0.02, seed=0, rows=40):
        df = frame(walk(rows, seed=seed))
        df.attrs.update(sharpe=sharpe, volatility=volatility)
        return df
    return make


def test_portfolio_of_real_frames():
    a, b = frame(walk(120, seed=1)), frame(walk(120, seed=2))
    result = insights.interpret_portfolio({"OGDC": a, "PPL": b}, 0.05)
    assert list(result) == ["individual_insights", "portfolio_insights", "portfolio_metrics"]
    assert result["individual_insights"] == {
        "OGDC": insights.interpret_stock(a, "OGDC", 0.05), "PPL": insights.interpret_stock(b, "PPL", 0.05)}
    metrics = result["portfolio_metrics"]
    assert list(metrics) == ["avg_correlation", "avg_volatility", "best_performer", "worst_performer"]
    assert metrics["avg_correlation"] == pytest.approx(abs(stats.correlation(a, b)))
    assert metrics["avg_volatility"] == pytest.approx((stats.volatility(a).mean() + stats.volatility(b).mean()) / 2)
    sharpe = {k: performance.sharpe_ratio(df, 0.05) for k, df in [("OGDC", a), ("PPL", b)]}
    assert metrics["best_performer"] == max(sharpe, key=sharpe.get)
    assert metrics["worst_performer"] == min(sharpe, key=sharpe.get)


def test_best_and_worst_by_sharpe_with_nan_ranked_last(holdings):
    portfolio = {"A": holdings(NAN, seed=1), "B": holdings(0.4, seed=2), "C": holdings(1.2, seed=3),
                 "D": holdings(-0.3, seed=4), "E": holdings(1.2, seed=5), "F": holdings(NAN, seed=6)}
    result = insights.interpret_portfolio(portfolio)
    assert result["portfolio_metrics"]["best_performer"] == "C"  # the first of two equal ratios
    assert result["portfolio_metrics"]["worst_performer"] == "D"
    assert result["portfolio_insights"][1:] == [
        "Best performer: C with strong risk-adjusted returns.",
        "Underperformer: D showing negative risk-adjusted returns."]


@pytest.mark.parametrize(
    "sharpe, lines, best",
    [
        (1.5, ["Best performer: OGDC with strong risk-adjusted returns."], "OGDC"),
        (0.5, ["Best performer: OGDC with positive risk-adjusted returns."], "OGDC"),
        (0.0, [], "OGDC"),
        (-0.5, ["Underperformer: OGDC showing negative risk-adjusted returns."], "OGDC"),
        (NAN, [], None),
    ],
)
def test_one_holding_is_both_best_and_worst(holdings, sharpe, lines, best):
    result = insights.interpret_portfolio({"OGDC": holdings(sharpe)})
    assert result["portfolio_insights"] == lines  # no diversification sentence for one holding
    metrics = result["portfolio_metrics"]
    assert (metrics["avg_correlation"], metrics["best_performer"], metrics["worst_performer"]) == (0, best, best)
    assert type(metrics["avg_correlation"]) is int


@pytest.mark.parametrize(
    "correlations, average, sentence",
    [
        ([0.3, 0.3, 0.3], 0.3, "Moderately diversified portfolio — balanced correlation structure."),
        ([0.2, -0.3, NAN], 0.25, "Well-diversified portfolio — low correlation between holdings."),
        ([-0.8, 0.9, 0.7], 0.8, "Concentrated portfolio — high correlation between holdings."),
        ([NAN, NAN, NAN], 0, "Well-diversified portfolio — low correlation between holdings."),
    ],
)
def test_diversification_from_the_mean_absolute_correlation(monkeypatch, holdings, correlations, average, sentence):
    pairs = []
    def fake_correlation(first, second):
        pairs.append((first.attrs["name"], second.attrs["name"]))
        return correlations[len(pairs) - 1]
    monkeypatch.setattr(insights, "correlation", fake_correlation)
    portfolio = {}
    for name in "ABC":
        portfolio[name] = holdings()
        portfolio[name].attrs["name"] = name
    result = insights.interpret_portfolio(portfolio)
    assert pairs == [("A", "B"), ("A", "C"), ("B", "C")]
    assert result["portfolio_metrics"]["avg_correlation"] == pytest.approx(average)
    assert result["portfolio_insights"][0] == sentence


def test_holdings_without_common_dates_count_as_uncorrelated():
    a, b = frame(walk(30, seed=1)), frame(walk(30, seed=2), start="2025-01-01")
    result = insights.interpret_portfolio({"A": a, "B": b})
    assert result["portfolio_metrics"]["avg_correlation"] == 0
    assert result["portfolio_insights"][0] == "Well-diversified portfolio — low correlation between holdings."


@pytest.mark.parametrize(
    "volatilities, sentence",
    [
        ([0.03, 0.03], None),
        ([0.02, 0.05], "High portfolio volatility — consider risk management strategies."),
        ([0.015, 0.015], None),
        ([0.01, 0.015], "Low portfolio volatility — conservative risk profile."),
    ],
)
def test_average_volatility(monkeypatch, holdings, volatilities, sentence):
    monkeypatch.setattr(insights, "correlation", give(0.5))
    portfolio = {f"S{i}": holdings(0.0, v, seed=i) for i, v in enumerate(volatilities)}
    result = insights.interpret_portfolio(portfolio)
    assert result["portfolio_metrics"]["avg_volatility"] == pytest.approx(np.mean(volatilities))
    assert result["portfolio_insights"][1:] == ([sentence] if sentence else [])


def test_holdings_whose_analysis_fails_are_left_out(holdings):
    good = holdings(1.5, seed=1)
    short = holdings(-2.0, 0.5, rows=3)
    portfolio = {"GOOD": good, "NOCOL": frame([1.0] * 10, column="OPEN"), "TEXT": "not a frame",
                 "SHORT": short, "NONE": None, "EMPTY": frame([])}
    result = insights.interpret_portfolio(portfolio)
    assert list(result) == ["individual_insights", "portfolio_insights", "portfolio_metrics", "excluded_holdings"]
    assert result["excluded_holdings"] == ["NOCOL", "TEXT"]
    individual = result["individual_insights"]
    assert list(individual) == list(portfolio)
    assert individual["TEXT"] == {"symbol": "TEXT", "error": "'str' object has no attribute 'empty'",
                                  "insights": ["Error in analysis - insufficient data or calculation error"]}
    assert individual["NOCOL"]["error"].startswith("No close price column found")
    assert individual["SHORT"]["error"] == "Insufficient data points"
    assert individual["NONE"]["error"] == individual["EMPTY"]["error"] == "No data available"
    # A short frame gets the short-data reading of its own, yet still takes part
    # in the figures: GOOD and SHORT are measured.
    metrics = result["portfolio_metrics"]
    assert metrics["avg_correlation"] == pytest.approx(abs(stats.correlation(good, short)))
    assert metrics["avg_volatility"] == pytest.approx(0.26)
    assert (metrics["best_performer"], metrics["worst_performer"]) == ("GOOD", "SHORT")
    assert "Underperformer: SHORT showing negative risk-adjusted returns." in result["portfolio_insights"]


def test_a_holding_whose_figures_fail_is_left_out(monkeypatch, holdings):
    monkeypatch.setattr(insights, "sharpe_ratio", lambda df, rate: "n/a" if df.attrs.get("odd") else 0.3)
    odd = holdings(seed=2)
    odd.attrs["odd"] = True
    result = insights.interpret_portfolio({"A": holdings(seed=1), "B": odd})
    assert result["excluded_holdings"] == ["B"]
    assert result["individual_insights"]["B"]["insights"] == [
        "Error in analysis - insufficient data or calculation error"]


@pytest.mark.parametrize(
    "portfolio, excluded",
    [
        ({"A": None, "B": frame([])}, None),
        ({"A": None, "B": "x"}, ["B"]),
    ],
)
def test_portfolio_without_usable_data(portfolio, excluded):
    result = insights.interpret_portfolio(portfolio)
    assert result["portfolio_insights"] == ["No valid data for portfolio analysis"]
    assert result["error"] == "Insufficient data for portfolio analysis"
    assert list(result["individual_insights"]) == list(portfolio)
    assert result.get("excluded_holdings") == excluded
    assert list(result)[-1] == ("excluded_holdings" if excluded else "error")


def test_portfolio_argument_errors():
    assert insights.interpret_portfolio({}) == {"error": "No portfolio data provided"}
    for bad in (None, collections.OrderedDict(A=FIVE), [("A", FIVE)]):
        with pytest.raises(TypeError, match="Argument 'portfolio_data' has incorrect type"):
            insights.interpret_portfolio(bad)
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        insights.interpret_portfolio({7: FIVE})


# ---------------------------------------------------------------- detect_patterns


@pytest.fixture
def patterns(monkeypatch):
    """detect_patterns over fake indicators whose latest values are given;
    each indicator is quiet unless set."""
    def run(df=None, rsi=50.0, macd=((1.0, 1.0), (1.0, 1.0)), bands=(100.0, 120.0, 80.0), ma=None,
            returns=None):
        df = frame([100.0] * 30) if df is None else df
        monkeypatch.setattr(insights, "rsi", give(series(50.0, rsi)))
        monkeypatch.setattr(insights, "macd", give((series(*macd[0]), series(*macd[1]), series(0.0, 0.0))))
        monkeypatch.setattr(insights, "bollinger_bands", give(tuple(series(x) for x in bands)))
        if ma is not None:
            monkeypatch.setattr(insights, "moving_average", lambda df, window: series(*ma[window]))
        if returns is not None:
            monkeypatch.setattr(insights, "returns", give(series(*returns)))
        return insights.detect_patterns(df, "OGDC")
    return run


QUIET = ["No significant patterns detected in current data"]


@pytest.mark.parametrize(
    "rsi, lines",
    [
        (85.0, ["Extreme Overbought — RSI above 80, strong reversal risk"]),
        (80.0, ["Overbought Territory — RSI above 70, caution advised"]),
        (70.0, QUIET),
        (30.0, QUIET),
        (20.0, ["Oversold Territory — RSI below 30, potential buying opportunity"]),
        (15.0, ["Extreme Oversold — RSI below 20, strong bounce potential"]),
        (NAN, QUIET),
    ],
)
def test_rsi_zones(patterns, rsi, lines):
    assert patterns(rsi=rsi)["patterns"] == lines


@pytest.mark.parametrize(
    "macd, line",
    [
        (((0.9, 1.1), (1.0, 1.0)), "MACD Bullish Crossover — momentum turning positive"),
        (((1.0, 1.1), (1.0, 1.0)), "MACD Bullish Crossover — momentum turning positive"),  # from equality
        (((1.1, 0.9), (1.0, 1.0)), "MACD Bearish Crossover — momentum turning negative"),
        (((1.2, 1.1), (1.0, 1.0)), None),  # above, but no cross
    ],
)
def test_macd_crossovers(patterns, macd, line):
    assert patterns(macd=macd)["patterns"] == ([line] if line else QUIET)


@pytest.mark.parametrize(
    "price, bands, line",
    [
        (100.0, (100.0, 104.9, 95.0), "Bollinger Squeeze — low volatility, potential breakout ahead"),
        (110.0, (100.0, 104.9, 95.0), "Bollinger Squeeze — low volatility, potential breakout ahead"),
        (110.0, (100.0, 105.0, 95.0), "Above Upper Bollinger Band — potential overbought condition"),  # width 0.1
        (90.0, (100.0, 110.0, 91.0), "Below Lower Bollinger Band — potential oversold condition"),
        (110.0, (100.0, 110.0, 90.0), None),  # on the band
    ],
)
def test_bollinger_squeeze_and_breaks(patterns, price, bands, line):
    assert patterns(frame([100.0] * 29 + [price]), bands=bands)["patterns"] == ([line] if line else QUIET)


@pytest.mark.parametrize(
    "ma20, ma50, line",
    [
        ((1.0, 2.0), (1.0, 1.5), "Golden Cross — 20-day MA crossed above 50-day MA (bullish signal)"),
        ((1.0, 1.0), (1.0, 1.5), "Death Cross — 20-day MA crossed below 50-day MA (bearish signal)"),
        ((1.1, 2.0), (1.0, 1.5), None),
        ((1.0, 2.0), (1.0, NAN), None),
    ],
)
def test_moving_average_crosses_on_fifty_rows(patterns, ma20, ma50, line):
    assert patterns(frame([100.0] * 50), ma={20: ma20, 50: ma50})["patterns"] == ([line] if line else QUIET)


def test_no_fifty_day_average_below_fifty_rows(patterns, monkeypatch):
    windows = []
    monkeypatch.setattr(insights, "moving_average", lambda df, window: windows.append(window) or series(1.0, 2.0))
    patterns(frame([100.0] * 49))
    assert windows == [20]


@pytest.mark.parametrize(
    "volume, line",
    [
        ([100.0] * 19 + [190.0], "High Volume — unusual trading activity detected"),
        ([200.0] * 18 + [100.0, 300.0], None),  # exactly 1.5 times the 20-row mean (200)
        ([100.0] * 24 + [40.0], "Low Volume — reduced trading interest"),
        ([205.0] * 18 + [210.0, 100.0], None),  # exactly half the 20-row mean (200)
        ([100.0] * 10 + [500.0], None),  # fewer than 20 rows: no average
        ([100.0] * 18 + [NAN, 200.0], None),
    ],
)
def test_volume_extremes(patterns, volume, line):
    df = frame([100.0] * len(volume), VOLUME=volume)
    assert patterns(df)["patterns"] == ([line] if line else QUIET)
    # "Volume" is read as well; a lower-case label is not.
    assert patterns(df.rename(columns={"VOLUME": "Volume"}))["patterns"] == ([line] if line else QUIET)
    assert patterns(df.rename(columns={"VOLUME": "volume"}))["patterns"] == QUIET


@pytest.mark.parametrize(
    "prices, line",
    [
        ([100, 101, 102, 103, 104, 105], "5-Day Winning Streak — consecutive positive days"),
        ([105, 104, 103, 102, 101, 100], "5-Day Losing Streak — consecutive negative days"),
        ([100, 101, 102, 102, 103, 104], None),
        ([100, 101, 102, 103, 104], None),  # five rows have four returns
    ],
)
def test_five_day_streaks(patterns, prices, line):
    df = frame([float(p) for p in prices])
    assert patterns(df, bands=(100.0, 200.0, 50.0))["patterns"] == ([line] if line else QUIET)


def test_patterns_in_family_order_and_the_analysis_period(patterns):
    result = patterns(frame([100.0 + i for i in range(30)]), rsi=85.0, bands=(100.0, 200.0, 80.0))
    assert list(result) == ["symbol", "patterns", "analysis_period"]
    assert result["patterns"] == ["Extreme Overbought — RSI above 80, strong reversal risk",
                                  "5-Day Winning Streak — consecutive positive days"]
    assert result["analysis_period"] == "Last 20 days"
    assert patterns(frame([100.0] * 12))["analysis_period"] == "Last 12 days"


def test_patterns_on_a_real_frame():
    df = frame(list(np.linspace(100, 130, 60)), VOLUME=[1000.0] * 59 + [5000.0])
    result = insights.detect_patterns(df)
    assert "Extreme Overbought — RSI above 80, strong reversal risk" in result["patterns"]
    assert "High Volume — unusual trading activity detected" in result["patterns"]
    assert "5-Day Winning Streak — consecutive positive days" in result["patterns"]


@pytest.mark.parametrize(
    "df, count",
    [(None, 0), (frame([]), 0), (frame([1.0, 2.0, 3.0, 4.0]), 4)],
)
def test_patterns_without_enough_data(df, count):
    assert insights.detect_patterns(df, "X") == {
        "symbol": "X", "patterns": ["Insufficient data for pattern detection"],
        "error": f"Need at least 5 data points for pattern analysis, got {count}"}


def test_pattern_errors(monkeypatch):
    result = insights.detect_patterns(frame([1.0] * 6, column="OPEN", VOLUME=[1.0] * 6))
    assert result["patterns"] == ["Error in pattern detection"]
    assert result["error"].startswith("No close price column found")
    monkeypatch.setattr(insights, "bollinger_bands", give((series(1.0), series(2.0))))
    assert insights.detect_patterns(FIVE)["error"] == "not enough values to unpack (expected 3, got 2)"
    with pytest.raises(TypeError):
        insights.detect_patterns(FIVE, 3)


# ---------------------------------------------------------------- generate_trading_signals


@pytest.fixture
def signals(monkeypatch):
    """generate_trading_signals over fake indicators; every rule is quiet unless set."""
    def run(df=FIVE, rsi=50.0, macd=(1.0, 1.0, 0.0), ma=NAN, bands=(10.0, 20.0, 5.0)):
        monkeypatch.setattr(insights, "rsi", give(series(rsi)))
        monkeypatch.setattr(insights, "macd", give(tuple(series(x) for x in macd)))
        monkeypatch.setattr(insights, "moving_average", lambda df, window: series(ma))
        monkeypatch.setattr(insights, "bollinger_bands", give(tuple(series(x) for x in bands)))
        return insights.generate_trading_signals(df, "OGDC")
    return run


BUY = {"rsi": 20.0, "macd": (2.0, 1.0, 1.0), "ma": 9.0, "bands": (10.0, 20.0, 10.5)}
SELL = {"rsi": 80.0, "macd": (1.0, 2.0, -1.0), "ma": 11.0, "bands": (10.0, 9.5, 5.0)}
RULES = ["rsi", "macd", "ma", "bands"]


@pytest.mark.parametrize(
    "bullish, bearish, call, confidence",
    [
        (0, 0, "HOLD", 0.0), (1, 0, "BUY", 1.0), (2, 1, "BUY", 2 / 3), (3, 1, "BUY", 0.75), (4, 0, "BUY", 1.0),
        (1, 1, "HOLD", 0.25), (2, 2, "HOLD", 0.5), (1, 2, "SELL", 2 / 3), (0, 1, "SELL", 1.0),
    ],
)
def test_the_vote(signals, bullish, bearish, call, confidence):
    rules = {rule: BUY[rule] for rule in RULES[:bullish]}
    rules.update({rule: SELL[rule] for rule in RULES[bullish:bullish + bearish]})
    result = signals(**rules)
    assert list(result) == ["symbol", "primary_signal", "confidence", "bullish_signals", "bearish_signals",
                            "signals"]
    assert (result["primary_signal"], result["bullish_signals"], result["bearish_signals"]) == (call, bullish,
                                                                                               bearish)
    assert result["confidence"] == pytest.approx(confidence) and type(result["confidence"]) is float
    assert len(result["signals"]) == bullish + bearish


def test_signal_sentences_in_rule_order(signals):
    assert signals(**BUY)["signals"] == ["RSI Oversold — BUY signal", "MACD Bullish — BUY signal",
                                         "Price above 20-day MA — BUY signal", "Price below Lower BB — BUY signal"]
    assert signals(**SELL)["signals"] == ["RSI Overbought — SELL signal", "MACD Bearish — SELL signal",
                                          "Price below 20-day MA — SELL signal", "Price above Upper BB — SELL signal"]


@pytest.mark.parametrize(
    "rules, lines",
    [
        ({"rsi": 30.0}, []),
        ({"rsi": 70.0}, []),
        ({"macd": (2.0, 1.0, 0.0)}, []),
        ({"ma": 10.0}, ["Price below 20-day MA — SELL signal"]),
        ({"bands": (10.0, 10.0, 10.0)}, []),
    ],
)
def test_signals_at_the_thresholds(signals, rules, lines):
    assert signals(**rules)["signals"] == lines


def test_no_moving_average_vote_without_an_average_or_a_price(signals):
    assert signals(ma=NAN)["signals"] == []
    assert signals(frame([10.0] * 4 + [NAN]), ma=10.0)["signals"] == []


def test_signals_on_real_frames():
    rising = insights.generate_trading_signals(frame(list(np.linspace(100, 160, 60))), "UP")
    assert rising["signals"] == ["RSI Overbought — SELL signal", "MACD Bullish — BUY signal",
                                 "Price above 20-day MA — BUY signal"]
    assert (rising["primary_signal"], rising["confidence"]) == ("BUY", pytest.approx(2 / 3))
    # Fewer than 20 rows: the 20-day average is all NaN and gives no vote.
    assert "Price below 20-day MA — SELL signal" not in insights.generate_trading_signals(frame(walk(12)))["signals"]


@pytest.mark.parametrize("df, count", [(None, 0), (frame([1.0, 2.0, 3.0, 4.0]), 4), (frame([]), 0)])
def test_signals_without_enough_data(df, count):
    result = insights.generate_trading_signals(df)
    assert result == {"symbol": None, "primary_signal": "HOLD", "confidence": 0,
                      "signals": ["Insufficient data for signal generation"],
                      "error": f"Need at least 5 data points for signal analysis, got {count}"}
    assert type(result["confidence"]) is int


def test_signal_errors(monkeypatch):
    result = insights.generate_trading_signals(frame([1.0] * 6, column="OPEN"), "X")
    assert (result["signals"], result["confidence"]) == (["Error in signal generation"], 0)
    assert result["error"].startswith("No close price column found")
    monkeypatch.setattr(insights, "macd", give((series(1.0),) * 4))
    assert insights.generate_trading_signals(FIVE)["error"] == "too many values to unpack (expected 3)"
    with pytest.raises(AttributeError):
        insights.generate_trading_signals([1, 2, 3, 4, 5, 6])


# ---------------------------------------------------------------- market_sentiment_analysis


@pytest.fixture
def market(monkeypatch):
    """market_sentiment_analysis over fake signals: each frame's attrs name its call."""
    def fake_signals(df, symbol):
        if "raise" in df.attrs:
            raise df.attrs["raise"]
        return {"primary_signal": df.attrs["call"], "confidence": 0.5}

    def run(*calls):
        monkeypatch.setattr(insights, "generate_trading_signals", fake_signals)
        data = {}
        for i, call in enumerate(calls):
            data[f"S{i}"] = FIVE.copy()
            data[f"S{i}"].attrs["call"] = call
        return insights.market_sentiment_analysis(data)
    return run


@pytest.mark.parametrize(
    "calls, overall, strength",
    [
        (["BUY", "SELL"], "BULLISH", "Moderate"),
        (["BUY"] * 3 + ["SELL"] * 2, "BULLISH", "Moderate"),
        (["BUY"] * 4 + ["HOLD"], "BULLISH", "Strong"),
        (["BUY"] * 2 + ["SELL"] * 2 + ["HOLD"], "NEUTRAL", "Mixed"),
        (["SELL", "HOLD"], "BEARISH", "Moderate"),
        (["SELL"] * 4 + ["BUY"], "BEARISH", "Strong"),
        (["HOLD", "WAIT"], "NEUTRAL", "Mixed"),
    ],
)
def test_sentiment_classes(market, calls, overall, strength):
    result = market(*calls)
    assert (result["overall_sentiment"], result["sentiment_strength"]) == (overall, strength)
    assert result["analysis_summary"] == f"{overall} market sentiment with {strength.lower()} conviction"
    assert (result["bullish_stocks"], result["bearish_stocks"], result["neutral_stocks"]) == (
        calls.count("BUY"), calls.count("SELL"), len(calls) - calls.count("BUY") - calls.count("SELL"))
    assert result["bullish_ratio"] == calls.count("BUY") / len(calls)


def test_sentiment_on_real_frames():
    rising, falling = frame(list(np.linspace(100, 160, 60))), frame(list(np.linspace(160, 100, 60)))
    result = insights.market_sentiment_analysis({"UP": rising, "SHORT": rising.iloc[:3], "DOWN": falling,
                                                 7: rising, "NONE": None})
    assert list(result) == ["overall_sentiment", "sentiment_strength", "bullish_stocks", "bearish_stocks",
                            "neutral_stocks", "bullish_ratio", "bearish_ratio", "individual_sentiments",
                            "analysis_summary"]
    assert result["individual_sentiments"] == {
        "UP": {"signal": "BUY", "confidence": pytest.approx(2 / 3)},
        "SHORT": {"signal": "HOLD", "confidence": 0},
        "DOWN": {"signal": "SELL", "confidence": pytest.approx(2 / 3)},
    }
    assert (result["bullish_stocks"], result["bearish_stocks"], result["neutral_stocks"]) == (1, 1, 1)


def test_entries_without_a_result_are_skipped(market, monkeypatch):
    assert insights.market_sentiment_analysis({}) == {"error": "No market data provided"}
    assert insights.market_sentiment_analysis({"A": None, "B": frame([])}) == {
        "error": "No valid data for sentiment analysis"}
    broken = FIVE.copy()
    broken.attrs["raise"] = RuntimeError("boom")
    fine = FIVE.copy()
    fine.attrs["call"] = "SELL"
    market()  # installs the fake signals
    result = insights.market_sentiment_analysis({"A": broken, "B": fine})
    assert result["individual_sentiments"] == {"B": {"signal": "SELL", "confidence": 0.5}}
    assert insights.market_sentiment_analysis({"A": broken}) == {"error": "No valid data for sentiment analysis"}
    monkeypatch.setattr(insights, "generate_trading_signals", lambda df, symbol: {})
    assert insights.market_sentiment_analysis({"A": FIVE})["individual_sentiments"] == {
        "A": {"signal": "HOLD", "confidence": 0}}


def test_market_data_must_be_exactly_a_dict():
    for bad in (None, collections.OrderedDict(A=FIVE), [("A", FIVE)]):
        with pytest.raises(TypeError, match=r"Argument 'market_data' has incorrect type \(expected dict"):
            insights.market_sentiment_analysis(bad)
    with pytest.raises(AttributeError):
        insights.market_sentiment_analysis({"A": [1, 2, 3]})


# ---------------------------------------------------------------- the module


def test_module_binds_the_services_it_reads():
    for name in ["returns", "volatility", "correlation", "beta", "skewness", "kurtosis", "_get_price_column"]:
        assert getattr(insights, name) is getattr(stats, name)
    for name in ["rsi", "macd", "bollinger_bands", "moving_average", "exponential_moving_average"]:
        assert getattr(insights, name) is getattr(indicators, name)
    for name in ["sharpe_ratio", "sortino_ratio", "calmar_ratio", "cumulative_returns", "max_drawdown", "win_rate",
                 "profit_loss_ratio", "annualized_return", "annualized_volatility", "performance_summary"]:
        assert getattr(insights, name) is getattr(performance, name)
