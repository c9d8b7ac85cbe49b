"""Calls of marquel as a typed caller writes them: tests/test_typing.py runs
mypy --strict and pyright in strict mode over this file against the installed
stubs and expects no error. It is never run: every call would go to the portal.

First the README's examples as a caller uses their results, then a call of
every public function and PSXTicker member: each result is assigned to the
type a caller declares, or pinned with assert_type where the stubs say more
than the run-time annotations (results typed by the frame or dict of frames
given, by format="json" or "dataframe" or a format the checker cannot know,
None where a call can give it). The package root's names come from
`from marquel import *`, the modules of the subpackages by their dotted names
after `import marquel` as well as by import.
"""

import sys
from datetime import date, datetime
from typing import Any, Dict, List, Optional, Tuple, Union, assert_type

import pandas as pd
from bs4 import BeautifulSoup, Tag

import marquel
from marquel import *  # pyright: ignore[reportWildcardImportFromLibrary]
from marquel import market
from marquel.analysis import indicators, insights, performance, stats
from marquel.core import cache, clean, code_reader, export, fetch, fetchers, normalize, parse, parsers, utils
from marquel.core.utils import beautify_dataframe as beautify_from_utils
from marquel.endpoints import (
    announcements,
    approved_roll,
    barred_roll,
    basket_roll,
    bid_ladder,
    constants,
    dividends,
    gauge_depth,
    gauge_strip,
    historical,
    indices,
    issuer_profile,
    performers,
    sectors,
    snapshot,
    timeseries,
)
from marquel.format import record_codec, tables

Records = List[Dict[str, Any]]


# ---------------------------------------------------------------- the README's examples


def a_first_look() -> None:
    ogdc = marquel.PSXTicker("ogdc")
    row: pd.DataFrame = ogdc.quote_sheet()[["Sector", "Current", "Change %", "Volume"]]
    book: pd.DataFrame = ogdc.orderbook()
    recent: pd.DataFrame = ogdc.history(period="1mo").tail(2)
    sector: Any = ogdc.info["Sector"]
    panels: Dict[str, Any] = ogdc.snapshot
    weights: pd.DataFrame = marquel.Ticker("KSE30").constituents()[["NAME", "CURRENT", "IDX_WTG"]]
    print(row, book, recent, sector, panels["REG"], weights)


def the_market_as_a_whole() -> None:
    boards: List[str] = list(market.top_performers())
    breakdown: Dict[str, Any] = market.get_sector_breakdown()
    banks: Dict[str, Any] = breakdown["sectors"][0]
    average: float = banks["averages"]["current"]
    total: int = marquel.get_sector_breakdown()["total_sectors"]
    print(boards, banks["name"], average, total)


def a_short_session() -> None:
    df: pd.DataFrame = get_historical_data("OGDC", "2024-01-01", "2024-02-29")
    history = get_history("OGDC", period="1mo")
    if history is not None:
        last_close: float = history["CLOSE"].iloc[-1]
        print(last_close)
    ticks = get_intraday("OGDC", format="json")
    if ticks is not None:
        first: Dict[str, Any] = ticks[0]
        print(first["PRICE"])

    from marquel.format.tables import format_dataframe_display

    shown: pd.DataFrame = format_dataframe_display(df).head(1)
    print(shown)


def the_market_boards() -> None:
    from marquel.endpoints.bid_ladder import get_orderbook

    book = get_orderbook("OGDC")
    if book is not None:
        print(book.loc["OGDC", "SPREAD"])  # a pandas scalar


def saving_frames() -> None:
    from marquel.core.export import save_dataframe

    df = get_historical_data("OGDC", "2024-01-01", "2024-02-29")
    where: str = save_dataframe(df, "ogdc.parquet", format="parquet")
    also: str = save_dataframe(df.reset_index(), "ogdc.json", format="json")
    print(where, also)


