"""The PyTubeRegistry class itself: construction, its type, its help."""
import pydoc
import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc
from norvel_qel_webrtc import PyTubeRegistry


def run_fresh(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args,kwargs", [((1,), {}), (("x",), {}), ((), {"settings": {}})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PyTubeRegistry(*args, **kwargs)


def test_construction_builds_no_runtime():
    # The runtime writes "RUNTIME: " lines when it is built or shut down.
    r = run_fresh("""
        import norvel_qel_webrtc
        regs = [norvel_qel_webrtc.PyTubeRegistry() for _ in range(3)]
        del regs
        norvel_qel_webrtc.shutdown_runtime_from_python()
    """)
    assert r.returncode == 0, r.stderr
    assert "Runtime shut down" not in r.stderr and "shutting down" not in r.stderr.lower()


def test_type_is_final_without_dict_or_weakref():
    with pytest.raises(TypeError):
        type("Sub", (PyTubeRegistry,), {})
    reg = PyTubeRegistry()
    with pytest.raises(AttributeError):
        reg.anything = 1
    import weakref
    with pytest.raises(TypeError):
        weakref.ref(reg)


def test_help_reads_like_a_library():
    assert PyTubeRegistry.__text_signature__ == "()"
    text = pydoc.render_doc(PyTubeRegistry, renderer=pydoc.plaintext)
    assert "Thin layer over the native tube registry" in text
