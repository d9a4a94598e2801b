"""Every figure and signal kind the host reads, each with the event that must
change it, on real tunnels through PyTubeRegistry. A row whose output keeps
its initial value after its event is an output nothing in production feeds."""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

import tunnel_support as ts

PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"
HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def reg():
    yield from ts.registry_for_test()


class Traffic:
    """A port forward to an echo backend with one client that sent and got
    back 256 KiB and stays connected, so the tube keeps its data channel.
    The gateway has a conversation of its own: in one process the channel's
    id (the server's conversation) is registered by both tubes, and each
    registration by another tube starts the record afresh."""

    def __init__(self, reg):
        self.reg = reg
        self.backend = ts.Backend(ts.serve_echo([]))
        self.conv = ts.conversation("figures")
        self.server_signals, self.gateway_signals = ts.Signals(reg), ts.Signals(reg)
        server = reg.create_tube(
            conversation_id=self.conv, settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"},
            trickle_ice=True, callback_token="t", vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION,
            qzv_config=ts.TEST_QZV, signal_callback=self.server_signals)
        gateway = reg.create_tube(
            conversation_id=self.conv + "-gateway", settings=ts.target(self.backend.port), trickle_ice=True,
            callback_token="t", vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION,
            qzv_config=ts.TEST_QZV, offer=server["offer"], signal_callback=self.gateway_signals)
        self.server_id, self.gateway_id = server["tube_id"], gateway["tube_id"]
        self.server_signals.forward(self.gateway_id)
        self.gateway_signals.forward(self.server_id)
        reg.set_remote_description(self.server_id, gateway["answer"], is_answer=True)
        assert ts.wait_until(lambda: reg.get_tube_status(self.server_id) == "ready"
                             and reg.get_tube_status(self.gateway_id) == "ready")
        host, port = server["actual_local_listen_addr"].rsplit(":", 1)
        self.client = socket.create_connection((host, int(port)), timeout=30)
        payload = ts.pattern(256 * 1024, "figures")
        self.client.sendall(payload)
        got = 0
        while got < len(payload):
            chunk = self.client.recv(65536)
            assert chunk, "the tunnel closed early"
            got += len(chunk)

    def live(self, whose):
        """The record of the channel (what both ends sent on it) or of the
        gateway's own conversation, after a statistics fold, which copies
        the live counters into what the host reads."""
        for tube_id in (self.server_id, self.gateway_id):
            self.reg.get_connection_stats(tube_id)
        key = self.conv if whose == "channel" else self.conv + "-gateway"
        return self.reg.get_live_stats(key) or {}

    def close(self):
        self.client.close()
        for t in (self.server_id, self.gateway_id):
            ts.close_tube_if_present(self.reg, t)
        self.backend.close()


class GuacdSession:
    """A port forward whose gateway speaks to the scripted guacd, which
    reports the session size right behind "ready"."""

    def __init__(self, reg):
        self.peer = subprocess.Popen([sys.executable, str(PEERS / "guacd_peer.py"), "--mode", "session"],
                                     stdout=subprocess.PIPE, text=True)
        port = int(self.peer.stdout.readline().split()[1])
        gateway = {"conversationType": "rdp", "guacd": {"guacd_host": "127.0.0.1", "guacd_port": port},
                   "guacd_params": {"hostname": "desk", "port": "3389"}}
        self.tunnel = ts.Tunnel(reg, {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}, gateway)
        assert self.tunnel.wait_ready()
        self.client = socket.create_connection(self.tunnel.listen_addr, timeout=30)

    def signals(self, kind):
        # One process holds both tubes, which share the channel: either may get it.
        both = (self.tunnel.server_signals, self.tunnel.gateway_signals)
        ts.wait_until(lambda: any(s.of_kind(kind) for s in both))
        return [m for s in both for m in s.of_kind(kind)]

    def close(self):
        self.client.close()
        self.tunnel.close()
        self.peer.kill()
        self.peer.wait(10)
        self.peer.stdout.close()


@pytest.fixture(scope="module")
def traffic(reg):
    t = Traffic(reg)
    yield t
    t.close()


@pytest.fixture(scope="module")
def guacd(reg):
    g = GuacdSession(reg)
    yield g
    g.close()


def at(path):
    """The value at a dotted path of a nested dict, None when absent."""
    def read(d):
        for k in path.split("."):
            if not isinstance(d, dict) or k not in d:
                return None
            d = d[k]
        return d
    return read


