"""What a host's logging receives while tunnels open and close: no ERROR for
a clean run, source files named relative to the source tree, the watch
tasks of a closed peer connection ending at once, a quick clean close
after guacd refused the session, and the host's close of one channel while
its data is still queued. Each case runs in a fresh process, so its
logger takes every record from the start."""
import json
import os
import subprocess
import sys
import re
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.join(os.path.dirname(TESTS_DIR), "peers")

PRELUDE = f"""
import json, logging, socket, subprocess, sys, threading, time
sys.path.insert(0, {TESTS_DIR!r})
import norvel_qel_webrtc
import tunnel_support as ts
records = []
cond = threading.Condition()
class Keep(logging.Handler):
    def emit(self, rec):
        with cond:
            records.append({{"at": time.monotonic(), "name": rec.name, "level": rec.levelname,
                             "text": rec.getMessage()}})
            cond.notify_all()
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
norvel_qel_webrtc.initialize_logger("t", verbose=True, level=logging.DEBUG)
def first(pred, deadline):
    # The first record matching `pred`, waiting until the monotonic `deadline`.
    with cond:
        while True:
            hit = [r for r in records if pred(r["text"])]
            if hit or time.monotonic() >= deadline:
                return hit[0] if hit else None
            cond.wait(max(0.0, deadline - time.monotonic()))
def finish(**out):
    with cond:
        out["records"] = list(records)
    print("RESULT " + json.dumps(out), flush=True)
reg = ts.registry()
"""


def run_case(body, timeout=120):
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                       timeout=timeout, env=dict(os.environ))
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    lines = [l for l in r.stdout.splitlines() if l.startswith("RESULT ")]
    assert lines, r.stdout[-4000:] + r.stderr[-4000:]
    return json.loads(lines[-1][len("RESULT "):])


CLEAN_TUNNEL = """
seen = []
backend = ts.Backend(ts.serve_echo(seen))
t = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
assert t.wait_ready(), "tunnel not ready"
sent = ts.pattern(200_000, "clean")
assert ts.exchange(t.listen_addr, sent)[1] == len(sent)
sid = t.server_id
# The watch tasks run once the peer connection is up.
assert first(lambda m: m.startswith("Started stats collection task (tube_id: " + sid + ","), time.monotonic() + 20)
assert first(lambda m: m.startswith("NAT timeout prevention active") and "(tube_id: " + sid + "," in m,
             time.monotonic() + 20)
start = time.monotonic()
reg.close_tube(sid)
closed = time.monotonic()
# Each task's own last record, from the task as it ends.
stats_end = first(lambda m: m.startswith("Stats collection task finished (tube_id: " + sid + ","), closed + 0.1)
nat_end = first(lambda m: m.startswith("NAT timeout prevention stopped (tube_id: " + sid + ", conversation_id: -)"),
                closed + 0.1)
assert ts.wait_until(lambda: not reg.tube_found(t.gateway_id), 30), "gateway tube left"
backend.close()
first(lambda m: m.startswith("Tube " + t.gateway_id + " removed from registry"), time.monotonic() + 10)
finish(server=sid, start=start, closed=closed, stats_end=stats_end, nat_end=nat_end)
"""


@pytest.fixture(scope="module")
def clean_run():
    return run_case(CLEAN_TUNNEL)


def test_a_clean_tunnel_open_and_close_logs_no_error(clean_run):
    out = clean_run
    errors = [r for r in out["records"] if r["level"] == "ERROR"]
    assert errors == []
    # The run did log, at every level up to verbose debug.
    assert any(r["level"] == "DEBUG" for r in out["records"])


def test_records_name_their_source_file_relative_to_the_source_tree(clean_run):
    out = clean_run
    located = [re.search(r" \(([^()]*):(\d+)\)$", r["text"]) for r in out["records"]
               if r["name"].startswith("norvel_qel_webrtc")]
    files = {m.group(1) for m in located if m}
    assert files, "no record names its source file"
    bad = sorted(f for f in files if not re.fullmatch(r"(src|libs)/[\w./+-]+\.(cpp|hpp|h)", f))
    assert bad == []