def telling_an_outage_from_no_data() -> None:
    from marquel.core.fetchers import fetch_json

    rows: List[List[float]] = fetch_json("https://dps.psx.com.pk/timeseries/eod/OGDC")["data"][:1]
    print(rows)


def setting_the_request_spacing() -> None:
    marquel.core.fetchers._MIN_REQUEST_INTERVAL = 0.25  # pyright: ignore[reportPrivateUsage]


def listings_and_compliance() -> None:
    from marquel.endpoints.approved_roll import get_approved_roll, get_symbols_by_index, get_symbols_by_sector
    from marquel.endpoints.barred_roll import get_compliance_summary, get_non_compliant_by_reason

    roll = get_approved_roll()
    if roll is not None:
        print(roll.loc["OGDC", "INDEX_MEMBERSHIPS"])  # a pandas scalar
    cement: Optional[pd.DataFrame] = get_symbols_by_sector("cement")
    listed: Optional[pd.DataFrame] = get_symbols_by_index("KSE100")
    summary: Optional[pd.DataFrame] = get_compliance_summary()
    reasons: Optional[pd.DataFrame] = get_non_compliant_by_reason(r"5\.11\.1")
    print(cement, listed, summary, reasons)


def analytics() -> None:
    ogdc = get_historical_data("OGDC", "2023-01-01", "2024-12-31")
    ppl = get_historical_data("PPL", "2023-01-01", "2024-12-31")
    var: float = stats.var(ogdc)
    deepest: float = performance.max_drawdown(ogdc)
    sharpe: float = performance.performance_summary({"OGDC": ogdc, "PPL": ppl})["PPL"]["sharpe_ratio"]
    print(var, deepest, sharpe)

    assert_type(indicators.macd(ogdc), Tuple["pd.Series[float]", "pd.Series[float]", "pd.Series[float]"])
    line, signal, histogram = indicators.macd(ogdc)
    crossed: bool = line.iloc[-1] > signal.iloc[-1]
    latest: float = histogram.iloc[-1]
    print(crossed, latest)
    sentences: List[str] = insights.interpret_stock(ogdc, "OGDC")["insights"][:2]
    primary: str = insights.generate_trading_signals(ogdc, "OGDC")["primary_signal"]
    patterns: List[Dict[str, Any]] = insights.detect_patterns(ogdc)["patterns"]
    metrics: Dict[str, Any] = insights.interpret_portfolio({"OGDC": ogdc, "PPL": ppl})["portfolio_metrics"]
    mood: Dict[str, Any] = insights.market_sentiment_analysis({"OGDC": ogdc, "PPL": ppl})["analysis_summary"]
    print(sentences, primary, patterns, metrics, mood)


# ---------------------------------------------------------------- the ticker


def ticker_members() -> None:
    ogdc = PSXTicker("OGDC")
    assert_type(ogdc.symbol, str)
    assert_type(ogdc.info, Dict[str, Any])
    assert_type(ogdc.history(), pd.DataFrame)
    assert_type(ogdc.history("5d", "1m", to_csv=None), pd.DataFrame)
    assert_type(ogdc.sector(), pd.DataFrame)
    assert_type(ogdc.intraday(), pd.DataFrame)
    assert_type(ogdc.dividends(), Optional[pd.DataFrame])
    assert_type(ogdc.fast_info, Dict[str, Any])
    assert_type(ogdc.get_historical("2024-01-01", None, max_workers=2, show_progress=False), pd.DataFrame)
    assert_type(ogdc.orderbook(), pd.DataFrame)
    assert_type(ogdc.order_book(), pd.DataFrame)
    assert_type(ogdc.announcements(), pd.DataFrame)
    assert_type(ogdc.quote_sheet(), pd.DataFrame)
    assert_type(ogdc.quotesheet(), pd.DataFrame)
    assert_type(ogdc.snapshot, Dict[str, Any])
    assert_type(Ticker("KSE100").constituents(), pd.DataFrame)

    paid = ogdc.dividends()
    if paid is not None:
        print(paid.head())
    try:
        ogdc.history(interval="1h")
    except (PSXNotFoundError, PSXScopeError, PSXTimeoutError, PSXHTTPError) as error:
        print(error)


