#!/usr/bin/python3
"""A scripted database proxy for end-to-end tests.

Listens on a loopback port (printed as "PORT <n>" on stdout) and serves up to
--clients clients, each on its own thread, through the gateway's opening
dialogue (select -> args -> connect -> ready). After "ready" it relays bytes
both ways to the database at --db HOST:PORT, passing half-closes on. Each
client's dialogue is appended to --record as one JSON line. --mode picks the
behaviour, including the ways the dialogue can go wrong.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guacd_peer import Reader, encode  # noqa: E402

# Names asked for in "args"; the gateway answers each from its db_params.
ARG_NAMES = ["target_host", "target_port", "username", "database", "session_uid"]
SESSION_ID = "dbp-session-1"
# Sent in the same write as "ready" in mode ready_plus.
AFTER_READY = b"NQW-AFTER-READY\n"

MODES = [
    "relay",                # full dialogue, then relay to the database
    "ready_plus",           # as relay, with AFTER_READY behind "ready" in one write
    "wrong_opcode",         # answers "select" with "sync" in place of "args"
    "error_reply",          # answers "connect" with an "error" instruction
    "close_mid_handshake",  # closes after "connect", before "ready"
    "close_immediately",    # closes as soon as the client is accepted
    "stall",                # reads "select", then says nothing
    "reset_after_ready",    # resets the connection right after "ready"
]

_record_lock = threading.Lock()


def pump(src, dst, done):
    """Copies src to dst until src ends, then half-closes dst."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        done.set()


def drain(conn):
    """Reads what the client still sends until it closes or goes quiet."""
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def relay(conn, pending, db, timeout):
    host, port = db.rsplit(":", 1)
    try:
        upstream = socket.create_connection((host, int(port)), timeout=5)
    except OSError as e:
        return f"database unreachable: {e}"
    upstream.settimeout(timeout)
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if pending:
            upstream.sendall(pending)
        up_done, down_done = threading.Event(), threading.Event()
        up = threading.Thread(target=pump, args=(conn, upstream, up_done), daemon=True)
        down = threading.Thread(target=pump, args=(upstream, conn, down_done), daemon=True)
        up.start()
        down.start()
        up.join(timeout * 4)
        down.join(timeout * 4)
    finally:
        upstream.close()
    return ""


def serve(conn, mode, db, timeout, record, ready_delay):
    if mode == "close_immediately":
        return
    reader = Reader(conn)

    def recv():
        op, args = reader.instruction()
        record["received"].append([op, args])
        return op, args

    op, _ = recv()
    if op != "select":
        record["error"] = f"expected select, got {op}"
        return
    if mode == "stall":
        drain(conn)
        return
    if mode == "wrong_opcode":
        conn.sendall(encode("sync", "1"))
        drain(conn)
        return
    conn.sendall(encode("args", *ARG_NAMES))
    op, values = recv()
    if op != "connect" or len(values) != len(ARG_NAMES):
        record["error"] = f"bad connect: {op} {values}"
        return
    if mode == "error_reply":
        conn.sendall(encode("error", "Access denied", "519"))
        drain(conn)
        return
    if mode == "close_mid_handshake":
        return
    # A slow proxy: the client's first bytes wait while the dialogue runs.
    time.sleep(ready_delay)
    ready = encode("ready", SESSION_ID)
    if mode == "ready_plus":
        ready += AFTER_READY
    conn.sendall(ready)
    if mode == "reset_after_ready":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return
    # Whatever the gateway sent behind "connect" is already session data.
    pending, reader.buf = reader.buf, b""
    err = relay(conn, pending, db, timeout)
    if err:
        # An unreachable database ends the session in order: our end of
        # stream first, then what the client still sends is read off.
        record["error"] = err
        conn.shutdown(socket.SHUT_WR)
        drain(conn)


def client_thread(conn, a):
    record = {"mode": a.mode, "received": []}
    conn.settimeout(a.timeout)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        serve(conn, a.mode, a.db, a.timeout, record, a.ready_delay)
    except (EOFError, OSError, ValueError) as e:
        record["error"] = str(e)
    finally:
        conn.close()
        if a.record:
            with _record_lock, open(a.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=MODES, default="relay")
    p.add_argument("--db", default="127.0.0.1:1", help="HOST:PORT of the database")
    p.add_argument("--record", default="")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("--ready-delay", type=float, default=0.0, help="seconds before sending ready")
    a = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    srv.settimeout(a.timeout)
    print(f"PORT {srv.getsockname()[1]}", flush=True)
    threads = []
    for _ in range(a.clients):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            break
        t = threading.Thread(target=client_thread, args=(conn, a), daemon=True)
        t.start()
        threads.append(t)
    srv.close()
    for t in threads:
        t.join(a.timeout * 5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
