"""The GET outside the shared session (listings tables, index panels), through
marquel.core.fetchers._browser_get, which wraps it."""

import pytest
import requests

import marquel.core.cache as cache
import marquel.core.fetchers as fetchers
from marquel.core.errors import PSXHTTPError

BROWSER_HEADERS = [
    ("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                   "(KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate"),
    ("Connection", "keep-alive"),
    ("Upgrade-Insecure-Requests", "1"),
]


class RecordingRequests:
    """Stands in for the module's `requests`: records each get, then sends it."""

    exceptions = requests.exceptions

    def __init__(self):
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.response = requests.get(*args, **kwargs)
        return self.response


@pytest.fixture
def sent(monkeypatch):
    recorder = RecordingRequests()
    monkeypatch.setattr(fetchers, "requests", recorder)  # read at call time
    return recorder


@pytest.mark.parametrize("given, timeout", [({}, 15), ({"timeout": 2.5}, 2.5)])
def test_sends_one_plain_get_with_the_browser_headers_in_order(portal, sent, given, timeout):
    url = portal.text("/listings-table/main/nc", "<table></table>")
    stamp = fetchers._LAST_REQUEST_TIME

    response = fetchers._browser_get(url, **given)

    [(args, kwargs)] = sent.calls
    assert args == (url,)
    # verify and redirects stay the library's defaults: nothing else is passed
    assert list(kwargs) == ["headers", "timeout", "stream"]
    assert list(kwargs["headers"].items()) == BROWSER_HEADERS
    assert kwargs["timeout"] == timeout and type(kwargs["timeout"]) is type(timeout)
    assert kwargs["stream"] is True
    on_the_wire = portal.calls[0].request.headers
    assert all(on_the_wire[name] == value for name, value in BROWSER_HEADERS)
    assert response.text == "<table></table>"
    # outside the shared session, throttle and cache
    assert fetchers._SESSION is None and fetchers._LAST_REQUEST_TIME == stamp
    assert cache.cache_get("GET::text::" + url) is None


def test_the_header_set_is_built_anew_at_each_call(portal, sent):
    url = portal.text("/", "home")
    fetchers._browser_get(url)
    first = sent.calls[0][1]["headers"]
    first["User-Agent"] = "changed"
    fetchers._browser_get(url)
    second = sent.calls[1][1]["headers"]
    assert second is not first and list(second.items()) == BROWSER_HEADERS


@pytest.mark.parametrize("status", [200, 404, 503])
def test_the_status_is_left_to_the_caller(portal, status):
    url = portal.text("/", f"answer {status}", status=status)
    response = fetchers._browser_get(url)
    assert response.status_code == status and response.text == f"answer {status}"
    if status >= 400:
        with pytest.raises(requests.HTTPError):
            response.raise_for_status()


def test_errors_of_the_request_pass_unchanged(portal):
    error = requests.ConnectionError("portal down")
    url = portal.fail("/", error)
    with pytest.raises(requests.ConnectionError) as raised:
        fetchers._browser_get(url)
    assert raised.value is error


def test_the_body_is_bounded_and_the_response_closed(portal, sent, monkeypatch):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 100)
    url = portal.text("/listings-table/main/dc", "z" * 101)
    with pytest.raises(PSXHTTPError) as raised:
        fetchers._browser_get(url)
    assert str(raised.value) == f"Response from {url} is larger than 100 bytes"
    assert sent.response.raw.closed


@pytest.mark.parametrize("timeout", ["15", None])
def test_a_timeout_that_is_not_a_number_fails_before_sending(portal, sent, timeout):
    with pytest.raises(TypeError):
        fetchers._browser_get(portal.url("/"), timeout)
    assert sent.calls == []


def test_a_stand_in_response_of_a_test_passes_through(monkeypatch):
    canned = type("Canned", (), {"status_code": 200, "text": "<table></table>"})()
    fake = type("FakeRequests", (), {"get": staticmethod(lambda url, **kwargs: canned)})
    monkeypatch.setattr(fetchers, "requests", fake)
    assert fetchers._browser_get("https://dps.psx.com.pk/") is canned