# ---------------------------------------------------------------- the endpoints


def frames_or_records() -> None:
    assert_type(timeseries.get_intraday("OGDC"), Optional[pd.DataFrame])
    assert_type(timeseries.get_intraday("OGDC", "json", show_progress=True), Optional[Records])
    assert_type(timeseries.get_history("OGDC", "5d", format="json"), Optional[Records])
    assert_type(timeseries.get_history("OGDC", format="dataframe"), Optional[pd.DataFrame])

    assert_type(bid_ladder.get_orderbook(), Optional[pd.DataFrame])
    assert_type(bid_ladder.get_orderbook(format="json"), Optional[Records])
    assert_type(bid_ladder.get_orderbook("OGDC", "json"), Optional[Records])
    assert_type(bid_ladder.get_orderbook(None, format="json"), Optional[Records])
    assert_type(bid_ladder.get_symbol_orderbook("OGDC", "json"), Optional[Records])
    assert_type(bid_ladder.get_symbols(), pd.DataFrame)

    # A module of a subpackage is reached by its dotted name after "import marquel".
    assert_type(marquel.endpoints.quote_sheet.get_quote_sheet(), Optional[pd.DataFrame])
    assert_type(marquel.endpoints.quote_sheet.get_quote_sheet("json"), Optional[Records])
    assert_type(marquel.endpoints.quote_sheet.get_symbol_quote("OGDCXD", format="json"), Optional[Records])

    assert_type(performers.get_performers(), Optional[pd.DataFrame])
    assert_type(performers.get_performers(format="json"), Optional[Records])
    assert_type(performers.get_performers("advancers", "json"), Optional[Records])
    assert_type(performers.get_top_gainers("json"), Optional[Records])
    assert_type(performers.get_top_losers(), Optional[pd.DataFrame])
    assert_type(performers.get_most_active(format="json"), Optional[Records])

    assert_type(sectors.get_sector_summary(), Optional[pd.DataFrame])
    assert_type(sectors.get_sector_summary(format="json"), Optional[Records])
    assert_type(sectors.get_sector_summary("0801", "json"), Optional[Records])
    assert_type(sectors.get_sector_constituents("0801", format="json"), Optional[Records])

    assert_type(dividends.get_dividend_info("OGDC"), Optional[pd.DataFrame])
    assert_type(dividends.get_dividend_history("OGDC", format="json"), Optional[Records])

    assert_type(issuer_profile.get_issuer_profile("OGDC"), Optional[pd.DataFrame])
    assert_type(issuer_profile.get_issuer_profile("OGDC", "json"), Optional[Records])

    assert_type(gauge_depth.get_gauge_depth(), Optional[pd.DataFrame])
    assert_type(gauge_depth.get_gauge_depth(format="json"), Optional[Records])
    assert_type(gauge_depth.get_all_gauge_strip_detailed("json"), Optional[Records])
    assert_type(gauge_depth.get_index_comparison(None), Optional[pd.DataFrame])
    assert_type(gauge_depth.get_index_comparison(["KSE30"], "json"), Optional[Records])

    assert_type(gauge_strip.get_gauge_strip(), Optional[pd.DataFrame])
    assert_type(gauge_strip.get_index_overview("KSE100", format="json"), Optional[Records])
    assert_type(gauge_strip.get_homepage_gauge_strip("json"), Optional[Records])

    assert_type(indices.get_index(), Optional[pd.DataFrame])
    assert_type(indices.get_index(format="json"), Optional[Records])
    assert_type(indices.get_all_indices(), Dict[str, Optional[pd.DataFrame]])
    assert_type(indices.get_all_indices("json"), Dict[str, Optional[Records]])

    assert_type(approved_roll.get_approved_roll(), Optional[pd.DataFrame])
    assert_type(approved_roll.get_approved_roll("json"), Optional[Records])
    assert_type(approved_roll.get_symbols_by_sector("cement", "json"), Optional[Records])
    assert_type(approved_roll.get_symbols_by_index("KSE100", format="json"), Optional[Records])
    assert_type(approved_roll.get_large_cap_stocks(), Optional[pd.DataFrame])
    assert_type(approved_roll.get_sector_summary_from_listings("json"), Optional[Records])

    assert_type(barred_roll.get_barred_roll(format="json"), Optional[Records])
    assert_type(barred_roll.get_all_listings_combined(), Optional[pd.DataFrame])
    assert_type(barred_roll.get_compliance_summary("json"), Optional[Records])
    assert_type(barred_roll.get_non_compliant_by_reason("5.11", format="json"), Optional[Records])

    # Any format but "dataframe" gives the constituents' records.
    assert_type(basket_roll.get_basket_roll("KSE100"), Optional[pd.DataFrame])
    assert_type(basket_roll.get_basket_roll("KSE100", "json", force_refresh=True), Optional[Records])
    assert_type(basket_roll.get_basket_roll("KSE100", format="dataframe"), Optional[pd.DataFrame])
    assert_type(basket_roll.BASKET_ROLL_TTL, Optional[float])
    basket_roll.BASKET_ROLL_TTL = 90.0  # any number, truncated; None: not cached
    basket_roll.BASKET_ROLL_TTL = 60
    basket_roll.BASKET_ROLL_TTL = None

    # Without announcements a format other than "json" and "dataframe" gives [].
    assert_type(announcements.get_announcements("OGDC"), Optional[pd.DataFrame])
    assert_type(announcements.get_announcements("OGDC", "json"), Optional[Records])
    assert_type(announcements.get_announcements("OGDC", "csv"), Optional[Union[pd.DataFrame, Records]])

    assert_type(snapshot.get_snapshot("OGDC"), Dict[str, Dict[str, str]])



