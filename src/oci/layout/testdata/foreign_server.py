#!/usr/bin/env python3
"""A tiny loopback HTTP(S) server for the foreign-layer tests.

Usage: foreign_server.py HTTP_PORT [HTTPS_PORT CERT KEY]

Paths:
  /ok         200, "hello layer" with Content-Length
  /nolength   200, "no length here", closed-delimited (no Content-Length)
  /large      200, 5 MiB of a repeating pattern with Content-Length
  /redirect   302 to /ok
  /missing    404
  /stall      200, Content-Length 1000000, sends 10 bytes, then waits up to
              30 s without sending more
Every other path: 404. It serves on 127.0.0.1 only and stops when killed.
"""
import http.server
import socketserver
import ssl
import sys
import threading
import time

LARGE = (b"0123456789abcdef" * 64) * 5 * 1024  # 5 MiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def body(self, code, data, length=True):
        self.send_response(code)
        if length:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        if not length:
            self.close_connection = True

    def do_GET(self):
        if self.path == "/ok":
            self.body(200, b"hello layer")
        elif self.path == "/nolength":
            self.body(200, b"no length here", length=False)
        elif self.path == "/large":
            self.body(200, LARGE)
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        else:
            self.body(404, b"not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    servers = [Server(("127.0.0.1", int(sys.argv[1])), Handler)]
    if len(sys.argv) >= 5:
        s = Server(("127.0.0.1", int(sys.argv[2])), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        s.socket = ctx.wrap_socket(s.socket, server_side=True)
        servers.append(s)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
