"""Two tubes joined the way a host joins them, and loopback peers to drive them."""
import base64
import hashlib
import http.server
import itertools
import socket
import threading
import time

import norvel_qel_webrtc
from tube_pair import close_tube_if_present

CLIENT_VERSION = "test-1.0"
TEST_QZV = "TEST_MODE_QZV_CONFIG"  # the router is not contacted
_ids = itertools.count(1)
# Tubes that never connect wait out their data channels' close bound when
# closed; tests of such tubes keep it short.
QUICK_CLOSE = ("NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS", "1")


def wait_until(pred, timeout=20.0, interval=0.02):
    """Polls `pred` until it is true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Signals:
    """Every signal one tube sent, in order, and candidates forwarded to a far tube."""

    def __init__(self, reg):
        self.reg = reg
        self.cond = threading.Condition()
        self.items = []
        self.forward_to = None
        self.errors = []

    def __call__(self, signal):
        with self.cond:
            self.items.append(dict(signal))
            target = self.forward_to
            self.cond.notify_all()
        if target and signal["kind"] == "icecandidate":
            try:
                self.reg.add_ice_candidate(target, signal["data"])
            except Exception as e:  # pragma: no cover - shows in the test's failure
                self.errors.append(repr(e))

    def forward(self, tube_id):
        with self.cond:
            self.forward_to = tube_id
            seen = [s for s in self.items if s["kind"] == "icecandidate"]
        for s in seen:
            self.reg.add_ice_candidate(tube_id, s["data"])

    def of_kind(self, kind):
        with self.cond:
            return [s for s in self.items if s["kind"] == kind]

    def wait_for(self, pred, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hit = [s for s in self.items if pred(s)]
                left = deadline - time.monotonic()
                if hit or left <= 0:
                    return hit
                self.cond.wait(left)


def conversation(prefix="conv"):
    return f"{prefix}-{next(_ids)}-{time.monotonic_ns()}"


class Tunnel:
    """A server-mode tube that offers and listens, and a gateway tube that answers."""

    def __init__(self, reg, server_settings, gateway_settings, trickle=True, conv=None, **gateway_kwargs):
        self.reg = reg
        self.conv = conv or conversation()
        self.server_signals = Signals(reg)
        self.gateway_signals = Signals(reg)
        self.server = reg.create_tube(
            conversation_id=self.conv, settings=server_settings, trickle_ice=trickle,
            callback_token="token-1", vrelay_server="relay.invalid", client_version=CLIENT_VERSION,
            qzv_config=TEST_QZV, signal_callback=self.server_signals)
        self.gateway = reg.create_tube(
            conversation_id=self.conv, settings=gateway_settings, trickle_ice=trickle,
            callback_token="token-1", vrelay_server="relay.invalid", client_version=CLIENT_VERSION,
            qzv_config=TEST_QZV, offer=self.server["offer"], signal_callback=self.gateway_signals,
            **gateway_kwargs)
        self.server_id = self.server["tube_id"]
        self.gateway_id = self.gateway["tube_id"]
        if trickle:
            self.server_signals.forward(self.gateway_id)
            self.gateway_signals.forward(self.server_id)
        assert reg.set_remote_description(self.server_id, self.gateway["answer"], is_answer=True) is None

    @property
    def listen_addr(self):
        host, port = self.server["actual_local_listen_addr"].rsplit(":", 1)
        return host, int(port)

    def wait_ready(self, timeout=20.0):
        return wait_until(lambda: self.reg.get_tube_status(self.server_id) == "ready"
                          and self.reg.get_tube_status(self.gateway_id) == "ready", timeout)

    def close(self):
        for t in (self.server_id, self.gateway_id):
            close_tube_if_present(self.reg, t)


def tunnel_settings(backend_port):
    return ({"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}, target(backend_port))


def socks_settings(http_port):
    return ({"conversationType": "tunnel", "socks_mode": True, "local_listen_addr": "127.0.0.1:0"},
            {"conversationType": "tunnel", "socks_mode": True, "allowed_hosts": "127.0.0.1",
             "allowed_ports": str(http_port)})


def pattern(n, seed):
    """Deterministic bytes of length n."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{block}".encode()).digest()
        block += 1
    return bytes(out[:n])


