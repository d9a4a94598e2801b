"""Metrics, statistics and circuit-breaker methods on a real pair of tubes
joined over loopback, and their answers for ids nobody registered."""
import json
import re
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import norvel_qel_webrtc
from router_fixture import wait_for
from tube_pair import EchoServer, TubePair

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")

LIVE_KEYS = ["conversation_id", "tube_id", "established_at", "messages_sent", "messages_received",
             "total_bytes_sent", "total_bytes_received", "avg_rtt_ms", "p95_latency_ms", "p99_latency_ms",
             "webrtc_stats", "connection_quality", "active_alert_count", "error_rate", "total_errors",
             "retry_count", "message_throughput", "bandwidth_utilization"]
WEBRTC_KEYS = ["jitter_ms", "packet_loss_rate", "current_bitrate", "ice_connection_state", "dtls_ready",
               "active_data_channels", "ice_stats", "connection_legs"]
HEALTH_KEYS = ["tube_id", "conversation_id", "quality", "packet_loss_rate", "active_alerts", "error_rate",
               "ice_connection_state"]
AGGREGATE_KEYS = ["timestamp", "active_connections", "active_tubes", "avg_system_rtt_ms", "avg_packet_loss",
                  "total_message_throughput", "total_bandwidth", "excellent_connections", "good_connections",
                  "fair_connections", "poor_connections", "total_alerts", "critical_alerts", "warning_alerts",
                  "memory_usage_bytes", "cpu_utilization", "network_utilization"]
BREAKER_KEYS = ["tube_id", "state", "total_requests", "successful_requests", "failed_requests", "circuit_opens",
                "circuit_closes", "timeouts", "error_type_counts", "error_type_triggered_opens",
                "current_error_type_failures"]


def without(keys, *optional):
    return [k for k in keys if k not in optional]


@pytest.fixture(scope="module")
def reg():
    return norvel_qel_webrtc.PyTubeRegistry()


@pytest.fixture(scope="module")
def pair(reg):
    echo = EchoServer()
    p = TubePair(reg, target_port=echo.port)
    host, port = p.listen_addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=20) as s:
        s.sendall(b"metrics" * 100)
        got = b""
        while len(got) < 700:
            chunk = s.recv(65536)
            assert chunk, "the tunnel closed early"
            got += chunk
    yield p
    p.close()
    echo.close()


def test_live_stats_of_a_tracked_conversation(reg, pair):
    live = wait_for(lambda: (reg.get_live_stats(pair.conversation_id) or {}).get("total_bytes_sent", 0) > 0
                    and reg.get_live_stats(pair.conversation_id))
    assert live, reg.get_live_stats(pair.conversation_id)
    assert without(list(live), "current_message_latency_ms") == LIVE_KEYS
    assert live["conversation_id"] == pair.conversation_id
    assert live["tube_id"] in (pair.server_id, pair.gateway_id)
    assert RFC3339.match(live["established_at"]), live["established_at"]
    for k in ("messages_sent", "messages_received", "total_bytes_sent", "total_bytes_received", "total_errors",
              "retry_count", "active_alert_count"):
        assert type(live[k]) is int, k
    for k in ("avg_rtt_ms", "p95_latency_ms", "p99_latency_ms", "error_rate", "message_throughput",
              "bandwidth_utilization"):
        assert type(live[k]) is float, k
        # Latencies keep their fraction of a millisecond; the RTT is whole.
        assert live[k] == int(live[k]) or k in ("p95_latency_ms", "p99_latency_ms", "error_rate",
                                                "message_throughput", "bandwidth_utilization")
    assert live["connection_quality"] in ("excellent", "good", "fair", "poor")
    w = live["webrtc_stats"]
    assert without(list(w), "rtt_ms") == WEBRTC_KEYS
    assert type(w["dtls_ready"]) is bool
    ice = w["ice_stats"]
    assert list(ice)[:4] == ["total_candidates", "host_candidates", "srflx_candidates", "relay_candidates"]
    assert "turn_allocation_success_rate" in ice
    assert ice.get("stun_response_times", [1.0]), "an empty list is left out"
    assert all(v is not None for v in ice.values())
    assert all(type(v) is float for v in w["connection_legs"].values())


def test_health_agrees_with_live_stats(reg, pair):
    for tube_id in (pair.server_id, pair.gateway_id):
        health = reg.get_connection_health(tube_id)
        if health is None:
            continue
        assert without(list(health), "rtt_ms") == HEALTH_KEYS
        live = reg.get_live_stats(health["conversation_id"])
        assert health["tube_id"] == tube_id
        assert health["quality"] == live["connection_quality"]
        for k in ("packet_loss_rate", "ice_connection_state"):
            assert health[k] == live["webrtc_stats"][k]
        assert health["error_rate"] == live["error_rate"]
        return
    pytest.fail("no tube of the pair is tracked")


@pytest.mark.parametrize("method", ["get_live_stats", "get_connection_health"])
def test_unknown_ids_read_none(reg, method):
    assert getattr(reg, method)("never-registered") is None


def test_connection_stats_of_a_data_channel_tube(reg, pair):
    stats = reg.get_connection_stats(pair.server_id)
    assert list(stats) == ["packet_loss_rate", "rtt_ms", "bytes_sent", "bytes_received"]
    # Data channels only: no RTP entries.
    assert stats["packet_loss_rate"] == 0.0 and stats["bytes_sent"] == 0 and stats["bytes_received"] == 0
    rtt = wait_for(lambda: reg.get_connection_stats(pair.server_id)["rtt_ms"] is not None)
    assert rtt, "the nominated pair never measured a round trip"
    assert type(reg.get_connection_stats(pair.server_id)["rtt_ms"]) is float


