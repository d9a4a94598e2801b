#!/usr/bin/python3
"""Throughput and latency over an emulated wide-area link: direct TCP, `ssh -L`
and the tunnel (tunnel_peer's server-mode end in namespace A, its gateway in
namespace B), for each link profile, in one run. Run by hand as root (never
in CI); needs vde-switch, vde-wirefilter, openssh-server/-client and a built
tunnel_peer (scripts/deps/tunnel-bench.txt lists the packages):

    sudo bench/wan/wan_bench.py [--profiles=all|1,3] [--runs=3] [--mb=100] [--limit=15]
                                [--setups=3] [--paths=direct,ssh,tunnel] [--fresh=1] [--settle=60]
                                [--link=split|shared]
                                [--cc=bbr] [--peer=build/tests/cpp/e2e/tunnel_peer] [--keep]

Per profile it prints MB/s up (A to B) and down, the median of --runs
transfers of up to --mb MB each, each cut off after --limit seconds; the
round trip of a 64-byte request on an idle path, and on a second connection
beside a bulk upload; the set-up from starting the client end to the first
byte through; and the frames the link dropped. With --fresh=1 every transfer
through `ssh -L` and the tunnel runs on a newly started one (a new tunnel
meets the link's start-up, as a user's does; the set-up figure is the median
over those starts), with --fresh=0 on one started after --setups starts.
Between transfers the path is given up to --settle seconds to carry what it
still held. The
namespaces, the emulator and every process go at the end, also on failure
or interrupt; --max-minutes bounds the whole run. --keep leaves the logs
(WAN_PEER_LOGS=1 adds the peers' debug logs)."""
import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wan_link import ADDR_B, Profile, WanLink, build_shim  # noqa: E402
from wan_load import Backend, Client  # noqa: E402
from wan_paths import SSHD_PORT, Sshd, SshForward, TunnelPair  # noqa: E402

MBIT = 1_000_000 // 8
PROFILES = [
    Profile("20 ms round trip", 20),
    Profile("60 ms", 60),
    Profile("60 ms, 1% loss each way", 60, loss_pct=1),
    Profile("20 ms, 100 Mbit/s, 500 kB queue", 20, bytes_per_s=100 * MBIT, queue_bytes=500_000),
    Profile("20 ms, 100 Mbit/s, 2 MB queue", 20, bytes_per_s=100 * MBIT, queue_bytes=2_000_000),
]
BACKEND_PORT, SSH_LOCAL_PORT = 5001, 6001
REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def say(text):
    print(text, flush=True)


def fmt(x, unit="", digits=1):
    return "-" if x is None else f"{x:.{digits}f}{unit}"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


class PathFigures:
    def __init__(self, name):
        self.name = name
        self.up = self.down = self.rtt = self.beside = self.beside_max = self.setup = None
        self.direct_rtt = None  # direct TCP's, taken just before this path's
        self.cpu = None
        self.beside_text = "-"


