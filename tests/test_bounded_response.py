"""Bounded responses: every body is read within a cap on its decoded size and
within the time-out as a deadline for the whole response, against a real
server on 127.0.0.1 (and under the `responses` mock the endpoint tests use)."""

import errno
import io
import time
import tracemalloc
from functools import cache

import brotli
import pytest
import requests
import urllib3

import marquel.core.fetchers as fetchers
import marquel.endpoints.gauge_depth as gauge_depth
from marquel.core.errors import PSXHTTPError, PSXTimeoutError

FORM = {"symbol": "OGDC"}

FETCHES = {
    "fetch_html": lambda url, **kw: fetchers.fetch_html(url, **kw),
    "fetch_json": lambda url, **kw: fetchers.fetch_json(url, **kw),
    "fetch_post": lambda url, **kw: fetchers.fetch_post(url, FORM, **kw),
    "browser_get": lambda url, **kw: fetchers._browser_get(url, **kw).text,
}
CACHED = ["fetch_html", "fetch_json", "fetch_post"]


@pytest.fixture
def stored(monkeypatch):
    """What the access functions hand to the cache."""
    entries = []
    monkeypatch.setattr(fetchers, "cache_get", lambda key: None)
    monkeypatch.setattr(fetchers, "cache_set", lambda *entry: entries.append(entry))
    return entries


@pytest.fixture
def responses_seen(monkeypatch):
    """Every response that the shared session hands back, to look at afterwards."""
    seen = []
    fetchers._get_session().hooks["response"].append(lambda response, **kw: seen.append(response))
    return seen


@cache
def brotli_bomb():
    return brotli.compress(bytes(200_000_000), quality=5)  # about 300 bytes


CAP = 4096


@pytest.mark.parametrize("encoding", [None, "gzip", "deflate", "br"])
@pytest.mark.parametrize("size, fits", [(CAP, True), (CAP + 1, False)])
def test_the_cap_is_on_the_decoded_size(server, monkeypatch, encoding, size, fits):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", CAP)
    url = server.serve("/page", "x" * size, encoding=encoding)
    if fits:
        assert fetchers.fetch_html(url) == "x" * size
        return
    with pytest.raises(PSXHTTPError) as raised:
        fetchers.fetch_html(url)
    assert type(raised.value) is PSXHTTPError
    assert str(raised.value) == f"Response from {url} is larger than {CAP} bytes"


@pytest.mark.parametrize("name", FETCHES)
def test_every_access_path_stops_at_the_cap_and_stores_nothing(server, monkeypatch, stored, name):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", CAP)  # read at each call
    url = server.serve("/big", '["' + "x" * CAP + '"]', encoding="gzip")
    kwargs = {"ttl": 60} if name in CACHED else {}
    with pytest.raises(PSXHTTPError, match="is larger than 4096 bytes$"):
        FETCHES[name](url, **kwargs)
    assert stored == []


def test_a_brotli_bomb_fails_fast_without_decoding_it_all(server, responses_seen):
    bomb = brotli_bomb()
    url = server.serve("/bomb", bomb, headers={"Content-Encoding": "br"})
    tracemalloc.start()
    started = time.monotonic()
    try:
        with pytest.raises(PSXHTTPError, match=f"is larger than {64 * 1024 * 1024} bytes$"):
            fetchers.fetch_html(url)
        elapsed = time.monotonic() - started
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(bomb) < 400
    assert elapsed < 5
    assert peak < 100_000_000  # the cap and a piece, not the 200 MB it decodes to
    assert responses_seen[0].raw.closed


# A body sent one byte at a time, each byte arriving well within the time-out:
# read by socket time-outs alone it would take many seconds.
@pytest.mark.parametrize("name, encoding, delay, drip", [
    ("fetch_html", None, 0.0, 0.8),
    ("fetch_json", None, 0.0, 0.8),
    ("fetch_post", None, 0.0, 0.8),
    ("browser_get", None, 0.0, 0.8),
    ("fetch_html", "gzip", 0.0, 0.3),  # decoding may need several reads per output
    ("fetch_json", None, 0.7, 0.2),    # the wait for the headers counts too
])
def test_the_timeout_is_a_deadline_for_the_whole_response(server, stored, name, encoding,
                                                          delay, drip):
    url = server.serve("/drip", '["' + "x" * 20 + '"]', encoding=encoding, delay=delay,
                       drip=drip)
    kwargs = {"ttl": 60} if name in CACHED else {}
    started = time.monotonic()
    with pytest.raises(PSXTimeoutError) as raised:
        FETCHES[name](url, timeout=1.0, **kwargs)
    elapsed = time.monotonic() - started
    assert str(raised.value) == f"Reading the response from {url} took longer than 1.0 seconds"
    assert 0.95 < elapsed < 1.5
    assert stored == []


def test_a_slow_body_within_the_deadline_is_read(server):
    url = server.serve("/drip", "abcde", drip=0.1)
    assert fetchers.fetch_html(url, timeout=2.0) == "abcde"


