import datetime
import inspect
import io
import json
import sys
import threading
import time
import typing
from urllib.parse import parse_qs

import pandas as pd
import pytest
import requests
from bs4 import BeautifulSoup
from responses import matchers

import marquel.core.fetchers as fetchers
from marquel.core.errors import PSXNotFoundError
from marquel.endpoints import historical
from plain_signature import plain_signature
from portal import read_page

HISTORY = "/historical"
COLUMNS = ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]


def serve_month(portal, year, month, symbol="OGDC", page=None, **answer):
    form = {"month": month, "year": year, "symbol": symbol}
    if page is None and not answer:
        page = f"historical_ogdc_{year}_{month:02d}.html"
    body = read_page(page) if page else answer.pop("body", "")
    portal.text(HISTORY, body, method="POST", form=form, **answer)


def posted_forms(portal):
    return [{k: v[0] for k, v in parse_qs(call.request.body).items()} for call in portal.calls]


def month_frame(close_by_day):
    index = pd.DatetimeIndex(list(close_by_day), name="TIME")
    return pd.DataFrame({name: list(close_by_day.values()) for name in COLUMNS}, index=index)


# ---------------------------------------------------------------- download


def test_two_months_take_two_posts_and_keep_whole_months(portal):
    serve_month(portal, 2023, 12)
    serve_month(portal, 2024, 1)

    df = historical.get_historical_data("OGDC", "2023-12-15", "2024-01-10", show_progress=False)

    forms = sorted(posted_forms(portal), key=lambda form: (form["year"], form["month"]))
    assert forms == [
        {"month": "12", "year": "2023", "symbol": "OGDC"},
        {"month": "1", "year": "2024", "symbol": "OGDC"},
    ]
    assert all(call.request.method == "POST" for call in portal.calls)
    assert list(df.columns) == COLUMNS and df.index.name == "TIME"
    assert df.index.is_unique and df.index.is_monotonic_increasing
    assert df.index[0] == pd.Timestamp("2023-12-01") and df.index[-1] == pd.Timestamp("2024-01-31")
    assert len(df) == 21 + 23
    # The last row of the January page: Jan 31, 2024, 92.65 / 93.04 / 90.66 / 90.79, 6,767,922.
    assert df.loc["2024-01-31"].tolist() == [92.65, 93.04, 90.66, 90.79, 6767922]


@pytest.mark.filterwarnings("error")
def test_table_cells_become_numbers_and_unreadable_dates_drop_out():
    soup = BeautifulSoup(read_page("historical_cells.html"), "html.parser")

    df = historical._parse_html_table(soup)

    assert df.index.tolist() == [pd.Timestamp(d) for d in ("2024-03-01", "2024-03-04", "2024-03-05")]
    assert df.loc["2024-03-04"].tolist() == [1234.5, 1250, 1200, 1240.25, 1234]  # "1,234" -> 1234
    assert df.loc["2024-03-01"].tolist() == [10, 11.5, 9, 10.5, 700]  # fragments joined, blanks trimmed
    row = df.loc["2024-03-05"]  # seven cells: the first six are read
    assert row["OPEN"] == 12.5 and pd.isna(row["HIGH"]) and pd.isna(row["VOLUME"])  # "-" -> missing
    assert not df.index.hasnans  # the "Holiday" row is gone, not kept under NaT


@pytest.mark.parametrize(
    "page",
    ["<p>No data</p>", "<table><tr><th>TIME</th></tr><tr><td>Mar 1, 2024</td><td>1</td><td>2</td><td>3</td><td>4</td></tr></table>"],
)
def test_pages_without_full_rows_give_an_empty_frame(page):
    df = historical._parse_html_table(BeautifulSoup(page, "html.parser"))
    assert df.empty and list(df.columns) == []


def test_a_failed_month_is_skipped_with_a_warning(portal, logged):
    serve_month(portal, 2024, 1, symbol="ogdc", page="historical_ogdc_2024_01.html")
    serve_month(portal, 2024, 2, symbol="ogdc", status=500, body="Server Error")
    serve_month(portal, 2024, 3, symbol="ogdc", page="historical_ogdc_2024_02.html")

    df = historical.get_historical_data("ogdc", "2024-01-20", "2024-03-05", show_progress=False)

    assert len(df) == 23 + 21
    assert ("WARNING", "HTTP error fetching ogdc for 2/2024: HTTP 500 for https://dps.psx.com.pk/historical") in logged


