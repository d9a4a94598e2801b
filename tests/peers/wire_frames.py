"""The channel's frame format, written from its wire form alone, for the
scripted aiortc far ends (no code shared with the module under test).

A frame: conn_no u32, timestamp_ms u64, length u32, payload, ';' -- all
big-endian. Control messages ride on connection 0: a u16 type, then data.
"""
import json
import struct
import sys
import time

PING, PONG, OPEN_CONNECTION, CLOSE_CONNECTION, CONNECTION_OPENED, SEND_EOF = 1, 2, 101, 102, 103, 104
TERMINATOR = 0x3B
HEADER = struct.Struct(">IQI")


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def frame(conn_no, payload):
    return HEADER.pack(conn_no, int(time.time() * 1000), len(payload)) + payload + bytes([TERMINATOR])


def control(kind, data):
    return frame(0, struct.pack(">H", kind) + data)


class FrameReader:
    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= HEADER.size:
            conn_no, _ts, length = HEADER.unpack(self.buf[:HEADER.size])
            end = HEADER.size + length
            if len(self.buf) < end + 1:
                break
            if self.buf[end] != TERMINATOR:
                raise ValueError("bad terminator")
            out.append((conn_no, bytes(self.buf[HEADER.size:end])))
            del self.buf[:end + 1]
        return out