@pytest.mark.parametrize("name, raised_type, prefix", [
    ("fetch_json", PSXHTTPError, "PSX API request failed: "),
    ("fetch_html", PSXHTTPError, ""),
    ("browser_get", requests.exceptions.ContentDecodingError, None),
])
def test_an_undecodable_body_fails_as_requests_reports_it(server, name, raised_type, prefix):
    url = server.serve("/corrupt", b"this is not gzip", headers={"Content-Encoding": "gzip"})
    with pytest.raises(raised_type) as raised:
        FETCHES[name](url)
    assert type(raised.value) is raised_type
    if prefix is not None:
        context = raised.value.__context__
        assert isinstance(context, requests.exceptions.ContentDecodingError)
        assert str(raised.value) == prefix + str(context)


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("name, raised_type", [
    ("fetch_html", PSXHTTPError),
    ("fetch_json", PSXHTTPError),
    ("fetch_post", PSXHTTPError),
    ("browser_get", requests.exceptions.ChunkedEncodingError),
])
def test_a_socket_closed_under_the_body_read_is_a_request_failure(server, monkeypatch, name, raised_type,
                                                                  encoding):
    url = server.serve("/page", '{"a": 1}', encoding=encoding)

    def closed_by_another_thread(self, *args, **kwargs):
        raise OSError(errno.EBADF, "Bad file descriptor")

    monkeypatch.setattr(urllib3.response.HTTPResponse, "read1", closed_by_another_thread)
    with pytest.raises(raised_type) as raised:
        FETCHES[name](url)
    assert type(raised.value) is raised_type
    chain = []
    error = raised.value.__context__
    while error is not None:
        chain.append(error)
        error = error.__context__
    assert isinstance(chain[-1], OSError) and chain[-1].errno == errno.EBADF
    broken = raised.value if raised_type is not PSXHTTPError else chain[0]
    assert isinstance(broken, requests.exceptions.ChunkedEncodingError)
    assert "Connection broken: " in str(broken) and "Bad file descriptor" in str(broken)


@pytest.mark.parametrize("route, error", [
    ({"body": "ok"}, None),
    ({"body": "gone", "status": 404}, PSXHTTPError),
    ({"body": "x" * (CAP + 1)}, PSXHTTPError),
    ({"body": "late", "drip": 0.5}, PSXTimeoutError),
    ({"body": b"not gzip", "headers": {"Content-Encoding": "gzip"}}, PSXHTTPError),
])
def test_the_response_is_closed_on_every_path(server, monkeypatch, responses_seen, route, error):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", CAP)
    url = server.serve("/page", **route)
    if error is None:
        fetchers.fetch_html(url, timeout=0.3)
    else:
        with pytest.raises(error):
            fetchers.fetch_html(url, timeout=0.3)
    assert responses_seen[0].raw.closed


def test_a_read_response_works_as_an_unstreamed_one(server):
    url = server.serve("/data", '{"name": "ÖGDC"}', encoding="br",
                       headers={"Content-Type": "application/json; charset=utf-8"})
    response = fetchers._browser_get(url)
    assert response.status_code == 200
    assert response.content == '{"name": "ÖGDC"}'.encode()
    assert response.text == '{"name": "ÖGDC"}'
    assert response.json() == {"name": "ÖGDC"}
    response.raise_for_status()


# ---- under the responses mock, which the endpoint tests use ---------------------------

@pytest.mark.parametrize("body, headers, expected", [
    ("<p>plain</p>", None, "<p>plain</p>"),
    (brotli.compress(b"<p>packed</p>"), {"Content-Encoding": "br"}, "<p>packed</p>"),
    ("y" * (CAP + 1), None, PSXHTTPError),
    (brotli.compress(b"y" * (CAP + 1)), {"Content-Encoding": "br"}, PSXHTTPError),
])
def test_bounded_reading_under_the_responses_mock(portal, monkeypatch, body, headers, expected):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", CAP)
    url = portal.text("/market-watch", body, headers=headers)
    if isinstance(expected, str):
        assert fetchers.fetch_html(url) == expected
        assert fetchers._browser_get(url).text == expected
    else:
        with pytest.raises(expected, match="is larger than"):
            fetchers.fetch_html(url)
        with pytest.raises(expected, match="is larger than"):
            fetchers._browser_get(url)


class BodyThatTimesOut(io.BufferedReader):
    def __init__(self):
        super().__init__(io.BytesIO(b""))

    def read(self, *size):
        raise TimeoutError("timed out")

    read1 = read


def test_a_url_setting_given_as_bytes_is_named_as_str_shows_it(portal, monkeypatch, logged):
    """requests sends a URL given as bytes; a failed read names it as str() shows it."""
    portal.mock.add("GET", portal.url("/"), body=BodyThatTimesOut())
    monkeypatch.setattr(gauge_depth, "BASE_URL", b"https://dps.psx.com.pk/")
    assert gauge_depth.get_gauge_depth("KSE100") is None
    assert logged[-1] == ("ERROR", "Request failed for index KSE100: Reading the response from "
                                   "b'https://dps.psx.com.pk/' took longer than 15.0 seconds")
