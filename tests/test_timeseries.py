import calendar
import datetime
import json
import typing

import pandas as pd
import pytest
import requests

from marquel.core import parsers, utils
from marquel.endpoints import timeseries
from plain_signature import plain_signature
from portal import read_page

EOD = "/timeseries/eod/OGDC"
INTRADAY = "/timeseries/int/OGDC"


def stamp(text):
    """Seconds since 1970 of a UTC date-time text."""
    return calendar.timegm(datetime.datetime.fromisoformat(text).timetuple())


def fixture_json(name):
    return json.loads(read_page(name))


# ---------------------------------------------------------------- series parsers


@pytest.mark.parametrize(
    "rows, expected",
    [
        # 06:30 UTC is 11:30 in Karachi (UTC+5).
        ([[stamp("2024-01-15 06:30:00"), 100.5, 1000]], [("2024-01-15 11:30:00", 100.5, 1000)]),
        ([[stamp("2024-01-15 06:30:00") * 1000, 100.5, 1000]], [("2024-01-15 11:30:00", 100.5, 1000)]),
        # newest first on the portal: sorted by time here; every tick is kept
        ([[stamp("2024-01-15 11:00:01"), 2, 20], [stamp("2024-01-15 04:14:59"), 1, 10]],
         [("2024-01-15 09:14:59", 1, 10), ("2024-01-15 16:00:01", 2, 20)]),
        # a row without a volume keeps its price; rows that cannot be placed in time drop out
        ([[stamp("2024-01-15 06:30:00"), 100.5], ["soon", 1, 2], "tick", [], [None, 1, 2]],
         [("2024-01-15 11:30:00", 100.5, None)]),
    ],
)
def test_intraday_ticks_in_exchange_time(rows, expected):
    df = parsers.parse_timeseries_intraday_json({"status": 1, "data": rows})
    assert list(df.columns) == ["TIMESTAMP", "PRICE", "VOLUME"] and df.index.name == "DATETIME"
    assert df.index.equals(pd.DatetimeIndex(df["TIMESTAMP"]).rename("DATETIME"))
    got = [(str(t), p, None if pd.isna(v) else v) for t, p, v in df.itertuples(index=False)]
    assert got == expected


@pytest.mark.parametrize(
    "first_stamp, day",
    [
        (stamp("2024-01-15 00:00:00"), "2024-01-15"),  # midnight UTC
        (stamp("2024-01-14 19:00:00"), "2024-01-15"),  # midnight in Karachi
        (stamp("2024-01-15 04:15:00") * 1000, "2024-01-15"),  # milliseconds
        (10**12 + 1, "2001-09-09"),  # milliseconds from just above 10^12
    ],
)
def test_end_of_day_rows_fall_on_the_trading_day(first_stamp, day):
    df = parsers.parse_timeseries_eod_json({"data": [[first_stamp, 106.9, 5233000, 107.5]]})
    assert list(df.columns) == ["TIMESTAMP", "CLOSE", "VOLUME", "OPEN"] and df.index.name == "DATE"
    assert df.index.tolist() == [pd.Timestamp(day)] and df["TIMESTAMP"].tolist() == [pd.Timestamp(day)]
    assert df.iloc[0, 1:].tolist() == [106.9, 5233000, 107.5]


def test_a_time_stamp_of_exactly_ten_to_the_twelve_counts_seconds():
    # 10^12 seconds lie beyond the dates pandas holds: the row cannot be placed.
    assert parsers.parse_timeseries_eod_json({"data": [[10**12, 1.0, 1, 1.0]]}).empty


def test_end_of_day_fixture_reads_whole():
    df = parsers.parse_timeseries_eod_json(fixture_json("timeseries_eod_ogdc.json"))
    assert len(df) == 1305 and df.index.is_monotonic_increasing and df.index.is_unique
    assert df.index[-1] == pd.Timestamp("2024-12-17") and (df.index.normalize() == df.index).all()
    assert df["VOLUME"].dtype == "int64"


