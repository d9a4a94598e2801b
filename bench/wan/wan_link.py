"""The emulated wide-area link between namespace A (10.77.0.1) and namespace
B (10.77.0.2): VDE hubs and wirefilters in a third namespace of their own
(no addresses there), one of each per direction by default.

    split:  tap A  (ns A) -> hub -> wirefilter -> tap B  (ns B)   A to B
            tap A2 (ns A) <- wirefilter <- hub <- tap B2 (ns B)   B to A
    shared: tap A  (ns A) <-> hub <-> wirefilter <-> tap B (ns B)

One wirefilter keeps its output in order across both directions (every
frame leaves no earlier than the last one queued either way), so with a
rate limit what goes back (acknowledgements, replies) waits behind the
other direction's queue; no real link does that. Split, each direction has
its own emulator, as a duplex link has its own queue each way: B's route to
A goes out through B2, which A receives on A2 (no address, no reverse-path
filter). Every figure of the profile applies to each direction on its own
in both forms.

The emulator's AF_UNIX sockets get large buffers through an LD_PRELOAD shim
(their defaults drop frames at a few tens of MB/s), and its namespace a long
datagram queue. ARP entries are static, so nothing but IP crosses the link;
IPv6 is off everywhere."""
import os
import subprocess
import time
from dataclasses import dataclass

from wan_netns import Netns, sh
from wan_process import kill_group_from_file, kill_pid_from_file

