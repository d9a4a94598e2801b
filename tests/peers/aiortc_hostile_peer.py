#!/usr/bin/python3
"""aiortc as a hostile client end of a gateway tube: it makes the offer and
the data channel and plays one scripted misbehaviour in the channel's frame
protocol, written from its wire form alone (no code shared with the module
under test).

usage: aiortc_hostile_peer.py <label> <scenario> [name=value ...]
stdin:  {"type": "answer", "sdp": ...}, {"type": "go"} where a scenario
        waits for one, {"type": "bye"}
stdout: {"type": "offer", "sdp": ...}, {"type": "open"}, the scenario's own
        lines, then {"type": "result", ..., "error": text}

scenarios (every wait bounded; the result says what was seen):
  open_flood count=N
      OpenConnection for conn_no 1..N back to back; once each has an answer
      (or the wait ran out) a Ping.  result: answers {conn_no: [[kind,
      reason, message], ...]}, pong (bool).
  stalled_close conns=N bytes=B
      N connections opened, B bytes pushed into each, then a Ping as a
      barrier; prints {"type": "pushed"} and waits for "go"; then
      CloseConnection for all N and a Ping.  result: pong_ms (null if none
      came within the wait).
  oversized_header wait_s=S
      One frame header for conn_no 1 whose length is 0xFFFFFFFF, nothing
      after it.  result: closed (bool), closed_ms, state.
  held_reads conn=N
      OpenConnection for N; once ConnectionOpened came, stops reading (as
      pong_flood) and prints {"type": "holding"}; on "go" reads again.
      result: bytes (data for N received before its CloseConnection),
      closed (bool: a CloseConnection for N came within 30 s of the go),
      held (bytes taken in but not delivered while holding).
  pong_flood pings=N pad=P
      Stops reading (its SCTP receive window fills, nothing is delivered),
      sends N Pings with P bytes of padding each, packed into few messages,
      then reads again and repeats a marker Ping until its Pong comes.
      result: sent, pongs (Pongs received for the flood), marker (bool).
  half_close first=gateway|peer
      Opens conn_no 1 and sends "request". first=gateway: reads the reply
      until the gateway's SendEOF, then answers it with its own SendEOF;
      first=peer: sends SendEOF right behind the request, then reads the
      reply until the gateway's SendEOF. It never sends CloseConnection.
      Then waits for the gateway's CloseConnection and, with Pings for
      conn_no 1 behind Pings for 0, until the gateway no longer knows the
      connection.  result: reply (text), events (what came for conn_no 1,
      in order: "data", "eof", "close"), closes [[reason, message], ...],
      freed (bool).
"""
import asyncio
import json
import os
import struct
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from wire_frames import (CLOSE_CONNECTION, CONNECTION_OPENED, HEADER, OPEN_CONNECTION, PING, PONG, SEND_EOF,
                         FrameReader, control, emit, frame)

CHUNK = 16 * 1024
MAX_BUFFERED = 1 << 20


def ping(marker, conn_no=0):
    # conn_no, then bytes the Pong carries back.
    return control(PING, struct.pack(">I", conn_no) + marker)


def parse_close(body):
    # conn_no u32, reason u8, then optionally a u16 length and that much text.
    conn_no = struct.unpack(">I", body[:4])[0]
    reason = body[4] if len(body) > 4 else None
    message = None
    if len(body) >= 7:
        n = struct.unpack(">H", body[5:7])[0]
        message = body[7:7 + n].decode("utf-8", "replace")
    return conn_no, reason, message