def format_as_a_plain_text(fmt: str) -> None:
    """A format that the checker cannot know gives either form, which the
    caller narrows."""
    either = timeseries.get_intraday("OGDC", fmt)
    assert_type(either, Optional[Union[pd.DataFrame, Records]])
    if isinstance(either, pd.DataFrame):
        frame: pd.DataFrame = either
        print(frame.head())
    elif either is not None:
        rows: Records = either
        print(rows[:1])
    assert_type(timeseries.get_history("OGDC", "1y", fmt), Optional[Union[pd.DataFrame, Records]])
    assert_type(bid_ladder.get_orderbook(format=fmt), Optional[Union[pd.DataFrame, Records]])
    assert_type(basket_roll.get_basket_roll("KSE100", fmt), Optional[Union[pd.DataFrame, Records]])
    assert_type(indices.get_all_indices(fmt),
                Union[Dict[str, Optional[pd.DataFrame]], Dict[str, Optional[Records]]])
    assert_type(record_codec.to_json(pd.DataFrame(), fmt), Union[Records, Dict[str, Any], List[Any]])
    assert_type(fetchers.fetch_post(constants.HISTORICAL_URL, {"month": 1}, kind=fmt), Any)


def more_endpoints() -> None:
    assert_type(historical.get_historical_data("OGDC", date(2024, 1, 1), "2024-02-29", 2, False), pd.DataFrame)
    assert_type(historical.get_multiple_symbols(["OGDC", "PPL"], show_progress=False), pd.DataFrame)
    for url in (constants.get_index_url("KSE100"), constants.get_timeseries_intraday_url("OGDC"),
                constants.get_timeseries_eod_url("OGDC"), constants.get_company_url("OGDC"),
                constants.get_dividend_url("OGDC"), constants.BASE_URL):
        assert_type(url, str)


