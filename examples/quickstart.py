"""Download OGDC's daily prices of the last month from the PSX data portal and print them."""
import sys

from loguru import logger

from marquel.core.errors import PSXHTTPError, PSXNotFoundError
from marquel.endpoints.historical import get_historical_data
from marquel.format.tables import format_dataframe_display


def main(symbol: str = "OGDC") -> int:
    # marquel logs nothing by default; show its warnings (a month that failed) here.
    logger.add(sys.stderr, level="WARNING", format="{level}: {message}")
    try:
        frame = get_historical_data(symbol, show_progress=False)
    except (PSXHTTPError, PSXNotFoundError) as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    print(f"{symbol}: {len(frame)} trading days from the PSX data portal\n")
    print(format_dataframe_display(frame).tail(10).to_string())
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
