#!/usr/bin/python3
"""Loopback HTTPS stand-in for the router service.

Prints its port on the first line of stdout, then serves until killed or
until --max-seconds pass. It holds each device's P-256 public key and checks
every signed request: the Challenge must be one it issued, the Signature a
DER ECDSA signature (base64url) over clientId || challenge (both
base64-decoded) by the key of the clientId in "Authorization: NorvelDevice
{clientId}", and ClientVersion must be present. A request that fails a check
gets 401. Every request is appended as one JSON line to --log before the
reply goes out.

An optional "/mode/<name>" prefix picks the answer of signed calls: ok,
boom (500), notfound (404), hang (no answer for 30 s), chunked (JSON, chunked
framing), chunkedbad (not JSON, chunked), garbage (not JSON, with a length),
empty (200, length 0); for relay credentials also nottl (no "ttl") and
badcreds (a number as password). "nochallenge" fails the challenge with 503.

relay_access_creds mints time-limited TURN credentials from --turn-secret
(coturn's use-auth-secret scheme): username "{expiry}:{clientId}", password
base64(HMAC-SHA1(secret, username)).
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

ARGS = None
KEYS = {}
ISSUED = set()
LOCK = threading.Lock()


def b64_any(text):
    text = text + "=" * (-len(text) % 4)
    try:
        return base64.b64decode(text, altchars=b"-_", validate=True)
    except ValueError:
        return base64.b64decode(text, validate=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # one reply is several writes

    def log_message(self, *args):
        pass

    def record(self, entry):
        with LOCK, open(ARGS.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", chunked=False):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(body) // 2
            for part in (body[:half], body[half:]):
                if part:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def split(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        mode = "ok"
        if path.startswith("/mode/"):
            _, _, mode, rest = path.split("/", 3)
            path = "/" + rest
        return mode, path, urllib.parse.parse_qs(url.query, keep_blank_values=True), url.query

    def verify(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("NorvelDevice "):
            return "no device authorization"
        client_id = auth[len("NorvelDevice "):]
        key = KEYS.get(client_id)
        if key is None:
            return "unknown client"
        challenge = self.headers.get("Challenge", "")
        with LOCK:
            if challenge not in ISSUED:
                return "challenge not issued"
        if not self.headers.get("ClientVersion"):
            return "no client version"
        try:
            sig = b64_any(self.headers.get("Signature", ""))
            key.verify(sig, b64_any(client_id) + b64_any(challenge), ec.ECDSA(hashes.SHA256()))
        except (InvalidSignature, ValueError) as e:
            return "bad signature: %r" % (e,)
        return None

    def handle_any(self, method):
        mode, path, query, raw_query = self.split()
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        entry = {"method": method, "path": path, "mode": mode, "query": raw_query,
                 "headers": {h: self.headers.get(h) for h in
                             ("Challenge", "Signature", "Authorization", "ClientVersion", "InstanceId",
                              "Content-Type")},
                 "body": raw.decode("utf-8", "replace")}
        if path == "/api/device/get_challenge":
            entry["kind"] = "challenge"
            if mode == "nochallenge":
                self.record(entry)
                return self.reply(503)
            challenge = base64.b64encode(os.urandom(32)).decode()
            with LOCK:
                ISSUED.add(challenge)
            self.record(entry)
            return self.reply(200, challenge.encode())
        problem = self.verify()
        entry["kind"] = "signed"
        entry["verified"] = problem is None
        entry["problem"] = problem
        self.record(entry)
        if problem:
            return self.reply(401, json.dumps({"error": problem}).encode())
        if mode == "boom":
            return self.reply(500)
        if mode == "notfound":
            return self.reply(404)
        if mode == "hang":
            time.sleep(30)
            return self.reply(200, b"{}")
        if mode == "garbage":
            return self.reply(200, b"not json")
        if mode == "chunkedbad":
            return self.reply(200, b"not json at all", chunked=True)
        if mode == "empty":
            return self.reply(200, b"")
        if path == "/api/device/relay_access_creds":
            ttl = int(query.get("expire-sec", ["86400"])[0])
            client_id = self.headers["Authorization"][len("NorvelDevice "):]
            username = "%d:%s" % (int(time.time()) + ttl, client_id)
            password = base64.b64encode(
                hmac.new(ARGS.turn_secret.encode(), username.encode(), hashlib.sha1).digest()).decode()
            body = {"username": username, "password": password, "ttl": ttl}
            if mode == "nottl":
                del body["ttl"]
            if mode == "badcreds":
                body["password"] = 5
        elif path == "/api/device/connect_state":
            body = {"ok": True}
        else:
            return self.reply(404)
        return self.reply(200, json.dumps(body).encode(), chunked=(mode == "chunked"))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--client", action="append", default=[], help="CLIENT_ID=PUBLIC_KEY_PEM")
    ap.add_argument("--turn-secret", default="")
    ap.add_argument("--log", required=True)
    ap.add_argument("--max-seconds", type=float, default=120)
    ARGS = ap.parse_args()
    for spec in ARGS.client:
        client_id, pem = spec.rsplit("=", 1)
        with open(pem, "rb") as f:
            KEYS[client_id] = serialization.load_pem_public_key(f.read())
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Timer(ARGS.max_seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