def positive(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0


# (output, whose record, what it must read after the traffic)
LIVE_ROWS = [
    ("messages_sent", "channel", positive),
    ("messages_received", "channel", positive),
    ("total_bytes_sent", "channel", positive),
    ("total_bytes_received", "channel", positive),
    ("p95_latency_ms", "channel", positive),
    ("p99_latency_ms", "channel", positive),
    ("message_throughput", "channel", positive),
    ("bandwidth_utilization", "channel", positive),
    ("connection_quality", "gateway", lambda v: v == "excellent"),
    ("webrtc_stats.rtt_ms", "gateway", positive),
    ("webrtc_stats.ice_connection_state", "gateway", lambda v: v == "connected"),
    ("webrtc_stats.dtls_ready", "gateway", lambda v: v is True),
    ("webrtc_stats.active_data_channels", "gateway", lambda v: v == 1),
    ("webrtc_stats.ice_stats.total_candidates", "gateway", positive),
    ("webrtc_stats.ice_stats.host_candidates", "gateway", positive),
    ("webrtc_stats.ice_stats.first_candidate_time_ms", "gateway", positive),
    ("webrtc_stats.ice_stats.gathering_complete_time_ms", "gateway", positive),
    ("webrtc_stats.connection_legs.end_to_end_latency_ms", "gateway", positive),
    ("webrtc_stats.connection_legs.ice_connection_establishment_ms", "gateway", positive),
]


@pytest.mark.parametrize("path,whose,check", LIVE_ROWS, ids=[r[0] for r in LIVE_ROWS])
def test_live_figure_moves_with_tunnel_traffic(traffic, path, whose, check):
    read = at(path)
    got = ts.wait_until(lambda: check(read(traffic.live(whose))), timeout=15, interval=0.6)
    assert got, (path, read(traffic.live(whose)))


HEALTH_ROWS = [
    ("quality", lambda v: v == "excellent"),
    ("ice_connection_state", lambda v: v == "connected"),
    ("rtt_ms", positive),
]


@pytest.mark.parametrize("key,check", HEALTH_ROWS, ids=[r[0] for r in HEALTH_ROWS])
def test_health_figure_moves_with_tunnel_traffic(reg, traffic, key, check):
    def health():
        traffic.live("gateway")
        return reg.get_connection_health(traffic.gateway_id) or {}
    assert ts.wait_until(lambda: check(health().get(key)), timeout=15, interval=0.6), health()


def test_system_figures_count_the_tunnel(reg, traffic):
    stats = reg.get_system_stats()
    assert stats["active_tube_count"] >= 2 and stats["active_connection_count"] >= 1
    # The aggregation pass runs every 10 s.
    agg = ts.wait_until(lambda: reg.get_aggregated_metrics()["active_connections"] >= 1, timeout=25, interval=0.5)
    assert agg, reg.get_aggregated_metrics()


SIGNAL_ROWS = ["icecandidate", "connection_state_changed"]


@pytest.mark.parametrize("kind", SIGNAL_ROWS)
def test_signal_of_an_opened_tunnel(traffic, kind):
    for signals in (traffic.server_signals, traffic.gateway_signals):
        assert signals.wait_for(lambda s: s["kind"] == kind), kind


def test_guacd_instruction_signal_carries_the_session_size(guacd):
    got = guacd.signals("guacd_instruction")
    assert got, "no guacd_instruction signal"
    s = got[0]
    assert s["data"] == "4.size,1.0,4.1024,3.768;"
    # The signal names the channel, the far end's label.
    assert s["conversation_id"] == guacd.tunnel.conv
    assert s["tube_id"] in (guacd.tunnel.server_id, guacd.tunnel.gateway_id)
    assert len(s["signal_id"]) == 36


def test_latency_figure_after_a_refused_proxy_handshake(reg):
    # The only frame sent is the CloseConnection that reports the refusal.
    peer = subprocess.Popen([sys.executable, str(PEERS / "db_proxy_peer.py"), "--mode", "error_reply"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline().split()[1])
        gateway = {"conversationType": "postgresql", "tunnelType": "database", "databaseType": "postgresql",
                   "proxy": {"proxy_host": "127.0.0.1", "proxy_port": port},
                   "db_params": {"hostname": "db.internal", "port": "5432", "username": "u", "database": "d"}}
        t = ts.Tunnel(reg, {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}, gateway)
        assert t.wait_ready()
        with socket.create_connection(t.listen_addr, timeout=20) as c:
            c.settimeout(20)
            assert c.recv(1) == b"", "the refused connection stays open"

        def p95():
            for tube_id in (t.server_id, t.gateway_id):
                reg.get_connection_stats(tube_id)
            return (reg.get_live_stats(t.conv) or {}).get("p95_latency_ms", 0.0)
        assert ts.wait_until(lambda: p95() > 0, timeout=15, interval=0.6), reg.get_live_stats(t.conv)
        t.close()
    finally:
        peer.kill()
        peer.wait(10)
        peer.stdout.close()


def test_channel_closed_signal_after_a_close(reg):
    backend = ts.Backend(ts.serve_echo([]))
    try:
        t = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
        assert t.wait_ready()
        reg.close_tube(t.server_id)
        assert t.server_signals.wait_for(lambda s: s["kind"] == "channel_closed")
        t.close()
    finally:
        backend.close()


# --- TURN: coturn and the mock router in a network namespace of their own ---

def _netns_available():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


needs_relay = pytest.mark.skipif(not (_netns_available() and os.path.exists("/usr/bin/turnserver")),
                                 reason="needs a private network namespace (unshare -n, root) and coturn")

# In the namespace: coturn on 127.0.0.1:3478 with the router's shared secret
# and the mock router. First a tunnel whose gateway relays through coturn with
# credentials fresh from the router (its live stats are printed), then one
# server-mode tube alone, relay-only, whose allocations coturn counts.
RELAY_SCRIPT = """
    import json, os, re, socket, subprocess, sys, tempfile, time
    sys.path.insert(0, sys.argv[1])
    d = tempfile.mkdtemp()
    open(d + "/c.conf", "w").write(
        "listening-ip=127.0.0.1\\nrelay-ip=127.0.0.1\\nlistening-port=3478\\nmin-port=49152\\n"
        "max-port=49300\\nrealm=nqw.test\\nuse-auth-secret\\nstatic-auth-secret=relay-secret-77\\n"
        "fingerprint\\nno-tls\\nno-dtls\\nno-cli\\nallow-loopback-peers\\nverbose\\n"
        f"userdb={d}/db\\npidfile={d}/pid\\nlog-file={d}/log\\nsimple-log\\n")
    coturn = subprocess.Popen(["/usr/bin/turnserver", "-c", d + "/c.conf"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", 3478), 0.1).close()
            break
        except OSError:
            time.sleep(0.02)
    import router_fixture
    router = router_fixture.MockRouter(turn_secret="relay-secret-77")
    os.environ.update(router.env())
    import norvel_qel_webrtc, tunnel_support as ts
    reg = norvel_qel_webrtc.PyTubeRegistry()

    def allocations():
        return len(re.findall(r"ALLOCATE processed, success", open(d + "/log").read()))

    backend = ts.Backend(ts.serve_echo([]))
    conv = "relay-conv"
    server_signals, gateway_signals = ts.Signals(reg), ts.Signals(reg)
    server = reg.create_tube(conversation_id=conv, settings={"conversationType": "tunnel",
                             "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                             vrelay_server="", client_version="t", qzv_config=ts.TEST_QZV,
                             signal_callback=server_signals)
    gateway = reg.create_tube(conversation_id=conv + "-gateway",
                              settings=dict(ts.target(backend.port), turn_only=True), trickle_ice=True,
                              callback_token="t", vrelay_server="127.0.0.1", client_version="t",
                              qzv_config=router.qzv_config, offer=server["offer"],
                              signal_callback=gateway_signals)
    server_signals.forward(gateway["tube_id"])
    gateway_signals.forward(server["tube_id"])
    reg.set_remote_description(server["tube_id"], gateway["answer"], is_answer=True)
    ready = ts.wait_until(lambda: reg.get_tube_status(server["tube_id"]) == "ready"
                          and reg.get_tube_status(gateway["tube_id"]) == "ready", 30)
    host, port = server["actual_local_listen_addr"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as c:
        c.sendall(b"relayed" * 1000)
        got = 0
        while got < 7000:
            got += len(c.recv(65536))

    def live():
        reg.get_connection_stats(gateway["tube_id"])
        return reg.get_live_stats(conv + "-gateway") or {}
    ts.wait_until(lambda: live().get("webrtc_stats", {}).get("connection_legs", {})
                  .get("vrelay_to_gateway_latency_ms") is not None, 15, 0.6)
    stats = live()
    reg.cleanup_all()

    # Gathering is complete when a tube without trickle ICE returns its offer.
    before = allocations()
    alone = reg.create_tube(conversation_id="relay-alone", settings={"conversationType": "tunnel",
                            "local_listen_addr": "127.0.0.1:0", "turn_only": True}, trickle_ice=False,
                            callback_token="t", vrelay_server="127.0.0.1", client_version="t",
                            qzv_config=router.qzv_config)
    relayed = "typ relay" in ts.sdp_text(alone["offer"])
    per_tube = allocations() - before
    reg.cleanup_all()
    backend.close()
    router.close()
    coturn.terminate()
    coturn.wait(10)
    print(json.dumps({"ready": bool(ready), "live": stats, "relayed": relayed, "allocations": per_tube}))
"""


@pytest.fixture(scope="module")
def relay():
    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1" "$2"', sys.executable,
                        textwrap.dedent(RELAY_SCRIPT), str(HERE)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["ready"], out
    return out


RELAY_ROWS = [
    "webrtc_stats.ice_stats.turn_allocation_time_ms",
    "webrtc_stats.connection_legs.turn_allocation_latency_ms",
    "webrtc_stats.connection_legs.vrelay_to_gateway_latency_ms",
]


@needs_relay
@pytest.mark.parametrize("path", RELAY_ROWS)
def test_turn_figure_after_a_relayed_tunnel(relay, path):
    v = at(path)(relay["live"])
    assert v is not None and v >= 0, (path, relay["live"].get("webrtc_stats"))


@needs_relay
def test_one_gathering_per_tube_allocates_on_turn_once(relay):
    # Each pre-gathered session of a candidate pool would allocate too.
    assert relay["relayed"]
    assert 1 <= relay["allocations"] <= 2, relay["allocations"]