class Peer:
    """The data channel, its decoded control messages and a few waits."""

    def __init__(self, ch):
        self.ch = ch
        self.reader = FrameReader()
        self.error = ""
        self.on_control = lambda kind, body: None
        self.on_data = lambda conn_no, data: None
        self.pong_waiters = {}  # marker -> future
        self.closed = asyncio.Event()

    def message(self, m):
        try:
            for conn_no, data in self.reader.feed(m if isinstance(m, bytes) else m.encode()):
                if conn_no != 0:
                    self.on_data(conn_no, data)
                    continue
                kind = struct.unpack(">H", data[:2])[0]
                body = data[2:]
                if kind == PING:
                    self.ch.send(control(PONG, body if body else bytes(4)))
                elif kind == PONG:
                    w = self.pong_waiters.pop(body[4:], None)
                    if w and not w.done():
                        w.set_result(time.monotonic())
                self.on_control(kind, body)
        except ValueError as e:
            self.error = str(e)

    async def drain(self):
        # Keeps aiortc's own send queue short.
        for _ in range(200000):
            if self.ch.bufferedAmount <= MAX_BUFFERED or self.ch.readyState != "open":
                return
            await asyncio.sleep(0.002)

    async def ping(self, marker, limit):
        """Seconds from the Ping to its Pong, or None."""
        fut = asyncio.get_event_loop().create_future()
        self.pong_waiters[marker] = fut
        sent = time.monotonic()
        self.ch.send(ping(marker))
        try:
            return await asyncio.wait_for(fut, limit) - sent
        except asyncio.TimeoutError:
            self.pong_waiters.pop(marker, None)
            return None


async def wait_event(ev, limit):
    try:
        await asyncio.wait_for(ev.wait(), limit)
        return True
    except asyncio.TimeoutError:
        return False


async def open_flood(peer, args, stdin, pc):
    count = int(args.get("count", 60))
    answers = {}
    all_answered = asyncio.Event()

    def on_control(kind, body):
        if kind == CONNECTION_OPENED:
            answers.setdefault(struct.unpack(">I", body[:4])[0], []).append(["opened", None, None])
        elif kind == CLOSE_CONNECTION:
            conn_no, reason, message = parse_close(body)
            answers.setdefault(conn_no, []).append(["close", reason, message])
        else:
            return
        if all(n in answers for n in range(1, count + 1)):
            all_answered.set()

    peer.on_control = on_control
    peer.ch.send(b"".join(control(OPEN_CONNECTION, struct.pack(">I", n)) for n in range(1, count + 1)))
    await wait_event(all_answered, 20)
    pong = await peer.ping(b"after-flood", 10)
    return {"answers": {str(k): v for k, v in sorted(answers.items())}, "pong": pong is not None}


async def stalled_close(peer, args, stdin, pc):
    conns = int(args.get("conns", 10))
    total = int(args.get("bytes", 4 << 20))
    opened = set()
    all_open = asyncio.Event()

    def on_control(kind, body):
        if kind == CONNECTION_OPENED:
            opened.add(struct.unpack(">I", body[:4])[0])
            if len(opened) == conns:
                all_open.set()

    peer.on_control = on_control
    for n in range(1, conns + 1):
        peer.ch.send(control(OPEN_CONNECTION, struct.pack(">I", n)))
    if not await wait_event(all_open, 20):
        return {"error": f"only {len(opened)} of {conns} connections opened"}
    block = os.urandom(CHUNK)
    sent = 0
    while sent < total:
        for n in range(1, conns + 1):
            peer.ch.send(frame(n, block))
        sent += CHUNK
        await peer.drain()
    if await peer.ping(b"pushed", 30) is None:
        return {"error": "no Pong after the push"}
    emit({"type": "pushed", "per_connection": sent})
    go = json.loads(await asyncio.wait_for(stdin.readline(), 60))
    if go.get("type") != "go":
        return {"error": "expected go"}
    peer.ch.send(b"".join(control(CLOSE_CONNECTION, struct.pack(">IB", n, 0)) for n in range(1, conns + 1)))
    took = await peer.ping(b"after-closes", float(args.get("wait_s", 30)))
    return {"pong_ms": None if took is None else round(took * 1000)}


