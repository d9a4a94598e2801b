"""Two tubes of one process joined from Python: a port forward, a SOCKS5 fetch,
the signals the host sees, and the ways tubes end."""
import hashlib
import os
import subprocess

import pytest

import tunnel_support as ts


@pytest.fixture
def reg():
    yield from ts.registry_for_test()


@pytest.mark.parametrize("trickle", [True, False], ids=["trickle", "gathered"])
def test_port_forward_stream_both_ways(reg, trickle):
    serve, seen = ts.serve_stream(reply_size=1_500_000, seed="back")
    backend = ts.Backend(serve)
    try:
        t = ts.Tunnel(reg, *ts.tunnel_settings(backend.port), trickle=trickle)
        assert t.wait_ready(), (reg.get_tube_status(t.server_id), reg.get_tube_status(t.gateway_id))
        sent = ts.pattern(2_000_000, "out")
        digest, count = ts.exchange(t.listen_addr, sent)
        assert (digest, count) == (hashlib.sha256(ts.pattern(1_500_000, "back")).hexdigest(), 1_500_000)
        assert ts.wait_until(lambda: "digest" in seen, 10)
        assert seen == {"digest": hashlib.sha256(sent).hexdigest(), "count": len(sent)}

        for sig in (t.server_signals, t.gateway_signals):
            assert sig.wait_for(lambda s: s["kind"] == "connection_state_changed" and s["data"] == "connected")
            assert all(set(s) == {"tube_id", "kind", "data", "conversation_id", "signal_id"} for s in sig.items)
        if trickle:
            assert t.server_signals.of_kind("icecandidate") and t.gateway_signals.of_kind("icecandidate")
        else:
            # Gathered candidates travel inside the SDP instead.
            assert "a=candidate:" in ts.sdp_text(t.server["offer"])
            assert not t.server_signals.of_kind("icecandidate")
        assert not t.server_signals.errors and not t.gateway_signals.errors

        reg.close_tube(t.server_id)
        assert not reg.tube_found(t.server_id)
        assert t.server_signals.wait_for(lambda s: s["kind"] == "channel_closed")
        # The far end sees its peer go and its tube ends as well.
        assert ts.wait_until(lambda: not reg.tube_found(t.gateway_id), 30)
    finally:
        backend.close()


def test_socks5_fetch_with_curl(reg):
    body = ts.pattern(300_000, "page")
    page = ts.HttpPage(body)
    try:
        t = ts.Tunnel(reg, *ts.socks_settings(page.port))
        assert t.wait_ready()
        host, port = t.listen_addr
        out = subprocess.run(
            ["curl", "-s", "--max-time", "20", "--socks5-hostname", f"{host}:{port}",
             "-w", "%{http_code}", "-o", "-", f"http://127.0.0.1:{page.port}/page"],
            capture_output=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout[-3:] == b"200"
        assert out.stdout[:-3] == body
        refused = subprocess.run(
            ["curl", "-s", "--max-time", "20", "--socks5-hostname", f"{host}:{port}",
             "-o", os.devnull, "http://127.0.0.1:1/"], capture_output=True, timeout=30)
        assert refused.returncode != 0
        t.close()
    finally:
        page.close()


def test_cleanup_all_then_runtime_shutdown_then_a_new_tunnel(reg):
    serve, seen = ts.serve_stream(reply_size=1000, seed="r")
    backend = ts.Backend(serve)
    try:
        first = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
        assert first.wait_ready()
        reg.cleanup_all()
        assert reg.active_tube_count() == 0 and not reg.has_active_tubes()
        reg.shutdown_runtime()

        again = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
        assert again.wait_ready()
        digest, count = ts.exchange(again.listen_addr, b"after the restart")
        assert count == 1000
        assert ts.wait_until(lambda: seen.get("count") == len(b"after the restart"), 10)
        again.close()
    finally:
        backend.close()
