import os
import subprocess
import sys
import textwrap

import pytest
import responses
from loguru import logger

import marquel
import marquel.core.cache as cache
import marquel.core.fetchers as fetchers
from http_server import LocalServer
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
def server(monkeypatch):
    """A real HTTP server on 127.0.0.1; see tests/http_server.py."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with LocalServer() as running:
        yield running


@pytest.fixture
def portal():
    """The data portal answered from memory; see tests/portal.py."""
    with responses.RequestsMock(assert_all_requests_are_fired=False) as mock:
        yield Portal(mock)


@pytest.fixture
def logged():
    """(level, message) of every line logged while the test runs."""
    lines = []
    handler = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="INFO")
    yield lines
    logger.remove(handler)


@pytest.fixture
def run_python():
    """Runs a piece of Python code in a fresh interpreter that imports marquel from
    this tree; gives back the finished process once it has exited cleanly."""
    def run(code):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)))
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done
    return run


@pytest.fixture
def spy(monkeypatch):
    """spy(module, name) records every call of module.name as (args, kwargs) in the
    list it returns; the calls still go through."""
    def install(module, name):
        calls = []
        original = getattr(module, name)
        monkeypatch.setattr(module, name, lambda *args, **kwargs: calls.append((args, kwargs)) or original(*args, **kwargs))
        return calls
    return install