@pytest.mark.parametrize(
    "failure, warning",
    [
        (requests.exceptions.ReadTimeout("read timed out"),
         "HTTP error fetching OGDC for 2/2024: PSX API request timed out after 30.0 seconds: "
         "https://dps.psx.com.pk/historical"),
        (requests.exceptions.ConnectionError("refused"),
         "HTTP error fetching OGDC for 2/2024: PSX API connection error: refused"),
    ],
)
def test_a_month_that_cannot_be_fetched_is_skipped(portal, logged, failure, warning):
    serve_month(portal, 2024, 1)
    portal.mock.add("POST", portal.url(HISTORY), body=failure,
                    match=[matchers.urlencoded_params_matcher({"month": "2", "year": "2024", "symbol": "OGDC"})])

    df = historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", show_progress=False)

    assert df.index.month.unique().tolist() == [1]
    assert ("WARNING", warning) in logged


def test_a_month_whose_parsing_fails_is_skipped(portal, logged, monkeypatch):
    serve_month(portal, 2024, 1)

    def broken_table(soup):
        raise KeyError("td")

    monkeypatch.setattr(historical, "_parse_html_table", broken_table)
    with pytest.raises(PSXNotFoundError):
        historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", show_progress=False)
    assert ("WARNING", "Error fetching OGDC for 1/2024: 'td'") in logged


@pytest.mark.parametrize(
    "january, february, cause",
    [
        ({"status": 500, "body": ""}, {"body": "<table></table>"}, "HTTP 500 for https://dps.psx.com.pk/historical"),
        ({"body": requests.ConnectionError("refused")}, {"body": requests.ConnectionError("unreachable")},
         "PSX API connection error: unreachable"),
        ({"body": "<table></table>"}, {"body": "<p>No data</p>"}, None),
    ],
    ids=["a-month-failed", "network-down", "no-rows-anywhere"],
)
def test_no_rows_in_any_month_raises_not_found_from_the_last_failure(portal, january, february, cause):
    serve_month(portal, 2024, 1, **january)
    serve_month(portal, 2024, 2, **february)

    with pytest.raises(PSXNotFoundError) as raised:
        historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", show_progress=False)
    assert str(raised.value) == "No historical data found for OGDC"
    assert len(portal.calls) == 2
    # The latest month that failed says why; months that merely hold no rows name no cause.
    assert (raised.value.__cause__ and str(raised.value.__cause__)) == cause


# A pool of the application's own that writes into a month's failure slot (the
# task's __self__) something that is no exception.
POOL_WITH_A_STRANGE_FAILURE = """
import concurrent.futures, json
import marquel.endpoints.historical as historical

class Pool(concurrent.futures.ThreadPoolExecutor):
    def submit(self, task, *args):
        task.__self__[args[-1]] = 5
        return super().submit(lambda: historical._preprocess_data([]))

historical.ThreadPoolExecutor = Pool
try:
    historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", show_progress=False)
except TypeError as error:
    print(json.dumps(str(error)))
"""


def test_a_failure_that_is_no_exception_is_a_type_error(run_python):
    done = run_python(POOL_WITH_A_STRANGE_FAILURE)
    assert json.loads(done.stdout) == "exception causes must derive from BaseException"


def test_every_call_sends_every_month_again(portal):
    serve_month(portal, 2023, 12)
    serve_month(portal, 2024, 1)
    first = historical.get_historical_data("OGDC", "2023-12-01", "2024-01-31", show_progress=False)
    second = historical.get_historical_data("OGDC", "2023-12-01", "2024-01-31", show_progress=False)
    assert len(portal.calls) == 4 and first.equals(second)


@pytest.mark.parametrize("late_month", [1, 2])
def test_months_join_in_calendar_order_whatever_finishes_last(monkeypatch, late_month):
    # Both tables hold 2024-02-01; the later month's row wins, however the threads run.
    frames = {1: month_frame({"2024-01-31": 5.0, "2024-02-01": 1.0}), 2: month_frame({"2024-02-01": 2.0})}

    def download(symbol, month):
        if month.month == late_month:
            time.sleep(0.2)
        return frames[month.month]

    monkeypatch.setattr(historical, "_download_data", download)
    df = historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", show_progress=False)
    assert df["CLOSE"].tolist() == [5.0, 2.0]


@pytest.mark.parametrize("after_a_reset", [False, True])
def test_requests_leave_the_throttle_interval_apart(portal, monkeypatch, after_a_reset):
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.25)
    sent = []  # the mocked adapter answers where a request leaves
    page = read_page("historical_ogdc_2024_01.html")

    def answer(request):
        sent.append(time.monotonic())
        return 200, {}, page

    portal.mock.add_callback("POST", portal.url(HISTORY), callback=answer)
    if after_a_reset:  # a connection error's remedy, right after a request
        fetchers.fetch_post(portal.url(HISTORY), {"month": 12, "year": 2023, "symbol": "OGDC"})
        fetchers._reset_session()
    historical.get_historical_data("OGDC", "2024-01-01", "2024-06-30", max_workers=5, show_progress=False)

    gaps = [later - earlier for earlier, later in zip(sent, sent[1:])]
    # The worker that builds the session sends after its build, a little
    # less than the interval before the next.
    assert len(sent) == 6 + after_a_reset and min(gaps) >= 0.25 - 0.03


