"""Waits on the package's own locks: waiters get the lock in turn, also when signals interrupt
their waits; a signal handler may take it while its thread waits; Ctrl-C ends a wait; a forked
child starts with the locks free; a lock that cannot be made fails the import.

The cases that signal or fork run in a fresh interpreter whose throttle sleeps
through a stand-in clock: it counts the threads asleep inside
`_throttle_request()`, holding the throttle's lock, and tells when the first
one is.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import marquel
import marquel.core.fetchers as fetchers

CLOCK = """
import json, os, signal, sys, threading, time
import marquel.core.fetchers as fetchers

class Clock:
    asleep = 0
    most_asleep = 0
    counting = threading.Lock()
    sleeping = threading.Event()
    time = staticmethod(time.time)

    @classmethod
    def sleep(cls, seconds):
        with cls.counting:
            cls.asleep += 1
            cls.most_asleep = max(cls.most_asleep, cls.asleep)
        cls.sleeping.set()
        time.sleep(seconds)
        with cls.counting:
            cls.asleep -= 1

fetchers.time = Clock
"""

HOLDING_WORKER = CLOCK + """
fetchers._MIN_REQUEST_INTERVAL = {interval}
fetchers._LAST_REQUEST_TIME = time.time()
threading.Thread(target=fetchers._throttle_request, daemon=True).start()
assert Clock.sleeping.wait(10)  # the worker now sleeps, holding the lock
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


def test_a_thread_that_throttles_in_a_loop_does_not_shut_out_another(monkeypatch):
    monkeypatch.setattr(fetchers, "_MIN_REQUEST_INTERVAL", 0.01)
    stop = threading.Event()

    def throttle_in_a_loop():
        while not stop.is_set():
            fetchers._throttle_request()

    looper = threading.Thread(target=throttle_in_a_loop)
    looper.start()
    try:
        other = threading.Thread(target=fetchers._throttle_request, daemon=True)
        other.start()
        other.join(10)  # one turn after the looping thread's is 0.02 s to 0.11 s
        assert not other.is_alive()
    finally:
        stop.set()
        looper.join()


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


# A signal handler takes a turn of the throttle while the main thread waits
# for one: both get theirs, as with a threading.Lock.
TURN_IN_A_HANDLER = HOLDING_WORKER + """
import faulthandler
faulthandler.dump_traceback_later(20, exit=True)  # a hang ends the process
handled = []
def take_a_turn(signum, frame):
    fetchers._throttle_request()
    handled.append("turn")
signal.signal(signal.SIGALRM, take_a_turn)
signal.setitimer(signal.ITIMER_REAL, 0.2)
fetchers._throttle_request()
print(json.dumps(handled))
"""


def test_a_signal_handler_can_take_the_lock_its_thread_waits_for(run_python):
    done = run_python(TURN_IN_A_HANDLER.format(interval=0.5))
    assert json.loads(done.stdout) == ["turn"]


# Signals come to the waiting main thread more often than the lock changes
# hands: its wait keeps its place in line, and it gets its turn.
INTERRUPTED_OFTEN = CLOCK + """
import faulthandler
faulthandler.dump_traceback_later(30, exit=True)  # a wait that never ends ends the process
fetchers._MIN_REQUEST_INTERVAL = 0.05
def throttle_in_a_loop():
    while True:
        fetchers._throttle_request()
for _ in range(3):
    threading.Thread(target=throttle_in_a_loop, daemon=True).start()
assert Clock.sleeping.wait(10)
signal.signal(signal.SIGALRM, lambda signum, frame: None)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
start = time.monotonic()
fetchers._throttle_request()
waited = time.monotonic() - start
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(waited))
"""


def test_a_wait_that_signals_interrupt_keeps_its_place(run_python):
    done = run_python(INTERRUPTED_OFTEN)
    assert json.loads(done.stdout) < 10  # three turns of the others take 0.15 s to 0.45 s


