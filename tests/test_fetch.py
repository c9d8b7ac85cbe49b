"""get_html against a real HTTP server on 127.0.0.1."""

import time

import pytest
from bs4 import BeautifulSoup

import marquel.core.fetch as fetch
import marquel.core.fetchers as fetchers
from marquel.core.fetch import get_html
from marquel.endpoints import announcements, dividends, issuer_profile
from http_server import closed_port_url

PAGE = "<html><head><meta charset='utf-8'></head><body><p class='x'>Oil &amp; Gas — Ł</p></body></html>"


@pytest.mark.parametrize("encoding", [None, "gzip", "br"])
@pytest.mark.parametrize("content_type", ["text/html; charset=utf-8", "text/html"])
def test_a_page_is_parsed_with_the_html_parser(server, encoding, content_type):
    url = server.serve("/page", PAGE, encoding=encoding, headers={"Content-Type": content_type})
    soup = get_html(url)
    assert isinstance(soup, BeautifulSoup) and soup.builder.NAME == "html.parser"
    assert soup.select_one("p.x").get_text() == "Oil & Gas — Ł"  # UTF-8 also when the header names no charset


def test_the_shared_session_and_throttle_are_used(server, monkeypatch):
    url = server.serve("/page", PAGE)
    throttled = []
    monkeypatch.setattr(fetchers, "_throttle_request", lambda: throttled.append(True))
    get_html(url)
    get_html(url)
    assert len(throttled) == 2
    session = fetchers._get_session()
    monkeypatch.setattr(session, "get", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("this session")))
    with pytest.raises(RuntimeError, match="this session"):
        get_html(url)


def test_the_portals_headers_go_to_the_portal_only(server, monkeypatch):
    url = server.serve("/page", PAGE)
    get_html(url)
    monkeypatch.setattr(fetch, "BASE_URL", server.url(""))
    get_html(url)
    elsewhere, portal = server.received
    assert "Referer" not in elsewhere.headers and "Sec-Fetch-Site" not in elsewhere.headers
    assert elsewhere.headers["Accept-Encoding"] == "gzip, deflate, br"
    assert portal.headers["Referer"] == "https://dps.psx.com.pk/"
    assert portal.headers["Sec-Fetch-Site"] == "same-origin"


def failing(server, kind, monkeypatch):
    """The URL of a page that cannot be had, and what the log line says about it."""
    if kind == "status":
        return server.serve("/company/OGDC", "not here", status=404), "HTTP 404"
    if kind == "time-out":
        monkeypatch.setattr(fetch, "_TIMEOUT", 0.2)
        return server.serve("/company/OGDC", PAGE, delay=0.6), "Read timed out"
    if kind == "slow body":  # the time-out bounds the whole response, not each read
        monkeypatch.setattr(fetch, "_TIMEOUT", 0.5)
        return server.serve("/company/OGDC", PAGE, drip=0.2), "took longer than 0.5 seconds"
    if kind == "too large":
        monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 1000)
        return server.serve("/company/OGDC", PAGE * 20, encoding="gzip"), "larger than 1000 bytes"
    return closed_port_url("/company/OGDC"), "Connection refused"


KINDS = ["status", "time-out", "slow body", "too large", "refused"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_page_that_cannot_be_had_gives_none_and_says_why(server, kind, monkeypatch, logged):
    url, why = failing(server, kind, monkeypatch)
    started = time.monotonic()
    assert get_html(url) is None
    assert time.monotonic() - started < 1.5
    [(level, message)] = logged
    assert level == "WARNING" and message.startswith(f"Failed to fetch page {url}: ") and why in message


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("module, function, failure", [
    (issuer_profile, "get_issuer_profile", "Failed to fetch company fundamentals data for ogdc"),
    (announcements, "get_announcements", "Failed to fetch announcements data for ogdc"),
    (dividends, "get_dividend_info", "Failed to fetch dividend page for OGDC"),
])
def test_endpoints_give_none_for_a_page_that_cannot_be_had(server, kind, module, function, failure, monkeypatch,
                                                           logged):
    url, _ = failing(server, kind, monkeypatch)
    builder = "get_dividend_url" if module is dividends else "get_company_url"
    monkeypatch.setattr(module, builder, lambda symbol: url)
    assert getattr(module, function)("ogdc") is None
    assert logged[-1] == ("ERROR", failure)


def test_only_a_string_url_is_taken(server):
    with pytest.raises(TypeError) as raised:
        get_html(None)
    assert str(raised.value) == "Argument 'url' has incorrect type (expected str, got NoneType)"
    assert server.received == []
