import os
import subprocess
import sys
import threading
import time

import pytest
import requests

import marquel.core.cache as cache
import marquel.core.fetchers as fetchers
from marquel.core.errors import PSXHTTPError, PSXTimeoutError
from http_server import closed_port_url

BROWSER_HEADERS = {
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                  "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,"
              "image/webp,image/apng,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.9",
    "Accept-Encoding": "gzip, deflate, br",
    "DNT": "1",
    "Connection": "close",
    "Upgrade-Insecure-Requests": "1",
    "Referer": "https://dps.psx.com.pk/",
    "Sec-Fetch-Dest": "document",
    "Sec-Fetch-Mode": "navigate",
    "Sec-Fetch-Site": "same-origin",
}

FORM = {"symbol": "OGDC", "month": 1, "year": 2024}
FORM_KEY_TAIL = "[('month', 1), ('symbol', 'OGDC'), ('year', 2024)]"


def fetch_html(url, **kw):
    return fetchers.fetch_html(url, **kw)


def fetch_json(url, **kw):
    return fetchers.fetch_json(url, **kw)


def fetch_post(url, **kw):
    return fetchers.fetch_post(url, FORM, **kw)


def fetch_post_json(url, **kw):
    return fetchers.fetch_post(url, FORM, kind="json", **kw)


ALL_FETCHES = [fetch_html, fetch_json, fetch_post]


class RecordingCache:
    """Stands in for cache_get / cache_set and records every call."""

    def __init__(self):
        self.stored = None
        self.gets = []
        self.sets = []

    def get(self, key):
        self.gets.append(key)
        return self.stored

    def set(self, key, value, ttl):
        self.sets.append((key, value, ttl))


@pytest.fixture
def recording_cache(monkeypatch):
    recorder = RecordingCache()
    monkeypatch.setattr(fetchers, "cache_get", recorder.get)
    monkeypatch.setattr(fetchers, "cache_set", recorder.set)
    return recorder


def assert_raised_from(error, library_error_type):
    context = error.__context__
    assert isinstance(context, library_error_type)
    assert error.__cause__ is None and not error.__suppress_context__
    return context


# ---- module and session ------------------------------------------------------

