"""The two paths measured beside direct TCP, each with one end per namespace:
`ssh -L` (a throwaway sshd in B with a host key and a user key made at run
time, the client in A) and the tunnel (tunnel_peer's server-mode tube in A,
its gateway tube in B, signalling over a socketpair between the two
processes). Both forward A's loopback to the backend on B's loopback."""
import json
import os
import socket
import time

from wan_link import ADDR_B
from wan_load import HEADER
from wan_netns import sh
from wan_process import Child

SSHD_PORT = 2222


def _first_byte(client, addr, limit):
    """Seconds until one echoed byte came back through `addr`, retrying the
    connect while nothing listens yet; None past `limit`."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        try:
            s = client.connect(addr, timeout=limit)
        except OSError:
            time.sleep(0.005)
            continue
        try:
            s.sendall(HEADER.pack(b"E", 1, 0) + b"x")
            if s.recv(1) == b"x":
                return time.monotonic() - t0
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.005)
    return None


class Sshd:
    def __init__(self, link, workdir):
        self.dir = os.path.join(workdir, "ssh")
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs("/run/sshd", exist_ok=True)
        d = self.dir
        for key in ("host", "client"):
            if not os.path.exists(f"{d}/{key}"):
                sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}")
        sh("cp", f"{d}/client.pub", f"{d}/authorized_keys")
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"Port {SSHD_PORT}\nListenAddress {ADDR_B}\nHostKey {d}/host\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n")
        self.proc = Child([*link.ns_b.prefix(), "/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"],
                          f"{d}/sshd.log")
        self._link = link

    def forward(self, local_port, backend_port):
        """An `ssh -L` client in A (not yet known to be listening)."""
        user = os.environ.get("USER", "root")
        return Child([*self._link.ns_a.prefix(), "/usr/bin/ssh", "-N", "-q", "-o", "StrictHostKeyChecking=no",
                      "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o", "BatchMode=yes",
                      "-i", f"{self.dir}/client", "-p", str(SSHD_PORT),
                      "-L", f"127.0.0.1:{local_port}:127.0.0.1:{backend_port}", f"{user}@{ADDR_B}"],
                     f"{self.dir}/ssh.log")

    def stop(self):
        self.proc.stop()


class SshForward:
    """One `ssh -L` session; `setup_s` is its start to the first byte through."""

    listen_s = None

    def __init__(self, sshd, client, local_port, backend_port, limit):
        self.addr = ("127.0.0.1", local_port)
        self.proc = sshd.forward(local_port, backend_port)
        self.setup_s = _first_byte(client, self.addr, limit)

    def cpu_seconds(self):
        return self.proc.cpu_seconds()

    def stop(self):
        self.proc.stop()


class TunnelPair:
    """The two tunnel_peer processes; `setup_s` is their start to the first
    byte through, `listen_s` their start to the server end's listener."""

    def __init__(self, peer_exe, link, backend_port, client, workdir, limit, trickle=True):
        self.dir = os.path.join(workdir, "tunnel")
        os.makedirs(self.dir, exist_ok=True)
        server = {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}
        gateway = {"conversationType": "tunnel", "target_host": "127.0.0.1", "target_port": backend_port}
        sig_server, sig_gateway = socket.socketpair()
        for sig in (sig_server, sig_gateway):
            sig.setblocking(True)  # the peers read them blocking
        env = dict(os.environ)
        if os.environ.get("WAN_PEER_LOGS"):
            env["NQW_PEER_LOG_DIR"] = self.dir
        t0 = time.monotonic()
        self.gateway = Child([*link.ns_b.prefix(), peer_exe, "gateway", str(sig_gateway.fileno()), "1" if trickle else "0",
                              json.dumps(gateway)], f"{self.dir}/gateway.out", pass_fds=(sig_gateway.fileno(),),
                             stdin_pipe=True, env=env)
        self.server = Child([*link.ns_a.prefix(), peer_exe, "server", str(sig_server.fileno()), "1" if trickle else "0",
                             json.dumps(server)], f"{self.dir}/server.out", pass_fds=(sig_server.fileno(),),
                            stdin_pipe=True, env=env)
        sig_server.close()
        sig_gateway.close()
        self.addr, self.listen_s, self.setup_s = None, None, None
        listen = self.server.wait_for("listen ", limit)
        if listen is None:
            return
        self.listen_s = time.monotonic() - t0
        host, port = listen.rsplit(":", 1)
        self.addr = (host, int(port))
        first = _first_byte(client, self.addr, limit - self.listen_s)
        if first is not None:
            self.setup_s = self.listen_s + first

    def cpu_seconds(self):
        return self.server.cpu_seconds() + self.gateway.cpu_seconds()

    def stop(self):
        for p in (self.server, self.gateway):
            p.command("close")
        for p in (self.server, self.gateway):
            p.wait_for("closed", 5)
            p.stop()
