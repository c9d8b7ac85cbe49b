"""marquel: the Pakistan Stock Exchange data portal as pandas DataFrames.

The public names load on first use, so ``import marquel`` stays cheap and a
single module (``marquel.core.utils``, say) can be imported on its own.
"""

import importlib

__version__ = "0.1.0"

_PUBLIC = {
    "PSXHTTPError": "marquel.core.errors",
    "PSXNotFoundError": "marquel.core.errors",
    "PSXScopeError": "marquel.core.errors",
    "PSXTimeoutError": "marquel.core.errors",
    "fetch_html": "marquel.core.fetchers",
    "fetch_json": "marquel.core.fetchers",
    "fetch_post": "marquel.core.fetchers",
    "get_all_gauge_strip_detailed": "marquel.endpoints.gauge_depth",
    "get_all_indices": "marquel.endpoints.indices",
    "get_announcements": "marquel.endpoints.announcements",
    "get_basket_roll": "marquel.endpoints.basket_roll",
    "get_gauge_depth": "marquel.endpoints.gauge_depth",
    "get_gauge_strip": "marquel.endpoints.gauge_strip",
    "get_historical_data": "marquel.endpoints.historical",
    "get_multiple_symbols": "marquel.endpoints.historical",
    "get_history": "marquel.endpoints.timeseries",
    "get_homepage_gauge_strip": "marquel.endpoints.gauge_strip",
    "get_index": "marquel.endpoints.indices",
    "get_index_comparison": "marquel.endpoints.gauge_depth",
    "get_index_overview": "marquel.endpoints.gauge_strip",
    "get_approved_roll": "marquel.endpoints.approved_roll",
    "get_barred_roll": "marquel.endpoints.barred_roll",
    "get_intraday": "marquel.endpoints.timeseries",
    "get_issuer_profile": "marquel.endpoints.issuer_profile",
    "to_json": "marquel.format.record_codec",
    "to_json_string": "marquel.format.record_codec",
    "beautify_dataframe": "marquel.format.tables",
    "format_dataframe_display": "marquel.format.tables",
}

__all__ = sorted(_PUBLIC)


def __getattr__(name):
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module 'marquel' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
