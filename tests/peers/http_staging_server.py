#!/usr/bin/python3
"""Loopback HTTP(S) server for the credentials staging tests.

Prints its port on the first line of stdout, then serves until killed or
until --max-seconds pass. The first path segment (or, at the origin's own
/api/auth/handoff, the credentials text up to its first "-") picks the answer:
ok (200, token derived from the posted credentials), empty (201, empty
token), gone (404), nomethod (405), boom (500), redirect (302 to ok),
garbage (200, not JSON), slow (waits, then 200).
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if not self.path.endswith("/api/auth/handoff"):
            return self.reply(400)
        mode = self.path.strip("/").split("/")[0]
        if self.path == "/api/auth/handoff":
            # At the origin itself the credentials pick the answer: "gone-...".
            try:
                mode = json.loads(raw).get("credentials", "").split("-")[0]
            except ValueError:
                mode = ""
        if mode == "ok":
            creds = json.loads(raw).get("credentials", "")
            return self.reply(200, json.dumps({"token": "tok " + creds}).encode())
        if mode == "empty":
            return self.reply(201, b'{"token": ""}')
        if mode == "gone":
            return self.reply(404)
        if mode == "nomethod":
            return self.reply(405)
        if mode == "boom":
            return self.reply(500)
        if mode == "redirect":
            return self.reply(302, b"", {"Location": "/ok/api/auth/handoff"})
        if mode == "garbage":
            return self.reply(200, b"not json")
        if mode == "slow":
            time.sleep(3)
            return self.reply(200, b'{"token": "late"}')
        return self.reply(400)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--max-seconds", type=float, default=120)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Timer(args.max_seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