# The parent waits for the forked child, and kills one that has not finished in time.
AWAIT_CHILD = """
deadline = time.monotonic() + 15
while time.monotonic() < deadline:
    finished, status = os.waitpid(pid, os.WNOHANG)
    if finished:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.05)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
sys.exit("the forked child hung")
"""

# The child makes a request while the parent's worker still holds the lock.
FORKED_REQUEST = HOLDING_WORKER + """
pid = os.fork()
if pid == 0:
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    answer = fetchers.fetch_html({url!r}, timeout=5.0)
    os._exit(0 if answer == "<p>ok</p>" else 1)
""" + AWAIT_CHILD


def test_a_forked_child_can_make_requests(run_python, server):
    url = server.serve("/page", "<p>ok</p>")
    run_python(FORKED_REQUEST.format(interval=60.0, url=url))


# A signal handler forks while the main thread sleeps in the throttle, holding
# its lock: in the child that thread still holds it, and once it gives it back
# the lock lets one thread through at a time again.
FORK_BY_THE_HOLDER = CLOCK + """
pid = None
def fork_here(signum, frame):
    global pid
    pid = os.fork()

signal.signal(signal.SIGALRM, fork_here)
fetchers._MIN_REQUEST_INTERVAL = 0.5
fetchers._LAST_REQUEST_TIME = time.time()
signal.setitimer(signal.ITIMER_REAL, 0.2)
fetchers._throttle_request()
if pid == 0:
    Clock.most_asleep = 0
    fetchers._MIN_REQUEST_INTERVAL = 0.3
    threads = [threading.Thread(target=fetchers._throttle_request) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    os._exit(0 if Clock.most_asleep == 1 else 1)
""" + AWAIT_CHILD


def test_a_lock_held_by_the_forking_thread_is_its_own_in_the_child(run_python):
    run_python(FORK_BY_THE_HOLDER)


# A signal handler forks while the main thread waits for the lock that the
# worker holds: in the child, where the worker is gone, the wait ends with the lock.
FORK_BY_A_WAITER = HOLDING_WORKER + """
pid = None
def fork_here(signum, frame):
    global pid
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    pid = os.fork()

signal.signal(signal.SIGALRM, fork_here)
signal.setitimer(signal.ITIMER_REAL, 0.3)
fetchers._throttle_request()
if pid == 0:
    os._exit(0)
""" + AWAIT_CHILD


def test_a_wait_of_the_forking_thread_gets_the_lock_in_the_child(run_python):
    run_python(FORK_BY_A_WAITER.format(interval=2.0))


# pthread_atfork failing for one extension module's calls alone (MODULE_FILE):
# glibc links pthread_atfork into the module, and it calls __register_atfork.
FAILING_ATFORK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

typedef void (*handler)(void);

int __register_atfork(handler prepare, handler parent, handler child, void *dso) {
    Dl_info caller;
    if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        strcmp(caller.dli_fname, MODULE_FILE) == 0)
        return ENOMEM;
    int (*real)(handler, handler, handler, void *) =
        (int (*)(handler, handler, handler, void *))dlsym(RTLD_NEXT, "__register_atfork");
    return real(prepare, parent, child, dso);
}
"""


@pytest.mark.parametrize("module", ["marquel.core.cache", "marquel.core.fetchers"])
def test_a_lock_that_cannot_be_made_fails_the_import(tmp_path, module):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing pthread_atfork")
    source = tmp_path / "failing_atfork.c"
    source.write_text(FAILING_ATFORK)
    shim = tmp_path / "failing_atfork.so"
    module_file = importlib.util.find_spec(module).origin
    subprocess.run([compiler, "-shared", "-fPIC", f"-DMODULE_FILE={json.dumps(module_file)}", "-o", str(shim),
                    str(source), "-ldl"], check=True)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(marquel.__file__)), LD_PRELOAD=str(shim))
    done = subprocess.run([sys.executable, "-c", f"import {module}"], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "ImportError: marquel could not make a lock (pthread_atfork): Cannot allocate memory"
