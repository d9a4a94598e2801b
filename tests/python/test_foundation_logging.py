import json
import os
import subprocess
import sys
import textwrap

import pytest

# Each case runs in its own interpreter: the logger is installed once per process.
PRELUDE = """
import json, logging, sys, time
import norvel_qel_webrtc as m

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []
    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage()))

collect = Collect()
root = logging.getLogger()
root.setLevel(1)
root.addHandler(collect)

def wait_for(pred, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False

def messages(name=None):
    return [r[2] for r in collect.records if name is None or r[0] == name]

def done(result):
    print(json.dumps(result))
    m.shutdown_runtime_from_python()
"""

DUMP_PREFIXES = [
    "=== Gateway WebRTC Configuration (Verbose Mode) ===",
    "Backend flush timeout: ", "Max flush failures: ", "Channel shutdown grace: ",
    "Data channel close timeout: ", "Peer connection close timeout: ",
    "Disconnect to EOF delay: ", "ICE gather timeout: ", "ICE restart answer timeout: ",
    "ICE disconnected wait: ", "Activity timeout: ", "Stale tube sweep interval: ",
    "Max concurrent creates: ", "Router HTTP timeout: ", "Tube creation timeout: ",
    "Router circuit breaker threshold: ", "Router circuit breaker cooldown: ",
    "Include WebRTC logs: ", "=" * 45,
]


def run_case(body, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("NORVEL_")}
    env.update(env_extra or {})
    code = PRELUDE + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1]), r.stderr


WEBRTC_LOGS_WARNING = ("WebRTC library logging ENABLED - expect 1000+ logs/sec from ICE, DTLS, SCTP "
                       "and data channel internals")


def strip_location(text):
    # Records carry " (file:line)" after the message.
    return text.rsplit(" (", 1)[0]


def test_verbose_debug_init_logs_init_verbose_and_dump_in_order():
    result, _ = run_case("""
        m.initialize_logger("host", verbose=True, level=10)
        wait_for(lambda: len(messages("norvel_qel_webrtc.logger")) >= 21)
        done(messages("norvel_qel_webrtc.logger"))
    """, {"NORVEL_GATEWAY_CHANNEL_SHUTDOWN_GRACE_MS": "1500",
          "NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS": "TRUE"})
    texts = [strip_location(t) for t in result]
    assert texts[0] == "Channel-based logger initialized for 'host' with level Debug"
    assert texts[1] == "Verbose logging enabled"
    assert texts[2].startswith("WebRTC library logging ENABLED - expect 1000+ logs/sec from ")
    dump = texts[3:]
    assert len(dump) == 19
    for line, prefix in zip(dump, DUMP_PREFIXES):
        assert line.startswith(prefix)
    assert dump[3] == "Channel shutdown grace: 1.5s"
    assert dump[1] == "Backend flush timeout: 50ms"
    assert dump[17] == "Include WebRTC logs: true"
    assert dump[-1] == "=" * 45


def test_default_level_is_info_and_drops_debug():
    # With WebRTC logs on, each init call writes a warning after its debug lines:
    # the second one is the marker that the dropped records would have come before.
    result, _ = run_case("""
        m.initialize_logger("host", verbose=True)
        m.set_verbose_logging(False)
        m.initialize_logger("marker")
        assert wait_for(lambda: len(collect.records) >= 2)
        done(messages())
    """, {"NORVEL_GATEWAY_INCLUDE_WEBRTC_LOGS": "true"})
    assert [strip_location(t) for t in result] == [WEBRTC_LOGS_WARNING] * 2


@pytest.mark.parametrize("level,debug_passes", [
    (10, True), (15, True), (0, True), (-5, True), (60, True),
    (20, False), (30, False), (40, False), (50, False),
])
def test_level_table(level, debug_passes):
    # The verbose dump is written at debug level: only Debug and Trace filters let it through.
    result, _ = run_case(f"""
        m.initialize_logger("host", verbose=True, level={level})
        time.sleep(0.3)
        done([r[1] for r in collect.records])
    """)
    assert (10 in result) == debug_passes


