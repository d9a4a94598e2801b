"""Host-handled connections: the host opens connections of a python_handler
tube against a far tube's backend, feeds them and closes them; the outbound
queue's errors and its recovery after a runtime shutdown."""
import base64
import hashlib
import json
import pathlib
import queue
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tunnel_support as ts


PEERS = pathlib.Path(__file__).resolve().parents[1] / "peers"


@pytest.fixture
def reg():
    yield from ts.registry_for_test()


class HeldReader:
    """aiortc as the client end of a host-handled gateway tube: it opens
    connection 1, then stops reading (its SCTP receive window fills) until
    told to go on, and reports what reached it."""

    def __init__(self, reg, label, events):
        self.proc = subprocess.Popen([sys.executable, str(PEERS / "aiortc_hostile_peer.py"), label, "held_reads",
                                      "conn=1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        offer = self.next("offer", 60)
        assert offer, "no offer from aiortc"
        self.tube = reg.create_tube(
            conversation_id=label, settings={"conversationType": "python_handler"}, trickle_ice=False,
            callback_token="t", vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION,
            qzv_config=ts.TEST_QZV, offer=base64.b64encode(offer["sdp"].encode()).decode(), handler_callback=events)
        self.tell({"type": "answer", "sdp": ts.sdp_text(self.tube["answer"])})

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def next(self, kind, timeout):
        deadline = time.monotonic() + timeout
        for _ in range(1000):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                j = json.loads(self.lines.get(timeout=left))
            except queue.Empty:
                return None
            except ValueError:
                continue
            if j.get("type") == kind:
                return j
        return None

    def tell(self, msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.tell({"type": "bye"})
        except OSError:
            pass
        try:
            self.proc.wait(timeout=40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def test_open_send_close_against_a_far_tube(reg):
    record = []
    backend = ts.Backend(ts.serve_echo(record))
    try:
        t = ts.HandlerTunnel(reg, ts.target(backend.port))
        assert t.wait_ready()
        assert reg.open_handler_connection(t.conv, 1) is None
        assert reg.open_handler_connection(t.conv, 2, None) is None
        assert t.events.wait_for(lambda ev: sum(e["type"] == "connection_opened" for e in ev) == 2)

        data = {1: ts.pattern(300_000, "one"), 2: ts.pattern(70_000, "two")}
        for conn, blob in data.items():
            for i in range(0, len(blob), 16_384):
                reg.send_handler_data(t.conv, conn, blob[i:i + 16_384])
        assert t.events.wait_for(lambda ev: all(len(t.events.payload(c)) >= len(b) for c, b in data.items()))
        for conn, blob in data.items():
            assert t.events.payload(conn) == blob, conn

        assert reg.close_handler_connection(t.conv, 1, None) is None
        # The far end closes its backend connection: the backend sees EOF.
        assert ts.wait_until(lambda: len(record) == 1, 10)
        assert record[0] == (hashlib.sha256(data[1]).hexdigest(), len(data[1]))
        assert reg.close_handler_connection(t.conv, 2, 22) is None
        assert ts.wait_until(lambda: len(record) == 2, 10)
        assert t.events.kinds(1)[0] == "connection_opened"
    finally:
        backend.close()


def test_close_right_behind_the_data_keeps_every_byte(reg):
    # The close follows the sends at once, while most of the data still
    # waits in the outbound queue: the backend gets all of it, then EOF.
    # (An echoing backend would be reset by the close, its echo unread.)
    record = []
    backend = ts.Backend(lambda c: record.append(ts.read_hashed(c)))
    try:
        t = ts.HandlerTunnel(reg, ts.target(backend.port))
        assert t.wait_ready()
        assert reg.open_handler_connection(t.conv, 3) is None
        assert t.events.wait_for(lambda ev: any(e["type"] == "connection_opened" for e in ev))
        blob = ts.pattern(300_000, "close-behind")
        for i in range(0, len(blob), 16_384):
            reg.send_handler_data(t.conv, 3, blob[i:i + 16_384])
        assert reg.close_handler_connection(t.conv, 3, None) is None
        assert ts.wait_until(lambda: len(record) == 1, 20)
        assert record[0] == (hashlib.sha256(blob).hexdigest(), len(blob))
    finally:
        backend.close()


def test_handler_method_errors(reg):
    t = ts.HandlerTunnel(reg, ts.target(9))
    with pytest.raises(RuntimeError) as e:
        reg.open_handler_connection("no-such-conversation", 1)
    assert str(e.value) == "No tube found for conversation ID: no-such-conversation"
    with pytest.raises(RuntimeError) as e:
        reg.close_handler_connection("no-such-conversation", 1, None)
    assert str(e.value) == "No tube found for conversation ID: no-such-conversation"
    # A conversation of the tube that has no data channel of its own.
    reg.associate_conversation(t.near["tube_id"], t.conv + "-other")
    with pytest.raises(RuntimeError) as e:
        reg.open_handler_connection(t.conv + "-other", 1)
    assert str(e.value) == f"Failed to open handler connection: Channel not found: {t.conv}-other"
    with pytest.raises(RuntimeError) as e:
        reg.close_handler_connection(t.conv + "-other", 1, 0)
    assert str(e.value) == f"Failed to close handler connection: Channel not found: {t.conv}-other"
    with pytest.raises(RuntimeError) as e:
        reg.close_connection("no-such-conversation")
    assert str(e.value).endswith(": No tube found for connection ID: no-such-conversation")


def test_host_data_rides_the_control_channel_of_its_own_conversation(reg):
    # The far end opened its data channel as "control": the host's
    # conversation reaches it there, both for its own sends and for the
    # connections the far end opens.
    near_signals, far_signals = ts.Signals(reg), ts.Signals(reg)
    offering = reg.create_tube(conversation_id="control", settings={"conversationType": "tunnel",
                               "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                               vrelay_server="relay.invalid", client_version=ts.CLIENT_VERSION,
                               qzv_config=ts.TEST_QZV, signal_callback=far_signals)
    conv = ts.conversation("host")

    def echo_reversed(e):
        if e["type"] == "data":
            reg.send_handler_data(e["conversation_id"], e["conn_no"], e["payload"][::-1])

    events = ts.HandlerEvents(echo_reversed)
    answering = reg.create_tube(conversation_id=conv, settings={"conversationType": "python_handler"},
                                trickle_ice=True, callback_token="t", vrelay_server="relay.invalid",
                                client_version=ts.CLIENT_VERSION, qzv_config=ts.TEST_QZV, offer=offering["offer"],
                                signal_callback=near_signals, handler_callback=events)
    far_signals.forward(answering["tube_id"])
    near_signals.forward(offering["tube_id"])
    reg.set_remote_description(offering["tube_id"], answering["answer"], is_answer=True)
    ids = (offering["tube_id"], answering["tube_id"])
    assert ts.wait_until(lambda: all(reg.get_tube_status(i) == "ready" for i in ids))
    host, port = offering["actual_local_listen_addr"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.settimeout(10)
        s.sendall(b"abcdef")
        got = b""
        while len(got) < 6:
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
    assert got == b"fedcba"
    assert events.kinds(1)[:2] == ["connection_opened", "data"]
    assert all(e["conversation_id"] == conv for e in events.items)


def test_outbound_queue_errors_in_order_and_recovery_after_runtime_shutdown():
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import tunnel_support as ts
        reg = ts.registry()
        def send(conn=1, data=b"x"):
            try:
                reg.send_handler_data("host", conn, data)
                return "ok"
            except RuntimeError as e:
                return str(e)
        print(send())
        sink = ts.Backend(lambda c: [None for _ in iter(lambda: c.recv(1 << 16), b"")])
        t = ts.HandlerTunnel(reg, ts.target(sink.port), conv="host")
        assert t.wait_ready()
        reg.open_handler_connection("host", 1)
        assert t.events.wait_for(lambda ev: ev and ev[0]["type"] == "connection_opened")
        blob = b"z" * 65536
        outcome = "ok"
        for _ in range(100000):  # the sender task drains slower than this loop fills
            outcome = send(1, blob)
            if outcome != "ok":
                break
        print(outcome)
        reg.cleanup_all()  # live tubes would keep the runtime running
        reg.shutdown_runtime()
        print(send())
        # A new host-handled tube brings a working queue again.
        echo = []
        back = ts.Backend(ts.serve_echo(echo))
        u = ts.HandlerTunnel(reg, ts.target(back.port), conv="host-2")
        assert u.wait_ready()
        reg.open_handler_connection("host-2", 1)
        assert u.events.wait_for(lambda ev: ev and ev[0]["type"] == "connection_opened")
        reg.send_handler_data("host-2", 1, b"after the shutdown")
        print(u.events.wait_for(lambda ev: u.events.payload(1) == b"after the shutdown"))
        reg.cleanup_all()
    """ % str(__import__("pathlib").Path(__file__).parent))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "Failed to queue handler data: Outbound sender not initialized",
        "Failed to queue handler data: Outbound queue full",
        "Failed to queue handler data: Outbound channel closed",
        "True",
    ]


def test_a_stalled_conversation_holds_up_only_itself_and_its_close_still_goes(reg):
    # Conversation B: a host-handled tube against an echoing far tube.
    record = []
    backend = ts.Backend(ts.serve_echo(record))
    peer = None
    try:
        b = ts.HandlerTunnel(reg, ts.target(backend.port))
        assert b.wait_ready()
        reg.open_handler_connection(b.conv, 1)
        assert b.events.wait_for(lambda ev: any(e["type"] == "connection_opened" for e in ev))

        # Conversation A: its far end stops reading once connection 1 is open.
        a_conv = ts.conversation("held")
        a_events = ts.HandlerEvents()
        peer = HeldReader(reg, a_conv, a_events)
        assert peer.next("holding", 60), "aiortc never held its reads"
        assert a_events.wait_for(lambda ev: any(e["type"] == "connection_opened" for e in ev))
        chunk = bytes(60_000)  # a frame within aiortc's 64 KiB message limit
        a_total = 0
        for _ in range(200):  # 12 MB: past the far end's window and what the data channel holds before its sends wait
            reg.send_handler_data(a_conv, 1, chunk)
            a_total += len(chunk)

        # B's sends are not held up behind A's.
        sent_b = b"".join(b"b-%03d." % i for i in range(50))
        for i in range(0, len(sent_b), 50):
            reg.send_handler_data(b.conv, 1, sent_b[i:i + 50])
        assert b.events.wait_for(lambda ev: b.events.payload(1) == sent_b, timeout=10), len(b.events.payload(1))

        # A's close waits behind A's data past its bound: not a failure.
        assert reg.close_handler_connection(a_conv, 1, None) is None
        peer.tell({"type": "go"})
        result = peer.next("result", 90)
        assert result, "no result from aiortc"
        assert result.get("error", "") == ""
        assert result["held"] > 0  # it really stopped reading
        # The close went out after all of A's data.
        assert result["closed"]
        assert result["bytes"] == a_total
    finally:
        if peer:
            peer.close()
        backend.close()
