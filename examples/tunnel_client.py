"""The client end of the tunnel demo: starts the gateway process, joins two
tunnels to it over WebRTC, and uses them.

Offer, answer and (with trickle ICE) candidates travel as JSON lines over the
gateway's stdin and stdout. Then curl fetches the gateway's HTTP page through
the SOCKS5 tunnel, and a file is copied through the port-forward tunnel; both
ends print its checksum. Every step is bounded in time; the exit status is 0
only when every step succeeded.

    python3 examples/tunnel_client.py [--no-trickle] [--file PATH] [--size BYTES]
"""
import argparse
import hashlib
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

import norvel_qel_webrtc

HERE = os.path.dirname(os.path.abspath(__file__))
STEP_TIMEOUT = 30.0


def say(text):
    print(f"client: {text}", flush=True)


class Failed(Exception):
    pass


class Gateway:
    """The gateway process and the JSON lines it writes, sorted by type."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tunnel_gateway.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.replies = queue.Queue()
        self.on_candidate = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if message["type"] == "candidate" and self.on_candidate:
                self.on_candidate(message)
            else:
                self.replies.put(message)
        self.replies.put({"type": "exit"})

    def send(self, **message):
        with self.lock:
            self.proc.stdin.write(json.dumps(message) + "\n")
            self.proc.stdin.flush()

    def expect(self, kind, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failed(f"no {kind} from the gateway within {timeout:.0f} s")
            try:
                message = self.replies.get(timeout=left)
            except queue.Empty:
                continue
            if message["type"] == kind:
                return message
            if message["type"] in ("error", "exit"):
                raise Failed(f"gateway: {message.get('message', 'exited')}")

    def close(self):
        try:
            self.send(type="bye")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


class Client:
    def __init__(self, trickle):
        self.trickle = trickle
        self.registry = norvel_qel_webrtc.PyTubeRegistry()
        self.gateway = Gateway()
        self.tubes = {}  # conversation id -> tube id
        self.signals = {}
        self.gateway.on_candidate = self._far_candidate

    def _far_candidate(self, message):
        tube_id = self.tubes.get(message["conversation_id"])
        if tube_id:
            self.registry.add_ice_candidate(tube_id, message["candidate"])

    def _on_signal(self, signal):
        self.signals.setdefault(signal["kind"], 0)
        self.signals[signal["kind"]] += 1
        if signal["kind"] == "icecandidate":
            self.gateway.send(type="candidate", conversation_id=signal["conversation_id"],
                              candidate=signal["data"])
        elif signal["kind"] == "connection_state_changed":
            say(f"{signal['conversation_id']}: connection {signal['data']}")

    def open_tunnel(self, kind):
        conversation = f"demo-{kind}"
        settings = {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}
        if kind == "socks":
            settings["socks_mode"] = True
        made = self.registry.create_tube(
            conversation_id=conversation, settings=settings, trickle_ice=self.trickle,
            callback_token="demo-token", vrelay_server="relay.invalid", client_version="demo-1.0",
            qzv_config="TEST_MODE_QZV_CONFIG", signal_callback=self._on_signal)
        tube_id = made["tube_id"]
        self.tubes[conversation] = tube_id
        say(f"{conversation}: offer made, listening on {made['actual_local_listen_addr']}")
        self.gateway.send(type="offer", conversation_id=conversation, kind=kind, trickle=self.trickle,
                          sdp=made["offer"])
        answer = self.gateway.expect("answer")
        self.registry.set_remote_description(tube_id, answer["sdp"], is_answer=True)
        if not wait_until(lambda: self.registry.get_tube_status(tube_id) == "ready", STEP_TIMEOUT):
            raise Failed(f"{conversation}: not ready, status {self.registry.get_tube_status(tube_id)}")
        say(f"{conversation}: tunnel ready")
        host, port = made["actual_local_listen_addr"].rsplit(":", 1)
        return host, int(port)

    def close(self):
        self.registry.cleanup_all()
        status = self.gateway.close()
        self.registry.shutdown_runtime()
        return status


def fetch_page(client, hello):
    host, port = client.open_tunnel("socks")
    url = f"http://127.0.0.1:{hello['http_port']}/index.html"
    say(f"curl --socks5-hostname {host}:{port} {url}")
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5-hostname", f"{host}:{port}", url],
                         capture_output=True, timeout=STEP_TIMEOUT)
    if out.returncode != 0:
        raise Failed(f"curl failed ({out.returncode}): {out.stderr.decode(errors='replace').strip()}")
    digest = hashlib.sha256(out.stdout).hexdigest()
    say(f"page of {len(out.stdout)} bytes, sha256 {digest}")
    if digest != hello["page_sha256"]:
        raise Failed("the page differs from the gateway's")


def copy_file(client, path):
    host, port = client.open_tunnel("forward")
    digest, count = hashlib.sha256(), 0
    with open(path, "rb") as f, socket.create_connection((host, port), timeout=STEP_TIMEOUT) as s:
        s.settimeout(STEP_TIMEOUT)
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            s.sendall(chunk)
            digest.update(chunk)
            count += len(chunk)
    say(f"sent {count} bytes, sha256 {digest.hexdigest()}")
    received = client.gateway.expect("file_received")
    if (received["bytes"], received["sha256"]) != (count, digest.hexdigest()):
        raise Failed(f"the gateway received {received['bytes']} bytes, sha256 {received['sha256']}")
    say("checksums match at both ends")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-trickle", action="store_true", help="gather candidates into the SDP instead")
    parser.add_argument("--file", help="the file to copy (default: a generated one)")
    parser.add_argument("--size", type=int, default=4 << 20, help="size of the generated file")
    args = parser.parse_args()

    path = args.file
    if not path:
        fd, path = tempfile.mkstemp(prefix="nqw-demo-")
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(args.size))
    say(f"norvel_qel_webrtc {norvel_qel_webrtc.__version__}, trickle ICE {'off' if args.no_trickle else 'on'}")
    client = Client(trickle=not args.no_trickle)
    ok = False
    try:
        hello = client.gateway.expect("hello")
        fetch_page(client, hello)
        copy_file(client, path)
        say("signals seen: " + ", ".join(f"{k} {v}" for k, v in sorted(client.signals.items())))
        ok = True
    except (Failed, RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        say(f"FAILED: {e}")
    finally:
        status = client.close()
        if not args.file:
            os.unlink(path)
    if status != 0:
        say(f"FAILED: the gateway exited with status {status}")
        ok = False
    say("done" if ok else "failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
