"""Frame conversions of marquel beside the same steps written in pandas.

    PYTHONPATH=src .venv/bin/python bench/frames.py

Builds a 600-row frame shaped like the market-wide quote sheet and times
to_json, beautify_dataframe and format_dataframe_display against plain
Python/pandas code doing the same work. Prints milliseconds per call (best of
several runs) and the ratio marquel / Python.
"""
import json
import timeit

import numpy as np
import pandas as pd

from marquel.format.record_codec import to_json
from marquel.format.tables import beautify_dataframe, format_dataframe_display

ROWS = 600
SECTORS = ["COMMERCIAL BANKS", "CEMENT", "OIL & GAS EXPLORATION COMPANIES", "FERTILIZER",
           "TECHNOLOGY & COMMUNICATION", "POWER GENERATION & DISTRIBUTION", "TEXTILE COMPOSITE"]


def quote_sheet(rows=ROWS, seed=7):
    rng = np.random.default_rng(seed)
    ldcp = np.round(rng.lognormal(mean=3.5, sigma=1.2, size=rows), 2)
    current = np.round(ldcp * (1 + rng.normal(0, 0.02, rows)), 2)
    change = np.round(current - ldcp, 2)
    return pd.DataFrame(
        {
            "SYMBOL": [f"SYM{i:03d}" for i in range(rows)],
            "SECTOR": rng.choice(SECTORS, rows),
            "LDCP": ldcp,
            "OPEN": np.round(ldcp * (1 + rng.normal(0, 0.005, rows)), 2),
            "HIGH": np.round(np.maximum(ldcp, current) * 1.01, 2),
            "LOW": np.round(np.minimum(ldcp, current) * 0.99, 2),
            "CURRENT": current,
            "CHANGE": change,
            "%CHANGE": np.round(change / ldcp * 100, 4),
            "VOLUME": rng.integers(0, 50_000_000, rows).astype(float),
        }
    )


# --- the same steps in Python ----------------------------------------------

COLUMN_MAPPING = {"percent_change": "%CHANGE"}
NUMERIC = ["CURRENT", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "CHANGE", "%CHANGE",
           "PRICE", "BID", "ASK", "PE_RATIO", "WEIGHT", "CONTRIBUTION"]
PERCENTAGE = ["%CHANGE", "WEIGHT", "CONTRIBUTION"]
CURRENCY = ["CURRENT", "OPEN", "HIGH", "LOW", "CLOSE", "PRICE", "BID", "ASK"]


def py_to_json(df, orient="records"):
    if df.empty:
        return [] if orient == "records" else {}
    df_copy = df.copy()
    for col in df_copy.columns:
        if pd.api.types.is_datetime64_any_dtype(df_copy[col]):
            df_copy[col] = df_copy[col].dt.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(df_copy.index, pd.DatetimeIndex):
        df_copy.index = df_copy.index.strftime("%Y-%m-%d %H:%M:%S")
    return json.loads(df_copy.to_json(orient=orient, date_format="iso"))


def py_beautify(df, symbol=None):
    if df.empty:
        return df
    beautified = df.copy()
    beautified.columns = [COLUMN_MAPPING.get(c.lower(), c.upper()) for c in beautified.columns]
    if symbol and "SYMBOL" not in beautified.index.names:
        if "SYMBOL" in beautified.columns:
            beautified = beautified.set_index("SYMBOL")
        else:
            beautified.index.name = "SYMBOL"
    for col in NUMERIC:
        if col in beautified.columns:
            beautified[col] = pd.to_numeric(beautified[col], errors="coerce")
    for col in PERCENTAGE:
        if col in beautified.columns:
            beautified[col] = beautified[col].round(2)
    if "VOLUME" in beautified.columns:
        beautified["VOLUME"] = beautified["VOLUME"].astype("Int64")
    return beautified


def py_format_currency(value):
    try:
        return f"{float(value):,.2f}"
    except (ValueError, TypeError, OverflowError):
        return str(value)


def py_format_percentage(value):
    try:
        return f"{float(value):.2f}%"
    except (ValueError, TypeError, OverflowError):
        return str(value)


def py_format_volume(value):
    try:
        num_value = int(float(value))
        for size, suffix in ((1_000_000_000, "B"), (1_000_000, "M"), (1_000, "K")):
            if num_value >= size:
                return f"{num_value / size:.1f}{suffix}"
        return str(num_value)
    except (ValueError, TypeError, OverflowError):
        return str(value)


def py_display(df):
    if df.empty:
        return df
    display_df = df.copy()
    for col in CURRENCY:
        if col in display_df.columns:
            display_df[col] = display_df[col].apply(py_format_currency)
    for col in PERCENTAGE:
        if col in display_df.columns:
            display_df[col] = display_df[col].apply(py_format_percentage)
    if "VOLUME" in display_df.columns:
        display_df["VOLUME"] = display_df["VOLUME"].apply(py_format_volume)
    return display_df


def best_ms(native, python, args, number=20, repeat=15):
    """Best time per call of each, measured in alternating runs after a warm-up
    so that neither side gets the warmer caches."""
    native_timer = timeit.Timer(lambda: native(*args))
    python_timer = timeit.Timer(lambda: python(*args))
    native_timer.timeit(number)
    python_timer.timeit(number)
    native_best = python_best = float("inf")
    for _ in range(repeat):
        native_best = min(native_best, native_timer.timeit(number))
        python_best = min(python_best, python_timer.timeit(number))
    return native_best / number * 1e3, python_best / number * 1e3


def main():
    raw = quote_sheet()
    raw.columns = [c.lower() if c != "%CHANGE" else "percent_change" for c in raw.columns]
    beautified = beautify_dataframe(raw, "SYM000")
    pd.testing.assert_frame_equal(beautified, py_beautify(raw, "SYM000"))
    pd.testing.assert_frame_equal(format_dataframe_display(beautified), py_display(beautified))
    assert to_json(beautified) == py_to_json(beautified)

    cases = [
        ("to_json", to_json, py_to_json, (beautified,)),
        ("beautify_dataframe", beautify_dataframe, py_beautify, (raw, "SYM000")),
        ("format_dataframe_display", format_dataframe_display, py_display, (beautified,)),
    ]
    print(f"{ROWS}-row quote sheet, {len(raw.columns)} columns")
    print(f"{'step':26} {'marquel ms':>11} {'Python ms':>10} {'ratio':>6}")
    for label, native, python, args in cases:
        native_ms, python_ms = best_ms(native, python, args)
        print(f"{label:26} {native_ms:11.3f} {python_ms:10.3f} {native_ms / python_ms:6.2f}")


if __name__ == "__main__":
    main()