@pytest.mark.parametrize("bad", [2**63, 10**30, 1e19, float("inf"), float("-inf")])
@pytest.mark.parametrize("fetch, path", [(timeseries.get_history, EOD), (timeseries.get_intraday, INTRADAY)])
def test_a_time_stamp_out_of_range_costs_only_its_row(portal, fetch, path, bad):
    # Placed first, where the unit of the series (seconds or milliseconds) is read.
    portal.json(path, {"status": 1, "data": [[bad, 2.5, 20, 2.5], [stamp("2024-01-15 06:30:00"), 1.5, 10, 1.5]]})
    df = fetch("OGDC")
    assert df["VOLUME"].tolist() == [10] and df.index[0].date() == datetime.date(2024, 1, 15)


@pytest.mark.parametrize("parse", [parsers.parse_timeseries_intraday_json, parsers.parse_timeseries_eod_json])
@pytest.mark.parametrize("document", [{}, {"data": None}, {"data": {"TIMESTAMP": [1]}}, [[1, 2, 3]], "x", None])
def test_documents_without_rows_give_none(parse, document):
    assert parse(document) is None


@pytest.mark.parametrize("parse", [parsers.parse_timeseries_intraday_json, parsers.parse_timeseries_eod_json])
def test_empty_series_gives_an_empty_frame(parse):
    df = parse({"data": []})
    assert df.empty and df.columns[0] == "TIMESTAMP"


# ---------------------------------------------------------------- standalone parsers


def ticks_at(*utc_times):
    return {"data": [[stamp(t), 100.0 + i, 10 * i] for i, t in enumerate(utc_times)]}


@pytest.mark.parametrize(
    "data, kept",
    [
        (ticks_at("2024-01-15 06:30:00"), ["2024-01-15 11:30:00"]),
        # trading hours 09:15 to 16:00 Karachi, both included
        (ticks_at("2024-01-15 04:14:59", "2024-01-15 04:15:00", "2024-01-15 11:00:00", "2024-01-15 11:00:01"),
         ["2024-01-15 09:15:00", "2024-01-15 16:00:00"]),
        (ticks_at("2024-01-15 06:00:00", "2024-01-15 05:00:00"), ["2024-01-15 10:00:00", "2024-01-15 11:00:00"]),
        (ticks_at("2024-01-15 02:00:00", "2024-01-15 13:00:00"), []),
    ],
)
def test_standalone_intraday_parser_keeps_trading_hours(data, kept):
    df = timeseries._parse_intraday_data(data, "OGDC")
    assert [str(t) for t in df.index] == kept
    assert list(df.columns) == ["PRICE", "VOLUME", "SYMBOL"] and df.index.name == "DATETIME"
    assert (df["SYMBOL"] == "OGDC").all()


def test_standalone_intraday_parser_reads_one_tick():
    df = timeseries._parse_intraday_data(ticks_at("2024-01-15 06:30:00"), "ogdc")
    assert df.iloc[0].tolist() == [100.0, 0, "ogdc"]


@pytest.mark.parametrize(
    "data, columns",
    [
        ({"data": []}, ["TIMESTAMP", "PRICE", "VOLUME", "SYMBOL"]),
        ({"data": {"TIMESTAMP": [stamp("2024-01-15 06:30:00")], "PRICE": [100.5]}},
         ["TIMESTAMP", "PRICE", "VOLUME", "SYMBOL"]),
    ],
)
def test_standalone_intraday_parser_reads_columns(data, columns):
    df = timeseries._parse_intraday_data(data, "OGDC")
    assert list(df.columns) == columns
    if len(df):
        assert str(df.index[0]) == "2024-01-15 11:30:00" and df["VOLUME"].iloc[0] is None


@pytest.mark.parametrize(
    "data, error_logged",
    [
        ({}, False),
        ({"data": [{"t": 1, "p": 2, "v": 3}]}, False),
        ({"data": [[1, 2]]}, False),
        ({"data": [[stamp("2024-01-15 06:30:00") * 1000, 1.0, 2]]}, True),  # milliseconds are refused here
        ({"data": [[1, 2, 3, 4]]}, True),
    ],
)
def test_standalone_intraday_parser_gives_none(logged, data, error_logged):
    assert timeseries._parse_intraday_data(data, "OGDC") is None
    errors = [m for level, m in logged if level == "ERROR"]
    assert len(errors) == error_logged
    assert all(m.startswith("Error parsing intraday data: ") for m in errors)


