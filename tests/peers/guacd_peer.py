#!/usr/bin/python3
"""A scripted guacd for handshake tests.

Listens on a loopback port (printed as "PORT <n>" on stdout), serves one
client through the Guacamole handshake as guacd does (select -> args ->
size/audio/video/image -> connect -> ready) and writes what it received to
--record as JSON. --mode picks the behaviour, including every way the
handshake can go wrong and delivering each byte in its own send.
"""
import argparse
import json
import socket
import sys
import time

VERSION = "VERSION_1_5_0"

# Argument names guacd asks for, per protocol, in guacd's order.
PROTOCOL_ARGS = {
    "rdp": [
        "hostname", "port", "timeout", "domain", "username", "password", "width", "height",
        "dpi", "initial-program", "color-depth", "disable-audio", "enable-printing",
        "printer-name", "enable-drive", "drive-name", "drive-path", "create-drive-path",
        "disable-download", "disable-upload", "console", "console-audio", "server-layout",
        "security", "ignore-cert", "cert-tofu", "cert-fingerprints", "disable-auth",
        "remote-app", "remote-app-dir", "remote-app-args", "static-channels", "client-name",
        "enable-wallpaper", "enable-theming", "enable-font-smoothing",
        "enable-full-window-drag", "enable-desktop-composition", "enable-menu-animations",
        "disable-bitmap-caching", "disable-offscreen-caching", "disable-glyph-caching",
        "preconnection-id", "preconnection-blob", "timezone", "enable-sftp", "sftp-hostname",
        "sftp-host-key", "sftp-port", "sftp-username", "sftp-password", "sftp-private-key",
        "sftp-passphrase", "sftp-directory", "sftp-root-directory",
        "sftp-server-alive-interval", "sftp-disable-download", "sftp-disable-upload",
        "recording-path", "recording-name", "recording-exclude-output",
        "recording-exclude-mouse", "recording-exclude-touch", "recording-include-keys",
        "create-recording-path", "resize-method", "enable-audio-input", "enable-touch",
        "read-only", "gateway-hostname", "gateway-port", "gateway-domain", "gateway-username",
        "gateway-password", "load-balance-info", "disable-copy", "disable-paste", "wol-send-packet",
        "wol-mac-addr", "wol-broadcast-addr", "wol-udp-port", "wol-wait-time",
        "force-lossless", "normalize-clipboard",
    ],
    "ssh": [
        "hostname", "host-key", "port", "username", "password", "font-name", "font-size",
        "enable-sftp", "sftp-root-directory", "sftp-disable-download", "sftp-disable-upload",
        "private-key", "passphrase", "public-key", "color-scheme", "command", "typescript-path",
        "typescript-name", "create-typescript-path", "recording-path", "recording-name",
        "recording-exclude-output", "recording-exclude-mouse", "recording-include-keys",
        "create-recording-path", "read-only", "server-alive-interval", "backspace",
        "terminal-type", "scrollback", "locale", "timezone", "disable-copy", "disable-paste",
        "wol-send-packet", "wol-mac-addr", "wol-broadcast-addr", "wol-udp-port", "wol-wait-time",
    ],
    "vnc": [
        "hostname", "port", "read-only", "encodings", "username", "password", "swap-red-blue",
        "color-depth", "cursor", "autoretry", "clipboard-encoding", "dest-host", "dest-port",
        "enable-audio", "audio-servername", "reverse-connect", "listen-timeout", "enable-sftp",
        "sftp-hostname", "sftp-host-key", "sftp-port", "sftp-username", "sftp-password",
        "sftp-private-key", "sftp-passphrase", "sftp-directory", "sftp-root-directory",
        "sftp-server-alive-interval", "sftp-disable-download", "sftp-disable-upload",
        "recording-path", "recording-name", "recording-exclude-output",
        "recording-exclude-mouse", "recording-include-keys", "create-recording-path",
        "disable-copy", "disable-paste", "wol-send-packet", "wol-mac-addr",
        "wol-broadcast-addr", "wol-udp-port", "wol-wait-time",
    ],
    "telnet": [
        "hostname", "port", "username", "username-regex", "password", "password-regex",
        "font-name", "font-size", "color-scheme", "typescript-path", "typescript-name",
        "create-typescript-path", "recording-path", "recording-name",
        "recording-exclude-output", "recording-exclude-mouse", "recording-include-keys",
        "create-recording-path", "read-only", "backspace", "terminal-type", "scrollback",
        "login-success-regex", "login-failure-regex", "disable-copy", "disable-paste",
        "wol-send-packet", "wol-mac-addr", "wol-broadcast-addr", "wol-udp-port", "wol-wait-time",
    ],
}

MODES = [
    "normal", "bytewise", "error_on_select", "sync_on_select", "close_immediately",
    "close_mid_args", "garbage_args", "error_on_connect", "wrong_opcode_on_connect",
    "close_before_ready", "ready_plus", "ready_noid", "args_noversion", "args_only_version",
    "old_version", "args_then_partial", "session", "refuse_after_ready",
]


