"""Performance analytics of marquel beside the same computations in plain pandas.

    .venv/bin/python bench/analytics.py

Builds 50 symbols of 10 years of daily prices (seeded random walks) and times
performance_summary over the whole dictionary, and drawdown_duration of one
symbol, against Python functions written the plain way: every metric computes
its returns afresh, and the duration is counted by a loop that assigns one
element at a time. Checks that both sides give the same figures, then prints
milliseconds per call (best of several runs) and the ratios. Goals: the
summary at most 1.0x plain pandas, the duration at least 20x faster.
"""
import math
import timeit

import numpy as np
import pandas as pd

from marquel.analysis import performance

SYMBOLS = 50
DAYS = 252 * 10


def price_frames(symbols=SYMBOLS, days=DAYS, seed=5):
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2015-01-01", periods=days, name="TIME")
    frames = {}
    for i in range(symbols):
        close = 100 * np.cumprod(1 + rng.normal(0.0003, 0.018, days))
        frames[f"SYM{i:02d}"] = pd.DataFrame(
            {"OPEN": close * 0.995, "HIGH": close * 1.01, "LOW": close * 0.985, "CLOSE": close,
             "VOLUME": rng.integers(10_000, 5_000_000, days).astype(float)},
            index=index,
        )
    return frames


# --- the same computations in plain pandas ---------------------------------

PRICE_COLUMNS = ["LDCP", "CURRENT", "CLOSE", "Close", "CLOSE", "Close", "close"]


def py_price_column(df, column=None):
    if column is not None:
        if column in df.columns:
            return column
        raise ValueError(f"Column '{column}' not found in DataFrame. Available columns: {list(df.columns)}")
    for col in PRICE_COLUMNS:
        if col in df.columns:
            return col
    raise ValueError(f"No close price column found. Available columns: {list(df.columns)}. "
                     f"Expected one of: {PRICE_COLUMNS}")


def py_returns(df, column=None):
    if isinstance(df, dict):
        return {k: py_returns(v, column) for k, v in df.items()}
    prices = df[py_price_column(df, column)].ffill().bfill()
    rets = prices.pct_change(fill_method=None)
    clean = rets.dropna()
    if len(clean) == 0 and len(rets) > 0:
        return rets
    return clean


def py_sharpe_ratio(df, risk_free_rate=0.08, column=None, periods_per_year=252):
    rets = py_returns(df, column)
    if len(rets) < 2:
        return np.nan
    excess = rets - risk_free_rate / periods_per_year
    std = excess.std()
    if np.isclose(std, 0):
        return np.nan
    return excess.mean() / std * periods_per_year ** 0.5


def py_sortino_ratio(df, risk_free_rate=0.08, column=None, periods_per_year=252):
    rets = py_returns(df, column)
    if len(rets) < 2:
        return np.nan
    excess = rets - risk_free_rate / periods_per_year
    downside = excess[excess < 0]
    if len(downside) == 0:
        return np.nan
    std = downside.std()
    if np.isclose(std, 0):
        return np.nan
    return excess.mean() / std * periods_per_year ** 0.5


def py_cumulative_returns(df, column=None):
    return (1 + py_returns(df, column)).cumprod() - 1


def py_annualized_return(df, column=None, periods_per_year=252):
    rets = py_returns(df, column)
    if len(rets) < 2:
        return np.nan
    return (1 + rets).prod() ** (periods_per_year / len(rets)) - 1


def py_annualized_volatility(df, column=None, periods_per_year=252):
    rets = py_returns(df, column)
    if len(rets) < 2:
        return np.nan
    return rets.std() * periods_per_year ** 0.5


def py_drawdown(df, column=None):
    cumulative = (1 + py_returns(df, column)).cumprod()
    running_max = cumulative.cummax().clip(lower=1.0)
    return (cumulative - running_max) / running_max


def py_max_drawdown(df, column=None):
    return py_drawdown(df, column).min()


def py_drawdown_duration(df, column=None):
    dd = py_drawdown(df, column)
    in_drawdown = dd < 0
    duration = pd.Series(index=dd.index, dtype=float)
    current_duration = 0
    for i, is_dd in enumerate(in_drawdown):
        if is_dd:
            current_duration += 1
        else:
            current_duration = 0
        duration.iloc[i] = current_duration
    return duration


