"""SDP in and out of a tube: padded standard base64 only, the version line on
what the host receives, the errors for unknown tubes, candidates in order."""
import base64
import logging
import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc
import tunnel_support as ts

VERSION_LINE = "a=norvel-webrtc:" + norvel_qel_webrtc.__version__ + "\r\n"


@pytest.fixture
def reg(monkeypatch):
    monkeypatch.setenv(*ts.QUICK_CLOSE)
    yield from ts.registry_for_test()


@pytest.fixture(scope="module")
def idle_tube():
    # One tube for the whole table: a refused description leaves it as it was.
    r = ts.registry()
    made = offering_tube(r)
    yield r, made
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv(*ts.QUICK_CLOSE)
        r.cleanup_tubes([made["tube_id"]])


def offering_tube(reg, trickle=True):
    return reg.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                           "local_listen_addr": "127.0.0.1:0"}, trickle_ice=trickle, callback_token="t",
                           vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION, qzv_config=ts.TEST_QZV)


@pytest.mark.parametrize("method,args", [
    ("create_offer", ()), ("create_answer", ()), ("set_remote_description", ("!!not base64!!",)),
    ("get_tube_status", ()), ("get_connection_state", ())])
def test_unknown_tube(reg, method, args):
    with pytest.raises(RuntimeError) as e:
        getattr(reg, method)("no-such-tube", *args)
    expected = {"get_tube_status": "Failed to get tube status: Tube not found: no-such-tube",
                "get_connection_state": "Failed to get connection state: Tube not found: no-such-tube"}
    assert str(e.value) == expected.get(method, "Tube not found: no-such-tube")


def test_version_line_on_every_sdp_the_host_receives(reg):
    server = offering_tube(reg)
    offer = ts.sdp_text(server["offer"])
    assert offer.endswith(VERSION_LINE) and offer.count("a=norvel-webrtc:") == 1
    gateway = reg.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                              "target_host": "127.0.0.1", "target_port": 9}, trickle_ice=True, callback_token="t",
                              vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION,
                              qzv_config=ts.TEST_QZV, offer=server["offer"])
    answer = ts.sdp_text(gateway["answer"])
    assert answer.endswith(VERSION_LINE) and answer.count("a=norvel-webrtc:") == 1
    assert reg.set_remote_description(server["tube_id"], gateway["answer"], is_answer=True) is None

    # A renegotiation: a new offer from the stable server tube, answered by
    # the far tube through set_remote_description; both carry the line once.
    again = reg.create_offer(server["tube_id"])
    assert ts.sdp_text(again).endswith(VERSION_LINE) and ts.sdp_text(again).count("a=norvel-webrtc:") == 1
    reply = reg.set_remote_description(gateway["tube_id"], again)
    assert isinstance(reply, str)
    text = ts.sdp_text(reply)
    assert text.startswith("v=0") and text.endswith(VERSION_LINE) and text.count("a=norvel-webrtc:") == 1
    assert reg.set_remote_description(server["tube_id"], reply, is_answer=True) is None


def _b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def _non_canonical(b64):
    # The last data character before the pads carries unused low bits.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    data = b64.rstrip("=")
    return data[:-1] + alphabet[alphabet.index(data[-1]) | 1] + b64[len(data):]


SDP_SAMPLE = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"  # 43 bytes: two pad characters


