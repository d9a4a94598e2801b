"""A listener allowed on a non-loopback address is announced with a warning
naming the address."""
import json
import subprocess
import sys
import textwrap

LISTEN_SCRIPT = """
    import json, logging, norvel_qel_webrtc
    warnings = []
    class H(logging.Handler):
        def emit(self, rec):
            if rec.levelno == logging.WARNING and "local_listen_addr" in rec.getMessage():
                warnings.append(rec.getMessage())
    logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
    norvel_qel_webrtc.initialize_logger("t", verbose=False, level=logging.DEBUG)
    reg = norvel_qel_webrtc.PyTubeRegistry()
    out = []
    # 192.0.2.1 (TEST-NET-1) is on no interface here: the bind fails and no
    # socket opens anywhere but the warning comes before it.
    for addr, socks in (("192.0.2.1:0", False), ("192.0.2.1:0", True), ("127.0.0.1:0", False)):
        settings = {"conversationType": "tunnel", "local_listen_addr": addr, "allow_non_loopback_listen": True}
        if socks:
            settings["socks_mode"] = True
        before = len(warnings)
        try:
            reg.create_tube(conversation_id="listen-" + addr, settings=settings, trickle_ice=True,
                            callback_token="t", vrelay_server="relay.invalid", client_version="1",
                            qzv_config="TEST_MODE_QZV_CONFIG")
        except RuntimeError:
            pass
        out.append(warnings[before:])
    reg.cleanup_all()
    print(json.dumps(out))
"""


def test_non_loopback_listener_is_announced_with_its_address():
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(LISTEN_SCRIPT)], capture_output=True, text=True,
                       timeout=90, env={**__import__("os").environ, "NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS": "1"})
    assert r.returncode == 0, r.stderr
    port_forward, socks, loopback = json.loads(r.stdout.splitlines()[-1])
    for found in (port_forward, socks):
        assert len(found) == 1, found
        assert found[0].startswith("local_listen_addr 192.0.2.1:0 is not a loopback address "
                                   "(allow_non_loopback_listen is set): its listener accepts connections from other "
                                   "hosts"), found
    assert loopback == []
