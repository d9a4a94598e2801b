import inspect
import os
import subprocess
import sys
import textwrap

import norvel_qel_webrtc

EXPECTED_ALL = [
    "PyTubeRegistry",
    "PyCloseConnectionReason",
    "initialize_logger",
    "set_verbose_logging",
    "shutdown_runtime_from_python",
    "__version__",
]


def run_python(code, env_extra=None, timeout=60):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )


def test_version():
    assert norvel_qel_webrtc.__version__ == "2.2.8"


def test_all_lists_exactly_the_added_names_in_order():
    assert norvel_qel_webrtc.__all__ == EXPECTED_ALL
    own = {n for n in vars(norvel_qel_webrtc) if not (n.startswith("__") and n.endswith("__"))}
    assert own == set(EXPECTED_ALL) - {"__version__"}
    for name in EXPECTED_ALL:
        assert hasattr(norvel_qel_webrtc, name)


def test_function_signatures_and_docs():
    m = norvel_qel_webrtc
    assert str(inspect.signature(m.initialize_logger)) == "(logger_name, verbose=None, level=20)"
    assert str(inspect.signature(m.set_verbose_logging)) == "(enabled)"
    assert m.set_verbose_logging.__doc__ == "Set verbose logging flag (callable from Python)"
    assert m.shutdown_runtime_from_python.__doc__ == (
        "Python-callable function to explicitly shutdown the runtime\n"
        "This should be called before Python process exit to ensure clean thread termination"
    )
    for arg in ("logger_name", "verbose", "level"):
        assert arg in m.initialize_logger.__doc__


def test_import_starts_no_thread_and_no_runtime():
    r = run_python("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import norvel_qel_webrtc
        after = len(os.listdir('/proc/self/task'))
        print(before, after)
        norvel_qel_webrtc.PyTubeRegistry()
        norvel_qel_webrtc.set_verbose_logging(True)
        print(len(os.listdir('/proc/self/task')))
        norvel_qel_webrtc.shutdown_runtime_from_python()
    """)
    assert r.returncode == 0, r.stderr
    before, after = r.stdout.split()[:2]
    assert before == after
    assert r.stdout.split()[2] == before
    # No runtime existed, so the shutdown had nothing to stop.
    assert r.stderr.splitlines() == [
        "RUNTIME: Python-initiated shutdown requested",
        "RUNTIME: Synchronous force shutdown requested",
        "RUNTIME: Sync force shutdown - no runtime to shutdown",
    ]


def test_shutdown_returns_none_and_runtime_is_rebuilt():
    r = run_python("""
        import logging, sys, time
        import norvel_qel_webrtc as m
        assert m.shutdown_runtime_from_python() is None
        m.initialize_logger("host", level=10)   # builds the runtime
        m.shutdown_runtime_from_python()
        m.shutdown_runtime_from_python()
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert lines.count("RUNTIME: Clean synchronous shutdown - no other references") == 1
    assert lines.count("RUNTIME: Sync force shutdown - no runtime to shutdown") == 2


def test_registry_class_is_one_object():
    a = norvel_qel_webrtc.PyTubeRegistry
    assert isinstance(a(), a)
    assert norvel_qel_webrtc.PyTubeRegistry is a


def test_reimport_after_removal_reuses_classes():
    r = run_python("""
        import sys, importlib
        import norvel_qel_webrtc as m1
        cls = m1.PyCloseConnectionReason
        del sys.modules['norvel_qel_webrtc']
        m2 = importlib.import_module('norvel_qel_webrtc')
        print(m2 is not m1, m2.PyCloseConnectionReason is cls, m2.__all__ == m1.__all__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True"]


def test_exit_without_shutdown_while_records_flow_is_clean():
    # The host forgets shutdown_runtime_from_python; records are still being
    # forwarded by a runtime thread while the interpreter exits.
    for _ in range(3):
        r = run_python("""
            import logging, norvel_qel_webrtc as m
            logging.basicConfig(level=logging.DEBUG)
            m.initialize_logger("x", verbose=True, level=10)
            for i in range(200):
                m.set_verbose_logging(i % 2 == 0)
        """)
        assert r.returncode == 0, r.stderr[-2000:]