def test_loading_binds_names_and_sends_nothing():
    script = (
        "import socket\n"
        "def refuse(*a): raise AssertionError('network used at load')\n"
        "socket.socket.connect = refuse\n"
        "import marquel.core.fetchers as f\n"
        "names = ['requests', 'HTTPAdapter', 'time', 'random', 'cache_get', 'cache_set',\n"
        "         'PSXHTTPError', 'PSXTimeoutError']\n"
        "assert all(hasattr(f, n) for n in names)\n"
        "print(f._SESSION, f._LAST_REQUEST_TIME, f._MIN_REQUEST_INTERVAL)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, check=True)
    assert out.stdout == "None None 0.5\n"


def test_session_is_built_once_with_one_adapter_and_no_retries():
    session = fetchers._get_session()
    assert fetchers._get_session() is session is fetchers._SESSION
    adapter = session.get_adapter("https://dps.psx.com.pk/")
    assert session.get_adapter("http://example.com/") is adapter
    assert adapter.max_retries.total == 0
    assert session.verify is True
    assert (adapter._pool_connections, adapter._pool_maxsize) == (10, 10)
    assert all(session.headers[name] == value for name, value in BROWSER_HEADERS.items())


def test_browser_headers_arrive_on_the_wire(server):
    fetch_html(server.serve("/page", "ok"))
    received = server.received[0].headers
    assert {name: received.get(name) for name in BROWSER_HEADERS} == BROWSER_HEADERS


@pytest.mark.parametrize("fetch, sent", [
    (fetch_html, ("get", {"timeout": 10.0, "stream": True})),
    (fetch_post, ("post", {"data": FORM, "timeout": 10.0, "stream": True})),
])
def test_requests_carry_only_the_form_a_float_timeout_and_stream(monkeypatch, fetch, sent):
    calls = []

    class Session:
        def _answer(self, method, url, **kwargs):
            calls.append((method, url, kwargs))
            response = requests.Response()
            response.status_code, response._content, response.encoding = 200, b"ok", "utf-8"
            return response

        def get(self, url, **kwargs):
            return self._answer("get", url, **kwargs)

        def post(self, url, **kwargs):
            return self._answer("post", url, **kwargs)

    monkeypatch.setattr(fetchers, "_get_session", Session)
    assert fetch("https://dps.psx.com.pk/", timeout=10) == "ok"
    method, kwargs = sent
    assert calls == [(method, "https://dps.psx.com.pk/", kwargs)]
    assert type(calls[0][2]["timeout"]) is float


# ---- answers ---------------------------------------------------------------------

def test_get_text_and_json(server):
    url = server.serve("/data", '{"a": [1, 2]}', headers={"Content-Type": "application/json"})
    assert fetch_html(url) == '{"a": [1, 2]}'
    assert fetch_json(url) == {"a": [1, 2]}
    assert [r.method for r in server.received] == ["GET", "GET"]


@pytest.mark.parametrize("kind, expected", [
    ("text", '{"rows": 3}'),
    ("json", {"rows": 3}),
    ("JSON", '{"rows": 3}'),
])
def test_post_sends_the_form_and_reads_by_kind(server, kind, expected):
    url = server.serve("/historical", '{"rows": 3}')
    assert fetchers.fetch_post(url, FORM, kind=kind) == expected
    sent = server.received[0]
    assert sent.method == "POST"
    assert sent.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert sent.body == b"symbol=OGDC&month=1&year=2024"


@pytest.mark.parametrize("encoding", ["br", "gzip"])
def test_compressed_answers_are_decoded(server, encoding):
    url = server.serve("/packed", '{"price": 101.5, "name": "OGDC"}', encoding=encoding)
    assert fetch_json(url) == {"price": 101.5, "name": "OGDC"}
    assert server.received[0].headers["Accept-Encoding"] == "gzip, deflate, br"


def test_json_null_is_returned_and_stored_then_fetched_again(server, recording_cache):
    url = server.serve("/null", "null")
    assert fetch_json(url, ttl=60) is None
    assert fetch_json(url, ttl=60) is None
    assert recording_cache.sets == [("GET::json::" + url, None, 60.0)] * 2
    assert len(server.received) == 2


@pytest.mark.parametrize("body, decoder_error", [
    ("<html>not json</html>", ValueError),
    ("[" * 100_000 + "]" * 100_000, RecursionError),  # deeper than the decoder goes
])
@pytest.mark.parametrize("fetch", [fetch_json, fetch_post_json])
def test_invalid_json_raises_value_error_and_stores_nothing(server, fetch, body, decoder_error):
    url = server.serve("/broken", body)
    with pytest.raises(ValueError) as raised:
        fetch(url, ttl=60)
    context = raised.value.__context__
    assert isinstance(context, decoder_error)
    assert str(raised.value) == f"Invalid JSON response from {url}: {context}"
    assert type(raised.value) is ValueError
    assert cache.cache_get("GET::json::" + url) is None
    assert cache.cache_get(f"POST::json::{url}::{FORM_KEY_TAIL}") is None


# ---- failures ------------------------------------------------------------------

@pytest.mark.parametrize("status", [404, 500])
@pytest.mark.parametrize("fetch", ALL_FETCHES)
def test_error_status_raises_with_the_callers_url(server, recording_cache, fetch, status):
    url = server.serve("/missing", "gone", status=status)
    with pytest.raises(PSXHTTPError) as raised:
        fetch(url, ttl=60)
    assert type(raised.value) is PSXHTTPError
    assert str(raised.value) == f"HTTP {status} for {url}"
    assert recording_cache.sets == []


def test_error_after_redirect_names_the_url_asked_for(server):
    server.serve("/gone", "", status=404)
    url = server.serve("/moved", "", status=302, headers={"Location": "/gone"})
    with pytest.raises(PSXHTTPError, match=f"^HTTP 404 for {url}$"):
        fetch_html(url)


@pytest.mark.parametrize("status, headers", [(304, {}), (302, {"Location": "/target"})])
def test_status_below_400_is_a_success(server, status, headers):
    server.serve("/target", "arrived")
    url = server.serve("/start", "", status=status, headers=headers)
    assert fetch_html(url) == ("arrived" if status == 302 else "")


@pytest.mark.parametrize("fetch, message", [
    (fetch_json, "PSX API request timed out after 0.2 seconds: {url}"),
    (fetch_post, "PSX API request timed out after 0.2 seconds: {url}"),
    (fetch_html, "{context}"),
])
def test_read_timeout(server, fetch, message):
    url = server.serve("/slow", "late", delay=0.6)
    with pytest.raises(PSXTimeoutError) as raised:
        fetch(url, timeout=0.2)
    context = assert_raised_from(raised.value, requests.Timeout)
    assert str(raised.value) == message.format(url=url, context=context)


@pytest.mark.parametrize("fetch, prefix", [
    (fetch_json, "PSX API connection error: "),
    (fetch_post, "PSX API connection error: "),
    (fetch_html, ""),
])
def test_refused_connection(fetch, prefix):
    with pytest.raises(PSXHTTPError) as raised:
        fetch(closed_port_url())
    assert type(raised.value) is PSXHTTPError
    context = assert_raised_from(raised.value, requests.ConnectionError)
    assert str(raised.value) == prefix + str(context)


def test_a_failed_look_up_while_mapping_a_failure_is_chained_to_it(monkeypatch):
    fetchers._get_session()
    monkeypatch.setattr(fetchers, "requests", object())  # an application's stand-in without exceptions
    with pytest.raises(AttributeError, match="exceptions") as raised:
        fetch_html(closed_port_url())
    assert isinstance(raised.value.__context__, requests.ConnectionError)


def test_an_error_class_that_gives_a_class_raises_an_instance_of_it(monkeypatch):
    monkeypatch.setattr(fetchers, "PSXHTTPError", lambda message: LookupError)
    with pytest.raises(LookupError) as raised:  # as `raise LookupError` would
        fetch_json(closed_port_url())
    assert isinstance(raised.value.__context__, requests.ConnectionError)


def test_an_error_class_that_gives_back_the_failure_raises_it_without_a_loop(monkeypatch):
    failure = requests.ConnectionError("refused")
    monkeypatch.setattr(fetchers, "_get_session", lambda: FailingSession(failure))
    monkeypatch.setattr(fetchers, "PSXHTTPError", lambda message: failure)
    with pytest.raises(requests.ConnectionError) as raised:
        fetch_json(FAILING_URL)
    assert raised.value is failure and failure.__context__ is None  # as `raise failure` in its own handler


@pytest.mark.parametrize("fetch, prefix", [
    (fetch_json, "PSX API request failed: "),
    (fetch_post, "PSX API request failed: "),
    (fetch_html, ""),
])
def test_url_without_scheme_fails_after_the_throttle(fetch, prefix):
    with pytest.raises(PSXHTTPError) as raised:
        fetch("dps.psx.com.pk/market-watch")
    context = assert_raised_from(raised.value, requests.exceptions.MissingSchema)
    assert str(raised.value) == prefix + str(context)
    assert fetchers._LAST_REQUEST_TIME is not None


class FailingSession:
    """A session whose every request raises the given error."""

    def __init__(self, error):
        self.error = error

    def get(self, url, **kwargs):
        raise self.error

    post = get


FAILING_URL = "https://dps.psx.com.pk/timeseries/eod/OGDC"


@pytest.mark.parametrize("fetch", ALL_FETCHES)
@pytest.mark.parametrize("library_error, mapped, api_message", [
    # a connect time-out is a connection error too: the time-out wins
    (requests.exceptions.ConnectTimeout, PSXTimeoutError,
     "PSX API request timed out after 5.0 seconds: " + FAILING_URL),
    (requests.exceptions.SSLError, PSXHTTPError, "PSX API connection error: {error}"),
    (requests.exceptions.InvalidURL, PSXHTTPError, "PSX API request failed: {error}"),
    (requests.exceptions.ChunkedEncodingError, PSXHTTPError, "PSX API request failed: {error}"),
])
def test_request_library_failures_are_mapped(monkeypatch, fetch, library_error, mapped,
                                             api_message):
    error = library_error("went wrong on the way")
    monkeypatch.setattr(fetchers, "_get_session", lambda: FailingSession(error))
    with pytest.raises(PSXHTTPError) as raised:
        fetch(FAILING_URL)
    assert type(raised.value) is mapped
    assert raised.value.__context__ is error
    expected = "{error}" if fetch is fetch_html else api_message
    assert str(raised.value) == expected.format(error=error)


@pytest.mark.parametrize("fetch", ALL_FETCHES)
def test_failure_outside_the_request_library_passes_unchanged(monkeypatch, fetch):
    error = RuntimeError("interpreter shutting down")
    monkeypatch.setattr(fetchers, "_get_session", lambda: FailingSession(error))
    with pytest.raises(RuntimeError) as raised:
        fetch(FAILING_URL)
    assert raised.value is error


def test_other_errors_pass_unchanged(monkeypatch):
    def broken_session():
        raise KeyError("no session")

    monkeypatch.setattr(fetchers, "_get_session", broken_session)
    with pytest.raises(KeyError, match="no session"):
        fetch_json("https://dps.psx.com.pk/")


@pytest.mark.parametrize("call, error, message", [
    (lambda: fetchers.fetch_html(b"https://x/"), TypeError,
     "Argument 'url' has incorrect type (expected str, got bytes)"),
    (lambda: fetchers.fetch_post("https://x/", [("a", 1)]), TypeError,
     "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda: fetchers.fetch_post("https://x/", type("Form", (dict,), {})()), TypeError,
     "Argument 'data' has incorrect type (expected dict, got Form)"),
    (lambda: fetchers.fetch_post("https://x/", {}, kind=None), TypeError,
     "Argument 'kind' has incorrect type (expected str, got NoneType)"),
    (lambda: fetchers.fetch_json("https://x/", ttl="60"), TypeError,
     "Argument 'ttl' has incorrect type (expected float, got str)"),
    (lambda: fetchers.fetch_json("https://x/", timeout="abc"), TypeError,
     "must be real number, not str"),
    (lambda: fetchers.fetch_post("https://x/", {"a": 1, 2: 3}, ttl=60), TypeError,
     "'<' not supported between instances of 'int' and 'str'"),
])
def test_bad_arguments_fail_before_anything_happens(recording_cache, call, error, message):
    stamp = fetchers._LAST_REQUEST_TIME
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    assert recording_cache.gets == []
    assert fetchers._LAST_REQUEST_TIME == stamp
    assert fetchers._SESSION is None


# ---- cache -----------------------------------------------------------------------

@pytest.mark.parametrize("fetch, key", [
    (fetch_html, "GET::text::{url}"),
    (fetch_json, "GET::json::{url}"),
    (fetch_post, "POST::text::{url}::" + FORM_KEY_TAIL),
    (fetch_post_json, "POST::json::{url}::" + FORM_KEY_TAIL),
])
def test_answers_are_cached_under_their_key_with_a_float_ttl(
        server, recording_cache, fetch, key):
    url = server.serve("/answer", '{"v": 1}')
    value = fetch(url, ttl=30)
    assert recording_cache.gets == [key.format(url=url)]
    assert recording_cache.sets == [(key.format(url=url), value, 30.0)]
    assert type(recording_cache.sets[0][2]) is float


@pytest.mark.parametrize("ttl", [30, 1e10, float("inf")])
@pytest.mark.parametrize("fetch", ALL_FETCHES)
def test_cache_hit_returns_the_stored_object_without_a_request(server, fetch, ttl):
    url = server.serve("/answer", '{"v": 1}')
    first = fetch(url, ttl=ttl)
    stamp = fetchers._LAST_REQUEST_TIME
    assert fetch(url, ttl=ttl) is first
    assert len(server.received) == 1
    assert fetchers._LAST_REQUEST_TIME == stamp


@pytest.mark.parametrize("ttl", [None, 0, 0.0, -5])
@pytest.mark.parametrize("fetch", ALL_FETCHES)
def test_cache_is_off_without_a_positive_ttl(server, monkeypatch, fetch, ttl):
    def untouchable(*args):
        raise AssertionError("cache used")

    monkeypatch.setattr(fetchers, "cache_get", untouchable)
    monkeypatch.setattr(fetchers, "cache_set", untouchable)
    url = server.serve("/answer", '{"v": 1}')
    fetch(url, ttl=ttl)
    fetch(url, ttl=ttl)
    assert len(server.received) == 2


def test_cached_value_that_is_not_text_is_refused_by_fetch_html(recording_cache):
    recording_cache.stored = {"not": "text"}
    with pytest.raises(TypeError, match="^Expected str, got dict$"):
        fetchers.fetch_html("https://dps.psx.com.pk/market-watch", ttl=60)


# ---- throttle --------------------------------------------------------------------

class FakeClock:
    """time and random for the throttle, with every sleep and draw recorded."""

    def __init__(self, now):
        self.now = now
        self.sleeps = []
        self.draws = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def uniform(self, low, high):
        self.draws.append((low, high))
        return 0.05


@pytest.mark.parametrize("interval, elapsed, wait", [
    (0.5, None, None),    # first request of the process
    (0.5, 0.2, 0.3),
    (0.5, 0.6, None),
    (0.5, 0.5, None),     # exactly the interval is enough
    (2.0, 0.5, 1.5),
    (0.5, -100.0, 0.5),   # the wall clock was set back: at most the interval
])
def test_throttle_waits_the_rest_of_the_interval_plus_jitter(monkeypatch, interval, elapsed, wait):
    clock = FakeClock(now=1_000_000.0)
    monkeypatch.setattr(fetchers, "time", clock)
    monkeypatch.setattr(fetchers, "random", clock)
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", interval)
    monkeypatch.setattr(fetchers, "_LAST_REQUEST_TIME",
                        None if elapsed is None else clock.now - elapsed)

    fetchers._throttle_request()

    if wait is None:
        assert clock.sleeps == [] and clock.draws == []
    else:
        assert clock.sleeps == [pytest.approx(wait + 0.05)]
        assert clock.draws == [(0, 0.1)]
    assert fetchers._LAST_REQUEST_TIME == clock.now  # read after the sleep


class SleepWatch:
    """`time` for the throttle that records each sleep of each thread."""

    time = staticmethod(time.time)

    def __init__(self):
        self.sleeps = []
        self.sleeping = threading.Event()

    def sleep(self, seconds):
        started = time.monotonic()
        self.sleeping.set()
        time.sleep(seconds)
        self.sleeps.append((threading.get_ident(), started, time.monotonic()))


def test_throttle_lets_other_threads_run_while_it_waits(monkeypatch):
    watch = SleepWatch()
    monkeypatch.setattr(fetchers, "time", watch)
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.5)
    monkeypatch.setattr(fetchers, "_LAST_REQUEST_TIME", time.time())

    stop = threading.Event()
    progress = {"steps": 0, "longest_pause": 0.0}

    def count():
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            progress["steps"] += 1
            progress["longest_pause"] = max(progress["longest_pause"], now - last)
            last = now

    counter = threading.Thread(target=count, daemon=True)
    sleeper = threading.Thread(target=fetchers._throttle_request, daemon=True)
    waiter = threading.Thread(target=fetchers._throttle_request, daemon=True)
    counter.start()
    sleeper.start()
    assert watch.sleeping.wait(5)
    waiter.start()  # blocks on the throttle's lock until the sleeper is done
    sleeper.join(5)
    waiter.join(5)
    stop.set()
    counter.join(5)

    assert not sleeper.is_alive() and not waiter.is_alive()
    assert [who for who, _, _ in watch.sleeps] == [sleeper.ident, waiter.ident]
    (_, _, first_end), (_, second_start, _) = watch.sleeps
    assert second_start >= first_end
    assert progress["steps"] > 1000
    assert progress["longest_pause"] < 0.25  # holding the GIL would stall it for 0.5 s


