"""PyTubeRegistry.test_webrtc_connectivity and format_connectivity_results.

Runs that touch the network happen in a child process inside a private
network namespace with a coturn of its own on 127.0.0.1:3478."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc

TURN_USER = "nqw-py"
TURN_PASSWORD = "py-relay-secret-5521"

# Started inside the namespace before the test's own code.
COTURN = textwrap.dedent(f"""
    import socket, subprocess, tempfile, time
    d = tempfile.mkdtemp()
    open(d + "/c.conf", "w").write(
        "listening-ip=127.0.0.1\\nrelay-ip=127.0.0.1\\nlistening-port=3478\\nmin-port=49152\\n"
        "max-port=49300\\nrealm=nqw.test\\nlt-cred-mech\\nuser={TURN_USER}:{TURN_PASSWORD}\\n"
        "fingerprint\\nno-tls\\nno-dtls\\nno-cli\\nallow-loopback-peers\\n"
        f"userdb={{d}}/db\\npidfile={{d}}/pid\\nlog-file={{d}}/log\\n")
    coturn = subprocess.Popen(["/usr/bin/turnserver", "-c", d + "/c.conf"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", 3478), 0.1).close()
            break
        except OSError:
            time.sleep(0.02)
    import atexit
    atexit.register(coturn.terminate)
""")


def _namespace_available():
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    return r.returncode == 0


NETNS = _namespace_available()
needs_netns = pytest.mark.skipif(not NETNS, reason="needs a private network namespace (unshare -n, root)")
needs_coturn = pytest.mark.skipif(not os.path.exists("/usr/bin/turnserver"), reason="coturn is not installed")


def run_isolated(code, coturn=True):
    """Runs `code` in a fresh loopback-only namespace; returns what it printed as JSON."""
    prelude = "import json, norvel_qel_webrtc\nreg = norvel_qel_webrtc.PyTubeRegistry()\n"
    script = (COTURN if coturn else "") + prelude + textwrap.dedent(code)
    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1"', sys.executable,
                        script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@needs_netns
@needs_coturn
def test_full_run_returns_the_record_and_formats_it():
    out = run_isolated(f"""
        r = reg.test_webrtc_connectivity("127.0.0.1", username="{TURN_USER}", password="{TURN_PASSWORD}",
                                         timeout_seconds=5)
        text = reg.format_connectivity_results(r)
        print(json.dumps({{"r": r, "text": text, "detailed": reg.format_connectivity_results(r, detailed=True),
                           "types": {{k: type(v).__name__ for k, v in r.items()}}}}))
    """)
    r = out["r"]
    assert r["timeout_seconds"] == 5
    assert r["settings"] == {"use_turn": True, "turn_only": False}
    assert r["overall_result"]["success"] is True
    assert r["overall_result"]["failed_tests"] == []
    assert r["webrtc_peer_connection"]["details"]["relay_candidates_count"] > 0
    assert r["suggested_cli_tests"][4] == ""
    assert out["types"]["recommendations"] == "list"
    assert out["types"]["overall_result"] == "dict"
    lines = out["text"].split("\n")
    assert lines[0] == "=" * 80 and lines[-1] == "=" * 80
    assert "Timeout: 5s" in lines
    assert "ALL TESTS PASSED" in lines and "Tests Run: 9" in lines
    assert out["detailed"] == out["text"]
    blob = json.dumps(out)
    assert TURN_PASSWORD not in blob


@needs_netns
@needs_coturn
def test_failed_check_is_counted_in_the_report():
    out = run_isolated(f"""
        r = reg.test_webrtc_connectivity("127.0.0.1", username="{TURN_USER}", password="wrong")
        print(json.dumps({{"r": r, "text": reg.format_connectivity_results(r)}}))
    """)
    assert out["r"]["overall_result"]["failed_tests"] == ["webrtc_peer_connection"]
    lines = out["text"].split("\n")
    assert "1 TESTS FAILED" in lines
    assert "Failed Tests: webrtc_peer_connection" in lines


@needs_netns
def test_default_settings_need_relay_credentials():
    out = run_isolated("""
        try:
            reg.test_webrtc_connectivity("127.0.0.1")
            print(json.dumps("no error"))
        except RuntimeError as e:
            print(json.dumps(str(e)))
    """, coturn=False)
    assert out == ("WebRTC connectivity test failed: TURN server testing requires either qzv_config with "
                   "client_version or username/password parameters")


@needs_netns
@needs_coturn
def test_settings_replace_the_defaults_and_credentials_are_not_echoed():
    out = run_isolated("""
        r = reg.test_webrtc_connectivity("127.0.0.1", settings={"use_turn": False, "password": "hidden-77"})
        print(json.dumps({"r": r, "text": reg.format_connectivity_results(r)}))
    """)
    assert out["r"]["settings"] == {"use_turn": False}
    assert len(out["r"]["suggested_cli_tests"]) == 8
    assert "hidden-77" not in json.dumps(out)


@needs_netns
def test_unresolvable_name_returns_five_keys():
    out = run_isolated("""
        r = reg.test_webrtc_connectivity("relay.nqw-test.invalid")
        print(json.dumps({"r": r, "text": reg.format_connectivity_results(r)}))
    """, coturn=False)
    assert sorted(out["r"]) == ["dns_resolution", "server", "settings", "test_started_at", "timeout_seconds"]
    assert out["r"]["dns_resolution"]["suggested_tests"] == ["nslookup relay.nqw-test.invalid",
                                                             "dig relay.nqw-test.invalid"]
    assert "FAIL Dns Resolution" in out["text"]
    assert "TESTS FAILED" not in out["text"]


@pytest.mark.parametrize("server", ["relay.example.com:3478", "relay.example.com; rm -rf ~", "$(id)", "a b", ""])
def test_relay_server_must_be_a_plain_host(server):
    reg = norvel_qel_webrtc.PyTubeRegistry()
    with pytest.raises(RuntimeError, match="^WebRTC connectivity test failed: Invalid relay server"):
        reg.test_webrtc_connectivity(server, username="u", password="p")


def test_argument_errors_come_before_any_work():
    reg = norvel_qel_webrtc.PyTubeRegistry()
    with pytest.raises(RuntimeError, match="^Settings parameter must be a dictionary.$"):
        reg.test_webrtc_connectivity("127.0.0.1", settings=["use_turn"])
    for bad in (-1, 1.5, "5"):
        with pytest.raises(TypeError):
            reg.test_webrtc_connectivity("127.0.0.1", timeout_seconds=bad)
    with pytest.raises(TypeError):
        reg.test_webrtc_connectivity(None)


def test_format_argument_errors():
    reg = norvel_qel_webrtc.PyTubeRegistry()
    for bad in ([], "text", None, {1: "x"}):
        with pytest.raises(TypeError):
            reg.format_connectivity_results(bad)
    with pytest.raises(TypeError):
        reg.format_connectivity_results({}, detailed="yes")
    assert reg.format_connectivity_results({}, detailed=None) == reg.format_connectivity_results({})


def test_format_reads_python_values_by_their_kind():
    reg = norvel_qel_webrtc.PyTubeRegistry()
    results = {
        "server": "relay.test",
        "timeout_seconds": True,                      # a bool is an int
        "settings": {"use_turn": True, "turn_only": 0, "token": "tok-9"},
        "dns_resolution": {"success": True, "duration_ms": 2, "message": "ok"},
        "tcp_connectivity": {"success": 1, "duration_ms": -4, "error": "refused"},
        "udp_binding": {1: "not a mapping"},
        "overall_result": {"success": False, "failed_tests": ("tcp_connectivity",), "tests_run": 9},
        "recommendations": ["first", ""],
        "suggested_cli_tests": "not a list",
    }
    lines = reg.format_connectivity_results(results).split("\n")
    assert "Timeout: 1s" in lines
    assert "  use_turn: true" in lines
    assert not any("turn_only" in l or "tok-9" in l for l in lines)
    assert "PASS Dns Resolution            (2ms)" in lines
    assert "FAIL Tcp Connectivity          (0ms)" in lines
    assert "     No message" in lines and "     Error: refused" in lines
    assert not any("Udp Binding" in l for l in lines)
    assert "1 TESTS FAILED" in lines and "Failed Tests: tcp_connectivity" in lines
    assert lines[lines.index("IT Recommendations:") + 2:][:2] == ["1. first", "2. "]
    assert "Suggested Command Line Tests:" not in lines


def test_docstrings():
    cls = norvel_qel_webrtc.PyTubeRegistry
    assert cls.test_webrtc_connectivity.__doc__.splitlines()[:2] == [
        "Test network connectivity to vrelay server with comprehensive diagnostics",
        "Returns detailed results in JSON format for IT personnel to analyze"]
    assert cls.format_connectivity_results.__doc__.splitlines()[0] == (
        "Format WebRTC connectivity test results in a human-readable format for IT personnel")
