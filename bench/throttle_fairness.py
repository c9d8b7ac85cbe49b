"""How evenly the request throttle shares its turns among threads, beside the
same throttle written in Python under a threading.Lock.

    .venv/bin/python bench/throttle_fairness.py [seconds per side]

Two measures, each for marquel's `_throttle_request` and for the Python one,
in one run:

- spread: 16 threads that each throttle (interval 0.05 s and the usual jitter
  of up to 0.1 s) and then send for 2 ms without the GIL. Prints the longest
  wait for a turn over the mean wait; a fair lock keeps it near 1 (a
  threading.Lock gives about 1.2 to 1.5), a lock that a thread can take
  ahead of those already waiting gives several times that.
- loop: one thread throttles in a loop (interval 0.01 s) while a second asks
  for one turn. Prints the seconds until the second gets in.
"""
import random
import statistics
import sys
import threading
import time

import marquel.core.fetchers as fetchers

THREADS = 16
INTERVAL = 0.05
SEND = 0.002


class PythonThrottle:
    """The throttle as plain Python writes it: a threading.Lock around the wait."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = None
        self.interval = INTERVAL

    def __call__(self):
        with self.lock:
            if self.last is not None:
                elapsed = time.time() - self.last
                if elapsed < self.interval:
                    wait = max(0.0, min(self.interval - elapsed, self.interval))
                    time.sleep(wait + random.uniform(0, 0.1))
            self.last = time.time()


def spread(throttle, seconds):
    waits = []
    stop = time.monotonic() + seconds

    def worker():
        while time.monotonic() < stop:
            started = time.monotonic()
            throttle()
            waits.append(time.monotonic() - started)
            time.sleep(SEND)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return max(waits) / statistics.mean(waits), len(waits)


def loop(throttle, limit=10.0):
    stop = threading.Event()

    def looping():
        while not stop.is_set():
            throttle()

    looper = threading.Thread(target=looping)
    looper.start()
    time.sleep(0.1)
    got_in = threading.Event()
    started = time.monotonic()
    threading.Thread(target=lambda: (throttle(), got_in.set()), daemon=True).start()
    entered = got_in.wait(limit)
    took = time.monotonic() - started
    stop.set()
    looper.join()
    got_in.wait()
    return took if entered else None


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    python_throttle = PythonThrottle()
    fetchers._MIN_REQUEST_INTERVAL = INTERVAL
    ours, turns = spread(fetchers._throttle_request, seconds)
    theirs, python_turns = spread(python_throttle, seconds)
    print(f"spread (longest wait / mean wait, {THREADS} threads, {seconds:g} s each): "
          f"marquel {ours:.2f} over {turns} turns, threading.Lock {theirs:.2f} over {python_turns} turns")

    fetchers._MIN_REQUEST_INTERVAL = python_throttle.interval = 0.01
    shown = [f"{took:.3f} s" if took is not None else "not within 10 s"
             for took in (loop(fetchers._throttle_request), loop(python_throttle))]
    print(f"loop (a second thread's wait beside one that throttles in a loop): "
          f"marquel {shown[0]}, threading.Lock {shown[1]}")


if __name__ == "__main__":
    main()
