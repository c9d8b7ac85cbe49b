"""A stand-in for the data portal, built on `responses`.

Endpoint modules run exactly as in production (shared session, throttle,
cache); only the adapter's `send` is intercepted, so nothing leaves the
process. Paths are the portal's own ("/market-watch"); bodies are either a
page file from tests/pages/ or a text or JSON value.
"""

from pathlib import Path

import responses
from responses import matchers

BASE_URL = "https://dps.psx.com.pk"
PAGES = Path(__file__).parent / "pages"


def read_page(name: str) -> str:
    return (PAGES / name).read_text(encoding="utf-8")


class Portal:
    def __init__(self, mock: responses.RequestsMock):
        self.mock = mock

    @staticmethod
    def url(path: str) -> str:
        return BASE_URL + path

    def text(self, path, body, *, method="GET", status=200,
             content_type="text/html; charset=utf-8", form=None, headers=None):
        """Answer `path` with a text body. `form` (a dict) restricts a POST to
        that exact form; its values are compared as the text that was sent."""
        match = [matchers.urlencoded_params_matcher(
            {key: str(value) for key, value in form.items()})] if form else []
        self.mock.add(method, self.url(path), body=body, status=status,
                      content_type=content_type, headers=headers, match=match)
        return self.url(path)

    def page(self, path, name, **options):
        """Answer `path` with the page file tests/pages/<name>."""
        return self.text(path, read_page(name), **options)

    def json(self, path, payload, *, method="GET", status=200, form=None):
        match = [matchers.urlencoded_params_matcher(
            {key: str(value) for key, value in form.items()})] if form else []
        self.mock.add(method, self.url(path), json=payload, status=status, match=match)
        return self.url(path)

    def fail(self, path, error, *, method="GET"):
        """Make requests to `path` raise `error` (e.g. requests.ConnectionError())."""
        self.mock.add(method, self.url(path), body=error)
        return self.url(path)

    @property
    def calls(self):
        """Every request made so far, with `.request` and `.response`."""
        return self.mock.calls