async def oversized_header(peer, args, stdin, pc):
    sent = time.monotonic()
    peer.ch.send(HEADER.pack(1, int(time.time() * 1000), 0xFFFFFFFF))
    closed = await wait_event(peer.closed, float(args.get("wait_s", 5)))
    return {"closed": closed, "closed_ms": round((time.monotonic() - sent) * 1000) if closed else None,
            "state": peer.ch.readyState}


class HeldReceive:
    """Takes DATA chunks into the association without delivering them, so its
    advertised receive window fills up: a far end that does not read."""

    def __init__(self, sctp, drop_past_window=False):
        self.sctp = sctp
        self.original = sctp._receive_data_chunk
        self.held = []
        # With a zero window the sender still probes, and acked probes on
        # loopback move nearly as fast as open flow: refusing them (no ack,
        # so they are sent again later) stops the sender for real.
        self.drop_past_window = drop_past_window
        sctp._receive_data_chunk = self.hold

    async def hold(self, chunk):
        if self.drop_past_window and self.sctp._advertised_rwnd < len(chunk.user_data):
            return
        self.sctp._sack_needed = True
        if self.sctp._mark_received(chunk.tsn):
            return
        self.sctp._advertised_rwnd -= len(chunk.user_data)
        self.held.append(chunk)

    async def release(self):
        t = self.sctp
        t._receive_data_chunk = self.original
        for chunk in self.held:
            stream = t._get_inbound_stream(chunk.stream_id)
            stream.add_chunk(chunk)
            for message in stream.pop_messages():
                t._advertised_rwnd += len(message[2])
                await t._receive(*message)
        self.held = []
        await t._send_sack()  # the window opens again