@pytest.mark.parametrize("sdp,prefix", [
    (_b64(SDP_SAMPLE).rstrip("="), "Failed to decode SDP from base64: "),
    (_b64(SDP_SAMPLE)[:20] + "\n" + _b64(SDP_SAMPLE)[20:], "Failed to decode SDP from base64: "),
    (" " + _b64(SDP_SAMPLE), "Failed to decode SDP from base64: "),
    (_b64(b"\xfb\xff" + SDP_SAMPLE.encode()).replace("+", "-").replace("/", "_"), "Failed to decode SDP from base64: "),
    (_non_canonical(_b64(SDP_SAMPLE)), "Failed to decode SDP from base64: "),
    (_b64(SDP_SAMPLE) + "=", "Failed to decode SDP from base64: "),
    ("=" + _b64(SDP_SAMPLE)[1:], "Failed to decode SDP from base64: "),
    (_b64(b"v=0\r\n\xff\xfe\r\n"), "Failed to convert decoded SDP to String: "),
], ids=["unpadded", "line break", "blank", "url-safe alphabet", "non-canonical", "surplus pad", "pad first", "not utf-8"])
def test_sdp_input_is_strict_base64(idle_tube, sdp, prefix):
    reg, server = idle_tube
    assert "=" in _b64(SDP_SAMPLE)  # the sample needs padding
    before = reg.get_tube_status(server["tube_id"])
    with pytest.raises(RuntimeError) as e:
        reg.set_remote_description(server["tube_id"], sdp, is_answer=True)
    assert str(e.value).startswith(prefix), str(e.value)
    assert reg.get_tube_status(server["tube_id"]) == before


def test_sdp_output_is_padded_standard_base64(reg):
    for _ in range(3):
        b64 = offering_tube(reg)["offer"]
        assert len(b64) % 4 == 0
        assert base64.b64encode(base64.b64decode(b64, validate=True)).decode() == b64


def test_candidate_for_an_unknown_tube_is_logged(reg):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import logging, re, threading, time, norvel_qel_webrtc
        done = threading.Event(); lines = []
        class H(logging.Handler):
            def emit(self, rec):
                # Records end with the source location: " (file.cpp:123)".
                lines.append((rec.name, rec.levelno, re.sub(r" \\([^()]*:\\d+\\)$", "", rec.getMessage())))
                if "Error adding ICE candidate" in rec.getMessage():
                    done.set()
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        norvel_qel_webrtc.initialize_logger("t", verbose=False, level=logging.DEBUG)
        reg = norvel_qel_webrtc.PyTubeRegistry()
        print(reg.add_ice_candidate("ghost", "candidate:1 1 udp 1 127.0.0.1 9 typ host"))
        done.wait(20)
        print([l for l in lines if "Error adding ICE candidate" in l[2]])
    """)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    first, found = r.stdout.splitlines()[:2]
    assert first == "None"
    assert found == repr([("norvel_qel_webrtc.python.tube_registry_binding", logging.WARNING,
                           "Error adding ICE candidate for tube ghost: Tube not found: ghost (conversation_id: -)")])


def test_candidates_reach_the_peer_connection_in_call_order():
    # Candidates before the remote description are buffered in arrival
    # order; the peer connection logs each one it takes.
    r = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import logging, threading, norvel_qel_webrtc
        N = 300
        got = []; done = threading.Event()
        class H(logging.Handler):
            def emit(self, rec):
                m = rec.getMessage()
                if m.startswith("add_ice_candidate called"):
                    got.append(m.split("candidate: ", 1)[1].split(" ", 1)[0])
                    if len(got) == N + 1:
                        done.set()
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        norvel_qel_webrtc.initialize_logger("t", verbose=True, level=logging.DEBUG)
        reg = norvel_qel_webrtc.PyTubeRegistry()
        t = reg.create_tube(conversation_id="order", settings={"conversationType": "tunnel",
            "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
            vrelay_server="relay.invalid", client_version="1", qzv_config="TEST_MODE_QZV_CONFIG")["tube_id"]
        for i in range(N):
            reg.add_ice_candidate(t, f"candidate:{i} 1 udp 2122260223 127.0.0.1 {10000 + i} typ host")
        reg.add_ice_candidate(t, "")
        done.wait(30)
        want = [f"candidate:{i}" for i in range(N)] + [","]
        print("ordered" if got == want else f"{len(got)} {got[:5]}")
        reg.cleanup_all()
    """)], capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == "ordered"
