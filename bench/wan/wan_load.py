"""The load: a backend in namespace B and the measuring clients in namespace
A, both threads of this process. Each connection starts with an op byte, a
size and a transfer id:
  'U': the client uploads up to `size` bytes; the backend counts them;
  'D': the backend sends up to `size` bytes;
  'E': the backend echoes `size`-byte requests until EOF.
Rates are taken where the bytes arrive: bytes received over the time from
the request to the last byte received, so a run cut off at its time limit
still counts only what got through. Every wait is bounded."""
import itertools
import socket
import statistics
import struct
import threading
import time

HEADER = struct.Struct("!cQQ")
CHUNK = 256 * 1024


def _recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        k = s.recv(n - len(buf))
        if not k:
            return None
        buf += k
    return bytes(buf)


def _abort(s):
    """Closes with a reset, so nothing still queued goes on crossing the link."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


class Progress:
    def __init__(self):
        self.bytes = 0
        self.last = None


class Backend:
    """Listens on 0.0.0.0:`port` in namespace `ns`: reachable from A over the
    link and from B's loopback (the sshd's and the gateway's side)."""

    def __init__(self, ns, port, io_timeout):
        self.port = port
        self._timeout = io_timeout
        self._listener = ns.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("0.0.0.0", port))
        self._listener.listen(64)
        self.uploads = {}
        self._lock = threading.Lock()
        self.active = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.active += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(self._timeout)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head = _recv_exact(c, HEADER.size)
            if head:
                op, size, tid = HEADER.unpack(head)
                {b"U": self._upload, b"D": self._download, b"E": self._echo}[op](c, size, tid)
        except (OSError, KeyError):
            pass
        finally:
            c.close()
            with self._lock:
                self.active -= 1

    def _upload(self, c, size, tid):
        p = self.uploads.setdefault(tid, Progress())
        buf = bytearray(CHUNK)
        while p.bytes < size:
            k = c.recv_into(buf)
            if not k:
                return
            p.bytes += k
            p.last = time.monotonic()

    def _download(self, c, size, _tid):
        data = memoryview(bytes(CHUNK))
        sent = 0
        while sent < size:
            sent += c.send(data[:min(CHUNK, size - sent)])

    def _echo(self, c, size, _tid):
        while True:
            req = _recv_exact(c, size)
            if req is None:
                return
            c.sendall(req)

    def wait_idle(self, limit):
        """True once no connection is open any more (the last run's are gone)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.active == 0:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self._listener.close()


class Client:
    """Measurements from namespace A against one path's address."""
    _ids = itertools.count(1)

    def __init__(self, ns, backend, limit):
        self._ns, self._backend, self.limit = ns, backend, limit

    def connect(self, addr, timeout=None):
        s = self._ns.socket()
        s.settimeout(timeout or self.limit)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect(addr)
        return s

    def _start(self, addr, op, size):
        s = self.connect(addr)
        tid = next(self._ids)
        s.sendall(HEADER.pack(op, size, tid))
        return s, tid

    def upload(self, addr, size, stop=None, limit=None):
        """MB/s of up to `size` bytes A to B within the time limit (or until
        `stop` is set)."""
        s, tid = self._start(addr, b"U", size)
        t0 = time.monotonic()
        end = t0 + (limit or self.limit)
        s.settimeout(0.5)
        data = memoryview(bytes(CHUNK))
        sent = 0
        try:
            while sent < size and time.monotonic() < end and not (stop and stop.is_set()):
                try:
                    sent += s.send(data[:min(CHUNK, size - sent)])
                except socket.timeout:
                    pass
        except OSError:
            pass
        p = self._backend.uploads.setdefault(tid, Progress())
        # What was sent still drains for a while, within the same limit.
        drain_end = max(end, time.monotonic() + 2)
        while p.bytes < sent and time.monotonic() < drain_end:
            time.sleep(0.01)
        _abort(s)
        self._backend.uploads.pop(tid, None)
        return p.bytes / (p.last - t0) / 1e6 if p.last else 0.0

    def download(self, addr, size):
        """MB/s of up to `size` bytes B to A within the time limit."""
        s, _ = self._start(addr, b"D", size)
        t0 = time.monotonic()
        end = t0 + self.limit
        s.settimeout(0.5)
        buf = bytearray(CHUNK)
        got, last = 0, None
        while got < size and time.monotonic() < end:
            try:
                k = s.recv_into(buf)
            except socket.timeout:
                continue
            except OSError:
                break
            if not k:
                break
            got += k
            last = time.monotonic()
        _abort(s)
        return got / (last - t0) / 1e6 if last else 0.0

    def echo_connection(self, addr, size=64):
        s, _ = self._start(addr, b"E", size)
        return s

    @staticmethod
    def ping(s, size=64):
        """One request's round trip in ms (None when it did not come back)."""
        t0 = time.monotonic()
        try:
            s.sendall(b"p" * size)
            if _recv_exact(s, size) is None:
                return None
        except OSError:
            return None
        return (time.monotonic() - t0) * 1000

    def round_trip(self, addr, pings):
        """Median ms of 64-byte requests on an otherwise idle path."""
        s = self.echo_connection(addr)
        try:
            times = [t for t in (self.ping(s) for _ in range(pings)) if t is not None]
        finally:
            s.close()
        return statistics.median(times) if times else None

    def beside_upload(self, addr, size, warmup, pings, gap):
        """Median and worst ms of 64-byte requests on a second connection
        while a bulk upload fills the path (after `warmup` seconds of it),
        and the upload's MB/s; None for a request not answered within the
        time limit (the requests stop there)."""
        side = self.echo_connection(addr)
        self.ping(side)  # the second connection is open end to end before the upload starts
        stop = threading.Event()
        rate = []
        # Long enough for every request to be answered beside it, yet bounded.
        limit = warmup + pings * (gap + 5)
        up = threading.Thread(target=lambda: rate.append(self.upload(addr, size, stop, limit)), daemon=True)
        up.start()
        time.sleep(warmup)
        times = []
        for _ in range(pings):
            times.append(self.ping(side))
            if times[-1] is None:
                break
            time.sleep(gap)
        stop.set()
        up.join(limit + 5)
        _abort(side)
        rate = rate[0] if rate else 0.0
        if None in times:
            return None, None, rate
        return statistics.median(times), max(times), rate
