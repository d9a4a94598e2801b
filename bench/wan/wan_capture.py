"""Every IPv4 TCP/UDP frame one namespace's interfaces carry, with the
kernel's receive time stamp: a packet socket made inside the namespace, read
by a thread of this process until close(). Loopback shows each packet twice
(sent and received); only its sent copy is kept."""
import os
import socket
import struct
import threading
from dataclasses import dataclass

import wan_netns

SO_TIMESTAMPNS = 35
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
_STAMP = struct.Struct("qq")


@dataclass(frozen=True)
class Frame:
    t: float          # seconds, the kernel's clock (the same in every namespace)
    dev: str
    outgoing: bool
    proto: int        # 6 TCP, 17 UDP
    sport: int
    dport: int
    ip_len: int       # the same on both taps for one frame
    payload: int      # bytes past the TCP or UDP header


def _packet_socket(ns):
    with wan_netns._enter_lock:
        fd = os.open(f"/var/run/netns/{ns.name}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            wan_netns._setns(fd)
            try:
                s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            finally:
                wan_netns._setns(wan_netns._home)
        finally:
            os.close(fd)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.settimeout(0.2)  # so close() is seen within that
    return s


def _parse(data, anc, addr):
    if len(data) < 14 + 20 + 8 or data[12:14] != b"\x08\x00":
        return None
    ip = data[14:]
    ihl, ip_len, proto = (ip[0] & 15) * 4, struct.unpack("!H", ip[2:4])[0], ip[9]
    l4 = ip[ihl:]
    if proto == 6 and len(l4) >= 20:
        header = (l4[12] >> 4) * 4
    elif proto == 17:
        header = 8
    else:
        return None
    stamp = next((_STAMP.unpack(d[:16]) for lvl, typ, d in anc if lvl == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS),
                 None)
    if stamp is None:
        return None
    dev, pkttype = addr[0], addr[2]
    if dev == "lo" and pkttype != PACKET_OUTGOING:
        return None
    sport, dport = struct.unpack("!HH", l4[:4])
    return Frame(stamp[0] + stamp[1] * 1e-9, dev, pkttype == PACKET_OUTGOING, proto, sport, dport, ip_len,
                 ip_len - ihl - header)


class Capture:
    """Frames of `ns` from now until close(); `frames` is read after close()."""

    def __init__(self, ns, max_frames=2_000_000):
        self._sock = _packet_socket(ns)
        self._max = max_frames
        self._stop = threading.Event()
        self.frames = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set() and len(self.frames) < self._max:
            try:
                data, anc, _, addr = self._sock.recvmsg(128, 64)
            except socket.timeout:
                continue
            except OSError:
                return
            f = _parse(data, anc, addr)
            if f:
                self.frames.append(f)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self._sock.close()
        return self.frames
