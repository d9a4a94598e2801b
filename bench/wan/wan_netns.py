"""Network namespaces made by the bench: creation, commands inside them, and
sockets made inside them from this process (a socket keeps the namespace it
was made in, so the calling thread enters the namespace only for socket())."""
import ctypes
import os
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_enter_lock = threading.Lock()
_home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)


def sh(*argv, check=True, timeout=30):
    """Runs a command (bounded); its output is returned, a failure raises."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


class Netns:
    """One namespace, loopback up, no IPv6 (so nothing but our IPv4 addresses
    ever leaves an interface); deleted by delete()."""

    def __init__(self, name):
        self.name = name
        sh("ip", "netns", "add", name)
        self.alive = True
        self.run("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
        self.run("ip", "link", "set", "lo", "up")

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def run(self, *argv, check=True):
        return sh(*self.prefix(), *argv, check=check)

    def ip(self, *argv, check=True):
        return sh("ip", "-n", self.name, *argv, check=check)

    def socket(self, kind=socket.SOCK_STREAM):
        """A socket of this namespace."""
        with _enter_lock:
            fd = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                _setns(fd)
                try:
                    return socket.socket(socket.AF_INET, kind)
                finally:
                    _setns(_home)
            finally:
                os.close(fd)

    def delete(self):
        if self.alive:
            sh("ip", "netns", "del", self.name, check=False)
            self.alive = False
