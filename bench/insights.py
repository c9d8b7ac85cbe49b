"""Technical indicators and the stock interpretation of marquel beside the same
formulas written in plain pandas.

    .venv/bin/python bench/insights.py          # the installed package
    PYTHONPATH=src .venv/bin/python bench/insights.py

Times rsi, macd and bollinger_bands on 1,000,000 prices and interpret_stock on
ten years of daily prices, each beside a plain pandas version that gives the
same values (checked before timing). Prints milliseconds per call (best of
several runs) and the ratio marquel / pandas; the goals are at most 0.15 for
each indicator and at most 1.0 for interpret_stock.
"""
import timeit

import numpy as np
import pandas as pd

from marquel.analysis import indicators, insights

PRICE_COLUMNS = ["LDCP", "CURRENT", "CLOSE", "Close", "close"]


def price_frame(rows, freq, seed=3):
    rng = np.random.default_rng(seed)
    close = np.round(100 * np.exp(np.cumsum(rng.normal(0.0003, 0.015, rows))), 2)
    index = pd.date_range("2000-01-03", periods=rows, freq=freq, name="TIME")
    return pd.DataFrame(
        {
            "OPEN": close * (1 + rng.normal(0, 0.003, rows)),
            "HIGH": close * 1.01,
            "LOW": close * 0.99,
            "CLOSE": close,
            "VOLUME": rng.integers(100_000, 5_000_000, rows).astype(float),
        },
        index=index,
    )


# --- the same indicators in plain pandas ------------------------------------


def price_of(df):
    column = next(c for c in PRICE_COLUMNS if c in df.columns)
    return df[column].ffill().bfill()


def pd_rsi(df, window=14):
    price = price_of(df)
    delta = price.diff()
    gain, loss = delta.clip(lower=0), -delta.clip(upper=0)
    # Wilder's averages, seeded with the simple mean of the first `window` changes.
    for changes in (gain, loss):
        changes.iloc[window] = changes.iloc[1:window + 1].mean()
        changes.iloc[:window] = np.nan
    avg_gain = gain.ewm(alpha=1 / window, adjust=False).mean()
    avg_loss = loss.ewm(alpha=1 / window, adjust=False).mean()
    rsi = 100 - 100 / (1 + avg_gain / avg_loss)
    return rsi.where(avg_loss != 0, 100.0).where((avg_gain != 0) | (avg_loss != 0), 50.0).where(avg_gain.notna())


def pd_macd(df, fast=12, slow=26, signal=9):
    price = price_of(df)
    line = price.ewm(span=fast, adjust=False).mean() - price.ewm(span=slow, adjust=False).mean()
    signal_line = line.ewm(span=signal, adjust=False).mean()
    return line, signal_line, line - signal_line


def pd_bollinger_bands(df, window=20, num_std=2.0):
    price = price_of(df)
    middle = price.rolling(window).mean()
    deviation = price.rolling(window).std(ddof=0)
    return middle, middle + num_std * deviation, middle - num_std * deviation


# --- interpret_stock in plain pandas -----------------------------------------


def pd_returns(df):
    price = price_of(df)
    return (price / price.shift(1) - 1).dropna()