def the_package_root() -> None:
    assert_type(marquel.get_intraday("OGDC", format="json"), Optional[Records])
    assert_type(marquel.get_index_comparison(None), Optional[pd.DataFrame])
    assert_type(marquel.get_basket_roll("KSE30"), Optional[pd.DataFrame])
    assert_type(marquel.get_snapshot("OGDC"), Dict[str, Dict[str, str]])
    assert_type(marquel.to_json(pd.DataFrame()), Records)
    assert_type(marquel.market.get_indices(), pd.DataFrame)
    assert_type(marquel.__version__, str)


def the_market_module() -> None:
    assert_type(market.top_performers(), Dict[str, pd.DataFrame])
    assert_type(market.sector_summary(), pd.DataFrame)
    assert_type(market.quote_sheet(), pd.DataFrame)
    assert_type(market.get_indices(), pd.DataFrame)
    assert_type(market.get_indices_breakdown(), Dict[str, Any])
    assert_type(market.get_homepage_indices(), pd.DataFrame)


# ---------------------------------------------------------------- analytics


def statistics_on_one_frame(df: pd.DataFrame, market_df: pd.DataFrame) -> None:
    daily: "pd.Series[float]" = stats.returns(df, column=None)
    rolling: "pd.Series[float]" = stats.volatility(df, 20)
    together: float = stats.correlation(df, market_df)
    matrix: pd.DataFrame = stats.correlation_matrix({"OGDC": df, "PPL": market_df})
    slope: float = stats.beta(df, market_df, None)
    shape: float = stats.skewness(df) + stats.kurtosis(df)
    tail: float = stats.var(df, 0.01) + stats.cvar(df, column="CLOSE")
    echo: float = stats.autocorrelation(df, lag=2)
    print(daily, rolling, together, matrix, slope, shape, tail, echo)


def statistics_per_symbol(frames: Dict[str, pd.DataFrame]) -> None:
    daily: Dict[str, "pd.Series[float]"] = stats.returns(frames, "PRICE")
    rolling: Dict[str, "pd.Series[float]"] = stats.volatility(frames)
    shape: Dict[str, float] = stats.skewness(frames)
    peaks: Dict[str, float] = stats.kurtosis(frames)
    tail: Dict[str, float] = stats.var(frames)
    worst: Dict[str, float] = stats.cvar(frames, 0.01)
    echo: Dict[str, float] = stats.autocorrelation(frames, 5)
    print(daily, rolling, shape, peaks, tail, worst, echo)


def ratios_on_one_frame(df: pd.DataFrame, market_df: pd.DataFrame) -> None:
    sharpe: float = performance.sharpe_ratio(df, 0.08, None, 252)
    sortino: float = performance.sortino_ratio(df)
    calmar: float = performance.calmar_ratio(df)
    growth: "pd.Series[float]" = performance.cumulative_returns(df)
    yearly: float = performance.annualized_return(df) - performance.annualized_volatility(df, column=None)
    falls: "pd.Series[float]" = performance.drawdown(df)
    deepest: float = performance.max_drawdown(df)
    spells: "pd.Series[float]" = performance.drawdown_duration(df)
    information: float = performance.information_ratio(df, market_df)
    treynor: float = performance.treynor_ratio(df, market_df)
    alpha: float = performance.jensen_alpha(df, market_df, 0.1)
    odds: float = performance.win_rate(df) + performance.profit_loss_ratio(df) + performance.recovery_factor(df)
    summary: Dict[str, float] = performance.performance_summary(df, 0.08, None)
    print(sharpe, sortino, calmar, growth, yearly, falls, deepest, spells, information, treynor, alpha, odds)
    print(summary["sharpe_ratio"])


