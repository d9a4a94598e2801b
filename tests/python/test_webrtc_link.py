"""The WebRTC stack links into a Python extension module and runs there."""
import importlib

import pytest


def test_extension_module_imports():
    mod = importlib.import_module("norvel_qel_webrtc")
    assert mod.__version__ == "2.2.8"


def test_stack_runs_inside_a_module_built_like_the_extension():
    probe = pytest.importorskip("nqw_webrtc_link_probe")
    assert probe.loopback_roundtrip("hello over a data channel") == "hello over a data channel"
