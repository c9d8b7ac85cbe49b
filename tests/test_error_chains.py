"""An error raised while a failure is handled is chained as an `except` clause
chains it, also when the error object was raised before: each case runs three
times against the package and against the same code written in plain Python,
and the two give the same __context__ chains.
"""

import sys

import pytest
import requests

import marquel.core.fetchers as fetchers
import marquel.core.parse as parse
import marquel.endpoints.dividends as dividends_module
import marquel.endpoints.historical as historical
import marquel.endpoints.sectors as sectors
from marquel import ticker
from marquel.core.errors import PSXNotFoundError
from marquel.core.parse import extract_json_data
from marquel.ticker import PSXTicker

URL = "https://dps.psx.com.pk/market-watch"


class Faults:
    """The errors a case raises: new ones each call, stored ones the same object
    every call. Names each, so that a chain reads as a list of names: a new
    error of an earlier call reads "earlier ...", an error the case did not
    make reads as its type's name."""

    def __init__(self):
        self.made = {}  # id: (error, name), every error kept alive so that no id is reused
        self.this_call = set()

    def start_call(self):
        self.this_call = {key for key, (_, name) in self.made.items() if name.startswith("stored")}

    def _name(self, error, name):
        self.made.setdefault(id(error), (error, name))
        self.this_call.add(id(error))
        return error

    def new(self, error, name=None):
        return self._name(error, "new " + (name or str(error)))

    def kept(self, error):
        for stored, name in self.made.values():
            if name == "stored " + str(error):
                return self._name(stored, name)
        return self._name(error, "stored " + str(error))

    def label(self, error):
        if id(error) not in self.made:
            return type(error).__name__
        name = self.made[id(error)][1]
        return name if id(error) in self.this_call else "earlier " + name

    def chain(self, error):
        links, seen = [], set()
        while error is not None and id(error) not in seen:
            seen.add(id(error))
            links.append(self.label(error))
            error = error.__context__
        return links + ["loop"] * (error is not None)


def run_inside_a_handler(call, faults):
    try:
        raise faults.new(IndexError("outer"))
    except IndexError:
        call()


# ---- the cases, each with its plain twin ------------------------------------------------

def plain_quote_sheet(fetch_html):
    try:
        fetch_html(URL, timeout=30.0, ttl=30)
    except Exception as first:
        try:
            fetch_html(URL, timeout=45.0, ttl=30)
        except Exception:
            raise PSXNotFoundError("Failed to fetch Market Watch: " + str(first))


def quote_sheet_retry(faults, plain, monkeypatch):
    def fetch_html(url, timeout, ttl):
        if timeout == 30.0:
            raise faults.new(ConnectionError("refused"))
        raise faults.kept(TimeoutError("slow"))

    if plain:
        return lambda: plain_quote_sheet(fetch_html)
    monkeypatch.setattr(ticker, "fetch_html", fetch_html)
    return lambda: PSXTicker("OGDC").quote_sheet()


def error_class_that_raises(faults):
    """Stands in for an error class: making one raises a stored error."""
    class Refused:
        def __init__(self, message):
            raise faults.kept(LookupError("no class"))
    return Refused


def plain_dividends(get_dividend_info, error_class):
    try:
        get_dividend_info("OGDC")
    except Exception as error:
        raise error_class("Dividends not available: " + str(error))


def dividends_error_class(faults, plain, monkeypatch):
    Refused = error_class_that_raises(faults)

    def get_dividend_info(symbol):
        raise faults.new(RuntimeError("site down"))

    if plain:
        return lambda: plain_dividends(get_dividend_info, Refused)
    monkeypatch.setattr(ticker, "PSXNotFoundError", Refused)
    monkeypatch.setattr(dividends_module, "get_dividend_info", get_dividend_info)
    return lambda: PSXTicker("OGDC").dividends()


def plain_fetch_json(session, url, error_class):
    try:
        session.get(url, timeout=5.0)
    except requests.Timeout:
        raise
    except requests.ConnectionError as error:
        raise error_class("PSX API connection error: " + str(error))


def request_failure_mapping(faults, plain, monkeypatch):
    class Session:
        def get(self, url, **kwargs):
            raise faults.new(requests.ConnectionError("refused"))

    Refused = error_class_that_raises(faults)

    if plain:
        return lambda: plain_fetch_json(Session(), URL, Refused)
    monkeypatch.setattr(fetchers, "_get_session", Session)
    monkeypatch.setattr(fetchers, "PSXHTTPError", Refused)
    return lambda: fetchers.fetch_json(URL)


class Unprintable(Exception):
    """A failure whose text cannot be made."""

    def __init__(self, faults):
        self.faults = faults

    def __str__(self):
        raise self.faults.new(KeyError("no text"))