@pytest.mark.parametrize(
    "first_stamp, date",
    [
        (stamp("2024-01-15 00:00:00"), "2024-01-15 00:00:00"),
        (stamp("2024-01-15 04:15:00") * 1000, "2024-01-15 04:15:00"),
        (10**12 + 1, "2001-09-09 01:46:40.001000"),
    ],
)
def test_standalone_end_of_day_parser(first_stamp, date):
    data = {"data": [[first_stamp, 106.9, 5233000, 107.5]]}
    df = timeseries._parse_historical_data(data, "OGDC", "1y")
    assert [str(t) for t in df.index] == [date] and df.index.name == "DATE"
    assert df.iloc[0].tolist() == [106.9, 107.5, 106.9, 106.9, 5233000, "OGDC"]
    assert list(df.columns) == ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "SYMBOL"]


@pytest.mark.parametrize(
    "data",
    [{}, {"data": [[1, 2, 3]]}, {"data": [[1, 2]]}, {"data": [{"a": 1}]}, {"data": [[10**12, 1, 2, 3]]}],
)
def test_standalone_end_of_day_parser_gives_none(logged, data):
    assert timeseries._parse_historical_data(data, "OGDC", "1y") is None
    assert logged == []


def test_standalone_end_of_day_parser_sorts_and_reads_empty_series():
    rows = [[stamp("2024-01-16 00:00:00"), 2, 20, 2], [stamp("2024-01-15 00:00:00"), 1, 10, 1]]
    assert timeseries._parse_historical_data({"data": rows}, "X", "")["CLOSE"].tolist() == [1, 2]
    empty = timeseries._parse_historical_data({"data": []}, "X", "")
    assert empty.empty and list(empty.columns) == ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "SYMBOL"]