def test_sequential_requests_are_spaced_by_the_interval(server, monkeypatch):
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.3)
    url = server.serve("/page", "ok")
    stamps = []
    for _ in range(2):
        fetch_html(url)
        stamps.append(fetchers._LAST_REQUEST_TIME)
    assert 0.3 <= stamps[1] - stamps[0] < 0.3 + 0.1 + 0.2


class StampRecorder:
    """`time` for the throttle that remembers what each thread read last."""

    sleep = staticmethod(time.sleep)

    def __init__(self):
        self.last_read = {}

    def time(self):
        now = time.time()
        self.last_read[threading.get_ident()] = now
        return now


def run_together(count, target):
    """Runs target(i) on `count` threads released at the same moment."""
    start = threading.Barrier(count)
    failures = []

    def run(i):
        start.wait()
        try:
            target(i)
        except Exception as error:  # reported by the caller's assertion
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    return failures


@pytest.fixture
def built_sessions(monkeypatch):
    built = []

    class SlowSession(requests.Session):
        def __init__(self):
            time.sleep(0.05)  # widens the window in which a second build could start
            super().__init__()
            built.append(self)

    monkeypatch.setattr(requests, "Session", SlowSession)
    return built


def test_threads_asking_at_once_share_one_session(built_sessions):
    sessions = []
    assert run_together(5, lambda _: sessions.append(fetchers._get_session())) == []
    assert len(built_sessions) == 1
    assert all(session is built_sessions[0] for session in sessions)


