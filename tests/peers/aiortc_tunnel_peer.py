#!/usr/bin/python3
"""aiortc as the client end of a tunnel: it makes the offer and the data
channel, and speaks the channel's frame protocol written from its wire form
alone (no code shared with the module under test).

usage: aiortc_tunnel_peer.py <label> <payload file>
stdin:  {"type": "answer", "sdp": ...}, {"type": "bye"}
stdout: {"type": "offer", "sdp": ...}, {"type": "open"},
        {"type": "result", "opened": bool, "echo_ok": bool, "received": n,
         "control": [type codes seen on connection 0], "error": text}

On open it sends OpenConnection for connection 1, waits for
ConnectionOpened, sends the payload file on connection 1 in data frames and
SendEOF, and expects the backend's echo of it back on connection 1.
"""
import asyncio
import json
import struct
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from wire_frames import CLOSE_CONNECTION, CONNECTION_OPENED, OPEN_CONNECTION, PING, PONG, SEND_EOF, FrameReader, control, emit, frame

CONN = 1
CHUNK = 16 * 1024


async def main():
    label, payload_path = sys.argv[1], sys.argv[2]
    with open(payload_path, "rb") as f:
        payload = f.read()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ch = pc.createDataChannel(label, ordered=True)
    reader = FrameReader()
    opened = asyncio.Event()
    finished = asyncio.Event()
    state = {"control": [], "echo": bytearray(), "opened": False, "error": ""}

    def on_frame(conn_no, data):
        if conn_no == 0:
            kind = struct.unpack(">H", data[:2])[0]
            state["control"].append(kind)
            body = data[2:]
            if kind == PING:
                ch.send(control(PONG, body if body else bytes(4)))
            elif kind == CONNECTION_OPENED and struct.unpack(">I", body[:4])[0] == CONN:
                state["opened"] = True
                opened.set()
            elif kind in (CLOSE_CONNECTION, SEND_EOF) and struct.unpack(">I", body[:4])[0] == CONN:
                finished.set()
        elif conn_no == CONN:
            state["echo"] += data
            if len(state["echo"]) >= len(payload):
                finished.set()

    @ch.on("message")
    def on_message(m):
        try:
            for conn_no, data in reader.feed(m if isinstance(m, bytes) else m.encode()):
                on_frame(conn_no, data)
        except ValueError as e:
            state["error"] = str(e)
            finished.set()

    async def run_stream():
        emit({"type": "open"})
        ch.send(control(OPEN_CONNECTION, struct.pack(">I", CONN)))
        try:
            await asyncio.wait_for(opened.wait(), 20)
        except asyncio.TimeoutError:
            state["error"] = "no ConnectionOpened"
            finished.set()
            return
        for off in range(0, len(payload), CHUNK):
            ch.send(frame(CONN, payload[off:off + CHUNK]))
            # Keep aiortc's send queue short.
            while ch.bufferedAmount > 1 << 20:
                await asyncio.sleep(0.005)
        ch.send(control(SEND_EOF, struct.pack(">I", CONN)))

    ch.on("open", lambda: asyncio.ensure_future(run_stream()))

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    line = await asyncio.wait_for(stdin.readline(), 60)
    msg = json.loads(line)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
    try:
        await asyncio.wait_for(finished.wait(), 120)
    except asyncio.TimeoutError:
        state["error"] = state["error"] or "stream did not finish"
    emit({"type": "result", "opened": state["opened"], "echo_ok": bytes(state["echo"]) == payload,
          "received": len(state["echo"]), "control": state["control"], "error": state["error"]})
    try:
        await asyncio.wait_for(stdin.readline(), 30)
    except asyncio.TimeoutError:
        pass
    await pc.close()


asyncio.run(main())