@pytest.mark.parametrize(
    "call", [lambda: timeseries._parse_intraday_data([], "X"), lambda: timeseries._parse_historical_data({}, 1, "1y")]
)
def test_standalone_parsers_check_their_arguments(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- endpoints


def daily_series_to_today(days):
    today = datetime.date.today()
    dates = [today - datetime.timedelta(days=k) for k in range(days)]
    return {"status": 1, "data": [[calendar.timegm(d.timetuple()), 100.0 + k, 1000 + k, 99.0] for k, d in enumerate(dates)]}


@pytest.mark.parametrize("period", ["1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y"])
def test_history_is_cut_to_the_period(portal, period):
    portal.json(EOD, daily_series_to_today(6 * 366))
    df = timeseries.get_history("OGDC", period)
    start, end = utils.format_period(period)
    assert len(df) == (end - start).days  # one row per calendar day of the window
    assert df.index.min() >= start - datetime.timedelta(days=1) and df.index.max() <= end
    assert df.index.is_monotonic_increasing


@pytest.mark.parametrize("period, rows", [("1d", 2), ("5d", 4), ("1mo", 22), ("1y", 262)])
def test_history_of_a_series_that_ended_keeps_its_last_window(portal, period, rows):
    # The fixture ends on 2024-12-17: the window is moved to end at the newest row.
    portal.page(EOD, "timeseries_eod_ogdc.json", content_type="application/json")
    df = timeseries.get_history("OGDC", period)
    assert df.index[-1] == pd.Timestamp("2024-12-17") and len(df) == rows


def test_history_as_records(portal):
    portal.page(EOD, "timeseries_eod_ogdc.json", content_type="application/json")
    records = timeseries.get_history("OGDC", "5d", format="json")
    assert records[-1] == {"TIMESTAMP": "2024-12-17 00:00:00", "CLOSE": 40.28, "VOLUME": 1540470, "OPEN": 40.4}
    assert len(records) == 4
    assert isinstance(timeseries.get_history("OGDC", "5d", format="JSON"), pd.DataFrame)


def test_history_is_cached_for_an_hour(portal):
    portal.json(EOD, daily_series_to_today(40))
    first = timeseries.get_history("OGDC", "1mo")
    second = timeseries.get_history("ogdc", "5d")
    assert len(portal.calls) == 1 and len(first) == 30 and len(second) == 5


def test_history_keeps_the_whole_series_for_a_period_it_cannot_read(portal):
    portal.json(EOD, daily_series_to_today(40))
    assert len(timeseries.get_history("OGDC", "10d")) == 40


def test_history_window_ending_before_it_starts_keeps_the_last_row(portal, monkeypatch):
    now = datetime.datetime.now()
    monkeypatch.setattr(timeseries, "format_period", lambda period: (now, now - datetime.timedelta(days=10)))
    portal.json(EOD, daily_series_to_today(40))
    df = timeseries.get_history("OGDC")
    assert len(df) == 1 and df.index[0] == pd.Timestamp(datetime.date.today())


def test_history_of_a_series_with_a_date_column(portal, monkeypatch):
    today = datetime.date.today()
    days = [str(today - datetime.timedelta(days=k)) for k in (400, 3, 2)]
    monkeypatch.setattr(timeseries, "parse_timeseries_eod_json", lambda data: pd.DataFrame({"DATE": days, "CLOSE": [1.0, 2.0, 3.0]}))
    portal.json(EOD, {"data": []})
    df = timeseries.get_history("OGDC", "1mo")
    assert df.index.name == "DATE" and "DATE" not in df.columns
    assert df["CLOSE"].tolist() == [2.0, 3.0]


def test_intraday_ticks(portal):
    portal.page(INTRADAY, "timeseries_int_ogdc.json", content_type="application/json")
    df = timeseries.get_intraday("OGDC")
    assert len(df) == 242 and df.index.is_monotonic_increasing
    assert str(df.index[0]) == "2024-12-16 09:30:00" and str(df.index[-1]) == "2024-12-17 15:30:00"
    records = timeseries.get_intraday("OGDC", format="json")
    assert list(records[0]) == ["TIMESTAMP", "PRICE", "VOLUME"] and records[0]["TIMESTAMP"] == "2024-12-16 09:30:00"
    assert isinstance(timeseries.get_intraday("OGDC", format="JSON"), pd.DataFrame)
    assert len(portal.calls) == 1  # cached for a minute


def failing_answers():
    return [
        ("500", lambda portal, path: portal.text(path, "oops", status=500)),
        ("not json", lambda portal, path: portal.text(path, "<html>maintenance</html>")),
        ("time-out", lambda portal, path: portal.fail(path, requests.exceptions.ReadTimeout("slow"))),
        ("connection", lambda portal, path: portal.fail(path, requests.exceptions.ConnectionError("down"))),
        ("no rows", lambda portal, path: portal.json(path, {"status": 0, "message": "not found"})),
        ("empty", lambda portal, path: portal.json(path, {"status": 1, "data": []})),
        ("JSON list", lambda portal, path: portal.json(path, [])),
    ]


@pytest.mark.parametrize("name, answer", failing_answers(), ids=[n for n, _ in failing_answers()])
@pytest.mark.parametrize("fetch, path", [(timeseries.get_history, EOD), (timeseries.get_intraday, INTRADAY)])
def test_every_failure_gives_none_quietly(portal, logged, fetch, path, name, answer):
    answer(portal, path)
    assert fetch("OGDC") is None
    assert fetch("OGDC", format="json") is None
    assert logged == []


@pytest.mark.parametrize("fetch", [timeseries.get_history, timeseries.get_intraday])
def test_a_refused_symbol_gives_none_without_a_request(portal, fetch):
    assert fetch("OG/DC") is None
    assert len(portal.calls) == 0


@pytest.mark.parametrize("fetch", [timeseries.get_history, timeseries.get_intraday])
def test_arguments_are_checked(fetch):
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        fetch(None)
    with pytest.raises(TypeError, match="Argument 'format' has incorrect type"):
        fetch("OGDC", format=1)


def test_module_shape():
    assert timeseries.get_history.__doc__ and "get_historical_data" in timeseries.get_history.__doc__
    assert plain_signature(timeseries.get_history) == (
        "(symbol, period='1y', format='dataframe', show_progress=False)"
    )
    assert not hasattr(timeseries, "_N")
    assert timeseries.pd is pd and [getattr(timeseries, name) for name in ("Any", "Dict", "Optional", "Union")] == [
        typing.Any, typing.Dict, typing.Optional, typing.Union]