# ---------------------------------------------------------------- threads


def test_no_thread_outlives_a_call(portal):
    baseline = threading.active_count()
    serve_month(portal, 2024, 1)
    historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", show_progress=False)
    assert threading.active_count() == baseline
    with pytest.raises(PSXNotFoundError):
        historical.get_historical_data("OGDC", "2023-01-01", "2023-06-30", show_progress=False)
    assert threading.active_count() == baseline


class Interrupted(BaseException):
    pass


def test_an_interruption_stops_the_download_and_its_threads(monkeypatch):
    baseline = threading.active_count()
    started = []

    def download(symbol, month):
        started.append(month)
        raise Interrupted()

    monkeypatch.setattr(historical, "_download_data", download)
    with pytest.raises(Interrupted):
        historical.get_historical_data("OGDC", "2024-01-01", "2024-12-31", max_workers=1, show_progress=False)
    assert threading.active_count() == baseline
    assert len(started) < 12  # the months not yet started are cancelled


def test_a_progress_wrapper_that_stops_early_loses_no_month(monkeypatch):
    def first_only(iterable, **options):
        for task in iterable:
            yield task
            return

    monkeypatch.setattr(historical, "tqdm", first_only)
    monkeypatch.setattr(historical, "_download_data", lambda symbol, month: month_frame({str(month): float(month.month)}))
    df = historical.get_historical_data("OGDC", "2024-01-01", "2024-04-30")
    assert df["CLOSE"].tolist() == [1.0, 2.0, 3.0, 4.0]


def test_an_interruption_in_the_progress_loop_leaves_no_thread(monkeypatch):
    baseline = threading.active_count()

    def interrupted_bar(iterable, **options):
        for task in iterable:
            yield task
            raise KeyboardInterrupt

    def slow_download(symbol, month):
        time.sleep(0.05)
        return month_frame({str(month): 1.0})

    monkeypatch.setattr(historical, "tqdm", interrupted_bar)
    monkeypatch.setattr(historical, "_download_data", slow_download)
    with pytest.raises(KeyboardInterrupt):
        historical.get_historical_data("OGDC", "2024-01-01", "2024-12-31", max_workers=2)
    assert threading.active_count() == baseline


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"max_workers": 0}, ValueError, "max_workers must be greater than 0"),
        ({"max_workers": -3.7}, ValueError, "max_workers must be greater than 0"),
        ({"start_date": "2024/03/01"}, ValueError, "time data '2024/03/01' does not match format '%Y-%m-%d'"),
        ({"end_date": "2024-02-30"}, ValueError, "day is out of range for month"),
        ({"end_date": 20240301}, AttributeError, "'int' object has no attribute 'year'"),
        ({"start_date": None, "end_date": 20240301}, TypeError,
         "unsupported operand type(s) for -: 'int' and 'datetime.timedelta'"),
        ({"symbol": b"OGDC"}, TypeError, "Argument 'symbol' has incorrect type (expected str, got bytes)"),
    ],
)
def test_invalid_arguments_fail_before_any_request(portal, kwargs, error, text):
    arguments = {"symbol": "OGDC", "start_date": "2024-01-01", "end_date": "2024-03-31", **kwargs}
    with pytest.raises(error) as raised:
        historical.get_historical_data(**arguments)
    assert str(raised.value) == text
    assert len(portal.calls) == 0


class MonthOf:
    """A date of its own kind: only year and month."""

    def __init__(self, year, month):
        self.year, self.month = year, month


def test_dates_need_only_a_year_and_a_month(monkeypatch):
    fetched = []

    def download(symbol, month):
        fetched.append(month)
        return month_frame({str(month): 1.0})

    monkeypatch.setattr(historical, "_download_data", download)
    df = historical.get_historical_data("OGDC", MonthOf(2023, 12), pd.Timestamp("2024-01-10 09:30"), show_progress=False)
    assert sorted(fetched) == [datetime.date(2023, 12, 1), datetime.date(2024, 1, 1)] and len(df) == 2


