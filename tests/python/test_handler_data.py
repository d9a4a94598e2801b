import subprocess
import sys
import textwrap

import pytest

import norvel_qel_webrtc


def run_fresh(code):
    # A fresh process: the outbound slot is process-wide and set only once.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_send_before_any_handler_tube_is_refused():
    r = run_fresh("""
        import norvel_qel_webrtc
        reg = norvel_qel_webrtc.PyTubeRegistry()
        try:
            reg.send_handler_data("conv", 1, b"abc")
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "Failed to queue handler data: Outbound sender not initialized"


@pytest.mark.parametrize("data", [bytearray(b"abc"), "abc", [1, 2], None])
def test_send_takes_bytes_only(data):
    reg = norvel_qel_webrtc.PyTubeRegistry()
    with pytest.raises(TypeError):
        reg.send_handler_data("conv", 1, data)


@pytest.mark.parametrize("conn_no,error", [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError),
                                           (1.0, TypeError)])
def test_conn_no_is_an_unsigned_32_bit_number(conn_no, error):
    reg = norvel_qel_webrtc.PyTubeRegistry()
    with pytest.raises(error) as e:
        reg.send_handler_data("conv", conn_no, b"x")
    assert e.type is error


def test_bytes_subclasses_are_accepted():
    r = run_fresh("""
        import norvel_qel_webrtc
        class B(bytes):
            pass
        try:
            norvel_qel_webrtc.PyTubeRegistry().send_handler_data("conv", 2**32 - 1, B(b"x"))
        except RuntimeError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert "Outbound sender not initialized" in r.stdout


def test_docstring_and_signature():
    doc = norvel_qel_webrtc.PyTubeRegistry.send_handler_data.__doc__
    assert doc.splitlines()[0] == "Send data from Python handler to WebRTC for forwarding to the remote peer"
    assert "**NON-BLOCKING**" in doc
    assert "The data to send (as bytes)" in doc