def wait_listening(client, addr, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            client.connect(addr, timeout=2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def settle(backend, args):
    """Waits until the last transfer's connections are gone at the backend:
    a path that still carries what it had queued would hold up the next
    transfer (a new connection's open can wait behind it)."""
    t0 = time.monotonic()
    if not backend.wait_idle(args.settle):
        say(f"    (the path was still busy {args.settle:g} s after a transfer)")
    elif time.monotonic() - t0 > 1:
        say(f"    (the path took {time.monotonic() - t0:.1f} s to settle after a transfer)")


class DirectPath:
    """Direct TCP as a path that needs no starting."""
    setup_s = listen_s = None

    def __init__(self, addr):
        self.addr = addr

    def cpu_seconds(self):
        return 0.0

    def stop(self):
        pass


class Sessions:
    """Starts a path's sessions (with --fresh=1 one per measurement, else one
    for all) and keeps their set-up times and the CPU they used while
    measured."""

    def __init__(self, start, backend, args):
        self._start, self._backend, self._args = start, backend, args
        self._live = None
        self.setups, self.listens = [], []
        self.cpu = self.wall = 0.0

    def session(self):
        """The live session, or a newly started one."""
        if self._live is None or self._args.fresh:
            self.close()
            self._live = self._start()
            self.setups.append(self._live.setup_s)
            self.listens.append(self._live.listen_s)
        return self._live

    def run(self, fn):
        """fn(addr) on a session of the path; None when the path did not start."""
        sess = self.session()
        if sess.setup_s is None and not isinstance(sess, DirectPath):
            return None
        t0, c0 = time.monotonic(), sess.cpu_seconds()
        try:
            return fn(sess.addr)
        finally:
            self.cpu += sess.cpu_seconds() - c0
            self.wall += time.monotonic() - t0
            if self._args.fresh:
                self.close()
            settle(self._backend, self._args)

    def close(self):
        if self._live:
            self._live.stop()
            self._live = None


def measure(client, backend, fig, start, args, direct, cpu_label=None):
    """Fills `fig` with the figures of one path; `start()` starts a session of
    it. Direct TCP has no CPU of its own to report (no `cpu_label`) and no
    set-up."""
    sessions = Sessions(start, backend, args)
    size = args.mb * 1_000_000
    ups, downs = [], []
    try:
        if cpu_label and not args.fresh:
            for _ in range(args.setups - 1):  # more starts, for the set-up figure
                sessions.session()
                sessions.close()
        for _ in range(args.runs):
            ups.append(sessions.run(lambda a: client.upload(a, size)))
            downs.append(sessions.run(lambda a: client.download(a, size)))
        fig.up, fig.down = median(ups), median(downs)
        fig.cpu = 100 * sessions.cpu / sessions.wall if sessions.wall else None
        say(f"    {fig.name:8} up {fmt(fig.up)} MB/s {[x and round(x, 2) for x in ups]}, "
            f"down {fmt(fig.down)} MB/s {[x and round(x, 2) for x in downs]}"
            + (f", {cpu_label} CPU {fig.cpu:.0f}% of a core" if cpu_label and fig.cpu is not None else ""))
        beside = sessions.run(lambda a: (client.round_trip(direct, args.pings), client.round_trip(a, args.pings),
                                         client.beside_upload(a, size * 100, args.warmup, args.pings // 2, 0.1)))
    finally:
        sessions.close()
    report_latency(fig, beside, args)
    if cpu_label:
        fig.setup = median(sessions.setups)
        listens = "" if sessions.listens[0] is None else \
            f" (of which to the listener {[fmt(t and t * 1000, ' ms', 0) for t in sessions.listens]})"
        say(f"    {fig.name:8} set-up to first byte {[fmt(t and t * 1000, ' ms', 0) for t in sessions.setups]}{listens}")


def report_latency(fig, measured, args):
    if measured is None:
        return
    fig.direct_rtt, fig.rtt, (fig.beside, fig.beside_max, rate) = measured
    if fig.beside is None:
        fig.beside_text = beside = f"> {args.limit:g} s"
        beside += " (a request not answered within the limit)"
    else:
        fig.beside_text = fmt(fig.beside, " ms")
        beside = f"{fig.beside_text} (worst {fmt(fig.beside_max, ' ms')})"
    say(f"    {fig.name:8} 64-byte round trip idle {fmt(fig.rtt, ' ms', 2)} (direct just before "
        f"{fmt(fig.direct_rtt, ' ms', 2)}); beside an upload {beside}, "
        f"upload {rate:.2f} MB/s")


def run_profile(profile, args, workdir, shim, tag):
    say(f"== {profile.name} (wirefilter {' '.join(profile.wirefilter_args())}, {args.link})")
    figs = {}
    with WanLink(tag, workdir, profile, shim, split=args.link == "split") as link:
        if args.cc:
            for ns in (link.ns_a, link.ns_b):
                ns.run("sysctl", "-qw", f"net.ipv4.tcp_congestion_control={args.cc}")
        cc = link.ns_a.run("sysctl", "-n", "net.ipv4.tcp_congestion_control").strip()
        backend = Backend(link.ns_b, BACKEND_PORT, args.limit + 30)
        client = Client(link.ns_a, backend, args.limit)
        direct = (ADDR_B, BACKEND_PORT)
        say(f"  TCP congestion control {cc}; direct 64-byte round trip {fmt(client.round_trip(direct, 5), ' ms', 2)}")
        sshd = None
        ports = iter(range(SSH_LOCAL_PORT, SSH_LOCAL_PORT + 1000))
        try:
            if "direct" in args.paths:
                figs["direct"] = PathFigures("direct")
                measure(client, backend, figs["direct"], lambda: DirectPath(direct), args, direct)
            if "ssh" in args.paths:
                sshd = Sshd(link, workdir)
                if not wait_listening(client, (ADDR_B, SSHD_PORT), 10):
                    raise RuntimeError("sshd did not start (see its log)")
                figs["ssh"] = PathFigures("ssh -L")
                measure(client, backend, figs["ssh"],
                        lambda: SshForward(sshd, client, next(ports), BACKEND_PORT, args.limit), args, direct,
                        "the ssh client's")
            if "tunnel" in args.paths:
                figs["tunnel"] = PathFigures("tunnel")
                measure(client, backend, figs["tunnel"],
                        lambda: TunnelPair(args.peer, link, BACKEND_PORT, client, workdir, 60), args, direct,
                        "both peers'")
        finally:
            if sshd:
                sshd.stop()
            backend.close()
            (ab, a_tx), (ba, b_tx) = link.drops_since_start()
            say(f"  frames the link dropped: A to B {ab} of {a_tx} ({100 * ab / max(a_tx, 1):.2f}%), "
                f"B to A {ba} of {b_tx} ({100 * ba / max(b_tx, 1):.2f}%)")
    return figs


def print_table(results):
    say("\n== MB/s up / down (median), 64-byte request beside an upload, set-up to first byte, added round trip "
        "(over direct TCP's taken just before; direct TCP's column: its own round trip)")
    say("| link | direct TCP | `ssh -L` | tunnel |\n|---|---|---|---|")

    def cell(figs, key, fn):
        return fn(figs[key]) if key in figs else ""

    for profile, figs in results:
        say(f"| {profile.name} | " + " | ".join(cell(figs, k, lambda f: f"{fmt(f.up)} / {fmt(f.down)}")
                                             for k in ("direct", "ssh", "tunnel")) + " |")
    for profile, figs in results:
        say(f"| 64-byte request beside an upload, {profile.name} | "
            + " | ".join(cell(figs, k, lambda f: f.beside_text) for k in ("direct", "ssh", "tunnel")) + " |")
    for profile, figs in results:
        say(f"| set-up to first byte, {profile.name} | | "
            + " | ".join(cell(figs, k, lambda f: fmt(f.setup and f.setup * 1000, " ms", 0)) for k in ("ssh", "tunnel"))
            + " |")
    def added(f):
        return "-" if f.direct_rtt is None or f.rtt is None else f"{f.rtt - f.direct_rtt:+.2f} ms"

    for profile, figs in results:
        base = figs.get("direct") and figs["direct"].rtt
        say(f"| added round trip (64 bytes) over direct, {profile.name} | {fmt(base, ' ms', 2)} | "
            + " | ".join(cell(figs, k, added) for k in ("ssh", "tunnel")) + " |")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--profiles", default="all", help="all, or 1-based numbers: 1,3")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--mb", type=int, default=100, help="MB per transfer at most")
    p.add_argument("--limit", type=float, default=15, help="seconds per transfer at most")
    p.add_argument("--setups", type=int, default=3, help="starts for the set-up figure with --fresh=0")
    p.add_argument("--pings", type=int, default=20)
    p.add_argument("--fresh", type=int, default=1,
                   help="1: each transfer through ssh -L and the tunnel on a newly started one; 0: one for all")
    p.add_argument("--settle", type=float, default=60, help="seconds at most for a path to go idle between runs")
    p.add_argument("--warmup", type=float, default=3, help="seconds of upload before the requests beside it")
    p.add_argument("--paths", default="direct,ssh,tunnel")
    p.add_argument("--link", choices=("split", "shared"), default="split",
                   help="a wirefilter per direction, or one for both (its queue then holds back what goes back)")
    p.add_argument("--cc", default="", help="TCP congestion control in both namespaces (default: the machine's)")
    p.add_argument("--peer", default=os.path.join(REPO, "build", "tests", "cpp", "e2e", "tunnel_peer"))
    p.add_argument("--max-minutes", type=float, default=90)
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    a = p.parse_args()
    a.paths = set(a.paths.split(","))
    picked = PROFILES if a.profiles == "all" else [PROFILES[int(i) - 1] for i in a.profiles.split(",")]
    a.runs, a.setups, a.pings = max(1, a.runs), max(1, a.setups), max(2, a.pings)
    return a, picked


def on_signal(signum, _frame):
    raise SystemExit(f"stopped by signal {signum}")


def main():
    args, profiles = parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, tap devices)")
    for tool in ("vde_switch", "wirefilter", "cc"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found: apt-get install $(grep -v '^#' scripts/deps/tunnel-bench.txt)")
    if "tunnel" in args.paths and not os.access(args.peer, os.X_OK):
        sys.exit(f"no tunnel_peer at {args.peer} (build it, or give --peer)")
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, on_signal)
    signal.alarm(int(args.max_minutes * 60))
    workdir = tempfile.mkdtemp(prefix="wan_bench_")
    tag = f"wan{os.getpid() % 100000}"
    say(f"wan bench: {args.runs} runs of up to {args.mb} MB / {args.limit:g} s per transfer; work folder {workdir}")
    results = []
    try:
        shim = build_shim(workdir)
        for profile in profiles:
            results.append((profile, run_profile(profile, args, workdir, shim, tag)))
    finally:
        signal.alarm(0)
        if results:
            print_table(results)
        if args.keep:
            say(f"logs kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