ADDR_A, ADDR_B = "10.77.0.1", "10.77.0.2"
MAC_A, MAC_B = "02:77:00:00:00:01", "02:77:00:00:00:02"
MAC_A2, MAC_B2 = "02:77:00:00:01:01", "02:77:00:00:01:02"
HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Profile:
    name: str
    rtt_ms: int
    loss_pct: float = 0.0
    bytes_per_s: int = 0  # 0: not limited
    queue_bytes: int = 0  # 0: wirefilter's default

    def wirefilter_args(self):
        # Every figure applies to each direction on its own.
        a = ["-d", str(self.rtt_ms // 2)]
        if self.loss_pct:
            a += ["-l", str(self.loss_pct)]
        if self.bytes_per_s:
            a += ["-b", str(self.bytes_per_s)]
        if self.queue_bytes:
            a += ["-c", str(self.queue_bytes)]
        return a


def build_shim(workdir):
    out = os.path.join(workdir, "emu_sockbuf.so")
    sh("cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", out,
       os.path.join(HERE, "emu_sockbuf.c"), "-ldl")
    return out


def _tap_counters(ns, dev):
    stats = {}
    for key in ("rx_packets", "tx_packets", "tx_dropped", "rx_dropped"):
        out = ns.run("cat", f"/sys/class/net/{dev}/statistics/{key}", check=False).strip()
        stats[key] = int(out) if out.isdigit() else 0
    return stats


class WanLink:
    def __init__(self, tag, workdir, profile, shim, split=True):
        self.profile = profile
        self.split = split
        self.dir = os.path.join(workdir, "link")
        os.makedirs(self.dir, exist_ok=True)
        self.tap_a, self.tap_b = f"{tag}A", f"{tag}B"
        # Where each direction leaves and arrives: (sender's tap, receiver's).
        self.tap_a2, self.tap_b2 = (f"{tag}A2", f"{tag}B2") if split else (self.tap_a, self.tap_b)
        self.ns_a = self.ns_b = self.ns_w = None
        self._shim = shim
        self._tag = tag
        self._emulators = []  # (switch pid file, wirefilter pid file)

    def __enter__(self):
        try:
            self._up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _up(self):
        self.ns_w = Netns(f"{self._tag}-w")
        self.ns_a = Netns(f"{self._tag}-a")
        self.ns_b = Netns(f"{self._tag}-b")
        self.ns_w.run("sysctl", "-qw", "net.unix.max_dgram_qlen=65536")
        self._start_emulator("ab", self.tap_a, self.tap_b)
        if self.split:
            self._start_emulator("ba", self.tap_b2, self.tap_a2)
        for ns, dev, addr, mac in ((self.ns_a, self.tap_a, ADDR_A, MAC_A), (self.ns_b, self.tap_b, ADDR_B, MAC_B)):
            self._plug(ns, dev, mac)
            ns.ip("addr", "add", f"{addr}/24", "dev", dev)
        self.ns_a.ip("neigh", "replace", ADDR_B, "lladdr", MAC_B, "dev", self.tap_a, "nud", "permanent")
        if self.split:
            self._reverse_path()
        else:
            self.ns_b.ip("neigh", "replace", ADDR_A, "lladdr", MAC_A, "dev", self.tap_b, "nud", "permanent")
        self._base = self.counters()

    def _plug(self, ns, dev, mac):
        """Moves an emulator's tap into `ns` and brings it up."""
        self.ns_w.ip("link", "set", dev, "netns", ns.name)
        ns.ip("link", "set", dev, "address", mac, "txqueuelen", "10000", "up")

    def _reverse_path(self):
        for ns, dev, mac in ((self.ns_a, self.tap_a2, MAC_A2), (self.ns_b, self.tap_b2, MAC_B2)):
            self._plug(ns, dev, mac)
            # A's frames from B arrive on an interface its route to B does
            # not use.
            ns.run("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", f"net.ipv4.conf.{dev}.rp_filter=0")
        self.ns_b.ip("route", "add", f"{ADDR_A}/32", "dev", self.tap_b2, "src", ADDR_B)
        self.ns_b.ip("neigh", "replace", ADDR_A, "lladdr", MAC_A2, "dev", self.tap_b2, "nud", "permanent")

    def _start_emulator(self, name, hub_tap, filter_tap):
        sock = os.path.join(self.dir, f"switch-{name}")
        switch_pid, filter_pid = (os.path.join(self.dir, f"{what}-{name}.pid") for what in ("switch", "wirefilter"))
        self._emulators.append((switch_pid, filter_pid))
        env = dict(os.environ, LD_PRELOAD=self._shim)
        # The switch daemonizes; its pid goes to a file.
        with open(os.path.join(self.dir, f"switch-{name}.log"), "ab") as log:
            subprocess.run([*self.ns_w.prefix(), "vde_switch", "--daemon", "--hub", "--tap", hub_tap, "--sock", sock,
                            "--pidfile", switch_pid],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, check=True,
                           timeout=10)
        self._wait_dev(hub_tap, os.path.join(sock, "ctl"))
        # wirefilter ends when its stdin does: it reads a pipe that never
        # ends, in a session whose leader's pid goes to a file.
        wf = " ".join(["wirefilter", "-v", f"{sock}:tap://{filter_tap}", *self.profile.wirefilter_args()])
        with open(os.path.join(self.dir, f"wirefilter-{name}.log"), "ab") as log:
            subprocess.run([*self.ns_w.prefix(), "setsid", "-f", "sh", "-c",
                            f"echo $$ > {filter_pid}; sleep infinity | {wf}"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, check=True,
                           timeout=10)
        self._wait_dev(filter_tap)

    def _wait_dev(self, dev, path=None):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.ns_w.ip("link", "show", dev, check=False) and (path is None or os.path.exists(path)):
                return
            time.sleep(0.02)
        raise RuntimeError(f"emulator did not bring up {dev} (see {self.dir})")

    def counters(self):
        """Counters of (A's sending tap, B's receiving tap), (B's sending
        tap, A's receiving tap)."""
        return ((_tap_counters(self.ns_a, self.tap_a), _tap_counters(self.ns_b, self.tap_b)),
                (_tap_counters(self.ns_b, self.tap_b2), _tap_counters(self.ns_a, self.tap_a2)))

    def drops_since_start(self):
        """(frames lost A to B, frames A sent), (lost B to A, frames B sent)
        since the link came up: the profile's loss and queue drops plus any
        the emulator made on its own."""
        out = []
        for (tx0, rx0), (tx1, rx1) in zip(self._base, self.counters()):
            sent = tx1["tx_packets"] - tx0["tx_packets"]
            out.append((sent - (rx1["rx_packets"] - rx0["rx_packets"]), sent))
        return tuple(out)

    def close(self):
        for switch_pid, filter_pid in self._emulators:
            kill_group_from_file(filter_pid)
            kill_pid_from_file(switch_pid)
        for ns in (self.ns_a, self.ns_b, self.ns_w):
            if ns:
                ns.delete()
        for pair in self._emulators:
            for f in pair:
                try:
                    os.unlink(f)
                except OSError:
                    pass
