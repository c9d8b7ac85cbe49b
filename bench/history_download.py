"""Wall time of a 24-month history download against a local stand-in portal,
and the smallest gap between two requests where they leave (the adapter's send).

A ThreadingHTTPServer on 127.0.0.1 answers the history POST with a month table
(every weekday of the month) after a fixed delay. The download runs with the
library's default throttle interval and 1, 5 and 10 workers; the floor is what
the throttle allows: 23 intervals between the 24 releases, plus the last answer.
A last run starts right after a request and a _reset_session(), so that its
first worker waits out the interval and then builds the session.

    .venv/bin/python bench/history_download.py                 # the installed package
    PYTHONPATH=src .venv/bin/python bench/history_download.py  # the in-place build
"""

import calendar
import datetime
import random
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

import requests.adapters

import marquel.core.fetchers as fetchers
from marquel.endpoints import historical

DELAY = 0.150
MONTHS = 24
WORKERS = (1, 5, 10)
START, END = "2023-01-01", "2024-12-31"


def month_page(year, month):
    rnd = random.Random(year * 100 + month)
    price, rows = 120.0, []
    for day in range(calendar.monthrange(year, month)[1], 0, -1):
        date = datetime.date(year, month, day)
        if date.weekday() >= 5:
            continue
        close = price * (1 + rnd.uniform(-0.03, 0.03))
        high, low = max(price, close) * 1.01, min(price, close) * 0.99
        rows.append(
            f'<tr><td data-order="{calendar.timegm(date.timetuple())}">{date:%b} {day}, {year}</td>'
            f'<td class="right">{price:,.2f}</td><td class="right">{high:,.2f}</td>'
            f'<td class="right">{low:,.2f}</td><td class="right">{close:,.2f}</td>'
            f'<td class="right">{rnd.randrange(500_000, 15_000_000):,}</td></tr>'
        )
        price = close
    head = "".join(f"<th>{name}</th>" for name in historical.HEADERS)
    return (
        '<div class="historical__table"><table id="historicalTable" class="tbl">'
        f'<thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table></div>'
    ).encode()


class Portal(BaseHTTPRequestHandler):
    def do_POST(self):
        form = parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        body = month_page(int(form["year"][0]), int(form["month"][0]))
        time.sleep(DELAY)
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


SENT = []  # the moment each request leaves


def timed_send(send):
    def send_timed(self, request, **kwargs):
        SENT.append(time.monotonic())
        return send(self, request, **kwargs)
    return send_timed


def smallest_gap(interval):
    moments = sorted(SENT)
    SENT.clear()
    gap = min(b - a for a, b in zip(moments, moments[1:]))
    return f"smallest gap between sends {gap:.3f} s, {gap / interval:.2f} x the interval"


def main():
    requests.adapters.HTTPAdapter.send = timed_send(requests.adapters.HTTPAdapter.send)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Portal)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    historical.HISTORICAL_URL = f"http://127.0.0.1:{server.server_address[1]}/historical"

    interval = fetchers._MIN_REQUEST_INTERVAL
    floor = (MONTHS - 1) * interval + DELAY
    with_jitter = (MONTHS - 1) * (interval + 0.05) + DELAY  # the throttle adds 0-0.1 s per wait
    print(f"{MONTHS} months, {DELAY * 1000:.0f} ms per answer, throttle interval {interval} s")
    print(f"floor {floor:.2f} s (with the throttle's mean jitter {with_jitter:.2f} s)")
    for workers in WORKERS:
        time.sleep(interval)  # start each run clear of the previous run's last request
        began = time.perf_counter()
        df = historical.get_historical_data("OGDC", START, END, max_workers=workers, show_progress=False)
        wall = time.perf_counter() - began
        assert len(df) > 500 and df.index.is_unique
        print(f"  {workers:2d} worker(s): {wall:6.2f} s  {wall / floor - 1:+6.1%} over the floor, "
              f"{wall / with_jitter - 1:+6.1%} over floor+jitter  ({len(df)} rows); "
              f"{smallest_gap(interval)}")
    fetchers.fetch_post(historical.HISTORICAL_URL, {"month": 1, "year": 2023, "symbol": "OGDC"})
    fetchers._reset_session()
    historical.get_historical_data("OGDC", START, END, max_workers=5, show_progress=False)
    print(f"   5 worker(s) right after a request and a reset: {smallest_gap(interval)}")
    server.shutdown()


if __name__ == "__main__":
    main()
