#!/usr/bin/python3
"""aiortc as the client end of a tunnel that floods the gateway with
OpenConnection: it makes the offer and the data channel and speaks the
channel's frame protocol written from its wire form alone (no code shared
with the module under test).

usage: aiortc_open_flood_peer.py <label> <count>
stdin:  {"type": "answer", "sdp": ...}, {"type": "close"}, {"type": "bye"}
stdout: {"type": "offer", "sdp": ...}, {"type": "open"},
        {"type": "flood", "opened": n, "refused": {reason: n}, "messages": [..],
         "answers": {conn_no: n} for connections answered more than once,
         "unanswered": n, "error": text},
        {"type": "closed", "pong": bool, "seconds": s}

On open it sends OpenConnection for connections 1..count at once and waits
(at most 60 s) until each has its answer, ConnectionOpened or
CloseConnection. On "close" it sends CloseConnection for every opened
connection, then a Ping, and reports whether the Pong came back.
"""
import asyncio
import json
import struct
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from wire_frames import CLOSE_CONNECTION, CONNECTION_OPENED, OPEN_CONNECTION, PING, PONG, FrameReader, control, emit

NORMAL = 0


class Flood:
    def __init__(self, count):
        self.count = count
        self.answers = {}  # conn_no -> times answered
        self.opened = set()
        self.refused = {}  # reason -> count
        self.messages = []
        self.all_answered = asyncio.Event()
        self.pong = asyncio.Event()
        self.error = ""

    def answered(self, conn_no):
        if not 1 <= conn_no <= self.count:
            return
        self.answers[conn_no] = self.answers.get(conn_no, 0) + 1
        if len(self.answers) == self.count:
            self.all_answered.set()

    def on_control(self, kind, body):
        if kind == PONG:
            self.pong.set()
        elif kind == CONNECTION_OPENED and len(body) >= 4:
            conn_no = struct.unpack(">I", body[:4])[0]
            self.opened.add(conn_no)
            self.answered(conn_no)
        elif kind == CLOSE_CONNECTION and len(body) >= 5:
            conn_no, reason = struct.unpack(">IB", body[:5])
            if conn_no in self.opened:
                return  # the close of an opened one, not an answer
            text = ""
            if len(body) >= 7:
                n = struct.unpack(">H", body[5:7])[0]
                text = body[7:7 + n].decode("utf-8", "replace")
            self.refused[str(reason)] = self.refused.get(str(reason), 0) + 1
            if text not in self.messages and len(self.messages) < 5:
                self.messages.append(text)
            self.answered(conn_no)

    def report(self):
        return {"type": "flood", "opened": len(self.opened), "refused": self.refused, "messages": self.messages,
                "answers": {str(c): n for c, n in self.answers.items() if n > 1},
                "unanswered": self.count - len(self.answers), "error": self.error}


async def read_command(stdin, limit):
    line = await asyncio.wait_for(stdin.readline(), limit)
    return json.loads(line) if line else {"type": "bye"}


async def main():
    label, count = sys.argv[1], int(sys.argv[2])
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ch = pc.createDataChannel(label, ordered=True)
    reader = FrameReader()
    flood = Flood(count)

    @ch.on("message")
    def on_message(m):
        try:
            for conn_no, data in reader.feed(m if isinstance(m, bytes) else m.encode()):
                if conn_no == 0 and len(data) >= 2:
                    kind = struct.unpack(">H", data[:2])[0]
                    if kind == PING:
                        ch.send(control(PONG, data[2:] if len(data) > 2 else bytes(4)))
                    else:
                        flood.on_control(kind, data[2:])
        except ValueError as e:
            flood.error = str(e)

    opened = asyncio.Event()
    ch.on("open", lambda: opened.set())

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})

    loop = asyncio.get_event_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    msg = await read_command(stdin, 60)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
    try:
        await asyncio.wait_for(opened.wait(), 30)
    except asyncio.TimeoutError:
        emit({"type": "flood", "error": "data channel did not open"})
        return
    emit({"type": "open"})

    for conn_no in range(1, count + 1):
        ch.send(control(OPEN_CONNECTION, struct.pack(">I", conn_no)))
    try:
        await asyncio.wait_for(flood.all_answered.wait(), 60)
    except asyncio.TimeoutError:
        flood.error = flood.error or "not every OpenConnection was answered"
    emit(flood.report())

    while True:
        try:
            msg = await read_command(stdin, 120)
        except asyncio.TimeoutError:
            break
        if msg.get("type") != "close":
            break
        start = time.monotonic()
        for conn_no in sorted(flood.opened):
            ch.send(control(CLOSE_CONNECTION, struct.pack(">IB", conn_no, NORMAL)))
        flood.pong.clear()
        ch.send(control(PING, b""))
        try:
            await asyncio.wait_for(flood.pong.wait(), 60)
        except asyncio.TimeoutError:
            pass
        emit({"type": "closed", "pong": flood.pong.is_set(), "seconds": time.monotonic() - start})
    await pc.close()


asyncio.run(main())
