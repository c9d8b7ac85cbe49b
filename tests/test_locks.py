"""Waits on the package's own locks: Ctrl-C ends them, and a forked child starts with them free.

Each case runs in a fresh interpreter, where a worker thread sleeps out the
throttle's interval inside `_throttle_request()`, holding the throttle's lock.
"""

import json

import pytest

HOLDING_WORKER = """
import json, os, signal, sys, threading, time
import marquel.core.fetchers as fetchers

fetchers._MIN_REQUEST_INTERVAL = {interval}
fetchers._LAST_REQUEST_TIME = time.time()
threading.Thread(target=fetchers._throttle_request, daemon=True).start()
time.sleep(0.2)  # the worker now sleeps, holding the lock
"""

# SIGINT comes 0.5 s into the main thread's wait for the lock.
INTERRUPTED_WAIT = HOLDING_WORKER + """
handled = []
def note(signum, frame):
    handled.append(time.monotonic() - start)
    fetchers._MIN_REQUEST_INTERVAL = 0.0  # no second interval once the lock is had
if {quiet_handler}:
    signal.signal(signal.SIGINT, note)

threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    fetchers._throttle_request()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print(json.dumps({{"outcome": outcome, "after": time.monotonic() - start, "handled": handled}}))
"""


def test_ctrl_c_ends_a_wait_for_the_lock(run_python):
    done = run_python(INTERRUPTED_WAIT.format(interval=5.0, quiet_handler=False))
    result = json.loads(done.stdout)
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["after"] < 2.0  # not the worker's 5 s


def test_a_signal_handler_that_does_not_raise_runs_at_once_and_the_wait_goes_on(run_python):
    done = run_python(INTERRUPTED_WAIT.format(interval=2.0, quiet_handler=True))
    result = json.loads(done.stdout)
    assert result["outcome"] == "returned"
    assert len(result["handled"]) == 1 and result["handled"][0] < 1.2
    assert result["after"] > 1.5  # it waited for the worker's interval to end


# The child makes a request while the parent's worker still holds the lock; the
# parent kills a child that has not finished in time.
FORKED_REQUEST = HOLDING_WORKER + """
pid = os.fork()
if pid == 0:
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    answer = fetchers.fetch_html({url!r}, timeout=5.0)
    os._exit(0 if answer == "<p>ok</p>" else 1)

deadline = time.monotonic() + 15
while time.monotonic() < deadline:
    finished, status = os.waitpid(pid, os.WNOHANG)
    if finished:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.05)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
sys.exit("the forked child's request hung")
"""


def test_a_forked_child_can_make_requests(run_python, server):
    url = server.serve("/page", "<p>ok</p>")
    run_python(FORKED_REQUEST.format(interval=60.0, url=url))