class Backend:
    """A loopback TCP server: each connection is served by `serve(sock)` on its own thread."""

    def __init__(self, serve):
        self.serve = serve
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_one, args=(c,), daemon=True).start()

    def _serve_one(self, c):
        with c:
            c.settimeout(30)
            try:
                self.serve(c)
            except OSError:
                pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def read_hashed(sock, echo=False):
    """Reads `sock` to EOF (echoing each chunk back when `echo`); returns (SHA-256 hex digest, byte count)."""
    h = hashlib.sha256()
    n = 0
    while True:
        b = sock.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
        if echo:
            sock.sendall(b)
    return h.hexdigest(), n


def serve_stream(reply_size, seed):
    """A backend that reads to EOF, hashing, then writes `reply_size` bytes and its digest of the input."""
    seen = {}

    def serve(c):
        seen["digest"], seen["count"] = read_hashed(c)
        c.sendall(pattern(reply_size, seed))
        c.shutdown(socket.SHUT_WR)
    return serve, seen


def exchange(addr, payload, timeout=30):
    """Sends `payload`, half-closes, and reads the reply to EOF; returns (digest, count)."""
    with socket.create_connection(addr, timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return read_hashed(s)


class HttpPage:
    """A loopback HTTP server with one page."""

    def __init__(self, body):
        page = body

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def sdp_text(b64):
    return base64.b64decode(b64, validate=True).decode()


def registry():
    return norvel_qel_webrtc.PyTubeRegistry()


def registry_for_test():
    """Body of a test's registry fixture: yields a registry, then cleans up
    the tubes the test left behind (and only those)."""
    r = registry()
    before = set(r.all_tube_ids())
    yield r
    left = [t for t in r.all_tube_ids() if t not in before]
    if left:
        r.cleanup_tubes(left)


class HandlerEvents:
    """The handler callback: every event batch, kept in order."""

    def __init__(self, on_event=None):
        self.cond = threading.Condition()
        self.items = []
        self.on_event = on_event

    def __call__(self, batch):
        for e in batch:
            if self.on_event:
                self.on_event(e)
        with self.cond:
            self.items.extend(batch)
            self.cond.notify_all()

    def wait_for(self, pred, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred(self.items):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def payload(self, conn_no):
        with self.cond:
            return b"".join(e["payload"] for e in self.items if e["type"] == "data" and e["conn_no"] == conn_no)

    def kinds(self, conn_no):
        with self.cond:
            return [e["type"] for e in self.items if e["conn_no"] == conn_no]


class HandlerTunnel:
    """A host-handled tube that offers, and a far gateway tube that answers.

    In one process the two ends need distinct conversation ids: the host's
    sends are routed by conversation id."""

    def __init__(self, reg, far_settings, conv=None, on_event=None):
        self.reg = reg
        self.conv = conv or conversation("host")
        self.events = HandlerEvents(on_event)
        self.near_signals, self.far_signals = Signals(reg), Signals(reg)
        self.near = reg.create_tube(
            conversation_id=self.conv, settings={"conversationType": "python_handler"}, trickle_ice=True,
            callback_token="t", vrelay_server="relay.invalid", client_version=CLIENT_VERSION, qzv_config=TEST_QZV,
            signal_callback=self.near_signals, handler_callback=self.events)
        self.far = reg.create_tube(
            conversation_id=self.conv + "-far", settings=far_settings, trickle_ice=True, callback_token="t",
            vrelay_server="relay.invalid", client_version=CLIENT_VERSION, qzv_config=TEST_QZV,
            offer=self.near["offer"], signal_callback=self.far_signals)
        self.near_signals.forward(self.far["tube_id"])
        self.far_signals.forward(self.near["tube_id"])
        reg.set_remote_description(self.near["tube_id"], self.far["answer"], is_answer=True)

    def wait_ready(self, timeout=20.0):
        ids = (self.near["tube_id"], self.far["tube_id"])
        return wait_until(lambda: all(self.reg.get_tube_status(t) == "ready" for t in ids), timeout)

    def close(self):
        self.reg.cleanup_tubes([t for t in (self.near["tube_id"], self.far["tube_id"]) if self.reg.tube_found(t)])


def target(port):
    return {"conversationType": "tunnel", "target_host": "127.0.0.1", "target_port": port}


def serve_echo(record):
    """A backend that echoes and records what it saw and that it ended."""
    def serve(c):
        record.append(read_hashed(c, echo=True))
    return serve
