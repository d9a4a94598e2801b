"""Router methods of PyTubeRegistry against the loopback mock router: the
report bodies and headers that reach it, and what never leaves the process."""
import json
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

import norvel_qel_webrtc
from router_fixture import MockRouter, ScopedEnv, wait_for

EMPTY_QZV = "QZV config is empty and not in test mode. Cannot post connection state."


@pytest.fixture(scope="module")
def router():
    r = MockRouter()
    yield r
    r.close()


@pytest.fixture
def reg(router):
    with ScopedEnv(router.env()):
        yield norvel_qel_webrtc.PyTubeRegistry()


def one_signed(router, before):
    seen = router.signed_since(before)
    assert len(seen) == 1, seen
    assert seen[0]["verified"], seen[0]["problem"]
    assert seen[0]["path"] == "/api/device/connect_state"
    return seen[0], json.loads(seen[0]["body"])


@pytest.mark.parametrize("kwargs, body", [
    ({"token": "t1"}, {"type": "connection_open", "token": "t1"}),
    ({"token": ["a", "b"]}, {"type": "connection_open", "tokens": ["a", "b"]}),
    ({"token": ("b", "a")}, {"type": "connection_open", "tokens": ["b", "a"]}),
    ({"token": []}, {"type": "connection_open", "tokens": []}),
    ({"token": "t", "is_terminated": False}, {"type": "connection_open", "token": "t", "terminated": False}),
    ({"token": "t", "is_terminated": True, "recording_duration": 2**64 - 1, "closure_reason": 0,
      "ai_overall_risk_level": "low", "ai_overall_summary": "fine"},
     {"type": "connection_open", "token": "t", "terminated": True, "recordingDuration": 2**64 - 1,
      "closeConnectionReason": 0, "aiOverallRiskLevel": "low", "aiOverallSummary": "fine"}),
])
def test_post_connection_state_body(router, reg, kwargs, body):
    before = len(router.requests())
    assert reg.post_connection_state(router.qzv_config, "connection_open", **kwargs) is None
    entry, sent = one_signed(router, before)
    assert sent == body
    assert entry["method"] == "POST"
    assert entry["headers"]["ClientVersion"] == "unknown"


def test_post_connection_state_client_version_header(router, reg):
    before = len(router.requests())
    reg.post_connection_state(router.qzv_config, "connection_close", "t", client_version="ms17.2")
    entry, _ = one_signed(router, before)
    assert entry["headers"]["ClientVersion"] == "ms17.2"


@pytest.mark.parametrize("token", [42, None, b"tok", bytearray(b"tok"), [1], ["a", 2], ["a", b"b"], {"a": 1},
                                   {"a"}])
def test_post_connection_state_refuses_other_tokens_before_sending(router, reg, token):
    before = len(router.requests())
    with pytest.raises(RuntimeError) as e:
        reg.post_connection_state(router.qzv_config, "connection_open", token)
    assert str(e.value) == "Token must be a string or list of strings"
    assert len(router.requests()) == before


@pytest.mark.parametrize("qzv, skip_switch, error", [
    ("TEST_MODE_QZV_CONFIG", None, None),
    ("TEST_MODE_QZV_CONFIG_suffix", None, None),
    ("", None, EMPTY_QZV),
    ("", "1", EMPTY_QZV),
    ("device", "", None),  # replaced by the device's configuration below
])
def test_reports_that_never_reach_the_router(router, reg, qzv, skip_switch, error):
    if qzv == "device":
        qzv = router.qzv_config
    env = {} if skip_switch is None else {"TEST_MODE_SKIP_POST_CONNECTION_STATE": skip_switch}
    before = len(router.requests())
    calls = [
        ("Failed to post connection state: {}", lambda: reg.post_connection_state(qzv, "connection_open", "t")),
        ("Failed to refresh connections on router: {}", lambda: reg.refresh_connections(qzv, "v1")),
    ]
    with ScopedEnv(env):
        for template, call in calls:
            if error is None:
                assert call() is None
            else:
                with pytest.raises(RuntimeError) as e:
                    call()
                assert str(e.value).startswith(template.format(""))
                assert str(e.value).endswith(error)
    assert len(router.requests()) == before