def test_worker_threads_are_spaced_by_the_interval(server, monkeypatch, built_sessions):
    interval = 0.1
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", interval)
    recorder = StampRecorder()
    monkeypatch.setattr(fetchers, "time", recorder)
    url = server.serve("/historical", "<table></table>")

    def post_month(month):
        fetchers.fetch_post(url, {"month": month + 1, "year": 2024, "symbol": "OGDC"})

    assert run_together(5, post_month) == []
    assert len(server.received) == 5
    assert len(built_sessions) == 1 and fetchers._SESSION is built_sessions[0]
    releases = sorted(recorder.last_read.values())
    assert len(releases) == 5
    assert all(b - a >= interval for a, b in zip(releases, releases[1:]))


@pytest.fixture
def sends(monkeypatch):
    """The moment each request leaves the process: the adapter's send, timed."""
    moments = []
    send = requests.adapters.HTTPAdapter.send

    def timed_send(self, request, **kwargs):
        moments.append(time.monotonic())
        return send(self, request, **kwargs)

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", timed_send)
    return moments


@pytest.mark.parametrize("build_seconds", [0.0, 0.05])
@pytest.mark.parametrize("after_a_reset", [False, True], ids=["first use", "after a reset"])
def test_threads_send_the_interval_apart(server, monkeypatch, sends, after_a_reset, build_seconds):
    interval = 0.15
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", interval)
    monkeypatch.setattr(fetchers, "_LAST_REQUEST_TIME", None)
    url = server.serve("/historical", "<table></table>")
    builds = []

    class Session(requests.Session):
        def __init__(self):
            began = time.monotonic()
            time.sleep(build_seconds)
            super().__init__()
            builds.append(time.monotonic() - began)

    monkeypatch.setattr(requests, "Session", Session)
    if after_a_reset:
        fetch_html(url)
        fetchers._reset_session()

    def post_month(month):
        fetchers.fetch_post(url, {"month": month + 1, "year": 2024, "symbol": "OGDC"})

    assert run_together(5, post_month) == []
    moments = sorted(sends)
    assert len(moments) == 5 + after_a_reset
    # The thread that builds the session sends after its build, so its gap to
    # the next request is the interval less that build.
    least = min(b - a for a, b in zip(moments, moments[1:]))
    assert least >= interval - max(builds) - 0.02