def py_calmar_ratio(df, column=None):
    rets = py_returns(df, column)
    if len(rets) < 2:
        return np.nan
    annual_return = (1 + rets).prod() ** (252 / len(rets)) - 1
    max_dd = abs(py_drawdown(df, column).min())
    if max_dd == 0:
        return np.nan
    return annual_return / max_dd


def py_win_rate(df, column=None):
    rets = py_returns(df, column)
    if len(rets) == 0:
        return np.nan
    return (rets > 0).mean()


def py_profit_loss_ratio(df, column=None):
    rets = py_returns(df, column)
    if len(rets) == 0:
        return np.nan
    gains, losses = rets[rets > 0], rets[rets < 0]
    if len(gains) == 0 or len(losses) == 0:
        return np.nan
    avg_loss = abs(losses.mean())
    if avg_loss == 0:
        return np.nan
    return gains.mean() / avg_loss


def py_recovery_factor(df, column=None):
    cumulative = py_cumulative_returns(df, column)
    if len(cumulative) == 0:
        return np.nan
    max_dd = abs(py_max_drawdown(df, column))
    if max_dd == 0:
        return np.nan
    return cumulative.iloc[-1] / max_dd


def py_performance_summary(df, risk_free_rate=0.08, column=None):
    if isinstance(df, dict):
        return {k: py_performance_summary(v, risk_free_rate, column) for k, v in df.items()}
    cumulative = py_cumulative_returns(df, column)
    return {
        "total_return": cumulative.iloc[-1] if len(cumulative) else np.nan,
        "annualized_return": py_annualized_return(df, column),
        "annualized_volatility": py_annualized_volatility(df, column),
        "sharpe_ratio": py_sharpe_ratio(df, risk_free_rate, column),
        "sortino_ratio": py_sortino_ratio(df, risk_free_rate, column),
        "calmar_ratio": py_calmar_ratio(df, column),
        "max_drawdown": py_max_drawdown(df, column),
        "win_rate": py_win_rate(df, column),
        "profit_loss_ratio": py_profit_loss_ratio(df, column),
        "recovery_factor": py_recovery_factor(df, column),
    }


# --- timing ------------------------------------------------------------------


def best_ms(native, python, args, number, repeat):
    """Best time per call of each, measured in alternating runs after a warm-up
    so that neither side gets the warmer caches."""
    native_timer = timeit.Timer(lambda: native(*args))
    python_timer = timeit.Timer(lambda: python(*args))
    native_timer.timeit(1)
    python_timer.timeit(1)
    native_best = python_best = float("inf")
    for _ in range(repeat):
        native_best = min(native_best, native_timer.timeit(number))
        python_best = min(python_best, python_timer.timeit(number))
    return native_best / number * 1e3, python_best / number * 1e3


def same_figures(left, right):
    if isinstance(left, dict):
        return list(left) == list(right) and all(same_figures(left[k], right[k]) for k in left)
    return left == right or (math.isnan(left) and math.isnan(right))


def main():
    frames = price_frames()
    one = frames["SYM00"]
    assert same_figures(performance.performance_summary(frames), py_performance_summary(frames))
    pd.testing.assert_series_equal(performance.drawdown_duration(one), py_drawdown_duration(one))

    summary_native, summary_python = best_ms(
        performance.performance_summary, py_performance_summary, (frames,), number=1, repeat=7)
    duration_native, duration_python = best_ms(
        performance.drawdown_duration, py_drawdown_duration, (one,), number=1, repeat=5)

    print(f"{SYMBOLS} symbols x {DAYS} daily prices")
    print(f"{'step':34} {'marquel ms':>11} {'pandas ms':>10} {'ratio':>7}")
    print(f"{'performance_summary (50 symbols)':34} {summary_native:11.2f} {summary_python:10.2f} "
          f"{summary_native / summary_python:6.2f}x   (goal: at most 1.0x)")
    print(f"{'drawdown_duration (1 symbol)':34} {duration_native:11.3f} {duration_python:10.2f} "
          f"{duration_native / duration_python:6.3f}x   "
          f"({duration_python / duration_native:.0f} times faster; goal: at least 20)")


if __name__ == "__main__":
    main()
