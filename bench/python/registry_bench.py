"""PyTubeRegistry from Python: tube creation rate up to the registry's
concurrency limit, one bulk stream through a port-forward tunnel driven by
Python sockets, and the host-handled send path (send_handler_data).

    PYTHONPATH=build/python python3 bench/python/registry_bench.py [--mib=256] [--tubes=200]

Every loop is bounded in count and time; figures go to stdout, one per line.
"""
import argparse
import hashlib
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python"))
import tunnel_support as ts  # noqa: E402

os.environ.setdefault(*ts.QUICK_CLOSE)


def creation_rate(reg, count, threads):
    """Tubes per second with `threads` callers at once, until `count` or the first refusal."""
    made, refused, lock = [], [], threading.Lock()
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            with lock:
                if len(made) + len(refused) >= count:
                    return
            try:
                t = reg.create_tube(conversation_id=ts.conversation("bench"), settings={
                    "conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True,
                    callback_token="t", vrelay_server="relay.invalid", client_version="1", qzv_config=ts.TEST_QZV)
                with lock:
                    made.append(t["tube_id"])
            except RuntimeError as e:
                with lock:
                    refused.append(str(e))
                if "System overloaded" in str(e):
                    stop.set()

    start = time.monotonic()
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for p in pool:
        p.start()
    for p in pool:
        p.join(300)
    took = time.monotonic() - start
    print(f"create_tube x{threads} threads: {len(made)} tubes in {took:.2f} s = {len(made) / took:.1f} tubes/s"
          f"{'; refused: ' + refused[0] if refused else ''}", flush=True)
    reg.cleanup_tubes(made)


def bulk_stream(reg, mib):
    total = mib << 20
    got = {}

    def sink(c):
        n = 0
        while True:
            b = c.recv(1 << 18)
            if not b:
                break
            n += len(b)
        got["bytes"] = n

    backend = ts.Backend(sink)
    t = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
    assert t.wait_ready(), "tunnel not ready"
    block = os.urandom(1 << 18)
    start = time.monotonic()
    with socket.create_connection(t.listen_addr, timeout=60) as s:
        s.settimeout(60)
        sent = 0
        while sent < total:
            s.sendall(block)
            sent += len(block)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # EOF once the far end has closed its side
    ts.wait_until(lambda: "bytes" in got, 60)
    took = time.monotonic() - start
    print(f"bulk stream client->backend: {got.get('bytes', 0) >> 20} MiB in {took:.2f} s = "
          f"{got.get('bytes', 0) / took / 1e6:.1f} MB/s", flush=True)
    t.close()
    backend.close()


def handler_sends(reg, mib, size):
    total = (mib << 20) // size * size
    got = {"bytes": 0}

    def sink(c):
        while True:
            b = c.recv(1 << 18)
            if not b:
                break
            got["bytes"] += len(b)

    backend = ts.Backend(sink)
    t = ts.HandlerTunnel(reg, ts.target(backend.port))
    assert t.wait_ready(), "tunnel not ready"
    reg.open_handler_connection(t.conv, 1)
    assert t.events.wait_for(lambda ev: any(e["type"] == "connection_opened" for e in ev))
    blob = os.urandom(size)
    sent = full = 0
    start = time.monotonic()
    deadline = start + 120
    while sent < total and time.monotonic() < deadline:
        try:
            reg.send_handler_data(t.conv, 1, blob)
            sent += size
        except RuntimeError as e:
            if "full" not in str(e):
                raise
            full += 1
            time.sleep(0.0005)  # the queue refuses rather than waits: back off a moment
    ts.wait_until(lambda: got["bytes"] >= sent, 60)
    took = time.monotonic() - start
    msgs = sent // size
    print(f"send_handler_data {size} B: {msgs} msgs in {took:.2f} s = {msgs / took:.0f} msgs/s, "
          f"{got['bytes'] / took / 1e6:.1f} MB/s ({full} queue-full retries)", flush=True)
    t.close()
    backend.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--tubes", type=int, default=200)
    a = p.parse_args()
    reg = ts.registry()
    creation_rate(reg, a.tubes, 1)
    creation_rate(reg, a.tubes, 8)
    bulk_stream(reg, a.mib)
    for size in (1024, 16384, 65536):
        handler_sends(reg, max(8, a.mib // (4 if size > 1024 else 32)), size)
    reg.cleanup_all()


if __name__ == "__main__":
    main()
