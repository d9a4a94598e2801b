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
    # The shutdown says on stderr whether it found a runtime to shut down.
    r = run_fresh("""
        import norvel_qel_webrtc
        regs = [norvel_qel_webrtc.PyTubeRegistry() for _ in range(3)]
        del regs
        norvel_qel_webrtc.shutdown_runtime_from_python()
    """)
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stderr.splitlines() if line.startswith("RUNTIME: ")]
    assert "RUNTIME: Sync force shutdown - no runtime to shutdown" in lines, lines
    assert "RUNTIME: Performing synchronous shutdown" not in lines, lines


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
    assert "create_tube(conversation_id, settings, trickle_ice, callback_token, vrelay_server, client_version=None" in text
    assert "    Create a tube with settings" in text


def test_del_is_a_method_not_a_finaliser():
    assert PyTubeRegistry.__del__.__doc__.splitlines()[0] == "Python destructor - safety net cleanup"
    # A collected instance must not run it: it would close every tube.
    r = run_fresh("""
        import gc, logging, os, norvel_qel_webrtc
        seen = []
        class H(logging.Handler):
            def emit(self, rec):
                seen.append(rec.getMessage())
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)
        norvel_qel_webrtc.initialize_logger("t", verbose=False, level=logging.DEBUG)
        keep = norvel_qel_webrtc.PyTubeRegistry()
        t = keep.create_tube(conversation_id="c", settings={"conversationType": "tunnel",
            "local_listen_addr": "127.0.0.1:0"}, trickle_ice=True, callback_token="t",
            vrelay_server="relay.invalid", client_version="1", qzv_config="TEST_MODE_QZV_CONFIG")["tube_id"]
        for _ in range(3):
            norvel_qel_webrtc.PyTubeRegistry()
        gc.collect()
        print(keep.tube_found(t), any("__del__" in m for m in seen))
        os.environ["NORVEL_GATEWAY_DATA_CHANNEL_CLOSE_TIMEOUT_SECS"] = "1"
        keep.cleanup_all()
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True False"