def pd_interpret_stock(df, symbol=None, risk_free_rate=0.08):
    if df is None or df.empty:
        return {"symbol": symbol, "error": "No data available", "insights": ["Insufficient data for analysis"]}
    if len(df) < 5:
        return {"symbol": symbol, "error": "Insufficient data points",
                "insights": [f"Need at least 5 data points, got {len(df)}"]}
    try:
        rets = pd_returns(df)
        volatility = rets.rolling(30).std().fillna(0).mean()
        rets = pd_returns(df)
        total_return = ((1 + rets).cumprod() - 1).iloc[-1]
        rets = pd_returns(df)
        excess = rets - risk_free_rate / 252
        sharpe = excess.mean() / excess.std() * 252 ** 0.5 if len(rets) >= 2 and excess.std() != 0 else np.nan
        rets = pd_returns(df)
        excess = rets - risk_free_rate / 252
        downside = excess[excess < 0]
        sortino = (excess.mean() / downside.std() * 252 ** 0.5
                   if len(rets) >= 2 and len(downside) > 0 and downside.std() != 0 else np.nan)
        rets = pd_returns(df)
        wealth = (1 + rets).cumprod()
        max_drawdown = ((wealth - wealth.cummax()) / wealth.cummax()).min()
        rets = pd_returns(df)
        win_rate = (rets > 0).mean()
        rets = pd_returns(df)
        annualized_return = (1 + rets).prod() ** (252 / len(rets)) - 1
        rets = pd_returns(df)
        annualized_volatility = rets.std() * 252 ** 0.5
        rsi = pd_rsi(df).iloc[-1]
        macd_line, signal_line, histogram = pd_macd(df)
        macd_value, signal_value = macd_line.iloc[-1], signal_line.iloc[-1]
        _, upper, lower = pd_bollinger_bands(df)
        price = df["CLOSE"].iloc[-1]
        position = (price - lower.iloc[-1]) / (upper.iloc[-1] - lower.iloc[-1])
        lines = []
        lines.append("High volatility" if volatility > 0.03 else
                     "Low volatility" if volatility < 0.015 else "Moderate volatility")
        lines.append("Negative Sharpe" if sharpe < 0 else "Strong Sharpe" if sharpe > 1 else
                     "Good Sharpe" if sharpe > 0.5 else "Weak Sharpe")
        lines.append("Strong uptrend" if total_return > 0.2 else "Moderate uptrend" if total_return > 0.1 else
                     "Significant downtrend" if total_return < -0.1 else
                     "Mild downtrend" if total_return < -0.05 else "Sideways")
        lines.append("High drawdown" if max_drawdown < -0.2 else
                     "Moderate drawdown" if max_drawdown < -0.1 else "Low drawdown")
        lines.append("High win rate" if win_rate > 0.6 else "Low win rate" if win_rate < 0.4 else "Balanced")
        lines.append("Overbought" if rsi > 70 else "Oversold" if rsi < 30 else
                     "Bullish momentum" if rsi > 50 else "Bearish momentum")
        if macd_value > signal_value and histogram.iloc[-1] > 0:
            lines.append("Bullish MACD")
        elif macd_value < signal_value and histogram.iloc[-1] < 0:
            lines.append("Bearish MACD")
        if position > 0.8:
            lines.append("Near upper band")
        elif position < 0.2:
            lines.append("Near lower band")
        if sortino > 1:
            lines.append("Excellent downside")
        elif sortino > 0.5:
            lines.append("Good downside")
        return {"symbol": symbol, "volatility": volatility, "total_return": total_return,
                "annualized_return": annualized_return, "annualized_volatility": annualized_volatility,
                "sharpe_ratio": sharpe, "sortino_ratio": sortino, "max_drawdown": max_drawdown,
                "win_rate": win_rate, "rsi": rsi, "macd": macd_value, "macd_signal": signal_value,
                "bollinger_position": position, "insights": lines}
    except Exception as e:
        return {"symbol": symbol, "error": str(e),
                "insights": ["Error in analysis - insufficient data or calculation error"]}


# --- timing ------------------------------------------------------------------


def best_ms(function, repeat):
    function()
    return min(timeit.repeat(function, number=1, repeat=repeat)) * 1000


def check_same(ours, theirs):
    ours = ours if isinstance(ours, tuple) else (ours,)
    theirs = theirs if isinstance(theirs, tuple) else (theirs,)
    for a, b in zip(ours, theirs, strict=True):
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), rtol=1e-8, atol=1e-8)


def main():
    prices = price_frame(1_000_000, "min")  # a long tick series
    print(f"{'':32} {'marquel':>10} {'pandas':>10} {'ratio':>7}")
    for name, ours, theirs in [
        ("rsi", indicators.rsi, pd_rsi),
        ("macd", indicators.macd, pd_macd),
        ("bollinger_bands", indicators.bollinger_bands, pd_bollinger_bands),
    ]:
        check_same(ours(prices), theirs(prices))
        mine = best_ms(lambda: ours(prices), 15)
        plain = best_ms(lambda: theirs(prices), 15)
        print(f"{name + ' (1,000,000 prices)':32} {mine:9.2f}ms {plain:9.2f}ms {mine / plain:7.3f}")

    daily = price_frame(2520, "B")
    ours, theirs = insights.interpret_stock(daily, "OGDC"), pd_interpret_stock(daily, "OGDC")
    for key in ["volatility", "total_return", "sharpe_ratio", "sortino_ratio", "max_drawdown", "rsi", "macd",
                "bollinger_position"]:
        np.testing.assert_allclose(ours[key], theirs[key], rtol=1e-8)
    mine = best_ms(lambda: insights.interpret_stock(daily, "OGDC"), 50)
    plain = best_ms(lambda: pd_interpret_stock(daily, "OGDC"), 50)
    print(f"{'interpret_stock (10 years)':32} {mine:9.2f}ms {plain:9.2f}ms {mine / plain:7.3f}")


if __name__ == "__main__":
    main()