def test_a_reset_waits_for_no_throttle_turn(monkeypatch):
    released = threading.Event()

    class HeldClock:
        """Every throttle wait lasts until the test releases it."""
        time = staticmethod(time.time)
        asleep = threading.Event()

        @classmethod
        def sleep(cls, seconds):
            cls.asleep.set()
            released.wait(10)

    monkeypatch.setattr(fetchers, "time", HeldClock)
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.5)
    monkeypatch.setattr(fetchers, "_LAST_REQUEST_TIME", time.time())
    fetchers._get_session()
    throttled = [threading.Thread(target=fetchers._throttle_request) for _ in range(8)]
    for thread in throttled:
        thread.start()
    try:
        assert HeldClock.asleep.wait(5)  # one thread waits out its turn, the others in line
        reset = threading.Thread(target=fetchers._reset_session)
        reset.start()
        reset.join(2)
        assert not reset.is_alive()
        assert fetchers._SESSION is None
    finally:
        released.set()
        for thread in throttled:
            thread.join(10)


def test_a_reset_during_a_build_drops_the_session_built(monkeypatch):
    building, closed = threading.Event(), []

    class SlowSession(requests.Session):
        def __init__(self):
            building.set()
            time.sleep(0.2)
            super().__init__()

        def close(self):
            closed.append(self)

    monkeypatch.setattr(requests, "Session", SlowSession)
    builder = threading.Thread(target=fetchers._get_session)
    builder.start()
    assert building.wait(5)
    fetchers._reset_session()  # waits for the build, then closes and drops it
    builder.join(5)
    assert len(closed) == 1 and fetchers._SESSION is None


