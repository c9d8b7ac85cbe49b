"""save_dataframe beside the direct pandas write it stands for.

    .venv/bin/python bench/export.py

Saves a 600-row frame shaped like the market-wide quote sheet over an
existing file, once through save_dataframe (temporary file synced to the disk,
then replace, then the folder synced) and once with the pandas writer on the
same path, which syncs nothing, for each format. Prints milliseconds per save
(best of several runs, alternating) and the ratio marquel / pandas; the two
syncs add the time the disk takes to flush, which the pandas write does not
wait for.
"""
import os
import tempfile
import timeit

import numpy as np
import pandas as pd

from marquel.core.export import save_dataframe

ROWS = 600
REPEATS = 7
NUMBER = 40


def quote_sheet(rows=ROWS, seed=7):
    rng = np.random.default_rng(seed)
    close = np.round(rng.lognormal(mean=3.5, sigma=1.2, size=rows), 2)
    return pd.DataFrame(
        {
            "SYMBOL": [f"SYM{i:03d}" for i in range(rows)],
            "CLOSE": close,
            "CHANGE": np.round(close * rng.normal(0, 0.02, rows), 2),
            "VOLUME": rng.integers(0, 50_000_000, rows),
        }
    ).set_index("SYMBOL")


DIRECT = {
    "csv": lambda df, path: df.to_csv(path, index=True),
    "json": lambda df, path: df.to_json(path, orient="records", date_format="iso"),
    "parquet": lambda df, path: df.to_parquet(path, index=True),
}


def best_ms(first, second):
    timers = [timeit.Timer(first), timeit.Timer(second)]
    best = [float("inf"), float("inf")]
    for timer in timers:
        timer.timeit(NUMBER // 4)
    for _ in range(REPEATS):
        for k, timer in enumerate(timers):
            best[k] = min(best[k], timer.timeit(NUMBER))
    return [seconds / NUMBER * 1e3 for seconds in best]


def main():
    df = quote_sheet()
    print(f"{ROWS}-row frame saved over an existing file")
    print(f"{'file':14} {'marquel ms':>11} {'pandas ms':>10} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for name, fmt in [("q.csv", "csv"), ("q.csv.gz", "csv"), ("q.json", "json"),
                          ("q.parquet", "parquet")]:
            ours, theirs = os.path.join(folder, "m-" + name), os.path.join(folder, "p-" + name)
            native_ms, pandas_ms = best_ms(lambda: save_dataframe(df, ours, fmt),
                                           lambda: DIRECT[fmt](df, theirs))
            print(f"{name:14} {native_ms:11.3f} {pandas_ms:10.3f} {native_ms / pandas_ms:6.2f}")


if __name__ == "__main__":
    main()