def test_a_range_without_months_warns_and_gives_an_empty_frame(portal, logged):
    df = historical.get_historical_data("OGDC", "2024-05-01", "2024-03-31")
    assert df.empty and len(portal.calls) == 0
    assert ("WARNING", "No date range generated for OGDC") in logged


@pytest.mark.parametrize(
    "start, end, months",
    [
        (datetime.date(2025, 1, 15), datetime.date(2025, 3, 20), [(2025, 1), (2025, 2), (2025, 3)]),
        (datetime.date(2023, 12, 15), datetime.datetime(2024, 1, 10, 9, 30), [(2023, 12), (2024, 1)]),
        (datetime.date(2024, 3, 20), datetime.date(2024, 3, 5), [(2024, 3)]),
        (datetime.date(2024, 5, 1), datetime.date(2024, 3, 31), []),
    ],
)
def test_month_starts_of_a_range(start, end, months):
    starts = historical._generate_date_range(start, end)
    assert starts == [datetime.date(y, m, 1) for y, m in months]
    assert all(type(day) is datetime.date for day in starts)


@pytest.mark.parametrize(
    "today, months",
    [
        (datetime.date(2024, 6, 12), [(2024, 5), (2024, 6)]),
        (datetime.date(2024, 5, 31), [(2024, 5)]),
        (datetime.date(2023, 3, 2), [(2023, 1), (2023, 2), (2023, 3)]),
        (datetime.date(2024, 3, 1), [(2024, 1), (2024, 2), (2024, 3)]),
    ],
)
def test_without_dates_the_last_thirty_days_are_fetched(monkeypatch, today, months):
    class Today(datetime.date):
        @classmethod
        def today(cls):
            return today

    fetched = []

    def download(symbol, month):
        fetched.append((month.year, month.month))
        return month_frame({str(month): 1.0})

    monkeypatch.setattr(historical, "date", Today)
    monkeypatch.setattr(historical, "_download_data", download)
    historical.get_historical_data("OGDC", show_progress=False)
    assert sorted(fetched) == months


# ---------------------------------------------------------------- progress


def test_progress_bar_counts_the_months(monkeypatch):
    bars = []

    def bar(iterable, **options):
        bars.append(options)
        return iterable

    monkeypatch.setattr(historical, "tqdm", bar)
    monkeypatch.setattr(historical, "_download_data", lambda symbol, month: month_frame({str(month): 1.0}))
    historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29")
    historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", show_progress=False)
    assert bars == [{"total": 2, "desc": "OGDC months"}]


def test_without_tqdm_the_loops_run_plainly(run_python):
    done = run_python("""
        import inspect, sys
        sys.modules["tqdm"] = None
        import pandas as pd
        from marquel.endpoints import historical
        months = [1, 2]
        assert historical.tqdm(months, total=2, desc="x") is months
        assert historical.tqdm(x=months) is months
        assert str(inspect.signature(historical.tqdm)) == "(x, **kwargs)"
        frame = lambda symbol, month: pd.DataFrame({"CLOSE": [1.0]}, index=pd.DatetimeIndex([str(month)], name="TIME"))
        historical._download_data = frame
        df = historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29")
        assert len(df) == 2
        both = historical.get_multiple_symbols(["A", "B"], "2024-01-01", "2024-01-31")
        assert len(both) == 2
    """)
    assert done.stdout == "" and done.stderr == ""


def test_without_loguru_the_download_logs_nowhere(run_python):
    done = run_python("""
        import sys
        sys.modules["loguru"] = None
        from marquel.core.errors import PSXHTTPError, PSXNotFoundError
        from marquel.endpoints import historical
        assert isinstance(historical.logger, historical._N)
        def refused(*args, **kwargs):
            raise PSXHTTPError("HTTP 503 for https://dps.psx.com.pk/historical")
        historical.fetch_post = refused
        try:
            historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", show_progress=False)
        except PSXNotFoundError:
            pass
        else:
            raise AssertionError("no error")
    """)
    assert done.stdout == "" and done.stderr == ""


