"""Price frames for the analysis tests, and reference figures computed from the
prices with plain NumPy (never through marquel), so a wrong formula cannot pass
by restating the code."""

import numpy as np
import pandas as pd


def frame(*prices, column="CLOSE", start="2024-01-01"):
    """A daily price frame of one column."""
    index = pd.date_range(start, periods=len(prices), freq="D", name="TIME")
    return pd.DataFrame({column: np.array(prices, dtype=float)}, index=index)


def random_walk(seed, rows=300, drift=0.0004, spread=0.02):
    """A seeded daily history shaped as the library returns it (OHLCV under TIME)."""
    rng = np.random.default_rng(seed)
    close = 100 * np.cumprod(1 + rng.normal(drift, spread, rows))
    index = pd.bdate_range("2020-01-01", periods=rows, name="TIME")
    return pd.DataFrame(
        {"OPEN": close * 0.99, "HIGH": close * 1.01, "LOW": close * 0.98, "CLOSE": close,
         "VOLUME": rng.integers(1_000, 1_000_000, rows).astype(float)},
        index=index,
    )


def simple_returns(prices):
    prices = np.asarray(prices, dtype=float)
    return prices[1:] / prices[:-1] - 1


def np_drawdown(rets):
    """Loss from the highest wealth so far, the starting wealth 1.0 included."""
    wealth = np.cumprod(1 + rets)
    peak = np.maximum.accumulate(np.concatenate([[1.0], wealth]))[1:]
    return wealth / peak - 1


def np_beta(stock, market):
    return np.cov(stock, market, ddof=1)[0, 1] / np.var(market, ddof=1)


def same(left, right):
    """Equal results: Series by values, index and name; numbers with NaN equal to NaN."""
    if isinstance(left, pd.Series):
        pd.testing.assert_series_equal(left, right)
        return True
    if isinstance(left, dict):
        return list(left) == list(right) and all(same(left[k], right[k]) for k in left)
    return (np.isnan(left) and np.isnan(right)) or left == right
