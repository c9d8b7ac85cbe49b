"""marquel: the Pakistan Stock Exchange data portal as pandas DataFrames.

    >>> import marquel
    >>> ogdc = marquel.PSXTicker("OGDC")        # one symbol: history, quotes, company data
    >>> marquel.market.top_performers()          # the whole market

The public names and the subpackages load on first use, so ``import marquel``
stays cheap and a single module (``marquel.core.utils``, say) can be imported
on its own.
"""

__version__ = "0.1.0"

_PUBLIC = {
    "PSXTicker": "marquel.ticker",
    "Ticker": "marquel.ticker",
    "top_performers": "marquel.market",
    "sector_summary": "marquel.market",
    "quote_sheet": "marquel.market",
    "get_indices": "marquel.market",
    "get_indices_breakdown": "marquel.market",
    "get_sector_breakdown": "marquel.market",
    "get_homepage_indices": "marquel.market",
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
    "get_orderbook": "marquel.endpoints.bid_ladder",
    "get_sector_summary": "marquel.endpoints.sectors",
    "get_snapshot": "marquel.endpoints.snapshot",
    "to_json": "marquel.format.record_codec",
    "to_json_string": "marquel.format.record_codec",
    "beautify_dataframe": "marquel.format.tables",
    "format_dataframe_display": "marquel.format.tables",
}

_SUBPACKAGES = ("analysis", "core", "endpoints", "format", "market", "ticker")

__all__ = sorted(_PUBLIC)


def __getattr__(name):
    if name in _PUBLIC:
        from importlib import import_module

        value = getattr(import_module(_PUBLIC[name]), name)
    elif name in _SUBPACKAGES:
        from importlib import import_module

        value = import_module(f"{__name__}.{name}")
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    loaded = [name for name in globals() if name.startswith("__") or not name.startswith("_")]
    return sorted({*loaded, *_PUBLIC, *_SUBPACKAGES})