def test_reset_without_a_session_does_nothing():
    fetchers._reset_session()
    assert fetchers._SESSION is None


def test_reset_swallows_a_failing_close(monkeypatch):
    class Unclosable:
        def close(self):
            raise OSError("already gone")

    monkeypatch.setattr(fetchers, "_SESSION", Unclosable())
    fetchers._reset_session()
    assert fetchers._SESSION is None


def test_reset_closes_the_session_and_keeps_the_spacing(server, monkeypatch):
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.3)
    url = server.serve("/page", "ok")
    fetch_html(url)
    old, first_stamp = fetchers._SESSION, fetchers._LAST_REQUEST_TIME
    closed = []
    monkeypatch.setattr(old, "close", lambda: closed.append(True))

    fetchers._reset_session()
    assert fetchers._SESSION is None and closed == [True]

    fetch_html(url)
    new = fetchers._SESSION
    assert new is not None and new is not old
    assert dict(new.headers) == dict(old.headers)
    assert fetchers._LAST_REQUEST_TIME - first_stamp >= 0.3


# ---- harness -----------------------------------------------------------------------

def test_portal_serves_pages_to_the_access_layer(portal):
    url = portal.page("/market-watch", "sample.html")
    portal.json("/historical", {"ok": True}, method="POST", form=FORM)

    page = fetchers.fetch_html(url, ttl=60)
    assert "<td>OGDC</td>" in page
    assert fetchers.fetch_post(portal.url("/historical"), FORM, kind="json") == {"ok": True}
    assert [call.request.method for call in portal.calls] == ["GET", "POST"]
    assert portal.calls[0].request.headers["Referer"] == "https://dps.psx.com.pk/"
