"""A small real HTTP server on 127.0.0.1 for tests of the access layer.

Each path answers as configured with `serve()` (status, body, headers, a delay
before answering, an optional Content-Encoding, a body sent one byte at a time
with a pause before each); every request that arrives is
recorded with its method, path, headers, body and arrival time.
"""

import gzip
import socket
import threading
import zlib
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import brotli

ENCODERS = {None: lambda body: body, "gzip": gzip.compress, "deflate": zlib.compress,
            "br": brotli.compress}


@dataclass
class Route:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    encoding: str | None = None
    drip: float = 0.0  # seconds before each byte of the body; 0 sends it at once


@dataclass
class Received:
    method: str
    path: str
    headers: dict
    body: bytes
    arrived: float


class _Handler(BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        server = self.server
        with server.lock:
            server.received.append(
                Received(self.command, self.path, dict(self.headers), body, time.time())
            )
            route = server.routes.get(self.path, Route(status=404, body=b"not found"))
        if route.delay:
            time.sleep(route.delay)
        payload = ENCODERS[route.encoding](route.body)
        self.send_response(route.status)
        for name, value in route.headers.items():
            self.send_header(name, value)
        if route.encoding:
            self.send_header("Content-Encoding", route.encoding)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD" or route.status in (204, 304):
            return
        if not route.drip:
            self.wfile.write(payload)
            return
        self.wfile.flush()
        for i in range(len(payload)):
            time.sleep(route.drip)
            try:
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
            except OSError:
                return  # the client gave up

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


class LocalServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # a delayed answer must not hold up the test's end

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.lock = threading.Lock()
        self.routes: dict[str, Route] = {}
        self.received: list[Received] = []
        self._thread = threading.Thread(target=self.serve_forever, args=(0.02,), daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def serve(self, path: str, body: str | bytes = b"", **options) -> str:
        """Answer `path` as given; returns its full URL."""
        if isinstance(body, str):
            body = body.encode()
        self.routes[path] = Route(body=body, **options)
        return self.url(path)

    def handle_error(self, request, client_address):
        pass  # a client that timed out and left is expected here

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()


def closed_port_url(path: str = "/") -> str:
    """A URL on 127.0.0.1 whose port nothing listens on: connecting is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}{path}"
