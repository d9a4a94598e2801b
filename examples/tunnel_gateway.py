"""The gateway end of the tunnel demo, one PyTubeRegistry in its own process.

It speaks JSON lines with the client over stdin (requests) and stdout
(replies and trickled candidates); its plain progress lines go to stderr.
Behind it sit a local HTTP server (reached through the client's SOCKS5
listener) and a file receiver (reached through the client's port forward),
which prints the checksum of what it received.

Requests:  {"type": "offer", "conversation_id", "kind": "socks"|"forward", "trickle", "sdp"}
           {"type": "candidate", "conversation_id", "candidate"}
           {"type": "bye"}
Replies:   {"type": "hello", "http_port", "page_sha256"}
           {"type": "answer", "conversation_id", "sdp"}
           {"type": "candidate", "conversation_id", "candidate"}
           {"type": "file_received", "bytes", "sha256"}
           {"type": "error", "message"}
"""
import hashlib
import http.server
import json
import socket
import sys
import threading

import norvel_qel_webrtc

PAGE = b"<html><body><h1>Hello through the tunnel</h1>" + b"<p>norvel_qel_webrtc</p>" * 4000 + b"</body></html>"


def say(text):
    print(f"gateway: {text}", file=sys.stderr, flush=True)


class Wire:
    """JSON lines to the client; callbacks and the main thread both write."""

    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()

    def send(self, **message):
        line = json.dumps(message)
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, fmt, *args):
        say("http " + fmt % args)


def receive_files(listener, wire):
    """Each connection delivers one file; its size and checksum go back to the client."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            digest, count = hashlib.sha256(), 0
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    digest.update(chunk)
                    count += len(chunk)
            except OSError as e:
                wire.send(type="error", message=f"file receiver: {e}")
                continue
        say(f"received {count} bytes, sha256 {digest.hexdigest()}")
        wire.send(type="file_received", bytes=count, sha256=digest.hexdigest())


def main():
    wire = Wire(sys.stdout)
    registry = norvel_qel_webrtc.PyTubeRegistry()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    files = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=receive_files, args=(files, wire), daemon=True).start()
    http_port, file_port = httpd.server_address[1], files.getsockname()[1]
    say(f"HTTP page on 127.0.0.1:{http_port}, file receiver on 127.0.0.1:{file_port}")
    wire.send(type="hello", http_port=http_port, page_sha256=hashlib.sha256(PAGE).hexdigest())

    tubes = {}  # conversation id -> tube id
    early = {}  # candidates that came before their offer was answered

    def on_signal(signal):
        if signal["kind"] == "icecandidate":
            wire.send(type="candidate", conversation_id=signal["conversation_id"], candidate=signal["data"])
        elif signal["kind"] == "connection_state_changed":
            say(f"{signal['conversation_id']}: connection {signal['data']}")

    settings_of = {
        "socks": {"conversationType": "tunnel", "socks_mode": True, "allowed_hosts": "127.0.0.1",
                  "allowed_ports": str(http_port)},
        "forward": {"conversationType": "tunnel", "target_host": "127.0.0.1", "target_port": file_port},
    }
    try:
        for line in sys.stdin:
            request = json.loads(line)
            kind = request["type"]
            try:
                if kind == "offer":
                    made = registry.create_tube(
                        conversation_id=request["conversation_id"], settings=settings_of[request["kind"]],
                        trickle_ice=request["trickle"], callback_token="demo-token",
                        vrelay_server="relay.invalid", client_version="demo-1.0",
                        qzv_config="TEST_MODE_QZV_CONFIG", offer=request["sdp"], signal_callback=on_signal)
                    tubes[request["conversation_id"]] = made["tube_id"]
                    for candidate in early.pop(request["conversation_id"], []):
                        registry.add_ice_candidate(made["tube_id"], candidate)
                    say(f"{request['conversation_id']}: answered the {request['kind']} offer")
                    wire.send(type="answer", conversation_id=request["conversation_id"], sdp=made["answer"])
                elif kind == "candidate":
                    tube_id = tubes.get(request["conversation_id"])
                    if tube_id:
                        registry.add_ice_candidate(tube_id, request["candidate"])
                    else:
                        early.setdefault(request["conversation_id"], []).append(request["candidate"])
                elif kind == "bye":
                    break
            except (RuntimeError, KeyError) as e:
                wire.send(type="error", message=f"{kind}: {e}")
    finally:
        registry.cleanup_all()
        registry.shutdown_runtime()
        httpd.shutdown()
        files.close()
        say("closed")


if __name__ == "__main__":
    main()
