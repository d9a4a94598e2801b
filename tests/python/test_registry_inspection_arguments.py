"""Bad arguments to the router, metrics, statistics, resource and
circuit-breaker methods: TypeError, or OverflowError for an integer out of
its parameter's range, before any work."""
import json
import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc
from router_fixture import MockRouter, ScopedEnv

Q = "TEST_MODE_QZV_CONFIG"

# (method, args, kwargs)
BAD_CALLS = [
    ("initialize_instance_id", (5,), {}),
    ("initialize_instance_id", (b"id",), {}),
    ("initialize_instance_id", ("a", "b"), {}),
    ("initialize_instance_id", (), {"id": "x"}),
    ("refresh_connections", (Q,), {}),
    ("refresh_connections", (Q, None), {}),
    ("refresh_connections", (b"cfg", "v"), {}),
    ("post_connection_state", (Q, "open"), {}),
    ("post_connection_state", (Q, 3, "t"), {}),
    ("post_connection_state", (Q, "open", "t"), {"is_terminated": 1}),
    ("post_connection_state", (Q, "open", "t"), {"client_version": None}),
    ("post_connection_state", (Q, "open", "t"), {"recording_duration": -1}),
    ("post_connection_state", (Q, "open", "t"), {"recording_duration": 2**64}),
    ("post_connection_state", (Q, "open", "t"), {"recording_duration": 1.5}),
    ("post_connection_state", (Q, "open", "t"), {"closure_reason": 2**32}),
    ("post_connection_state", (Q, "open", "t"), {"closure_reason": "1"}),
    ("post_connection_state", (Q, "open", "t"), {"ai_overall_risk_level": 1}),
    ("post_connection_state", (Q, "open", "t"), {"ai_overall_summary": b"s"}),
    ("post_connection_state", (Q, "open", "t"), {"tokens": ["t"]}),
    ("get_live_stats", (), {}),
    ("get_live_stats", (1,), {}),
    ("get_connection_health", (None,), {}),
    ("get_connection_health", (b"tube",), {}),
    ("export_metrics_json", (1,), {}),
    ("get_aggregated_metrics", (), {"x": 1}),
    ("get_active_alerts", (None,), {}),
    ("get_system_stats", (1,), {}),
    ("clear_metrics_connections", (1,), {}),
    ("get_connection_stats", (), {}),
    ("get_connection_stats", (7,), {}),
    ("export_connection_leg_metrics", ("x",), {}),
    ("check_capacity", (1,), {}),
    ("configure_resource_limits", (), {}),
    ("configure_resource_limits", ([("max_concurrent_sockets", 1)],), {}),
    ("configure_resource_limits", (None,), {}),
    ("get_resource_status", (1,), {}),
    ("cleanup_stale_turn_connections", (1,), {}),
    ("get_tube_circuit_breaker_stats", (), {}),
    ("get_tube_circuit_breaker_stats", (1,), {}),
    ("get_tube_circuit_breaker_health", (b"t",), {}),
    ("get_tube_circuit_breaker_health", ("a", "b"), {}),
    ("test_webrtc_connectivity", (b"relay.invalid",), {}),
    ("test_webrtc_connectivity", ("relay.invalid",), {"timeout_seconds": -1}),
    ("test_webrtc_connectivity", ("relay.invalid",), {"username": b"user"}),
    ("format_connectivity_results", ({},), {"detailed": "yes"}),
]

# Integers outside their parameter's width raise OverflowError.
OVERFLOW = [("recording_duration", -1), ("recording_duration", 2**64), ("closure_reason", 2**32)]
# Not settled yet: either error passes.
EITHER = [("timeout_seconds", -1)]


def expected_error(kwargs):
    items = list(kwargs.items())
    if any(i in EITHER for i in items):
        return (TypeError, OverflowError)
    return OverflowError if any(i in OVERFLOW for i in items) else TypeError


@pytest.fixture(scope="module")
def router():
    r = MockRouter()
    yield r
    r.close()


@pytest.mark.parametrize("method, args, kwargs", BAD_CALLS,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(BAD_CALLS)])
def test_bad_arguments_raise_before_any_work(router, method, args, kwargs):
    reg = norvel_qel_webrtc.PyTubeRegistry()
    limits = reg.get_resource_status()["current_limits"]
    # A real router configuration, so that any request that went out would be seen.
    args = tuple(router.qzv_config if a == Q else a for a in args)
    with ScopedEnv(router.env()):
        before = len(router.requests())
        error = expected_error(kwargs)
        with pytest.raises(error) as e:
            getattr(reg, method)(*args, **kwargs)
        assert error == (TypeError, OverflowError) or e.type is error
        assert len(router.requests()) == before
    assert reg.get_resource_status()["current_limits"] == limits


def test_a_refused_instance_id_stores_nothing():
    code = """
        import json, norvel_qel_webrtc
        reg = norvel_qel_webrtc.PyTubeRegistry()
        out = []
        for arg in (5, b"id"):
            try:
                reg.initialize_instance_id(arg)
            except TypeError:
                out.append("TypeError")
        reg.initialize_instance_id("real")
        out.append("stored")
        print(json.dumps(out))
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == ["TypeError", "TypeError", "stored"]


# name: (parameters as the signature shows them, first docstring line)
METHODS = {
    "initialize_instance_id": ("instance_id=None", "Initialize the global instance ID for all router requests"),
    "refresh_connections": ("qzv_config_from_python, client_version",
                            "Refresh connections on router - collect all callback tokens and send to router"),
    "post_connection_state": ("qzv_config, connection_state, token, is_terminated=None, client_version='unknown', "
                              "recording_duration=None, closure_reason=None, ai_overall_risk_level=None, "
                              "ai_overall_summary=None", "Post connection state to the router"),
    "get_live_stats": ("conversation_id", "Get live performance statistics for a specific connection"),
    "get_connection_health": ("tube_id", "Get connection health summary for a specific tube"),
    "export_metrics_json": ("", "Export all metrics data as JSON string for dashboard consumption"),
    "get_aggregated_metrics": ("", "Get aggregated system-wide metrics"),
    "get_active_alerts": ("", "Get active performance alerts"),
    "get_system_stats": ("", "Get system uptime and basic stats"),
    "clear_metrics_connections": ("", "Clear all connections from metrics tracking (for testing purposes)"),
    "get_connection_stats": ("tube_id", "Get connection statistics for a specific tube"),
    "export_connection_leg_metrics": ("", "Export detailed connection leg metrics for visualization"),
    "check_capacity": ("", "Check registry capacity for backpressure coordination"),
    "configure_resource_limits": ("config", "Configure resource management limits"),
    "get_resource_status": ("", "Get current resource management status and statistics"),
    "cleanup_stale_turn_connections": ("", "Clean up stale TURN connections from the connection pool"),
    "get_tube_circuit_breaker_stats": ("tube_id", "Get detailed circuit breaker statistics for a specific tube"),
    "get_tube_circuit_breaker_health": ("tube_id", "Check if a tube's circuit breaker is healthy (closed state)"),
}


@pytest.mark.parametrize("name", sorted(METHODS))
def test_signature_and_docstring(name):
    import inspect
    params, first_line = METHODS[name]
    fn = getattr(norvel_qel_webrtc.PyTubeRegistry, name)
    shown = str(inspect.signature(fn))
    assert shown.replace("self, /", "self").replace("(self, ", "(").replace("(self)", "()") == "(%s)" % params
    assert fn.__doc__.splitlines()[0] == first_line
