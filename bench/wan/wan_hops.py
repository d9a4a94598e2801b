#!/usr/bin/python3
"""Where the round trip of a 64-byte request goes, for `ssh -L` and the
tunnel over the emulated link: both namespaces' frames are captured while
requests are echoed one after another on one connection, and each request is
followed through its seven steps (kernel receive time stamps, one clock):

  A in    the request on A's loopback -> its frame leaving A's tap
  link    -> that frame arriving at B's tap
  B in    -> the request on B's loopback, to the backend
  backend -> the echo on B's loopback
  B out   -> its frame leaving B's tap
  link    -> that frame arriving at A's tap
  A out   -> the echo on A's loopback, to the client

"A in" + "B in" + "B out" + "A out" is the time the path's own processes
take; the rest is the link's and the backend's. Run by hand as root, as
wan_bench.py (same link, same backend and client):

    bench/wan/wan_hops.py [--profiles=1,2] [--pings=200] [--paths=ssh,tunnel]
                          [--peer=build/tests/cpp/e2e/tunnel_peer]"""
import argparse
import bisect
import os
import shutil
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wan_bench import BACKEND_PORT, PROFILES, REPO, SSH_LOCAL_PORT, on_signal, wait_listening  # noqa: E402
from wan_capture import Capture  # noqa: E402
from wan_link import ADDR_B, WanLink, build_shim  # noqa: E402
from wan_load import Backend, Client  # noqa: E402
from wan_paths import SSHD_PORT, Sshd, SshForward, TunnelPair  # noqa: E402

STEPS = ("A in", "link A-B", "B in", "backend", "B out", "link B-A", "A out")
OWN = ("A in", "B in", "B out", "A out")
REQUEST = 64


class _Series:
    """Frames of one kind in time order, searched for the first after a time."""

    def __init__(self, frames):
        self.frames = sorted(frames, key=lambda f: f.t)
        self._t = [f.t for f in self.frames]

    def after(self, t, ip_len=None):
        i = bisect.bisect_right(self._t, t)
        for f in self.frames[i:i + 64]:  # a frame in between (a keep-alive) does not hide it
            if ip_len is None or f.ip_len == ip_len:
                return f
        return None


def steps_of(frames_a, frames_b, listen_port):
    """Per request answered in full before the next began: its seven step
    durations in ms."""
    lo_a = [f for f in frames_a if f.dev == "lo" and f.proto == 6 and f.payload == REQUEST]
    lo_b = [f for f in frames_b if f.dev == "lo" and f.proto == 6 and f.payload == REQUEST]
    requests = sorted((f for f in lo_a if f.dport == listen_port), key=lambda f: f.t)
    echoes_a = _Series(f for f in lo_a if f.sport == listen_port)
    to_backend = _Series(f for f in lo_b if f.dport == BACKEND_PORT)
    from_backend = _Series(f for f in lo_b if f.sport == BACKEND_PORT)
    tap = {(side, out): _Series(f for f in frames if f.dev != "lo" and f.payload > 0 and f.outgoing == out)
           for side, frames in (("a", frames_a), ("b", frames_b)) for out in (True, False)}
    rows = []
    for i, req in enumerate(requests):
        chain = [req]
        for nxt in (lambda p: tap["a", True].after(p.t), lambda p: tap["b", False].after(p.t, p.ip_len),
                    lambda p: to_backend.after(p.t), lambda p: from_backend.after(p.t),
                    lambda p: tap["b", True].after(p.t), lambda p: tap["a", False].after(p.t, p.ip_len),
                    lambda p: echoes_a.after(p.t)):
            chain.append(nxt(chain[-1]))
            if chain[-1] is None:
                break
        if chain[-1] is None or (i + 1 < len(requests) and chain[-1].t > requests[i + 1].t):
            continue
        rows.append([(b.t - a.t) * 1000 for a, b in zip(chain, chain[1:])])
    return rows


def report(name, rows, direct_ms):
    if not rows:
        print(f"    {name:8} no request could be followed through", flush=True)
        return
    med = {s: statistics.median(r[k] for r in rows) for k, s in enumerate(STEPS)}
    own = statistics.median(sum(r[STEPS.index(s)] for s in OWN) for r in rows)
    total = statistics.median(sum(r) for r in rows)
    print(f"    {name:8} " + ", ".join(f"{s} {med[s]:.3f}" for s in STEPS) + " ms", flush=True)
    print(f"    {name:8} own processes {own:.3f} ms of a {total:.2f} ms round trip "
          f"(direct TCP {direct_ms:.2f} ms), {len(rows)} requests", flush=True)


def follow(link, client, addr, pings):
    """The step durations of `pings` requests through the path at `addr`."""
    s = client.echo_connection(addr)
    try:
        for _ in range(3):  # the connection is open end to end before the capture
            client.ping(s)
        captures = Capture(link.ns_a), Capture(link.ns_b)
        try:
            for _ in range(pings):
                if client.ping(s) is None:
                    break
            client.ping(s)  # the last one's echo is on the wire before the capture ends
        finally:
            frames_a, frames_b = (c.close() for c in captures)
    finally:
        s.close()
    return steps_of(frames_a, frames_b, addr[1])


def run_profile(profile, args, workdir, shim, tag):
    print(f"== {profile.name}", flush=True)
    with WanLink(tag, workdir, profile, shim, split=args.link == "split") as link:
        backend = Backend(link.ns_b, BACKEND_PORT, 60)
        client = Client(link.ns_a, backend, args.limit)
        sshd = None
        try:
            direct = client.round_trip((ADDR_B, BACKEND_PORT), args.pings)
            if "ssh" in args.paths:
                sshd = Sshd(link, workdir)
                if not wait_listening(client, (ADDR_B, SSHD_PORT), 10):
                    raise RuntimeError("sshd did not start (see its log)")
                fwd = SshForward(sshd, client, SSH_LOCAL_PORT, BACKEND_PORT, args.limit)
                try:
                    if fwd.setup_s is not None:
                        report("ssh -L", follow(link, client, fwd.addr, args.pings), direct)
                finally:
                    fwd.stop()
            if "tunnel" in args.paths:
                pair = TunnelPair(args.peer, link, BACKEND_PORT, client, workdir, 60)
                try:
                    if pair.setup_s is not None:
                        report("tunnel", follow(link, client, pair.addr, args.pings), direct)
                finally:
                    pair.stop()
        finally:
            if sshd:
                sshd.stop()
            backend.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--profiles", default="1,2", help="1-based numbers of wan_bench.py's profiles")
    p.add_argument("--pings", type=int, default=200)
    p.add_argument("--limit", type=float, default=15, help="seconds a request may take at most")
    p.add_argument("--paths", default="ssh,tunnel")
    p.add_argument("--link", choices=("split", "shared"), default="split", help="as wan_bench.py's")
    p.add_argument("--peer", default=os.path.join(REPO, "build", "tests", "cpp", "e2e", "tunnel_peer"))
    p.add_argument("--max-minutes", type=float, default=20)
    args = p.parse_args()
    args.paths = set(args.paths.split(","))
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tap devices, packet sockets)")
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, on_signal)
    signal.alarm(int(args.max_minutes * 60))
    workdir = tempfile.mkdtemp(prefix="wan_hops_")
    try:
        shim = build_shim(workdir)
        for i in args.profiles.split(","):
            run_profile(PROFILES[int(i) - 1], args, workdir, shim, f"hop{os.getpid() % 100000}")
    finally:
        signal.alarm(0)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
