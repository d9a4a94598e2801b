"""Resource and capacity methods: the limits dictionary and its strict
conversions, the resource counters, and the registry's creation load."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc
from router_fixture import PEERS, RouterPki

HERE = os.path.dirname(os.path.abspath(__file__))

DEFAULT_LIMITS = {
    "max_concurrent_sockets": 100000, "max_interfaces_per_agent": 8, "max_concurrent_ice_agents": 100000,
    "max_turn_connections_per_server": 4, "socket_reuse_enabled": True, "ice_gather_timeout_seconds": 30,
    "enable_mdns_candidates": False, "ice_candidate_pool_size": 4, "ice_transport_policy": None,
    "bundle_policy": "max-bundle", "rtcp_mux_policy": "require", "ice_connection_receiving_timeout_seconds": 30,
    "ice_backup_candidate_pair_ping_interval_seconds": 25,
}
COUNTERS = ["sockets_allocated", "sockets_released", "ice_agents_created", "ice_agents_destroyed",
            "turn_connections_pooled", "turn_connections_reused", "resource_exhaustion_errors"]


def run_fresh(code, *args, env=None, timeout=90):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                       timeout=timeout, env={**os.environ, **(env or {})})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


@pytest.fixture
def reg():
    r = norvel_qel_webrtc.PyTubeRegistry()
    saved = r.get_resource_status()["current_limits"]
    yield r
    # Back to what the other tests expect; None cannot be set again, and no test here sets one.
    r.configure_resource_limits({k: v for k, v in saved.items() if v is not None})
    assert r.get_resource_status()["current_limits"] == saved


def test_a_fresh_process_shows_the_defaults():
    out = run_fresh("""
        import json, norvel_qel_webrtc
        reg = norvel_qel_webrtc.PyTubeRegistry()
        print(json.dumps({"status": reg.get_resource_status(), "capacity": reg.check_capacity()}))
    """)
    status = out["status"]
    assert list(status) == COUNTERS + ["last_exhaustion_timestamp", "current_limits"]
    assert [status[k] for k in COUNTERS] == [0] * 7
    assert status["last_exhaustion_timestamp"] is None
    assert status["current_limits"] == DEFAULT_LIMITS
    assert list(status["current_limits"]) == list(DEFAULT_LIMITS)
    cap = out["capacity"]
    assert list(cap) == ["can_accept_more", "active_creates", "max_concurrent", "queue_depth", "avg_create_time_ms",
                         "total_creates", "total_failures", "load_percentage", "suggested_delay_ms"]
    assert cap == {"can_accept_more": True, "active_creates": 0, "max_concurrent": 100, "queue_depth": 0,
                   "avg_create_time_ms": 0, "total_creates": 0, "total_failures": 0, "load_percentage": 0,
                   "suggested_delay_ms": 0}


@pytest.mark.parametrize("config, changed", [
    ({}, {}),
    ({"not_a_limit": "x", 7: 8}, {}),
    ({"max_concurrent_sockets": 5, "ice_gather_timeout_seconds": 45}, {"max_concurrent_sockets": 5,
                                                                        "ice_gather_timeout_seconds": 45}),
    ({"ice_candidate_pool_size": 0}, {"ice_candidate_pool_size": 0}),
    ({"ice_candidate_pool_size": 255}, {"ice_candidate_pool_size": 255}),
    ({"socket_reuse_enabled": False, "enable_mdns_candidates": True},
     {"socket_reuse_enabled": False, "enable_mdns_candidates": True}),
    ({"bundle_policy": "balanced", "rtcp_mux_policy": "anything"},
     {"bundle_policy": "balanced", "rtcp_mux_policy": "anything"}),
    ({"max_interfaces_per_agent": 2**64 - 1, "max_turn_connections_per_server": 0},
     {"max_interfaces_per_agent": 2**64 - 1, "max_turn_connections_per_server": 0}),
    ({"ice_connection_receiving_timeout_seconds": 0, "ice_backup_candidate_pair_ping_interval_seconds": 7},
     {"ice_connection_receiving_timeout_seconds": 0, "ice_backup_candidate_pair_ping_interval_seconds": 7}),
])
def test_configure_resource_limits_applies_known_keys(reg, config, changed):
    before = reg.get_resource_status()["current_limits"]
    got = reg.configure_resource_limits(config)
    assert got == {**before, **changed}
    assert list(got) == list(DEFAULT_LIMITS)
    assert reg.get_resource_status()["current_limits"] == got


@pytest.mark.parametrize("config, error", [
    ({"max_concurrent_sockets": 5, "bundle_policy": 3}, TypeError),
    ({"max_concurrent_sockets": -1}, OverflowError),
    ({"max_concurrent_sockets": 2**64}, OverflowError),
    ({"ice_candidate_pool_size": 256}, OverflowError),
    ({"ice_candidate_pool_size": -1}, OverflowError),
    ({"socket_reuse_enabled": 1}, TypeError),
    ({"enable_mdns_candidates": None}, TypeError),
    ({"ice_gather_timeout_seconds": 2.5}, TypeError),
    ({"ice_gather_timeout_seconds": "45"}, TypeError),
    ({"ice_transport_policy": None}, TypeError),
    ({"rtcp_mux_policy": b"require"}, TypeError),
    ({"ice_connection_receiving_timeout_seconds": 2**63}, OverflowError),
])
def test_configure_resource_limits_refuses_and_changes_nothing(reg, config, error):
    before = reg.get_resource_status()["current_limits"]
    with pytest.raises(error):
        reg.configure_resource_limits(config)
    assert reg.get_resource_status()["current_limits"] == before


def test_a_set_transport_policy_stays_a_str():
    out = run_fresh("""
        import json, norvel_qel_webrtc
        reg = norvel_qel_webrtc.PyTubeRegistry()
        first = reg.configure_resource_limits({"ice_transport_policy": "relay"})["ice_transport_policy"]
        try:
            reg.configure_resource_limits({"ice_transport_policy": None})
            refused = False
        except TypeError:
            refused = True
        print(json.dumps([first, refused, reg.get_resource_status()["current_limits"]["ice_transport_policy"]]))
    """)
    assert out == ["relay", True, "relay"]


def test_configure_logs_the_change_and_the_permit_warning():
    out = run_fresh("""
        import json, logging, time, norvel_qel_webrtc
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append([r.name, r.levelno, r.getMessage()])
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        norvel_qel_webrtc.initialize_logger("test", verbose=False, level=10)
        reg = norvel_qel_webrtc.PyTubeRegistry()
        reg.configure_resource_limits({})
        mine = lambda: [r for r in records if r[0] == "norvel_qel_webrtc.resource_manager"]
        deadline = time.monotonic() + 20
        while len(mine()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        print(json.dumps(mine()))
    """)
    assert any(r[1] == 20 and r[2].startswith("Updated resource limits: max_sockets=100000, max_ice_agents=100000")
               for r in out)
    assert any(r[1] == 30 and r[2].startswith("WARNING: Resource limit changes only affect reported limits")
               for r in out)


def test_cleanup_stale_turn_connections_on_an_empty_pool():
    reg = norvel_qel_webrtc.PyTubeRegistry()
    assert reg.cleanup_stale_turn_connections() is None


# While create_tube waits for its creation, the creation fetches relay
# credentials from a router served by a thread of this very process. A
# waiting create_tube that kept the interpreter lock would starve that
# thread until the router request timed out, and the credentials would
# never be pooled. check_capacity, asked meanwhile from another thread, is
# answered beside the creation.
WAIT_RELEASES_LOCK_SCRIPT = """
    import argparse, json, os, ssl, sys, threading
    peers, cert, key, public_key, client_id, qzv, log = sys.argv[1:8]
    sys.path.insert(0, peers)
    import mock_router
    from http.server import ThreadingHTTPServer
    from cryptography.hazmat.primitives import serialization
    mock_router.ARGS = argparse.Namespace(log=log, turn_secret="secret")
    with open(public_key, "rb") as f:
        mock_router.KEYS[client_id] = serialization.load_pem_public_key(f.read())
    requested, gate = threading.Event(), threading.Event()

    class Gated(mock_router.Handler):
        # One request per connection. A handler thread left on a kept-alive
        # connection wakes when the module's connections close at exit, and
        # a thread that ends while OpenSSL cleans up at exit crashes it.
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            if "relay_access_creds" in self.path:
                requested.set()
                gate.wait(30)
            super().do_GET()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Gated)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VQEL_ROUTER_HOST"] = "https://localhost:%d/mode/ok" % server.server_address[1]

    import norvel_qel_webrtc
    reg = norvel_qel_webrtc.PyTubeRegistry()
    creates_before = reg.check_capacity()["total_creates"]
    during = {}

    def release():
        # Runs only while the main thread lets go of the interpreter lock.
        if requested.wait(30):
            during.update(reg.check_capacity())
        gate.set()

    releaser = threading.Thread(target=release)
    releaser.start()
    error = None
    try:
        reg.create_tube(
            conversation_id="capacity-conv", settings={"conversationType": "tunnel",
                                                       "local_listen_addr": "127.0.0.1:0"},
            trickle_ice=True, callback_token="tok", vrelay_server="127.0.0.1", client_version="t",
            qzv_config=qzv)
    except Exception as e:
        error = repr(e)
    releaser.join(30)
    cap = reg.check_capacity()
    print(json.dumps({"error": error, "during": [during.get("total_creates", -1) - creates_before,
                                                 during.get("active_creates")],
                      "creates": cap["total_creates"] - creates_before, "active": cap["active_creates"],
                      "pooled": reg.get_resource_status()["turn_connections_pooled"]}))
"""


def test_create_tube_lets_other_threads_run_while_it_waits(tmp_path):
    pki = RouterPki()
    try:
        out = run_fresh(WAIT_RELEASES_LOCK_SCRIPT, str(PEERS), pki.cert, pki.key, pki.public_key, pki.client_id,
                        pki.qzv_config, str(tmp_path / "requests.jsonl"),
                        env={"SSL_CERT_FILE": pki.ca, "NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS": "3"})
    finally:
        pki.cleanup()
    assert out["error"] is None
    # Asked while the creation waited on the router: one under way, none ended.
    assert out["during"] == [0, 1]
    # The creation got its credentials.
    assert out["creates"] == 1 and out["active"] == 0
    assert out["pooled"] == 1