async def pong_flood(peer, args, stdin, pc):
    pings = int(args.get("pings", 50000))
    pad = bytes(int(args.get("pad", 1000)))
    pongs = [0]

    def on_control(kind, body):
        if kind == PONG and body[4:] == pad:
            pongs[0] += 1

    peer.on_control = on_control
    held = HeldReceive(pc.sctp)
    one = ping(pad)
    per_message = max(1, CHUNK // len(one))
    for first in range(0, pings, per_message):
        peer.ch.send(one * min(per_message, pings - first))
        await peer.drain()
    await held.release()
    # The gateway may drop a marker's Pong too while its backlog drains, so
    # markers repeat; the first Pong for any of them ends the wait. Behind it
    # on the ordered channel, every flood Pong not dropped has come. Up to
    # 90 s: in a sanitizer run on two loaded cores, 30 s ran out before the
    # backlog had drained.
    answered = asyncio.Event()
    markers = [b"marker-%d" % i for i in range(180)]
    for m in markers:
        peer.pong_waiters[m] = asyncio.get_event_loop().create_future()
        peer.pong_waiters[m].add_done_callback(lambda _f: answered.set())
    for m in markers:
        peer.ch.send(ping(m))
        if await wait_event(answered, 0.5):
            break
    return {"sent": pings, "pongs": pongs[0], "marker": answered.is_set()}


async def held_reads(peer, args, stdin, pc):
    conn = int(args.get("conn", 1))
    opened, closed = asyncio.Event(), asyncio.Event()
    received = [0]

    def on_control(kind, body):
        if kind == CONNECTION_OPENED and struct.unpack(">I", body[:4])[0] == conn:
            opened.set()
        elif kind == CLOSE_CONNECTION and parse_close(body)[0] == conn:
            closed.set()

    def on_data(conn_no, data):
        if conn_no == conn and not closed.is_set():
            received[0] += len(data)

    peer.on_control = on_control
    peer.on_data = on_data
    peer.ch.send(control(OPEN_CONNECTION, struct.pack(">I", conn)))
    if not await wait_event(opened, 20):
        return {"error": "no ConnectionOpened"}
    held = HeldReceive(pc.sctp, drop_past_window=True)
    emit({"type": "holding"})
    go = json.loads(await asyncio.wait_for(stdin.readline(), 120))
    if go.get("type") != "go":
        return {"error": "expected go"}
    held_bytes = sum(len(c.user_data) for c in held.held)
    await held.release()
    return {"closed": await wait_event(closed, 30), "bytes": received[0], "held": held_bytes}


async def half_close(peer, args, stdin, pc):
    gateway_first = args.get("first", "gateway") == "gateway"
    reply = bytearray()
    events = []
    closes = []
    opened, gateway_eof, closed = asyncio.Event(), asyncio.Event(), asyncio.Event()

    def on_data(conn_no, data):
        if conn_no == 1:
            reply.extend(data)
            if not events or events[-1] != "data":
                events.append("data")

    def on_control(kind, body):
        conn_no = struct.unpack(">I", body[:4])[0] if len(body) >= 4 else None
        if conn_no != 1:
            return
        if kind == CONNECTION_OPENED:
            opened.set()
        elif kind == SEND_EOF:
            events.append("eof")
            gateway_eof.set()
        elif kind == CLOSE_CONNECTION:
            events.append("close")
            _n, reason, message = parse_close(body)
            closes.append([reason, message])
            closed.set()

    peer.on_data = on_data
    peer.on_control = on_control
    eof = control(SEND_EOF, struct.pack(">I", 1))
    peer.ch.send(control(OPEN_CONNECTION, struct.pack(">I", 1)))
    if not await wait_event(opened, 20):
        return {"error": "no ConnectionOpened"}
    peer.ch.send(frame(1, b"request"))
    if not gateway_first:
        peer.ch.send(eof)
    if not await wait_event(gateway_eof, 20):
        return {"error": "no SendEOF from the gateway", "reply": reply.decode("utf-8", "replace"), "events": events}
    if gateway_first:
        peer.ch.send(eof)
    await wait_event(closed, float(args.get("wait_s", 10)))
    # Freed once a Ping for conn_no 1 gets no Pong while the Ping for 0
    # sent behind it does.
    freed = False
    for i in range(100):
        c1 = asyncio.get_event_loop().create_future()
        peer.pong_waiters[b"c1-%d" % i] = c1
        peer.ch.send(ping(b"c1-%d" % i, 1))
        if await peer.ping(b"c0-%d" % i, 10) is None:
            break
        if not c1.done():
            freed = True
            break
        await asyncio.sleep(0.05)
    return {"reply": reply.decode("utf-8", "replace"), "events": events, "closes": closes, "freed": freed}


SCENARIOS = {"open_flood": open_flood, "stalled_close": stalled_close, "oversized_header": oversized_header,
             "pong_flood": pong_flood, "held_reads": held_reads, "half_close": half_close}


async def main():
    label, scenario = sys.argv[1], sys.argv[2]
    args = dict(a.split("=", 1) for a in sys.argv[3:])
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ch = pc.createDataChannel(label, ordered=True)
    peer = Peer(ch)
    finished = asyncio.Event()
    result = {}
    ch.on("message", peer.message)
    ch.on("close", peer.closed.set)

    loop = asyncio.get_event_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)

    async def run():
        emit({"type": "open"})
        try:
            result.update(await SCENARIOS[scenario](peer, args, stdin, pc))
        except Exception as e:  # reported, not raised: the test reads the result
            result["error"] = f"{type(e).__name__}: {e}"
        finished.set()

    ch.on("open", lambda: asyncio.ensure_future(run()))

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})
    msg = json.loads(await asyncio.wait_for(stdin.readline(), 60))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
    if not await wait_event(finished, 180):
        result.setdefault("error", "scenario did not finish")
    result.setdefault("error", peer.error)
    emit(dict(type="result", **result))
    try:
        await asyncio.wait_for(stdin.readline(), 30)
    except asyncio.TimeoutError:
        pass
    await pc.close()


asyncio.run(main())
