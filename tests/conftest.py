import pytest
import responses

import marquel.core.cache as cache
import marquel.core.fetchers as fetchers
from portal import Portal


@pytest.fixture(autouse=True)
def fresh_access_layer(monkeypatch):
    """No throttle wait, an empty cache and a fresh session for every test.

    A test that needs the throttle sets the interval itself:
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.3).
    """
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.0)
    cache.cache_clear()
    yield
    cache.cache_clear()
    fetchers._reset_session()


@pytest.fixture
def portal():
    """The data portal answered from memory; see tests/portal.py."""
    with responses.RequestsMock(assert_all_requests_are_fired=False) as mock:
        yield Portal(mock)