def test_module_shape():
    assert historical.HEADERS == ["TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]
    assert historical.HISTORICAL_URL == "https://dps.psx.com.pk/historical"
    assert plain_signature(historical.get_historical_data) == (
        "(symbol, start_date=None, end_date=None, max_workers=5, show_progress=True)"
    )
    assert not hasattr(historical, "_N")
    assert historical.pd is pd and historical.List is typing.List and historical.Union is typing.Union
    assert historical.Optional is typing.Optional


# ---------------------------------------------------------------- several symbols


def test_several_symbols_stack_under_symbol_and_time(portal, logged, capsys):
    serve_month(portal, 2024, 1)
    serve_month(portal, 2024, 1, symbol="BAD", status=500, body="")

    df = historical.get_multiple_symbols(["OGDC", "BAD"], "2024-01-01", "2024-01-31")

    assert df.index.names == ["Symbol", "TIME"] and list(df.columns) == COLUMNS
    assert df.index.get_level_values("Symbol").unique().tolist() == ["OGDC"]
    assert df.index.is_monotonic_increasing and len(df) == 23
    assert ("WARNING", "Error fetching data for BAD: No historical data found for BAD") in logged
    assert capsys.readouterr().out == "\n\u26a0\ufe0f  1 symbol(s) failed: ['BAD']\n"


@pytest.mark.parametrize(
    "bad, warning",
    [
        (7, "Error fetching data for 7: Argument 'symbol' has incorrect type (expected str, got int)"),
        ("OG\udcffDC", "Error fetching data for OG\udcffDC: No historical data found for OG\udcffDC"),
    ],
    ids=["not text", "lone surrogate"],
)
def test_a_symbol_that_cannot_be_fetched_costs_only_its_rows(portal, logged, bad, warning):
    serve_month(portal, 2024, 1)
    df = historical.get_multiple_symbols(["OGDC", bad], "2024-01-01", "2024-01-31", show_progress=False)
    assert df.index.get_level_values("Symbol").unique().tolist() == ["OGDC"] and len(df) == 23
    assert ("WARNING", warning) in logged


@pytest.mark.parametrize("show_progress, bars", [(True, [(["A", "B"], {"desc": "Fetching symbols"})]), (False, [])])
def test_one_bar_over_the_symbols(monkeypatch, show_progress, bars):
    shown = []

    def bar(iterable, **options):
        shown.append((iterable, options))
        return iterable

    monkeypatch.setattr(historical, "tqdm", bar)
    monkeypatch.setattr(historical, "_download_data", lambda symbol, month: month_frame({str(month): 1.0}))
    historical.get_multiple_symbols(["A", "B"], "2024-01-01", "2024-02-29", show_progress=show_progress)
    assert shown == bars


def test_a_symbol_listed_twice_is_stacked_twice(monkeypatch):
    monkeypatch.setattr(historical, "_download_data", lambda symbol, month: month_frame({"2024-01-02": 1.0}))
    df = historical.get_multiple_symbols(["OGDC", "ogdc", "OGDC"], "2024-01-01", "2024-01-31", show_progress=False)
    assert df.index.tolist() == [("OGDC", pd.Timestamp("2024-01-02"))] * 2 + [("ogdc", pd.Timestamp("2024-01-02"))]


def closed_console():
    console = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    console.close()
    return console


@pytest.mark.parametrize(
    "console, shown",
    [
        (io.TextIOWrapper(io.BytesIO(), encoding="ascii"), b"\n??  2 symbol(s) failed: ['BAD', 'WORSE']\n"),
        (closed_console(), None),
    ],
    ids=["ascii", "closed"],
)
def test_the_failure_summary_never_costs_the_result(portal, monkeypatch, console, shown):
    monkeypatch.setattr(historical, "tqdm", lambda iterable, **options: iterable)  # tqdm flushes stdout itself
    monkeypatch.setattr(sys, "stdout", console)
    serve_month(portal, 2024, 1)

    df = historical.get_multiple_symbols(["OGDC", "BAD", "WORSE"], "2024-01-01", "2024-01-31")

    assert len(df) == 23
    if shown is not None:
        console.flush()
        assert console.buffer.getvalue() == shown


@pytest.mark.parametrize("show_progress", [True, False])
def test_nothing_is_printed_without_failures_or_progress(portal, capsys, show_progress):
    df = historical.get_multiple_symbols([], show_progress=show_progress)
    assert df.empty
    historical.get_multiple_symbols(["BAD"], "2024-01-01", "2024-01-31", show_progress=False)
    assert capsys.readouterr().out == ""


def test_a_range_without_months_records_no_failure(portal, capsys):
    df = historical.get_multiple_symbols(["OGDC", "HBL"], "2024-05-01", "2024-03-31")
    assert df.empty and capsys.readouterr().out == "" and len(portal.calls) == 0


@pytest.mark.parametrize(
    "symbols, kwargs, error",
    [
        (("OGDC",), {}, TypeError),
        (["OGDC"], {"max_workers": 0}, ValueError),
        (["OGDC"], {"start_date": "2024/03/01"}, ValueError),
    ],
)
def test_several_symbols_refuse_invalid_arguments_before_any_request(portal, symbols, kwargs, error):
    with pytest.raises(error):
        historical.get_multiple_symbols(symbols, **kwargs)
    assert len(portal.calls) == 0
