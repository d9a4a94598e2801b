"""Instances share the process's tubes; releasing one touches nothing; the
explicit clean-ups and the calls a host makes from inside its callbacks."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tunnel_support as ts

PRELUDE = """
import logging, re, threading, time, norvel_qel_webrtc
lines = []; cond = threading.Condition()
class H(logging.Handler):
    def emit(self, rec):
        # Records end with the source location: " (file.cpp:123)".
        text = re.sub(r" \\([^()]*:\\d+\\)$", "", rec.getMessage())
        with cond:
            lines.append((rec.name, rec.levelname, text)); cond.notify_all()
logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
norvel_qel_webrtc.initialize_logger("t", verbose=False, level=logging.DEBUG)
def wait_line(pred, timeout=20):
    end = time.monotonic() + timeout
    with cond:
        while True:
            hit = [l for l in lines if pred(l)]
            if hit or time.monotonic() >= end:
                return hit
            cond.wait(max(0.0, end - time.monotonic()))
def tube(reg, **kw):
    return reg.create_tube(conversation_id=kw.pop("conv", "c-%d" % time.monotonic_ns()),
        settings={"conversationType": "tunnel", "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True,
        callback_token="t", vrelay_server="relay.invalid", client_version="1",
        qzv_config="TEST_MODE_QZV_CONFIG", **kw)["tube_id"]
"""


def run_fresh(body, timeout=90):
    # The tubes here never connect: closing their data channels waits out
    # the close bound, kept short.
    env = dict(os.environ)
    env.setdefault(*ts.QUICK_CLOSE)
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                       capture_output=True, text=True, timeout=timeout, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


def test_instances_share_tubes_and_release_touches_nothing(monkeypatch):
    monkeypatch.setenv(*ts.QUICK_CLOSE)
    a = ts.registry()
    made = a.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                         "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                         vrelay_server="relay.invalid", client_version="1", qzv_config=ts.TEST_QZV)
    tube = made["tube_id"]
    try:
        b = ts.registry()
        assert b.tube_found(tube) and tube in b.all_tube_ids()
        conv = b.get_conversation_ids_by_tube_id(tube)
        assert conv
        # A temporary instance that is collected must not orphan live tubes.
        ts.registry().tube_found(tube)
        del b
        gc.collect()
        c = ts.registry()
        assert c.tube_found(tube)
        assert c.get_conversation_ids_by_tube_id(tube) == conv
        assert c.tube_id_from_connection_id(conv[0]) == tube
        assert c.get_tube_status(tube) in ("connecting", "initializing", "new", "active")
    finally:
        a.cleanup_tubes([tube])
    assert not a.tube_found(tube)



def test_a_server_mode_creation_sets_the_registry_flag(monkeypatch):
    # A tube made without an offer puts the registry in server mode, until
    # the host says otherwise.
    monkeypatch.setenv(*ts.QUICK_CLOSE)
    reg = ts.registry()
    reg.set_server_mode(False)
    assert reg.is_server_mode() is False
    made = reg.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                           "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                           vrelay_server="relay.invalid", client_version="1", qzv_config=ts.TEST_QZV)
    try:
        assert reg.is_server_mode() is True
        reg.set_server_mode(False)
        assert reg.is_server_mode() is False
    finally:
        reg.cleanup_tubes([made["tube_id"]])


def test_del_and_force_cleanup():
    out = run_fresh("""
        reg = norvel_qel_webrtc.PyTubeRegistry()
        t1, t2 = tube(reg), tube(reg)
        reg.__del__()  # no explicit clean-up yet: closes every tube with Unknown
        print(reg.active_tube_count())
        print(bool(wait_line(lambda l: "__del__ called without explicit cleanup" in l[2])))
        print(bool(wait_line(lambda l: l[2] == "Force cleanup in __del__ - 2 tubes to close (conversation_id: -)")))
        t3 = tube(reg)
        reg.cleanup_all()
        print(reg.active_tube_count())
        reg.__del__()
        print(bool(wait_line(lambda l: l[2] == "PyTubeRegistry.__del__ called after explicit cleanup - OK (conversation_id: -)")))
        t4 = tube(reg)
        reg.do_force_cleanup()  # whatever the flag says
        print(reg.active_tube_count())
    """)
    assert out == ["0", "True", "True", "0", "True", "0"]


def test_a_tube_after_a_force_cleanup_gets_metrics_again():
    out = run_fresh("""
        reg = norvel_qel_webrtc.PyTubeRegistry()
        started = lambda l: l[2].startswith("Background metrics tasks started")
        tube(reg)
        print(bool(wait_line(started)))
        reg.do_force_cleanup()
        print(bool(wait_line(lambda l: l[2] == "Metrics collector shutdown initiated - tasks will exit on next tick")))
        with cond:
            del lines[:]
        tube(reg)
        print(bool(wait_line(started)))
        reg.cleanup_all()
    """)
    assert out == ["True", "True", "True"]


def test_explicit_cleanup_keeps_the_flag_for_del():
    out = run_fresh("""
        reg = norvel_qel_webrtc.PyTubeRegistry()
        reg.cleanup_tubes([])
        print(bool(wait_line(lambda l: l[2] == "Starting cleanup of specific tubes (tube_count: 0, conversation_id: -)")))
        t = tube(reg)
        reg.__del__()
        print(reg.tube_found(t))
        other = norvel_qel_webrtc.PyTubeRegistry()
        try:
            other.cleanup_tubes("abc")
        except TypeError:
            print("refused")
        other.__del__()  # the refused call left its flag false
        print(other.tube_found(t))
    """)
    assert out == ["True", "True", "refused", "False"]


def test_calls_from_inside_a_signal_callback(monkeypatch):
    monkeypatch.setenv(*ts.QUICK_CLOSE)
    reg = ts.registry()
    victim = reg.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                             "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                             vrelay_server="relay.invalid", client_version="1", qzv_config=ts.TEST_QZV)["tube_id"]
    results = {}
    done = threading.Event()

    def on_signal(signal):
        if done.is_set() or signal["kind"] != "icecandidate":
            return
        for name, call in [("status", lambda: reg.get_tube_status(signal["tube_id"])),
                           ("create", lambda: reg.create_tube(conversation_id="x", settings={}, trickle_ice=True,
                                                              callback_token="t", vrelay_server="r",
                                                              client_version="1")),
                           ("lookup", lambda: reg.tube_found(victim)),
                           ("close", lambda: reg.close_tube(victim))]:
            start = time.monotonic()
            try:
                results[name] = ("ok", call(), time.monotonic() - start)
            except Exception as e:
                results[name] = (type(e).__name__, str(e), time.monotonic() - start)
        done.set()

    caller = reg.create_tube(conversation_id=ts.conversation(), settings={"conversationType": "tunnel",
                             "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
                             vrelay_server="relay.invalid", client_version="1", qzv_config=ts.TEST_QZV,
                             signal_callback=on_signal)["tube_id"]
    try:
        assert done.wait(20)
        for name in ("status", "create"):
            kind, text, took = results[name]
            assert kind == "RuntimeError" and "runtime thread" in text, results[name]
            assert took < 1.0
        assert results["lookup"][:2] == ("ok", True)
        kind, value, took = results["close"]
        assert (kind, value) == ("ok", None) and took < 10.5
        assert not reg.tube_found(victim)
    finally:
        reg.cleanup_tubes([caller])
