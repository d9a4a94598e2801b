"""The emulated wide-area link: namespace A (10.77.0.1) and namespace B
(10.77.0.2), each holding one tap device, joined by a VDE hub and a
wirefilter running in a third namespace of their own (no addresses there).

    tap A (ns A) <-> vde_switch --hub <-> wirefilter <-> tap B (ns B)

The wirefilter delays, drops and rate-limits both ways; the emulator's
AF_UNIX sockets get large buffers through an LD_PRELOAD shim (their
defaults drop frames at a few tens of MB/s), and its namespace a long
datagram queue. ARP entries are static, so nothing but IP crosses the
link; IPv6 is off everywhere."""
import os
import subprocess
import time
from dataclasses import dataclass

from wan_netns import Netns, sh
from wan_process import kill_group_from_file, kill_pid_from_file

ADDR_A, ADDR_B = "10.77.0.1", "10.77.0.2"
MAC_A, MAC_B = "02:77:00:00:00:01", "02:77:00:00:00:02"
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
    def __init__(self, tag, workdir, profile, shim):
        self.profile = profile
        self.dir = os.path.join(workdir, "link")
        os.makedirs(self.dir, exist_ok=True)
        self.tap_a, self.tap_b = f"{tag}A", f"{tag}B"
        self.ns_a = self.ns_b = self.ns_w = None
        self._shim = shim
        self._tag = tag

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
        self._start_emulator()
        for ns, dev, addr, mac, peer, peer_mac in ((self.ns_a, self.tap_a, ADDR_A, MAC_A, ADDR_B, MAC_B),
                                                   (self.ns_b, self.tap_b, ADDR_B, MAC_B, ADDR_A, MAC_A)):
            self.ns_w.ip("link", "set", dev, "netns", ns.name)
            ns.ip("link", "set", dev, "address", mac, "txqueuelen", "10000", "up")
            ns.ip("addr", "add", f"{addr}/24", "dev", dev)
            ns.ip("neigh", "replace", peer, "lladdr", peer_mac, "dev", dev, "nud", "permanent")
        self._base = self.counters()

    def _start_emulator(self):
        sock = os.path.join(self.dir, "switch")
        env = dict(os.environ, LD_PRELOAD=self._shim)
        # The switch daemonizes; its pid goes to a file.
        with open(os.path.join(self.dir, "switch.log"), "ab") as log:
            subprocess.run([*self.ns_w.prefix(), "vde_switch", "--daemon", "--hub", "--tap", self.tap_a, "--sock", sock,
                            "--pidfile", os.path.join(self.dir, "switch.pid")],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, check=True,
                           timeout=10)
        self._wait_dev(self.tap_a, os.path.join(sock, "ctl"))
        # wirefilter ends when its stdin does: it reads a pipe that never
        # ends, in a session whose leader's pid goes to a file.
        wf = " ".join(["wirefilter", "-v", f"{sock}:tap://{self.tap_b}", *self.profile.wirefilter_args()])
        pidfile = os.path.join(self.dir, "wirefilter.pid")
        with open(os.path.join(self.dir, "wirefilter.log"), "ab") as log:
            subprocess.run([*self.ns_w.prefix(), "setsid", "-f", "sh", "-c",
                            f"echo $$ > {pidfile}; sleep infinity | {wf}"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, check=True,
                           timeout=10)
        self._wait_dev(self.tap_b)

    def _wait_dev(self, dev, path=None):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.ns_w.ip("link", "show", dev, check=False) and (path is None or os.path.exists(path)):
                return
            time.sleep(0.02)
        raise RuntimeError(f"emulator did not bring up {dev} (see {self.dir})")

    def counters(self):
        return _tap_counters(self.ns_a, self.tap_a), _tap_counters(self.ns_b, self.tap_b)

    def drops_since_start(self):
        """(frames lost A to B, frames A sent), (lost B to A, frames B sent)
        since the link came up: the profile's loss and queue drops plus any
        the emulator made on its own."""
        (a0, b0), (a1, b1) = self._base, self.counters()
        a_tx, b_tx = a1["tx_packets"] - a0["tx_packets"], b1["tx_packets"] - b0["tx_packets"]
        a_rx, b_rx = a1["rx_packets"] - a0["rx_packets"], b1["rx_packets"] - b0["rx_packets"]
        return (a_tx - b_rx, a_tx), (b_tx - a_rx, b_tx)

    def close(self):
        kill_group_from_file(os.path.join(self.dir, "wirefilter.pid"))
        kill_pid_from_file(os.path.join(self.dir, "switch.pid"))
        for ns in (self.ns_a, self.ns_b, self.ns_w):
            if ns:
                ns.delete()
        for f in ("wirefilter.pid", "switch.pid"):
            try:
                os.unlink(os.path.join(self.dir, f))
            except OSError:
                pass
