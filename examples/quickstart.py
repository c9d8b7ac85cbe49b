"""Fetch OGDC's end-of-day series from the PSX data portal and print it."""
import sys

import pandas as pd

from marquel.core.errors import PSXHTTPError, PSXNotFoundError
from marquel.core.fetchers import fetch_json
from marquel.endpoints.constants import get_timeseries_eod_url
from marquel.format.tables import beautify_dataframe, format_dataframe_display


def main(symbol: str = "OGDC") -> int:
    try:
        payload = fetch_json(get_timeseries_eod_url(symbol), timeout=10.0, ttl=3600)
    except (PSXHTTPError, PSXNotFoundError, ValueError) as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    rows = payload.get("data") if isinstance(payload, dict) else None
    if not rows:
        print(f"PSXNotFoundError: no end-of-day data for {symbol}", file=sys.stderr)
        return 1
    frame = pd.DataFrame(rows, columns=["timestamp", "close", "volume", "open"])
    frame.insert(0, "date", pd.to_datetime(frame.pop("timestamp"), unit="s").dt.date)
    frame = beautify_dataframe(frame.set_index("date").sort_index())
    print(f"{symbol}: {len(frame)} trading days from the PSX data portal\n")
    print(format_dataframe_display(frame).tail(10).to_string())
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
