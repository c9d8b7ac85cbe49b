"""marquel: the Pakistan Stock Exchange data portal as pandas DataFrames."""

from marquel.core.errors import (
    PSXHTTPError,
    PSXNotFoundError,
    PSXScopeError,
    PSXTimeoutError,
)
from marquel.core.fetchers import fetch_html, fetch_json, fetch_post
from marquel.format.record_codec import to_json, to_json_string
from marquel.format.tables import beautify_dataframe, format_dataframe_display

__version__ = "0.1.0"

__all__ = [
    "PSXHTTPError",
    "PSXNotFoundError",
    "PSXScopeError",
    "PSXTimeoutError",
    "beautify_dataframe",
    "fetch_html",
    "fetch_json",
    "fetch_post",
    "format_dataframe_display",
    "to_json",
    "to_json_string",
]