def encode(opcode, *args):
    parts = [opcode, *args]
    return (",".join(f"{len(p)}.{p}" for p in parts) + ";").encode("utf-8")


class Reader:
    """Reads whole instructions, counting LEN in characters."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(4096)
        if not data:
            raise EOFError("client closed")
        self.buf += data

    def instruction(self):
        elements = []
        pos = 0
        while True:
            while b"." not in self.buf[pos:]:
                self._more()
            dot = self.buf.index(b".", pos)
            length = int(self.buf[pos:dot])
            start = dot + 1
            # Grow until the value holds `length` characters and the separator.
            while True:
                try:
                    text = self.buf[start:].decode("utf-8", errors="strict")
                except UnicodeDecodeError as e:
                    text = self.buf[start:start + e.start].decode("utf-8")
                if len(text) > length:
                    value = text[:length]
                    break
                self._more()
            elements.append(value)
            pos = start + len(value.encode("utf-8"))
            sep = self.buf[pos:pos + 1]
            pos += 1
            if sep == b";":
                self.buf = self.buf[pos:]
                return elements[0], elements[1:]
            if sep != b",":
                raise ValueError(f"bad separator {sep!r}")


def send(conn, data, bytewise):
    if not bytewise:
        conn.sendall(data)
        return
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(0.001)


def drain(conn):
    """Reads and drops what the client sends until it closes, at most 5 s a read."""
    conn.settimeout(5)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve(conn, mode, record):
    reader = Reader(conn)
    bytewise = mode == "bytewise"
    got = record["received"]

    def recv():
        op, args = reader.instruction()
        got.append([op, args])
        return op, args

    if mode == "close_immediately":
        # Nothing is sent: end our side at once, then drain the client's.
        conn.shutdown(socket.SHUT_WR)
        drain(conn)
        return
    op, args = recv()
    if op != "select":
        return
    selected = args[0] if args else ""
    if mode == "error_on_select":
        send(conn, encode("error", "Unsupported protocol", "515"), False)
        return
    if mode == "sync_on_select":
        send(conn, b"4.sync;", False)
        return
    joining = selected.startswith("$") or selected == ""
    names = PROTOCOL_ARGS.get(selected.lower(), PROTOCOL_ARGS["rdp"]) if not joining \
        else PROTOCOL_ARGS["rdp"]
    version = "VERSION_1_3_0" if mode == "old_version" else VERSION
    if mode == "args_noversion":
        args_ins = encode("args")
    elif mode == "args_only_version":
        args_ins = encode("args", version)
    else:
        args_ins = encode("args", version, *names)
    if mode == "close_mid_args":
        send(conn, args_ins[: len(args_ins) // 2], False)
        return
    if mode == "garbage_args":
        send(conn, b"4.args,x.y;", False)
        time.sleep(0.2)
        return
    if mode == "args_then_partial":
        # The start of the next instruction rides along with "args".
        args_ins += b"5.re"
    send(conn, args_ins, bytewise)
    while True:
        op, args = recv()
        if op == "connect":
            break
    if mode == "error_on_connect":
        send(conn, encode("error", "Authentication failure", "769"), bytewise)
        return
    if mode == "wrong_opcode_on_connect":
        send(conn, encode("nop"), bytewise)
        return
    if mode == "close_before_ready":
        return
    if mode == "args_then_partial":
        send(conn, b"ady,37.$4a2b0c1d-0000-4000-8000-000000000001;", bytewise)
    elif mode == "ready_noid":
        send(conn, encode("ready"), bytewise)
    elif mode == "session":
        # The session's first instructions ride along with "ready".
        send(conn, encode("ready", "$client-1") + encode("size", "0", "1024", "768"), False)
        send(conn, encode("sync", "12345678"), False)
        # Echo what the client sends until it closes, bounded.
        conn.settimeout(10)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        return
    elif mode == "refuse_after_ready":
        # As guacd does when the remote desktop refuses the credentials: the
        # handshake completes, then an error and the hang-up.
        send(conn, encode("ready", "$client-1"), False)
        send(conn, encode("error", "Authentication failure", "769"), False)
        return
    elif mode == "ready_plus":
        send(conn, encode("ready", "$client-1") + encode("size", "0", "1024", "768") + b"4.sy",
             bytewise)
    else:
        send(conn, encode("ready", "$4a2b0c1d-0000-4000-8000-000000000001"), bytewise)
    # Session traffic until the client closes, bounded.
    drain(conn)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=MODES, default="normal")
    p.add_argument("--record", default="")
    p.add_argument("--timeout", type=float, default=15.0)
    a = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(a.timeout)
    print(f"PORT {srv.getsockname()[1]}", flush=True)
    record = {"mode": a.mode, "received": []}
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        return 1
    conn.settimeout(a.timeout)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        serve(conn, a.mode, record)
    except (EOFError, OSError, ValueError) as e:
        record["error"] = str(e)
    finally:
        conn.close()
        if a.record:
            with open(a.record, "w", encoding="utf-8") as f:
                json.dump(record, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
