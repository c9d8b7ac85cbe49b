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

__all__ = sorted(_PUBLIC)


def _modules_on_first_use(namespace, names=None):
    """The module-level __getattr__ and __dir__ of the package whose globals()
    are `namespace`: each of its modules is imported when first asked for, and
    each of `names` ({name: module}) is taken from its module then. A package
    without an __all__ of its own exports its modules: a star import loads them
    all, as its stub says."""
    names = names or {}
    found = None

    def modules():
        nonlocal found
        if found is None:  # read once: a look-up that misses must not scan the folder each time
            from pkgutil import iter_modules

            found = frozenset(info.name for info in iter_modules(namespace["__path__"]))
        return found

    def __getattr__(name):
        from importlib import import_module

        if name in names:
            value = getattr(import_module(names[name]), name)
        elif name in modules():
            value = import_module(f"{namespace['__name__']}.{name}")
        elif name == "__all__":
            value = sorted(modules())
        else:
            raise AttributeError(f"module {namespace['__name__']!r} has no attribute {name!r}")
        namespace[name] = value
        return value

    def __dir__():
        loaded = [name for name in namespace if name.startswith("__") or not name.startswith("_")]
        return sorted({*loaded, *names, *modules()})

    return __getattr__, __dir__


__getattr__, __dir__ = _modules_on_first_use(globals(), _PUBLIC)