def plain_get_sector_summary(fetch_html):
    try:
        fetch_html(URL, timeout=10.0, ttl=300)
    except Exception as error:
        print(f"Error fetching sector summary data: {error}")


def sector_summary_log_line(faults, plain, monkeypatch):
    def fetch_html(url, timeout, ttl):
        raise faults.new(Unprintable(faults), "unprintable")

    if plain:
        return lambda: plain_get_sector_summary(fetch_html)
    monkeypatch.setattr(sectors, "fetch_html", fetch_html)
    return lambda: sectors.get_sector_summary()


def failing_pool(faults):
    """Stands in for ThreadPoolExecutor: submitting fails, and so does shutting down."""
    class Pool:
        def __init__(self, max_workers, **options):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *failure):
            self.shutdown(wait=True)

        def submit(self, *task):
            raise faults.new(RuntimeError("submit"))

        def shutdown(self, wait, **options):
            raise faults.new(ValueError("shutdown"))
    return Pool


def plain_month_pool(pool_class):
    with pool_class(max_workers=5) as pool:
        pool.submit(print)


def history_pool_shutdown(faults, plain, monkeypatch):
    if plain:
        return lambda: plain_month_pool(failing_pool(faults))
    monkeypatch.setattr(historical, "ThreadPoolExecutor", failing_pool(faults))
    return lambda: historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", show_progress=False)


class Json:
    """A json module whose loads and JSONDecodeError run the given functions."""

    def __init__(self, loads, look_up):
        self._loads, self._look_up = loads, look_up

    def loads(self, text):
        return self._loads()

    @property
    def JSONDecodeError(self):
        return self._look_up()


def plain_extract_json_data(json, text):
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        return None


def json_case(loads, look_up, inside_a_handler=False):
    def case(faults, plain, monkeypatch):
        json = Json(lambda: loads(faults), lambda: look_up(faults))
        if plain:
            call = lambda: plain_extract_json_data(json, "{")
        else:
            monkeypatch.setattr(parse, "json", json)
            call = lambda: extract_json_data("{")
        return (lambda: run_inside_a_handler(call, faults)) if inside_a_handler else call
    return case


def raise_new_value_error(faults):
    raise faults.new(ValueError("F"))


def raise_stored_runtime_error(faults):
    raise faults.kept(RuntimeError("X"))


def raise_stored_p(faults):
    raise faults.kept(RuntimeError("P"))


def raise_stored_while_handling_a_new_one(faults):
    try:
        raise faults.new(KeyError("fresh"))
    except KeyError:
        raise_stored_p(faults)


CASES = {
    "quote sheet retry": (
        quote_sheet_retry,
        ["PSXNotFoundError", "stored slow", "new refused"],
    ),
    "dividends with an error class that raises": (
        dividends_error_class,
        ["stored no class", "new site down"],
    ),
    "request failure mapping with an error class that raises": (
        request_failure_mapping,
        ["stored no class", "new refused"],
    ),
    "the text of a failure for a log line cannot be made": (
        sector_summary_log_line,
        ["new 'no text'", "new unprintable"],
    ),
    "the history's pool fails to shut down after a failure": (
        history_pool_shutdown,
        ["new shutdown", "new submit"],
    ),
    "json look-up raises a stored error": (
        json_case(raise_new_value_error, raise_stored_runtime_error),
        ["stored X", "new F"],
    ),
    "json look-up raises the failure again, inside a handler": (
        json_case(raise_stored_while_handling_a_new_one, raise_stored_p, inside_a_handler=True),
        ["stored P", "new 'fresh'", "new outer"],
    ),
}


def chains_of_three_calls(case, plain, monkeypatch):
    faults = Faults()
    call = case(faults, plain, monkeypatch)
    chains = []
    for _ in range(3):
        faults.start_call()
        with pytest.raises(Exception) as raised:
            call()
        chains.append(faults.chain(raised.value))
    return chains


@pytest.mark.parametrize("case, chain", CASES.values(), ids=CASES.keys())
def test_chains_are_those_of_plain_python(monkeypatch, case, chain):
    plain = chains_of_three_calls(case, True, monkeypatch)
    assert plain == [chain] * 3
    assert chains_of_three_calls(case, False, monkeypatch) == plain
    assert sys.exc_info() == (None, None, None)


def test_a_generator_keeps_no_handled_exception_of_its_caller(monkeypatch):
    monkeypatch.setattr(parse, "json", Json(lambda: raise_new_value_error(Faults()),
                                            lambda: raise_stored_runtime_error(Faults())))

    def steps():
        with pytest.raises(RuntimeError):
            extract_json_data("{")  # handles its failure inside this generator's frame
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    run = steps()
    try:
        raise IndexError("outer")
    except IndexError as outer:
        assert next(run) is outer
    assert next(run) is None  # the caller's handled exception is not kept
