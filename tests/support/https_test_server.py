#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the tests of the HTTP client.

Usage: https_test_server.py CERT KEY [--plain]. Binds an ephemeral port and
prints "PORT <n>" on its first line of output; it serves until its standard
input closes (the test's end), so it never outlives the test.

Routes:
  GET  /object/<size>     <size> bytes of a fixed pattern; honours one
                          "Range: bytes=a-b" (206 with Content-Range)
  HEAD /object/<size>     the same headers, no body
  GET  /chunked/<n>       the pattern's first <n> bytes, chunked, 1000 per chunk;
                          one "Range: bytes=a-b" gives those bytes, chunked, as
                          206 with Content-Range (a HEAD gets the headers alone)
  GET  /cut/<n>/<k>       as /object/<n>, with the Content-Length of the whole
                          answer, but only its first <k> body bytes, then the
                          connection is closed
  GET  /redirect/<n>/<p>  302 to /redirect/<n-1>/<p>, and at 1 to /<p> (with a
                          short body of its own)
  GET  /redirect-to?location=<url>
                          302 to <url>
  PUT  /echo              answers 200 with the body it received
  PUT  /headers           the request line and headers, the body dropped
  GET  /headers           the request line and headers as received, one per line
  GET  /stall/<n>         headers and the first <n> bytes of a 1 MiB body, then
                          nothing until the client goes away
  GET  /stall-headers     reads the request and never answers
  GET  /connections       the number of connections accepted so far
  GET  /requested         the paths of the GET and HEAD requests so far, as
                          they came on the request line, one a line
  GET  /status/<code>     an empty answer with that status
"""

import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN_PERIOD = 251


def pattern(start, end):
    """Bytes start..end-1 of the pattern: byte i is i mod 251."""
    base = bytes(range(PATTERN_PERIOD))
    first = start % PATTERN_PERIOD
    length = end - start
    repeated = base[first:] + base * (length // PATTERN_PERIOD + 2)
    return repeated[:length]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.connections = 0
        self.requested = []
        self.lock = threading.Lock()

    def get_request(self):
        sock, address = super().get_request()
        with self.lock:
            self.connections += 1
        return sock, address


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in writes of their own: without this each
    # answer would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send_bytes(self, code, body, extra=(), sent=None):
        """Announces the whole body; writes its first `sent` bytes (all of
        them by default)."""
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body if sent is None else body[:sent])

    def wait_for_close(self):
        self.wfile.flush()
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        self.close_connection = True

    def requested_range(self, size):
        """(status, first, end, extra headers) of the answer to the request's
        Range over `size` bytes; status 416 when it is not satisfiable."""
        header = self.headers.get("Range")
        if not header or not header.startswith("bytes="):
            return 200, 0, size, []
        first, _, last = header[len("bytes="):].partition("-")
        first = int(first)
        last = min(int(last) if last else size - 1, size - 1)
        if first >= size or first > last:
            return 416, 0, 0, [("Content-Range", "bytes */%d" % size)]
        return 206, first, last + 1, [("Content-Range", "bytes %d-%d/%d" % (first, last, size))]

    def object(self, size):
        status, first, end, extra = self.requested_range(size)
        if status == 200:
            extra = [("x-amz-meta-cache-status", "HIT")]
        self.send_bytes(status, pattern(first, end), extra)

    def chunked(self, size):
        status, first, end, extra = self.requested_range(size)
        if status == 416:
            self.send_bytes(status, b"", extra)
            return
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        for start in range(first, end, 1000):
            chunk = pattern(start, min(start + 1000, end))
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")

    def cut(self, size, sent):
        status, first, end, extra = self.requested_range(size)
        self.send_bytes(status, pattern(first, end), extra, sent)
        self.wfile.flush()
        self.close_connection = True

    def redirect(self, location):
        # With a body, as servers send one: a client that follows must not
        # take it for the body of the answer at the end.
        self.send_bytes(302, b"moved elsewhere\n", [("Location", location)])

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        route = parts[0]
        if route == "requested":
            with self.server.lock:
                paths = list(self.server.requested)
            self.send_bytes(200, "".join(path + "\n" for path in paths).encode())
            return
        with self.server.lock:
            self.server.requested.append(self.path)
        if route == "object":
            self.object(int(parts[1]))
        elif route == "chunked":
            self.chunked(int(parts[1]))
        elif route == "cut":
            self.cut(int(parts[1]), int(parts[2]))
        elif route == "redirect":
            hops, target = int(parts[1]), "/".join(parts[2:])
            self.redirect("/redirect/%d/%s" % (hops - 1, target) if hops > 1 else "/" + target)
        elif route == "redirect-to":
            query = urllib.parse.parse_qs(self.path.partition("?")[2])
            self.redirect(query["location"][0])
        elif route == "headers":
            lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self.send_bytes(200, ("\n".join(lines) + "\n").encode())
        elif route == "stall":
            sent = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(pattern(0, sent))
            self.wait_for_close()
        elif route == "stall-headers":
            self.wait_for_close()
        elif route == "connections":
            with self.server.lock:
                count = self.server.connections
            self.send_bytes(200, str(count).encode())
        elif route == "status":
            self.send_bytes(int(parts[1]), b"")
        else:
            self.send_bytes(404, b"no such route")

    def do_PUT(self):
        if self.path.startswith("/headers"):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
            self.send_bytes(200, ("\n".join(lines) + "\n").encode())
            return
        length = self.headers.get("Content-Length")
        if length is not None:
            body = self.rfile.read(int(length))
        else:
            body = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        self.send_bytes(200, body)


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    if "--plain" not in sys.argv:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