def test_logger_names_levels_and_levelno():
    result, _ = run_case("""
        m.initialize_logger("host", level=10)
        wait_for(lambda: len(collect.records) >= 2)
        done(collect.records)
    """)
    names = {r[0] for r in result}
    assert "norvel_qel_webrtc.logger" in names
    assert all("::" not in n for n in names)
    assert all(r[1] == 10 for r in result)


def test_second_call_keeps_filter_and_resets_verbose():
    result, _ = run_case("""
        m.initialize_logger("first", verbose=True, level=10)
        m.initialize_logger("second", level=40)
        wait_for(lambda: any("already initialized" in t for t in messages()))
        done(messages("norvel_qel_webrtc.logger"))
    """)
    texts = [strip_location(t) for t in result]
    assert "Verbose logging disabled" in texts
    assert "Logger already initialized for 'second', updated verbose=false, webrtc_logs=false" in texts
    # The dump appears once, from the first call only.
    assert texts.count(DUMP_PREFIXES[0]) == 1


def test_records_keep_flowing_after_runtime_shutdown():
    result, stderr = run_case("""
        m.initialize_logger("host", level=10)
        wait_for(lambda: len(messages()) >= 2)
        m.shutdown_runtime_from_python()
        n = len(messages())
        # A later call rebuilds the runtime and resumes forwarding.
        m.initialize_logger("host", verbose=True)
        wait_for(lambda: any("already initialized" in t for t in messages()))
        m.set_verbose_logging(True)
        wait_for(lambda: messages()[-1].startswith("Verbose logging enabled"))
        done([n, messages()])
    """)
    n, texts = result
    later = [strip_location(t) for t in texts[n:]]
    assert "Logger already initialized for 'host', updated verbose=true, webrtc_logs=false" in later
    assert later[-1] == "Verbose logging enabled"


def test_failing_python_handler_writes_stderr_and_forwarding_goes_on():
    result, stderr = run_case("""
        class Boom(logging.Handler):
            def emit(self, record):
                if "Verbose" in record.getMessage():
                    raise ValueError("handler broke")
        # logging.Handler.handleError would swallow it: raise from the logger itself.
        class Raising(logging.Logger):
            def log(self, level, msg, *a, **k):
                if "Verbose" in msg:
                    raise ValueError("handler broke")
                return super().log(level, msg, *a, **k)
        logging.setLoggerClass(Raising)
        m.initialize_logger("host", level=10)
        m.set_verbose_logging(True)
        m.set_verbose_logging(False)
        m.set_verbose_logging(True)
        # The logger task forwards in order: once this marker is in, every
        # earlier record has been through the failing logger.
        m.initialize_logger("marker", verbose=True)
        assert wait_for(lambda: any("already initialized for 'marker'" in t for t in messages()))
        done(messages())
    """)
    failures = [l for l in stderr.splitlines() if l.startswith("Logger task: Failed to log to Python")]
    # The init's own verbose line, three toggles and the marker call's verbose line.
    assert len(failures) == 5
    assert failures[0] == ("Logger task: Failed to log to Python (level=DEBUG, "
                           "target=norvel_qel_webrtc::logger): ValueError: handler broke")
    assert any(t.startswith("Channel-based logger initialized") for t in result)


@pytest.mark.parametrize("call", [
    "m.initialize_logger(5)",
    "m.initialize_logger('x', verbose=1)",
    "m.initialize_logger('x', verbose='yes')",
    "m.initialize_logger('x', level='10')",
    "m.initialize_logger('x', level=2**31)",
    "m.initialize_logger('x', level=1.5)",
    "m.set_verbose_logging(1)",
    "m.set_verbose_logging(None)",
])
def test_bad_argument_types_raise_type_error(call):
    result, _ = run_case(f"""
        try:
            {call}
            outcome = "no error"
        except TypeError:
            outcome = "TypeError"
        done(outcome)
    """)
    assert result == "TypeError"


def test_set_verbose_before_initialize_is_harmless():
    result, _ = run_case("""
        m.set_verbose_logging(True)
        m.initialize_logger("host", verbose=False, level=10)
        wait_for(lambda: "Verbose logging disabled" in [x.rsplit(' (', 1)[0] for x in messages()])
        done(messages())
    """)
    assert not any("enabled" in t for t in result)