def test_closing_a_peer_connection_ends_its_watch_tasks_at_once(clean_run):
    out = clean_run
    # Without a stop, the statistics task would wait for its next 5 s tick
    # and the keep-alive for its next 60 s one.
    assert out["stats_end"] is not None, "statistics task still running 100 ms after the close"
    assert out["nat_end"] is not None, "keep-alive task still running 100 ms after the close"
    stopped = [r["text"] for r in out["records"] if r["text"].startswith("Keepalive task stopped and cleaned up (tube_id: "
                                                                           + out["server"] + ",")]
    assert len(stopped) == 1


REFUSED_GUACD = f"""
guacd = subprocess.Popen([sys.executable, {os.path.join(PEERS_DIR, "guacd_peer.py")!r}, "--mode", "refuse_after_ready",
                          "--timeout", "20"], stdout=subprocess.PIPE, text=True)
port = int(guacd.stdout.readline().split()[1])
server_settings = {{"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}}
gateway_settings = {{"conversationType": "rdp", "guacd": {{"guacd_host": "127.0.0.1", "guacd_port": port}},
                    "guacd_params": {{"hostname": "desk", "port": "3389"}}}}
t = ts.Tunnel(reg, server_settings, gateway_settings)
assert t.wait_ready(), "tunnel not ready"
client = socket.create_connection(t.listen_addr, timeout=10)
# guacd takes the session, then refuses it and hangs up.
assert guacd.wait(20) == 0
data = b""
try:
    while True:
        b = client.recv(65536)
        if not b:
            break
        data += b
except OSError:
    pass
client.close()
start = time.monotonic()
reg.close_tube(t.server_id)
took = time.monotonic() - start
# The gateway's host closes its end once its channel is gone.
reg.close_tube(t.gateway_id)
finish(took=took, client_got=data.decode(errors="replace"))
"""


def test_closing_a_client_tube_after_guacd_refused_is_quick_and_leaks_nothing():
    out = run_case(REFUSED_GUACD)
    assert "5.error,22.Authentication failure,3.769;" in out["client_got"]
    leaks = [r["text"] for r in out["records"] if "channels still active" in r["text"]]
    assert leaks == []
    # The close no longer waits out the channel tasks' 2 s bound.
    assert out["took"] < 1.0


# The client end reads a whole block and its EOF (its log says when), so all
# of it waits in its channel's queue or data channel when its host closes the
# channel: the backend still gets every byte, and both hosts see the reason.
CLOSE_BEHIND_DATA = """
got = []
backend = ts.Backend(lambda c: got.append(ts.read_hashed(c)))
t = ts.Tunnel(reg, *ts.tunnel_settings(backend.port))
assert t.wait_ready(), "tunnel not ready"
reg.associate_conversation(t.server_id, t.conv)
assert reg.tube_id_from_connection_id(t.conv) == t.server_id
blob = ts.pattern(6_000_000, "behind")
s = socket.create_connection(t.listen_addr, timeout=30)
s.sendall(blob)
s.shutdown(socket.SHUT_WR)
taken = first(lambda m: "Client on server port (conn_no" in m and "sent EOF." in m, time.monotonic() + 30)
reg.close_connection(t.conv, REASON)
ts.wait_until(lambda: got, 30)
def reason_seen(signals):
    hit = signals.wait_for(lambda x: x["kind"] == "channel_closed", 30)
    return json.loads(hit[0]["data"]).get("close_reason", {}).get("code") if hit else None
finish(taken=taken is not None, got=got[0] if got else None, want=[hashlib.sha256(blob).hexdigest(), len(blob)],
       near=reason_seen(t.server_signals), far=reason_seen(t.gateway_signals))
"""


@pytest.mark.parametrize("reason", [0, 1, 2], ids=["normal", "critical", "retryable"])
def test_a_host_close_of_a_channel_sends_its_queued_data_first(reason):
    out = run_case("import hashlib\nREASON = %d\n" % reason + CLOSE_BEHIND_DATA)
    assert out["taken"], "the client end never read the block to its end"
    assert out["got"] == out["want"]
    assert (out["near"], out["far"]) == (reason, reason)
