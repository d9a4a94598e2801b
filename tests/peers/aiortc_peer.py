#!/usr/bin/python3
"""An independent far end for the WebRTC tests: aiortc driven by JSON lines.

stdin:  {"type": "offer"|"answer", "sdp": ...}, {"type": "candidate", "candidate": ...},
        {"type": "make_offer"}, {"type": "send", "data": ...}, {"type": "bye"}
stdout: {"type": "offer"|"answer", "sdp": ...}, {"type": "open", "label": ...},
        {"type": "message", "data": ...}
A message "ping <n>" is answered with "pong <n>"; "hello from aiortc" is sent on open.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# aioice skips 127.0.0.1; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = []

    def wire(ch):
        channels.append(ch)

        def opened():
            emit({"type": "open", "label": ch.label})
            ch.send("hello from aiortc")

        if ch.readyState == "open":
            opened()
        else:
            ch.on("open", opened)

        @ch.on("message")
        def on_message(m):
            text = m if isinstance(m, str) else m.decode()
            emit({"type": "message", "data": text})
            if text.startswith("ping"):
                ch.send("pong" + text[4:])

    pc.on("datachannel", wire)
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await asyncio.wait_for(reader.readline(), 60)
        if not line:
            break
        msg = json.loads(line)
        kind = msg["type"]
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"type": "answer", "sdp": pc.localDescription.sdp})
        elif kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(msg["sdp"], "answer"))
        elif kind == "candidate":
            text = msg["candidate"]
            if text:
                c = candidate_from_sdp(text.split(":", 1)[1])
                c.sdpMid, c.sdpMLineIndex = "0", 0
                await pc.addIceCandidate(c)
        elif kind == "make_offer":
            wire(pc.createDataChannel("aiortc", ordered=True))
            await pc.setLocalDescription(await pc.createOffer())
            emit({"type": "offer", "sdp": pc.localDescription.sdp})
        elif kind == "send":
            for ch in channels:
                ch.send(msg["data"])
        elif kind == "bye":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
