"""A daemon thread inside a marquel call when the interpreter exits.

At exit Python ends every daemon thread that wants the GIL back, by unwinding
its stack through marquel's C++ frames on a thread without a thread state. The
process must end as the same program in plain Python would: with its own exit
code, without a crash or an abort.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import marquel
from http_server import LocalServer

TESTS = os.path.dirname(os.path.abspath(__file__))

# The daemon thread runs work(); the main thread leaves with sys.exit(3) while
# it is inside marquel, and finalizing a slow object keeps the interpreter busy
# while the thread wakes up.
PROGRAM = """
import gc, sys, threading, time
sys.path.insert(0, {tests!r})
{setup}

class SlowToFinalize:
    def __del__(self, clock=time.monotonic, then=globals().get("at_exit")):
        start = clock()
        while clock() - start < 0.5:
            pass
        if then:
            then()

for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.4)
gc.disable()
garbage = SlowToFinalize()
garbage.itself = garbage
del garbage  # finalized by the interpreter's last collection
sys.exit(3)
"""

SLOW_HISTORY = """
from http_server import LocalServer
import marquel.core.fetchers as fetchers
import marquel.endpoints.historical as historical

server = LocalServer().__enter__()
historical.HISTORICAL_URL = server.serve("/historical", "<table></table>", delay=0.3)
fetchers._MIN_REQUEST_INTERVAL = 0.05

def work():
    historical.get_multiple_symbols(["OGDC", "PPL", "HBL"] * 4, "2023-01-01", "2024-12-31",
                                    show_progress=False)
"""

THROTTLE = """
import marquel.core.fetchers as fetchers
fetchers._MIN_REQUEST_INTERVAL = 0.05

def work():
    while True:
        fetchers._throttle_request()  # one thread sleeps, holding the lock; the other waits

def at_exit():
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    fetchers._throttle_request()  # the lock is free again once both threads are gone
"""

GUARDED_ENDPOINT = """
from http_server import LocalServer
import marquel.core.fetchers as fetchers
import marquel.endpoints.quote_sheet as quote_sheet
from marquel.core.cache import cache_clear

server = LocalServer().__enter__()
quote_sheet.QUOTE_SHEET_URL = server.serve("/market-watch", "<table></table>")
fetchers._MIN_REQUEST_INTERVAL = 0.05

def work():
    while True:
        cache_clear()  # every call goes out, and waits for the throttle
        quote_sheet.get_quote_sheet()
"""

# The body comes from this test's own server, one byte at a time, so that the
# thread wakes inside the bounded read of the body (gzip: through the decoder)
# while the exiting interpreter finalizes.
BODY_READ = """
import marquel.core.fetchers as fetchers
import marquel.endpoints.quote_sheet as quote_sheet
from marquel.core.cache import cache_clear

quote_sheet.QUOTE_SHEET_URL = {dripping_url!r}
fetchers._MIN_REQUEST_INTERVAL = 0.0

def work():
    while True:
        cache_clear()
        quote_sheet.get_quote_sheet()
"""

# The indicator's kernel runs with the GIL let go; the thread is ended as it
# takes it back.
INDICATOR = """
import numpy as np
import pandas as pd
from marquel.analysis import indicators

prices = pd.DataFrame({"CLOSE": np.linspace(100.0, 200.0, 1_000_000)})

def work():
    while True:
        indicators.rsi(prices)
"""

RECORDS = """
import datetime
from marquel.format.record_codec import clean_json_data

class SlowDate(datetime.date):
    def isoformat(self):
        while True:
            time.sleep(0.02)

def work():
    clean_json_data({"rows": [[SlowDate(2024, 1, 15)]]})
"""


@pytest.mark.parametrize(
    "setup, threads",
    [(SLOW_HISTORY, 1), (THROTTLE, 2), (GUARDED_ENDPOINT, 1), (BODY_READ, 1), (INDICATOR, 1), (RECORDS, 1)],
    ids=["history-download", "throttle-sleep-and-lock", "guarded-endpoint", "body-read", "indicator-kernel",
         "records-recursion"],
)
def test_exit_while_a_daemon_thread_is_inside_marquel(setup, threads):
    with LocalServer() as server:
        url = server.serve("/market-watch", "<table></table>" * 100, encoding="gzip", drip=0.005)
        setup = setup.replace("{dripping_url!r}", repr(url))
        run_and_exit(PROGRAM.format(tests=TESTS, setup=textwrap.dedent(setup), threads=threads))


def run_and_exit(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 3, done.stderr[-2000:]
    assert "FATAL" not in done.stderr


# The daemon thread gives back, from a C++ destructor, the last reference to an
# object whose finalizer lets the GIL go; the interpreter ends the thread there,
# where it cannot be unwound.
DESTRUCTOR_PROGRAM = """
import sys, threading, time
import marquel.format.record_codec as rc

class Slow:
    def __bool__(self):
        return True
{finalizer}

class FakeFrame:
    @property
    def empty(self):
        return Slow()

threading.Thread(target=lambda: rc.to_json(FakeFrame()), daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""

SLEEPING_DEL = """
    def __del__(self):
        while True:
            time.sleep(0.01)
"""

BUSY_DEL = """
    def __del__(self):
        start = time.monotonic()
        while time.monotonic() - start < 3:
            pass
"""


@pytest.mark.parametrize("finalizer", [SLEEPING_DEL, BUSY_DEL], ids=["sleeping-del", "busy-del"])
def test_exit_while_a_daemon_thread_finalizes_from_a_destructor(finalizer):
    run_and_exit(DESTRUCTOR_PROGRAM.format(finalizer=finalizer))


# The daemon thread's call failed, and what the failure is matched against is
# read from the application's own json module, whose look-up runs Python; the
# interpreter ends the thread there.
ERROR_MATCH_PROGRAM = """
import sys, threading, time
import marquel.core.parse as parse

class ApplicationJson:
    def loads(self, text):
        raise ValueError("bad")

    @property
    def JSONDecodeError(self):
        while True:
            time.sleep(0.01)

parse.json = ApplicationJson()
threading.Thread(target=lambda: parse.extract_json_data("{"), daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""


def test_exit_while_a_daemon_thread_looks_up_what_its_failure_matches():
    run_and_exit(ERROR_MATCH_PROGRAM)