def test_router_failure_is_raised_in_the_template(router):
    reg = norvel_qel_webrtc.PyTubeRegistry()
    with ScopedEnv(router.env("notfound")):
        before = len(router.requests())
        with pytest.raises(RuntimeError) as e:
            reg.post_connection_state(router.qzv_config, "connection_open", "t")
        assert str(e.value).startswith("Failed to post connection state: ")
        assert "404" in str(e.value)
        # One success after a failure keeps the router's breaker closed for the tests that follow.
    with ScopedEnv(router.env()):
        reg.post_connection_state(router.qzv_config, "connection_open", "t")
    assert len(router.signed_since(before)) == 2


def test_refresh_connections_reports_every_channel_token(router, reg):
    token = "refresh-" + uuid.uuid4().hex
    made = []
    for _ in range(2):  # two channels with one token: reported twice
        made.append(reg.create_tube(
            conversation_id="conv-" + uuid.uuid4().hex, settings={"conversationType": "tunnel",
                                                                  "local_listen_addr": "127.0.0.1:0"},
            trickle_ice=True, callback_token=token, vrelay_server="", client_version="t",
            qzv_config="TEST_MODE_QZV_CONFIG"))
    try:
        before = len(router.requests())
        assert reg.refresh_connections(router.qzv_config, "refresh-version") is None
        entry, body = one_signed(router, before)
        assert entry["headers"]["ClientVersion"] == "refresh-version"
        assert body["type"] == "open_connections"
        assert "token" not in body
        assert body["tokens"].count(token) == 2
    finally:
        # An unconnected tube's close takes seconds; close both at once.
        closers = [threading.Thread(target=reg.close_tube, args=(m["tube_id"],)) for m in made]
        for t in closers:
            t.start()
        for t in closers:
            t.join(timeout=60)


INSTANCE_ID_SCRIPT = """
    import json, sys
    import norvel_qel_webrtc
    reg = norvel_qel_webrtc.PyTubeRegistry()
    qzv = sys.argv[1]
    out = []
    reg.post_connection_state(qzv, "connection_open", "before")
    reg.initialize_instance_id()
    reg.post_connection_state(qzv, "connection_open", "after")
    for again in (None, "", "other"):
        try:
            reg.initialize_instance_id(again)
            out.append("stored")
        except RuntimeError as e:
            out.append(str(e))
    reg.refresh_connections(qzv, "v")
    print(json.dumps(out))
"""


def test_instance_id_is_set_once_and_rides_on_later_requests(router):
    before = len(router.requests())
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(INSTANCE_ID_SCRIPT), router.qzv_config],
                       capture_output=True, text=True, timeout=60, env={**__import__("os").environ, **router.env()})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == ["Instance ID already initialized"] * 3
    seen = router.signed_since(before)
    assert [json.loads(s["body"]).get("token") for s in seen] == ["before", "after", None]
    # No tube in that process: the refresh still reports, with an empty list.
    assert json.loads(seen[2]["body"]) == {"type": "open_connections", "tokens": []}
    # Absent before the first call, then the stored empty text, also after the refused calls.
    assert [s["headers"]["InstanceId"] for s in seen] == [None, "", ""]


SECRET_SCRIPT = """
    import base64, json, logging, os, sys, threading, norvel_qel_webrtc
    records = []
    class H(logging.Handler):
        def emit(self, rec):
            records.append(rec.getMessage())
    logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
    norvel_qel_webrtc.initialize_logger("t", verbose=True, level=logging.DEBUG)
    reg = norvel_qel_webrtc.PyTubeRegistry()
    secret, user, router_host = sys.argv[1], sys.argv[2], os.environ.pop("VQEL_ROUTER_HOST")
    head = '{"clientId":"Yw","hostname":"h","privateKey":"' + secret
    malformed = [head, head + '\\\\q"}', head + '\\n"}']
    malformed.append(base64.b64encode(malformed[0].encode()).decode())
    raised = []
    for qzv in malformed:
        for env_host in (router_host, None):  # the base URL step, then the request's own reading
            if env_host:
                os.environ["VQEL_ROUTER_HOST"] = env_host
            for call in (lambda: reg.post_connection_state(qzv, "connection_open", "t"),
                         lambda: reg.refresh_connections(qzv, "v")):
                try:
                    call()
                    raised.append("no error")
                except RuntimeError as e:
                    raised.append(str(e))
            os.environ.pop("VQEL_ROUTER_HOST", None)
    os.environ["VQEL_ROUTER_HOST"] = router_host
    # A creation whose TURN credentials need the router logs the router's failure.
    done = threading.Event()
    class Failed(logging.Handler):
        def emit(self, rec):
            if "Failed to get TURN credentials" in rec.getMessage():
                done.set()
    logging.getLogger().addHandler(Failed())
    t = reg.create_tube(conversation_id="secret-conv", settings={"conversationType": "tunnel",
        "local_listen_addr": "127.0.0.1:0", "turn_username": user}, trickle_ice=True, callback_token="t",
        vrelay_server="relay.invalid", client_version="1", qzv_config=malformed[0])
    logged_failure = done.wait(20)
    reg.cleanup_all()
    print(json.dumps({"raised": raised, "records": records, "logged_failure": logged_failure}))
"""


