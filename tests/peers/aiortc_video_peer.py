#!/usr/bin/python3
"""An independent receiving far end for the video tests: aiortc driven by JSON lines.

stdin:  {"type": "make_offer", "data_channel": label (optional), "audio": bool (optional)},
        {"type": "answer", "sdp": ...},
        {"type": "pli"}, {"type": "remb", "bitrate": n}, {"type": "bye"}
stdout: {"type": "offer", "sdp": ...}, {"type": "frame", "n": count, "width": w, "height": h},
        {"type": "playout", "min": units, "max": units, "packets": n}, {"type": "sent", "what": ...},
        {"type": "open", "label": label}
The offer asks for video (receive-only; audio first when asked), and for a
data channel when a label is given, as a remote-desktop client's does; it
names the playout-delay extension (aiortc does not), so the sender may use
it; every RTP packet that carries it is reported.
"""
import asyncio
import json
import struct
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.rtp import RTCP_PSFB_APP, RtcpPsfbPacket, pack_remb_fci

# aioice skips 127.0.0.1; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
PLAYOUT_DELAY_ID = 9


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


playout_seen = {}


def playout_delay_of(data):
    """(min, max) in 10 ms units from a one-byte-header extension, or None."""
    if len(data) < 12 or not data[0] & 0x10:
        return None
    pos = 12 + 4 * (data[0] & 0x0F)
    if len(data) < pos + 4:
        return None
    profile, words = struct.unpack("!HH", data[pos:pos + 4])
    if profile != 0xBEDE:
        return None
    ext = data[pos + 4:pos + 4 + 4 * words]
    i = 0
    while i < len(ext):
        b = ext[i]
        if b == 0:
            i += 1
            continue
        eid, length = b >> 4, (b & 0x0F) + 1
        if eid == PLAYOUT_DELAY_ID and length == 3 and i + 4 <= len(ext):
            v = int.from_bytes(ext[i + 1:i + 4], "big")
            return v >> 12, v & 0xFFF
        i += 1 + length
    return None


original_handle_rtp = RTCDtlsTransport._handle_rtp_data


async def handle_rtp(self, data, arrival_time_ms):
    d = playout_delay_of(data)
    if d is not None:
        n = playout_seen.get(d, 0) + 1
        playout_seen[d] = n
        if n == 1:
            emit({"type": "playout", "min": d[0], "max": d[1], "packets": n})
    await original_handle_rtp(self, data, arrival_time_ms)


RTCDtlsTransport._handle_rtp_data = handle_rtp


def with_playout_delay(sdp):
    out = []
    for line in sdp.split("\r\n"):
        out.append(line)
        if line.startswith("a=mid:"):
            out.append("a=extmap:%d %s" % (PLAYOUT_DELAY_ID, PLAYOUT_DELAY_URI))
    return "\r\n".join(out)


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    receivers = []

    @pc.on("track")
    def on_track(track):
        async def pull():
            n = 0
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                n += 1
                emit({"type": "frame", "n": n, "width": frame.width, "height": frame.height})

        asyncio.ensure_future(pull())

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await asyncio.wait_for(reader.readline(), 90)
        if not line:
            break
        msg = json.loads(line)
        kind = msg["type"]
        if kind == "make_offer":
            if msg.get("audio"):
                pc.addTransceiver("audio", direction="recvonly")
            t = pc.addTransceiver("video", direction="recvonly")
            receivers.append(t.receiver)
            label = msg.get("data_channel")
            if label:
                channel = pc.createDataChannel(label)
                channel.on("open", lambda: emit({"type": "open", "label": label}))
            await pc.setLocalDescription(await pc.createOffer())
            emit({"type": "offer", "sdp": with_playout_delay(pc.localDescription.sdp)})
        elif kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
        elif kind in ("pli", "remb"):
            r = receivers[0]
            ssrcs = [s.source for s in r.getSynchronizationSources()] or [0]
            own = r._RTCRtpReceiver__rtcp_ssrc or 1
            if kind == "pli":
                packet = RtcpPsfbPacket(fmt=1, ssrc=own, media_ssrc=ssrcs[0])
            else:
                packet = RtcpPsfbPacket(fmt=RTCP_PSFB_APP, ssrc=own, media_ssrc=0,
                                        fci=pack_remb_fci(int(msg["bitrate"]), ssrcs))
            await r._send_rtcp(packet)
            emit({"type": "sent", "what": kind})
        elif kind == "bye":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
