"""The demo's two processes, each a PyTubeRegistry: offer, answer and
candidates over a pipe, a SOCKS5 fetch with curl and a checksummed file copy."""
import os
import pathlib
import subprocess
import sys

import pytest

CLIENT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tunnel_client.py"


@pytest.mark.parametrize("flags", [[], ["--no-trickle"]], ids=["trickle", "gathered"])
def test_gateway_and_client_processes(flags, tmp_path):
    payload = tmp_path / "payload.bin"
    payload.write_bytes(os.urandom(1 << 20))
    r = subprocess.run([sys.executable, str(CLIENT), "--file", str(payload), *flags],
                       capture_output=True, text=True, timeout=150)
    out = r.stdout.splitlines()
    assert r.returncode == 0, r.stdout + r.stderr
    assert out[-1] == "client: done"
    assert "client: checksums match at both ends" in out
    sent = [l for l in out if l.startswith("client: sent ")]
    assert sent == [f"client: sent {1 << 20} bytes, sha256 " + __import__("hashlib").sha256(payload.read_bytes()).hexdigest()]
    assert sent[0].split("sha256 ")[1] in r.stderr  # the gateway printed the same
    signals = next(l for l in out if l.startswith("client: signals seen: "))
    assert "connection_state_changed" in signals
    assert ("icecandidate" in signals) == (flags == [])
    assert "gateway: closed" in r.stderr