def test_malformed_configuration_leaks_no_secret(router):
    secret, user = "K3yM4terial" + uuid.uuid4().hex, "turn-user-" + uuid.uuid4().hex
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(SECRET_SCRIPT), secret, user],
                       capture_output=True, text=True, timeout=90,
                       env={**__import__("os").environ, **router.env(), "NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS": "1"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["logged_failure"]
    assert len(out["raised"]) == 16 and "no error" not in out["raised"], out["raised"]
    for text in out["raised"]:
        assert "Failed to parse JSON: invalid JSON at byte " in text, text
    leaks = [t for t in out["raised"] + out["records"] if secret in t or user in t]
    assert leaks == []
    # The settings dump that would have shown the TURN user name was written.
    assert any("protocol_settings" in m and '"turn_username":"[redacted]"' in m for m in out["records"])


def test_base64_configuration_signs_like_plain_json(router, reg):
    wrapped = __import__("base64").b64encode(router.qzv_config.encode()).decode()
    before = len(router.requests())
    assert reg.post_connection_state(wrapped, "connection_open", "b64") is None
    assert reg.refresh_connections(wrapped, "v") is None
    seen = router.signed_since(before)
    assert [s["verified"] for s in seen] == [True, True], seen
    assert json.loads(seen[0]["body"])["token"] == "b64"


def test_a_creation_waiting_on_the_router_holds_up_no_other_call():
    # The first creation asks the router for TURN credentials and gets no
    # answer; another creation and a close are served while it waits.
    slow_router = MockRouter()
    quiet = {"NORVEL_GATEWAY_ROUTER_HTTP_TIMEOUT_SECS": "50", "NORVEL_GATEWAY_TUBE_CREATION_TIMEOUT_SECS": "60",
             "NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS": "1"}
    settings = {"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}
    reg = norvel_qel_webrtc.PyTubeRegistry()
    slow = {}

    def create_slow():
        try:
            slow["made"] = reg.create_tube(
                conversation_id="conv-" + uuid.uuid4().hex, settings=settings, trickle_ice=True,
                callback_token="t", vrelay_server="relay-%s.invalid" % uuid.uuid4().hex,
                client_version="t", qzv_config=slow_router.qzv_config)
        except Exception as e:  # the router's end may fail it
            slow["error"] = str(e)
    waiting = threading.Thread(target=create_slow)
    try:
        with ScopedEnv(dict(slow_router.env("hang"), **quiet)):
            waiting.start()
            assert wait_for(lambda: any(r.get("kind") == "signed" for r in slow_router.requests())), \
                slow_router.requests()
            quick = reg.create_tube(conversation_id="conv-" + uuid.uuid4().hex, settings=settings,
                                    trickle_ice=True, callback_token="t", vrelay_server="", client_version="t",
                                    qzv_config="TEST_MODE_QZV_CONFIG")
            assert reg.tube_found(quick["tube_id"])
            reg.close_tube(quick["tube_id"])
            assert not reg.tube_found(quick["tube_id"])
            assert slow == {}, slow  # still waiting on the router
    finally:
        slow_router.close()  # ends the wait
        if waiting.ident is not None:
            waiting.join(60)
    assert not waiting.is_alive()
    if "made" in slow:
        reg.close_tube(slow["made"]["tube_id"])