def ratios_per_symbol(frames: Dict[str, pd.DataFrame]) -> None:
    sharpe: Dict[str, float] = performance.sharpe_ratio(frames)
    sortino: Dict[str, float] = performance.sortino_ratio(frames, risk_free_rate=0.1)
    calmar: Dict[str, float] = performance.calmar_ratio(frames)
    growth: Dict[str, "pd.Series[float]"] = performance.cumulative_returns(frames)
    yearly: Dict[str, float] = performance.annualized_return(frames)
    spread: Dict[str, float] = performance.annualized_volatility(frames)
    falls: Dict[str, "pd.Series[float]"] = performance.drawdown(frames)
    deepest: Dict[str, float] = performance.max_drawdown(frames)
    spells: Dict[str, "pd.Series[float]"] = performance.drawdown_duration(frames)
    odds: Dict[str, float] = performance.win_rate(frames)
    payoff: Dict[str, float] = performance.profit_loss_ratio(frames)
    recovery: Dict[str, float] = performance.recovery_factor(frames)
    summaries: Dict[str, Dict[str, float]] = performance.performance_summary(frames)
    print(sharpe, sortino, calmar, growth, yearly, spread, falls, deepest, spells, odds, payoff, recovery)
    print(summaries["OGDC"]["max_drawdown"])


def indicators_and_insights(df: pd.DataFrame, frames: Dict[str, pd.DataFrame]) -> None:
    strength: "pd.Series[float]" = indicators.rsi(df, 14, None)
    assert_type(indicators.bollinger_bands(df), Tuple["pd.Series[float]", "pd.Series[float]", "pd.Series[float]"])
    middle, upper, lower = indicators.bollinger_bands(df, 20, 2.0)
    average: "pd.Series[float]" = indicators.moving_average(df, window=50)
    smooth: "pd.Series[float]" = indicators.exponential_moving_average(df, span=12)
    overbought: bool = strength.iloc[-1] > 70 and upper.iloc[-1] > middle.iloc[-1] > lower.iloc[-1]
    print(average, smooth, overbought)

    strengths: Dict[str, "pd.Series[float]"] = indicators.rsi(frames)
    lines: Dict[str, Tuple["pd.Series[float]", "pd.Series[float]", "pd.Series[float]"]] = indicators.macd(frames)
    bands = indicators.bollinger_bands(frames)
    assert_type(bands, Dict[str, Tuple["pd.Series[float]", "pd.Series[float]", "pd.Series[float]"]])
    averages: Dict[str, "pd.Series[float]"] = indicators.moving_average(frames)
    smoothed: Dict[str, "pd.Series[float]"] = indicators.exponential_moving_average(frames, 26)
    line, signal, _ = lines["OGDC"]
    _, upper_band, _ = bands["OGDC"]
    print(strengths, line.iloc[-1] - signal.iloc[-1], upper_band.max(), averages, smoothed)

    reading: Dict[str, Any] = insights.interpret_stock(df)
    patterns: Dict[str, Any] = insights.detect_patterns(df, None)
    print(reading["insights"], patterns["patterns"])


# ---------------------------------------------------------------- core and format


