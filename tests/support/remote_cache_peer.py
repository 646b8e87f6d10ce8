#!/usr/bin/env python3
"""A remote cache for the tests: a caching HTTP proxy in front of object storage.

Usage: remote_cache_peer.py. Binds an ephemeral port on 127.0.0.1 and prints
"PORT <n>" on its first line of output; it serves until its standard input
closes (the test's end), so it never outlives the test.

Every request goes to the address its "host" header names, with its method,
path, headers and body unchanged (so signed object-storage requests stay
valid); the answer comes back as it is. A successful GET is kept under its
host, path and range, and the same GET later is answered from memory. GET
answers carry "x-amz-meta-cache-status": "miss" when they came from the
origin, "hit" when from memory.

Control routes (no bucket name begins with "_"):
  GET /_peer/fail      from now on every request is answered 503 with an
                       S3 error document, nothing is forwarded
  GET /_peer/forward   forward again, ranges as asked
  GET /_peer/ignore-range  from now on a GET goes to the origin without its
                       "range" header (and, as the range is signed, without
                       its signature), so that its answer is the whole object
                       with 200, as from a cache that ignores ranges
  GET /_peer/hold      from now on requests wait (unanswered) until released
  GET /_peer/release   the waiting requests go on, and later ones pass
  GET /_peer/stats     {"forwarded": n, "hits": n, "failed": n, "waiting": n}
"""

import http.client
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-connection", "content-length"}

FAILURE = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
           b"<Error><Code>ServiceUnavailable</Code><Message>The cache is failing.</Message></Error>")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.failing = False
        self.ignore_range = False
        self.open = threading.Event()
        self.open.set()
        self.waiting = 0
        self.kept = {}
        self.counts = {"forwarded": 0, "hits": 0, "failed": 0}

    def count(self, name):
        with self.lock:
            self.counts[name] += 1


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, headers, body, send_body=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def control(self):
        if self.path == "/_peer/fail":
            STATE.failing = True
        elif self.path == "/_peer/forward":
            STATE.failing = False
            STATE.ignore_range = False
        elif self.path == "/_peer/ignore-range":
            STATE.ignore_range = True
        elif self.path == "/_peer/hold":
            STATE.open.clear()
        elif self.path == "/_peer/release":
            STATE.open.set()
        elif self.path != "/_peer/stats":
            self.answer(404, [], b"")
            return
        with STATE.lock:
            body = json.dumps(dict(STATE.counts, waiting=STATE.waiting)).encode()
        self.answer(200, [("Content-Type", "application/json")], body)

    def proxy(self):
        if self.path.startswith("/_peer/"):
            self.control()
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if not STATE.open.is_set():
            with STATE.lock:
                STATE.waiting += 1
            STATE.open.wait()
            with STATE.lock:
                STATE.waiting -= 1
        if STATE.failing:
            STATE.count("failed")
            self.answer(503, [("Content-Type", "application/xml")], FAILURE, self.command != "HEAD")
            return
        host = self.headers.get("host", "")
        # The range is signed: without it the read goes unsigned, which the
        # S3 server of the tests serves.
        ignored = {"range", "authorization"} if STATE.ignore_range and self.command == "GET" else set()
        key = (host, self.path, "" if ignored else self.headers.get("range", ""))
        if self.command == "GET":
            with STATE.lock:
                kept = STATE.kept.get(key)
            if kept is not None:
                STATE.count("hits")
                status, headers, content = kept
                self.answer(status, headers + [("x-amz-meta-cache-status", "hit")], content)
                return
        address, _, port = host.partition(":")
        origin = http.client.HTTPConnection(address, int(port or 80), timeout=60)
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() not in HOP_BY_HOP and name.lower() not in ignored}
        if body or self.command in ("PUT", "POST"):
            headers["Content-Length"] = str(len(body))
        origin.request(self.command, self.path, body=body, headers=headers)
        response = origin.getresponse()
        content = response.read()
        origin.close()
        STATE.count("forwarded")
        kept_headers = [(name, value) for name, value in response.getheaders()
                        if name.lower() not in HOP_BY_HOP and name.lower() != "x-amz-meta-cache-status"]
        if self.command == "HEAD":
            self.send_response(response.status)
            for name, value in kept_headers:
                self.send_header(name, value)
            self.send_header("Content-Length", response.getheader("Content-Length", "0"))
            self.end_headers()
            return
        if self.command == "GET":
            if response.status in (200, 206):
                with STATE.lock:
                    STATE.kept[key] = (response.status, kept_headers, content)
            kept_headers = kept_headers + [("x-amz-meta-cache-status", "miss")]
        self.answer(response.status, kept_headers, content)

    do_GET = proxy
    do_HEAD = proxy
    do_PUT = proxy
    do_POST = proxy
    do_DELETE = proxy


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        # A client that went away mid-answer (a store reset, a test's end) is
        # no failure of the peer's.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