def test_connection_stats_of_an_unknown_tube(reg):
    with pytest.raises(RuntimeError) as e:
        reg.get_connection_stats("no-such-tube")
    assert str(e.value) == "Tube not found: no-such-tube"


def test_leg_metrics_document(reg, pair):
    text = reg.export_connection_leg_metrics()
    doc = json.loads(text)
    assert sorted(doc) == ["connections", "system"]
    assert text.startswith("{\n  \"")
    conn = doc["connections"][pair.conversation_id]
    assert list(conn) == sorted(conn)
    assert RFC3339.match(conn["established_at"])
    for k in ("ice_candidates_total", "ice_candidates_host", "ice_candidates_srflx", "ice_candidates_relay"):
        assert type(conn[k]) is int
    system = doc["system"]
    assert list(system) == sorted(system)
    assert type(system["avg_system_rtt_ms"]) is int
    assert RFC3339.match(system["timestamp"])


def test_leg_metrics_gathering_is_a_duration(reg, pair):
    ice = reg.get_live_stats(pair.conversation_id)["webrtc_stats"]["ice_stats"]
    conn = json.loads(reg.export_connection_leg_metrics())["connections"][pair.conversation_id]
    if "gathering_complete_time_ms" in ice and "first_candidate_time_ms" in ice:
        expected = ice["gathering_complete_time_ms"] - ice["first_candidate_time_ms"]
        assert conn["ice_gathering_duration_ms"] == pytest.approx(expected)
        assert 0 <= conn["ice_gathering_duration_ms"] < 60000
    else:
        assert "ice_gathering_duration_ms" not in conn


@pytest.mark.parametrize("end", ["conversation_id", "gateway_conversation_id"])
def test_live_stats_show_when_gathering_started_and_ended(reg, pair, end):
    conversation_id = getattr(pair, end)

    def gathering():
        w = (reg.get_live_stats(conversation_id) or {}).get("webrtc_stats", {})
        ice = w.get("ice_stats", {})
        if "first_candidate_time_ms" in ice and "gathering_complete_time_ms" in ice:
            return ice, w["connection_legs"]
        return None
    got = wait_for(gathering)
    assert got, reg.get_live_stats(conversation_id)
    ice, legs = got
    now_ms = time.time() * 1000.0
    start, complete = ice["first_candidate_time_ms"], ice["gathering_complete_time_ms"]
    # Milliseconds since the Unix epoch, taken while the module's pair was
    # made. The module's wall clock, read on another core, was once seen
    # 0.04 ms ahead of this one; 50 ms still tells milliseconds from any
    # other unit or base.
    assert now_ms - 600000 < start <= complete <= now_ms + 50
    assert legs["ice_connection_establishment_ms"] == pytest.approx(complete - start)
    assert 0 < legs["ice_connection_establishment_ms"] < 60000
    doc = json.loads(reg.export_connection_leg_metrics())["connections"][conversation_id]
    assert doc["ice_gathering_duration_ms"] == pytest.approx(complete - start)


def test_system_aggregate_alerts_and_export(reg, pair):
    stats = reg.get_system_stats()
    assert list(stats) == ["uptime_seconds", "active_connection_count", "active_tube_count"]
    assert all(type(v) is int for v in stats.values())
    assert stats["active_tube_count"] >= 2 and stats["active_connection_count"] >= 1
    agg = reg.get_aggregated_metrics()
    assert list(agg) == AGGREGATE_KEYS
    assert RFC3339.match(agg["timestamp"])
    alerts = reg.get_active_alerts()
    assert isinstance(alerts, list)
    for a in alerts:
        assert list(a)[:8] == ["id", "alert_type", "severity", "triggered_at", "last_updated", "message", "active",
                               "occurrence_count"]
        assert a["severity"] in ("Info", "Warning", "Critical")
    dashboard = json.loads(reg.export_metrics_json())
    assert pair.conversation_id in dashboard["connections"]


def test_breaker_of_a_new_tube(reg, pair):
    stats = reg.get_tube_circuit_breaker_stats(pair.server_id)
    assert list(stats) == BREAKER_KEYS
    assert stats["tube_id"] == pair.server_id
    assert stats["state"] == "Closed (failures: 0)"
    assert [stats[k] for k in BREAKER_KEYS[2:8]] == [0] * 6
    assert stats["error_type_counts"] == stats["error_type_triggered_opens"] == {}
    assert stats["current_error_type_failures"] == {}
    assert reg.get_tube_circuit_breaker_health(pair.server_id) is True


@pytest.mark.parametrize("method", ["get_tube_circuit_breaker_stats", "get_tube_circuit_breaker_health"])
def test_breaker_of_an_unknown_tube(reg, method):
    with pytest.raises(RuntimeError) as e:
        getattr(reg, method)("missing-tube")
    assert str(e.value) == "Tube not found: missing-tube"


CLEAR_SCRIPT = """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import norvel_qel_webrtc
    from tube_pair import TubePair
    reg = norvel_qel_webrtc.PyTubeRegistry()
    p = TubePair(reg)
    before = reg.get_live_stats(p.conversation_id) is not None
    reg.clear_metrics_connections()
    print(json.dumps({"before": before, "live": reg.get_live_stats(p.conversation_id),
                      "system": reg.get_system_stats(), "aggregate": reg.get_aggregated_metrics()}))
    p.close()
"""


def test_clear_metrics_connections():
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(CLEAR_SCRIPT), here], capture_output=True, text=True,
                       timeout=90)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["before"] is True
    assert out["live"] is None
    assert out["system"]["active_connection_count"] == 0
    assert out["system"]["active_tube_count"] == 2
    agg = out["aggregate"]
    assert agg["active_connections"] == 0 and agg["total_bandwidth"] == 0.0
