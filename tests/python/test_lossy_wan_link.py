"""A tunnel between two network namespaces over an emulated wide-area link
that loses packets at random (60 ms round trip, 1% each way) carries a
checked stream both ways in good time. A window that halves on every loss
gets about 0.23 MB/s on this link: the stream would take over a minute.

The link is the WAN bench's (a VDE hub and a wirefilter between two taps),
the ends are the two tunnel_peer processes, server mode in A and the
gateway in B."""
import os
import pathlib
import shutil
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "wan"))

from wan_link import Profile, WanLink, build_shim  # noqa: E402
from wan_load import Backend, Client  # noqa: E402
from wan_paths import TunnelPair  # noqa: E402

STREAM = 8 << 20
# Up and back: about 2 s on this link with a loss response fit for it, over
# 70 s with a window halved at every loss.
LIMIT_S = 40


def _tunnel_peer():
    import norvel_qel_webrtc
    build = pathlib.Path(norvel_qel_webrtc.__file__).resolve().parent.parent
    return build / "tests" / "cpp" / "e2e" / "tunnel_peer"


def _can_emulate():
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("vde_switch", "wirefilter", "cc"):
        if not shutil.which(tool):
            return f"{tool} not installed"
    if not _tunnel_peer().exists():
        return "tunnel_peer not built"
    return None


def _echo_through(client, addr, payload, limit):
    """Sends `payload` through `addr` to the backend, which echoes it once it
    has all of it; returns what came back (cut short at `limit`)."""
    s = client.echo_connection(addr, len(payload))
    # Before the sender starts: its sendall keeps the timeout it began with.
    s.settimeout(limit)
    sender = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
    sender.start()
    got = bytearray()
    end = time.monotonic() + limit
    try:
        while len(got) < len(payload) and time.monotonic() < end:
            s.settimeout(max(0.1, end - time.monotonic()))
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    finally:
        s.close()
        sender.join(timeout=5)
    return bytes(got)


_CANNOT_EMULATE = _can_emulate()


@pytest.mark.skipif(_CANNOT_EMULATE is not None, reason=str(_CANNOT_EMULATE))
def test_a_stream_through_a_lossy_link_arrives_whole_and_in_good_time(tmp_path):
    profile = Profile("60 ms, 1% loss each way", rtt_ms=60, loss_pct=1)
    tag = f"nql{os.getpid() % 100000}"
    with WanLink(tag, str(tmp_path), profile, build_shim(str(tmp_path))) as link:
        backend = Backend(link.ns_b, 5001, io_timeout=LIMIT_S + 10)
        try:
            client = Client(link.ns_a, backend, limit=30)
            pair = TunnelPair(str(_tunnel_peer()), link, backend.port, client, str(tmp_path), limit=30)
            try:
                assert pair.addr and pair.setup_s is not None, f"the tunnel did not come up (logs in {tmp_path})"
                payload = os.urandom(STREAM)
                t0 = time.monotonic()
                got = _echo_through(client, pair.addr, payload, LIMIT_S)
                took = time.monotonic() - t0
                assert len(got) == len(payload), f"{len(got)} of {len(payload)} bytes back in {took:.1f} s"
                assert got == payload, "the stream came back changed"
            finally:
                pair.stop()
        finally:
            backend.close()
        (lost_ab, sent_ab), (lost_ba, sent_ba) = link.drops_since_start()
        # The link did lose packets: the test ran against loss.
        assert lost_ab > 0 and lost_ba > 0, f"no loss on the link: {lost_ab}/{sent_ab}, {lost_ba}/{sent_ba}"