def core_services(df: pd.DataFrame, series: "pd.Series[Any]") -> None:
    cache.cache_set("key", {"a": 1}, 30.0)
    assert_type(cache.cache_get("key"), Any)
    cache.cache_delete("key")
    cache.cache_clear()
    cache.set_cached_approved_roll(df)
    cache.set_cached_barred_roll(df)
    cache.set_cached_combined_listings(df)
    for held in (cache.get_cached_approved_roll(), cache.get_cached_barred_roll(),
                 cache.get_cached_combined_listings()):
        assert_type(held, Optional[pd.DataFrame])
    assert_type(cache.LISTINGS_TTL, float)

    assert_type(clean.clean_numeric_series(series, is_percent=True, as_int=False, default=0), "pd.Series[Any]")
    assert_type(clean.clean_indices_series(series), "pd.Series[str]")

    soup = BeautifulSoup("<table><tr><td><a href='/company/OGDC'>OGDC</a></td></tr></table>", "html.parser")
    cell = soup.find("td")
    assert isinstance(cell, Tag)
    assert_type(code_reader.parse_symbol_from_td(cell), Dict[str, Any])
    assert_type(code_reader.parse_symbols_from_table(soup, None), List[Dict[str, Any]])
    assert_type(code_reader.extract_symbol_from_href("/company/OGDC"), Optional[str])

    assert_type(export.save_dataframe(df, "prices.csv.gz"), str)
    assert_type(fetch.get_html(constants.BASE_URL), Optional[BeautifulSoup])

    assert_type(fetchers.fetch_html(constants.BASE_URL, ttl=60), str)
    assert_type(fetchers.fetch_json(constants.BASE_URL, 10.0), Any)
    assert_type(fetchers.fetch_post(constants.HISTORICAL_URL, {"symbol": "OGDC"}), str)
    assert_type(fetchers.fetch_post(constants.HISTORICAL_URL, {"symbol": "OGDC", "month": 1}, kind="json"), Any)

    assert_type(normalize.normalize_field_names(df, inplace=False), pd.DataFrame)
    assert_type(normalize.normalize_numeric_values(df), pd.DataFrame)
    assert_type(normalize.ensure_no_nulls(df, None), pd.DataFrame)
    assert_type(normalize.ensure_no_nulls(df, {"VOLUME": 0}), pd.DataFrame)

    assert_type(parse.clean_text(" OGDC "), Optional[str])
    assert_type(parse.parse_number("1,234.5"), Optional[float])
    assert_type(parse.parse_percentage("1.5%"), Optional[float])
    assert_type(parse.parse_range("1 - 2"), Optional[Tuple[float, float]])
    assert_type(parse.extract_table_data(soup, table_selector=None), Optional[pd.DataFrame])
    assert_type(parse.extract_stats_items(soup), Dict[str, Any])
    assert_type(parse.extract_json_data("{}"), Optional[Dict[str, Any]])

    assert_type(parsers.parse_timeseries_intraday_json({"data": []}), Optional[pd.DataFrame])
    assert_type(parsers.parse_timeseries_eod_json({"data": []}), Optional[pd.DataFrame])
    for frame in (parsers.parse_quote_sheet_html(""), parsers.parse_bid_ladder_html(""),
                  parsers.parse_sector_summary_html(""), parsers.parse_basket_roll_html("")):
        assert_type(frame, pd.DataFrame)
    assert_type(parsers.parse_performers_html(""), Dict[str, pd.DataFrame])
    assert_type(parsers.parse_performers_json({}), Dict[str, pd.DataFrame])
    assert_type(parsers.parse_snapshot_html(""), Dict[str, Dict[str, str]])

    assert_type(utils.validate_symbol("ogdc"), str)
    assert_type(utils.normalize_symbol("OGDCXD"), str)
    assert_type(utils.format_period("1y"), Tuple[datetime, datetime])
    assert_type(utils.round_numeric_values(1.2345, decimals=3), Any)
    assert_type(utils.get_psx_gauge_strip_codes(), Dict[str, str])
    assert_type(utils.get_sector_code_to_name_map(), Dict[str, str])
    for item in utils.progress([1, 2], desc="months", file=sys.stderr):
        assert_type(item, int)


def formatting(df: pd.DataFrame) -> None:
    assert_type(record_codec.to_json(df), Records)
    assert_type(record_codec.to_json(df, "records"), Records)
    assert_type(record_codec.to_json(df, orient="index"), Union[Records, Dict[str, Any], List[Any]])
    assert_type(record_codec.to_json_string(df, indent=4), str)
    assert_type(record_codec.format_json_for_api(df), Dict[str, Any])
    assert_type(record_codec.clean_json_data({"a": [1, None]}), Any)

    assert_type(tables.beautify_dataframe(df, symbol=None), pd.DataFrame)
    assert_type(beautify_dataframe(df), pd.DataFrame)
    assert_type(beautify_from_utils(df, "OGDC"), pd.DataFrame)
    assert_type(tables.format_dataframe_display(df), pd.DataFrame)
    for text in (tables.format_currency(1234.5), tables.format_percentage(0.0115), tables.format_volume("3400179")):
        assert_type(text, str)
