"""The service under hostile and heavy clients: a thousand slow ones, and floods
of broken handshakes and garbage (a shutdown in the middle of load is in
test_shutdown.py). Each case checks that only the offending connections are
cut, at their deadlines, that a normal client is served all along, and that
memory and descriptors come back.

Clients run in the server's own network namespace (see harness.py): the many
slow or broken connections are driven from one thread by an asyncio loop that
has entered the namespace; the latency of normal requests is measured by a
separate process (harness.py run with --probe), so that the test's own work
does not show up as the server's latency. Every wait and every load is bounded.
Numbers worth knowing (latencies, counts, memory) are printed to stderr.
"""

import asyncio
import ctypes
import os
import random
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

from hyperframe.frame import Frame, GoAwayFrame, SettingsFrame

import h2client
import harness
from h2client import PREFACE, encode_block, raw_frame, request_headers
from harness import ReliabilityCase, fd_count, log, tls_context

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

DEADLINE = 3.0  # the server's handshake, request, write and idle deadline
CUT_EARLIEST = 2.5  # a slow client cut before this was not cut by its deadline
CUT_LATEST = 5.0  # nor one still open after this
PROMPT = 2.0  # what "at once" may take on a busy two-core machine under the sanitizers; deadlines are 3 s
RSS_MARGIN_KB = 5 * 1024
TRIM_PERIOD = 2.0  # how often the server may hand freed heap memory back, once a crowd has left
# Plain requests beside the slow clients and beside the floods (which also start openssl processes)
# are served all along: bounds that hold on a busy two-core machine and under the sanitizers. On a
# quiet machine the p99 is far lower; the benchmark (bench/) measures latency there.
LATENCY_P99_LIMIT = 2.0 if harness.sanitized() else 1.0
FLOOD_LATENCY_P99_LIMIT = 2.0 if harness.sanitized() else 1.5


# --------------------------------------------------------------------------
# The server process seen from /proc


def rss_anon_kb(pid):
    """Anonymous resident memory (heap, stacks); unlike VmRSS, without the pages of libraries and
    files that the process happened to touch for the first time along the way."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))


def settled_memory(pid, back_to=None):
    """RssAnon once the server has had two trim periods to hand back what a crowd freed: the least
    seen meanwhile, sampled every 0.1 s; sooner once it is back_to or below."""
    deadline = time.monotonic() + 2 * TRIM_PERIOD + 0.5
    least = rss_anon_kb(pid)
    while time.monotonic() < deadline and (back_to is None or least > back_to):
        time.sleep(0.1)
        least = min(least, rss_anon_kb(pid))
    return least


# --------------------------------------------------------------------------
# Many client connections from one asyncio loop inside the namespace


def run_in_netns(server, make_coro, timeout):
    """Runs asyncio.run(make_coro()) in a thread that has entered the server's network namespace,
    so every socket the loop makes is inside it; returns the coroutine's value."""
    result = {}

    def main():
        try:
            if _libc.setns(server.netns_fd, _CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, "setns: " + os.strerror(err))
            result["value"] = asyncio.run(asyncio.wait_for(make_coro(), timeout))
        except BaseException as e:  # handed to the test's thread
            result["error"] = e

    worker = threading.Thread(target=main, daemon=True)
    worker.start()
    worker.join(timeout + 5)
    if "error" in result:
        raise result["error"]
    if "value" not in result:
        raise TimeoutError(f"client loop still running after {timeout} s")
    return result["value"]


def client_hello(ctx=None):
    """The bytes of a fresh ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = (ctx or tls_context()).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class LoopConn(asyncio.Protocol):
    """A client connection on the running event loop, driven by callbacks so that a thousand of
    them cost the loop little. TLS, once started, runs over memory BIOs, so the test can still put
    raw bytes on the wire around the records. `received` keeps every byte that came in after the
    handshake; `closed_at` is when the server's close (EOF or reset) was seen."""

    def __init__(self):
        self.transport = None
        self.tls = None
        self.received = bytearray()
        self.closed_at = None
        self._closed = asyncio.get_running_loop().create_future()
        self._arrived = None

    @classmethod
    async def open(cls, rcvbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        loop = asyncio.get_running_loop()
        try:
            await loop.sock_connect(sock, ("127.0.0.1", harness.PORT))
            _, conn = await loop.create_connection(cls, sock=sock)
        except BaseException:
            sock.close()
            raise
        return conn

    # -- asyncio.Protocol

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.received += data
        if self._arrived and not self._arrived.done():
            self._arrived.set_result(None)

    def eof_received(self):
        return False  # the transport closes, and connection_lost follows

    def connection_lost(self, exc):
        if self.closed_at is None:
            self.closed_at = time.monotonic()
        if not self._closed.done():
            self._closed.set_result(None)
        if self._arrived and not self._arrived.done():
            self._arrived.set_result(None)

    # -- for the test

    @property
    def closed(self):
        return self.closed_at is not None

    def close(self):
        if self.transport:
            self.transport.abort()

    def port(self):
        return self.transport.get_extra_info("sockname")[1]

    def send_raw(self, data):
        """False when the server has already cut the connection."""
        if self.closed:
            return False
        self.transport.write(data)
        return True

    def send(self, plain):
        """Through TLS, one record per call for small writes."""
        self.tls.write(plain)
        return self.send_raw(self._out.read())

    async def handshake(self, ctx, timeout=DEADLINE):
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self._in, self._out, server_hostname="localhost")
        deadline = time.monotonic() + timeout
        while True:
            self._in.write(bytes(self.received))
            self.received.clear()
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.send_raw(self._out.read())
                if self.closed:
                    raise ConnectionError("closed during the TLS handshake")
                self._arrived = asyncio.get_running_loop().create_future()
                await asyncio.wait_for(self._arrived, max(0.01, deadline - time.monotonic()))
        self.send_raw(self._out.read())

    async def wait_closed(self, timeout):
        """Whether the server closed the connection within timeout."""
        if not self.closed and timeout > 0:
            try:
                await asyncio.wait_for(asyncio.shield(self._closed), timeout)
            except TimeoutError:
                pass
        return self.closed

    async def trickle(self, data, tls, give_up_at):
        """Sends data a byte a second until the server cuts the connection or give_up_at passes."""
        for i in range(len(data)):
            byte = data[i:i + 1]
            if not (self.send(byte) if tls else self.send_raw(byte)):
                return
            if await self.wait_closed(min(1.0, give_up_at - time.monotonic())) or time.monotonic() >= give_up_at:
                return
        await self.wait_closed(give_up_at - time.monotonic())

    def plaintext(self):
        """What the server sent through TLS in `received`, up to its alert or close."""
        self._in.write(bytes(self.received))
        plain = b""
        while True:
            try:
                chunk = self.tls.read(65536)
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError, ssl.SSLError):
                return plain
            if not chunk:
                return plain
            plain += chunk


def tls_records(data):
    """[(content type, length)] of the whole records in data, and the bytes left over."""
    records = []
    while len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
        length = int.from_bytes(data[3:5], "big")
        records.append((data[0], length))
        data = data[5 + length:]
    return records, data


def h2_frames(data):
    frames = []
    while len(data) >= 9:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        if len(data) < 9 + length:
            break
        frame.parse_body(memoryview(data[9:9 + length]))
        frames.append(frame)
        data = data[9 + length:]
    return frames


class SocketWatch:
    """Polls the server's socket table and tells when the server has let go of a client's socket,
    without the client reading anything. The table is not read atomically, and with a thousand
    sockets coming and going a row can be missed: a socket counts as released once two reads
    in a row, both begun after the question was asked, lack it."""

    def __init__(self, server, interval=0.1):
        self.server = server
        self.interval = interval
        self.waiting = {}  # client port -> [future, asked at, monotonic time of the first read that lacked it]
        self.largest_send_queue = {}  # client port -> most bytes seen waiting in the server's send queue

    def _look(self):
        began = time.monotonic()
        held = self.server.client_sockets()
        return began, held, time.monotonic()  # ended: a release is never dated before it happened

    async def run(self):
        while True:
            began, held, ended = await asyncio.to_thread(self._look)
            for port, entry in list(self.waiting.items()):
                future, asked, lacked_since = entry
                if asked > began:
                    continue
                if port in held:
                    entry[2] = None
                    self.largest_send_queue[port] = max(self.largest_send_queue.get(port, 0), held[port][1])
                elif lacked_since is None:
                    entry[2] = ended
                else:
                    del self.waiting[port]
                    if not future.done():
                        future.set_result(lacked_since)
            await asyncio.sleep(self.interval)

    async def released(self, port, timeout):
        """The monotonic time the server closed its side, or None if it still held it after timeout."""
        future = asyncio.get_running_loop().create_future()
        self.waiting[port] = [future, time.monotonic(), None]
        try:
            return await asyncio.wait_for(future, timeout)
        except TimeoutError:
            self.waiting.pop(port, None)
            return None


def normal_requests_served(server):
    """One request over a new HTTP/1.1 connection and one over a new HTTP/2 connection; raises if either fails."""
    conn = server.http(context=tls_context(["http/1.1"]))
    try:
        conn.send(harness.request("GET", "/normal"))
        answer = conn.read_response(timeout=3)
        if answer.status_line != "HTTP/1.1 200 OK":
            raise AssertionError(answer.raw)
    finally:
        conn.close()
    sock = server.tls_connect(context=h2client.context())
    try:
        client = h2client.H2Client(sock)
        client.start()
        stream_id = client.request("GET", "/normal")
        if not client.wait_for(lambda: client.answered(stream_id), 3):
            raise AssertionError("HTTP/2 request not answered: " + client.transcript())
    finally:
        sock.close()


# --------------------------------------------------------------------------
# 1. A thousand slow clients


SLOW_KINDS = ("slow handshake", "slow request head", "slow request body", "slow reader")
# A thousand slow clients connecting over 2 s take a fifth of a core or so from the release build. The
# sanitizer builds need several times that, and on a busy machine would starve everyone else: there
# half as many come over twice the time.
SLOW_EACH = 125 if harness.sanitized() else 250
SLOW_RAMP = 4.0 if harness.sanitized() else 2.0  # seconds over which the slow clients connect
PIPELINED = 2000
SLOW_HEAD = b"GET /slowly HTTP/1.1\r\nHost: localhost\r\nUser-Agent: one-byte-a-second\r\n\r\n"
SLOW_BODY_HEAD = b"POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n"
SMALL_RCVBUF = 4096


class SlowClients(ReliabilityCase):
    """Slow handshakes, heads and bodies, and a reader that never reads: the server cuts each at
    its deadline, keeps serving everyone else quickly, and gives the memory back."""

    def limit_send_buffers(self, server):
        # A reader that never reads is only stuck once the answers outgrow the kernel's buffers.
        # On loopback the send buffer of the server's socket may grow to megabytes, enough for all
        # 2,000 answers, and then it would be the idle deadline cutting it, not the write deadline.
        # Capped at 64 KB here (in the test's own namespace) the answers (about 150 KB) cannot fit.
        out = server.run(["sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 65536"])
        self.assertEqual(out.returncode, 0, out.stderr)

    async def slow_clients(self, server):
        watch = SocketWatch(server)
        watcher = asyncio.create_task(watch.run())
        peak = {"rss": rss_anon_kb(server.pid), "fds": fd_count(server.pid), "loop lag": 0.0}

        async def sample():
            # Also how late this loop wakes up: the cut times it measures are late by as much.
            while True:
                peak["rss"] = max(peak["rss"], rss_anon_kb(server.pid))
                peak["fds"] = max(peak["fds"], fd_count(server.pid))
                woken = time.monotonic() + 0.1
                await asyncio.sleep(0.1)
                peak["loop lag"] = max(peak["loop lag"], time.monotonic() - woken)

        sampler = asyncio.create_task(sample())
        h1 = tls_context(["http/1.1"])
        hello = client_hello()
        pipelined = harness.request("GET", "/p") * PIPELINED

        async def ready(conn, outcome):
            """The TLS handshake. When this loop was too slow to finish it before the server's
            handshake deadline, the server's cut is noted as such ("late handshake"): the
            connection never got to test what its kind is about."""
            try:
                await conn.handshake(h1, timeout=2 * CUT_LATEST)
            except (ConnectionError, ssl.SSLError):
                if conn.closed and conn.closed_at - outcome["connected"] >= CUT_EARLIEST:
                    outcome["cut"] = conn.closed_at
                    outcome["late handshake"] = True
                    return False
                raise
            outcome["since"] = time.monotonic()
            return True

        async def one(kind, delay):
            """{kind, since: when the deadline began, cut: when the server cut it, ...}."""
            await asyncio.sleep(delay)
            # Each deadline's start is taken just before the client does what starts it, so a busy
            # event loop can only make the server look later, never earlier.
            outcome = {"kind": kind, "connected": time.monotonic(), "cut": None, "answered": b""}
            outcome["since"] = outcome["connected"]
            conn = await LoopConn.open(rcvbuf=SMALL_RCVBUF if kind == "slow reader" else None)
            try:
                if kind == "slow handshake":
                    await conn.trickle(hello, False, outcome["since"] + 2 * CUT_LATEST)
                elif kind == "slow request head":
                    if await ready(conn, outcome):
                        await conn.trickle(SLOW_HEAD, True, outcome["since"] + 2 * CUT_LATEST)
                        outcome["answered"] = conn.plaintext()
                elif kind == "slow request body":
                    if await ready(conn, outcome):
                        conn.send(SLOW_BODY_HEAD)
                        await conn.trickle(b"b" * 100, True, outcome["since"] + 2 * CUT_LATEST)
                        outcome["answered"] = conn.plaintext()
                elif await ready(conn, outcome):  # slow reader: after the handshake, nothing more is read
                    conn.transport.pause_reading()
                    outcome["since"] = time.monotonic()
                    conn.send(pipelined)
                    outcome["cut"] = await watch.released(conn.port(), 2 * CUT_LATEST)
                    outcome["send queue"] = watch.largest_send_queue.get(conn.port(), 0)
                if outcome["cut"] is None:
                    outcome["cut"] = conn.closed_at
                if outcome["cut"] is not None and outcome["cut"] - outcome["since"] < CUT_EARLIEST and \
                        outcome["since"] - outcome["connected"] >= CUT_EARLIEST:
                    outcome["late handshake"] = True  # cut at the handshake deadline as it finished here
                return outcome
            except (OSError, ssl.SSLError, TimeoutError) as e:
                outcome["error"] = repr(e)
                return outcome
            finally:
                conn.close()

        total = SLOW_EACH * len(SLOW_KINDS)
        tasks = [asyncio.create_task(one(SLOW_KINDS[i % len(SLOW_KINDS)], SLOW_RAMP * i / total))
                 for i in range(total)]
        outcomes = await asyncio.gather(*tasks)
        sampler.cancel()
        watcher.cancel()
        return outcomes, peak

    def slow_crowd(self, server, label, events):
        """A crowd of slow clients, checked kind by kind; returns the server's peaks meanwhile."""
        started = time.monotonic()
        events += [(started, f"{label}: the slow clients began to connect"),
                   (started + SLOW_RAMP, f"{label}: the last slow client connected"),
                   (started + SLOW_RAMP + CUT_EARLIEST, f"{label}: the slow clients' deadlines began to expire")]
        outcomes, peak = run_in_netns(server, lambda: self.slow_clients(server), timeout=30)
        log(f"slow clients, {label}: {len(outcomes)} connections over {time.monotonic() - started:.1f} s; the "
            f"server had up to {peak['fds']} descriptors; the clients' event loop woke up to "
            f"{peak['loop lag'] * 1e3:.0f} ms late")
        for kind in SLOW_KINDS:
            group = [o for o in outcomes if o["kind"] == kind]
            with self.subTest(kind, run=label):
                errors = [o["error"] for o in group if "error" in o]
                self.assertEqual(errors, [], f"{kind}: client errors")
                # A client whose handshake this process could not finish before the server's deadline
                # never got to test its kind; on a busy machine some do not, but most must.
                late = [o for o in group if o.get("late handshake")]
                self.assertLessEqual(len(late), len(group) // 2,
                                     f"{kind}: this machine was too busy to test it: {len(late)} of {len(group)} "
                                     f"TLS handshakes took {CUT_EARLIEST} s or more here, and the server's "
                                     f"handshake deadline cut them (event loop up to {peak['loop lag']:.2f} s late)")
                group = [o for o in group if not o.get("late handshake")]
                never_cut = [o for o in group if o["cut"] is None]
                self.assertEqual(len(never_cut), 0, f"{kind}: {len(never_cut)} not cut within {2 * CUT_LATEST} s")
                after = sorted(o["cut"] - o["since"] for o in group)
                extra = ""
                if kind == "slow reader":
                    queued = [o["send queue"] for o in group]
                    extra = f"; the server's send queues held {min(queued)}..{max(queued)} bytes"
                else:
                    answered = [o["answered"] for o in group if o["answered"]]
                    self.assertEqual(answered, [], f"{kind}: answered before its request was complete")
                if late:
                    extra += f"; {len(late)} more, too late with their handshakes here, cut at the handshake deadline"
                log(f"  {kind:18} {len(group)} cut {after[0]:.2f}..{after[-1]:.2f} s after their deadline began{extra}")
                self.assertGreaterEqual(after[0], CUT_EARLIEST, f"{kind}: cut before its deadline")
                # This loop sees a cut as late as it wakes up.
                self.assertLessEqual(after[-1], CUT_LATEST + peak["loop lag"], f"{kind}: cut late")
        return peak

    def test_slow_clients_are_cut_at_their_deadlines_while_others_are_served(self):
        server = self.start(before_exec=self.limit_send_buffers)
        for _ in range(50):  # a little ordinary traffic before anything is measured
            normal_requests_served(server)
        fds_before = fd_count(server.pid)
        rss_before = rss_anon_kb(server.pid)
        probe = self.probe(server, max_seconds=120)
        events = []

        # The first crowd warms the allocator up; the second must leave no more behind than it did.
        self.slow_crowd(server, "first crowd", events)
        self.assertDescriptorsBack(server, fds_before + 2, "the first crowd")  # the probe holds two connections
        rss_warm = settled_memory(server.pid)
        peak = self.slow_crowd(server, "second crowd", events)
        self.assertDescriptorsBack(server, fds_before + 2, "the second crowd")
        rss_after = settled_memory(server.pid, back_to=rss_warm)
        samples = probe.stop()
        self.assertDescriptorsBack(server, fds_before, "the probe's end")

        with self.subTest("normal requests all along"):
            self.assertLatency(samples, "slow clients", LATENCY_P99_LIMIT, events)
        with self.subTest("memory"):
            log(f"slow clients: server RssAnon {rss_before} kB before, {rss_warm} kB after the first crowd, up to "
                f"{peak['rss']} kB during the second, {rss_after} kB after it ({rss_after - rss_warm:+d} kB)")
            if not harness.sanitized():  # ASan's quarantine keeps freed memory on purpose
                self.assertLessEqual(rss_after - rss_warm, RSS_MARGIN_KB,
                                     f"RssAnon {rss_warm} kB after the first crowd of slow clients, {rss_after} kB "
                                     f"after the second")
        self.assertTrue(server.alive())


# --------------------------------------------------------------------------
# 2. Handshake floods and garbage


def oversized_record_header(kind, length):
    """A TLS record header announcing length, followed by as much of a body as fits a TCP write."""
    return bytes([kind, 3, 1, length >> 8, length & 0xFF]) + b"\x01" * min(length, 20000)


class FloodAndGarbage(ReliabilityCase):
    """Each kind of abuse ends only its own connections; normal clients are served after every kind
    (and all along); the process lives on and its memory and descriptors come back."""

    H2_VIOLATIONS = [  # (what, bytes after the client's preface and SETTINGS, GOAWAY error code or None: any error)
        ("DATA on stream 0", raw_frame("DATA", 0, b"x"), h2client.PROTOCOL_ERROR),
        ("HEADERS larger than the maximum frame size",
         raw_frame("HEADERS", 1, encode_block(request_headers()) + b"\0" * 16384, 0x5), h2client.FRAME_SIZE_ERROR),
        ("header block HPACK cannot decode", raw_frame("HEADERS", 1, b"\xff" * 12, 0x5), 0x9),  # COMPRESSION_ERROR
        ("connection window beyond 2^31-1",
         raw_frame("WINDOW_UPDATE", 0, (2**31 - 1).to_bytes(4, "big")) * 2, 0x3),  # FLOW_CONTROL_ERROR
        ("random bytes as frames", random.Random(7).randbytes(40000), None),
    ]

    def kinds(self, server):
        """(what, connections, make coroutine for connection i -> outcome, check(outcome) -> problem or None)."""
        hello = client_hello()
        rng = random.Random(20240601)
        garbage_blobs = [rng.randbytes(rng.randrange(1, 4096)) for _ in range(40)]

        def closed_within(low, high):
            def check(o):
                if "error" in o:
                    return o["error"]
                if o["cut"] is None:
                    return "still open"
                if not low <= o["cut"] - o["since"] <= high:
                    return f"closed after {o['cut'] - o['since']:.2f} s, not within {low}..{high} s"
                return None
            return check

        def alerts_only(within):
            base = closed_within(0, within)

            def check(o):
                problem = base(o)
                if problem:
                    return problem
                records, rest = tls_records(o["received"])
                if rest or any(kind != 0x15 or length != 2 for kind, length in records):
                    return f"answered with more than an alert: {o['received'][:40].hex()}"
                return None
            return check

        async def connect_and_send(data, shut=False, hold=CUT_LATEST):
            since = time.monotonic()  # the handshake deadline runs from the server's accept
            conn = await LoopConn.open()
            try:
                if data:
                    conn.send_raw(data)
                if shut:
                    conn.transport.write_eof()
                await conn.wait_closed(hold)
                return {"since": since, "cut": conn.closed_at, "received": bytes(conn.received)}
            finally:
                conn.close()

        async def half_open(i):
            return await connect_and_send(b"")

        async def truncated_hold(i):
            return await connect_and_send(hello[:(5, 50, len(hello) // 2, len(hello) - 1)[i % 4]])

        async def truncated_eof(i):
            return await connect_and_send(hello[:(1, 5, 50, len(hello) - 1)[i % 4]], shut=True)

        async def random_bytes(i):
            return await connect_and_send(garbage_blobs[i % len(garbage_blobs)])

        async def oversized(i):
            kind, length = [(0x16, 0x4800), (0x16, 0x4801), (0x16, 0xFFFF), (0x17, 0xFFFF), (0x15, 0x8000)][i % 5]
            return await connect_and_send(oversized_record_header(kind, length))

        garbage_after = [  # raw bytes sent once the handshake is done
            bytes([0x17, 3, 3, 0, 64]) + bytes(range(64)),  # application data that fails to decrypt
            bytes([0x42, 3, 3, 0, 4]) + b"junk",  # an unknown record type
            bytes([0x17, 3, 3, 0xFF, 0xFF]) + b"\x01" * 100,  # an oversized record
            hello,  # a new ClientHello, in the clear
            b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",  # HTTP outside the TLS layer
        ]
        versions = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
        protocols = (["h2"], ["http/1.1"])

        async def garbage_after_handshake(i):
            conn = await LoopConn.open()
            try:
                await conn.handshake(tls_context(protocols[i % 2], versions[(i // 2) % 2]))
                since = time.monotonic()
                conn.send_raw(garbage_after[(i // 4) % len(garbage_after)])
                await conn.wait_closed(CUT_LATEST)
                return {"since": since, "cut": conn.closed_at, "received": bytes(conn.received)}
            finally:
                conn.close()

        async def h2_violation(i):
            what, data, code = self.H2_VIOLATIONS[i % len(self.H2_VIOLATIONS)]
            conn = await LoopConn.open()
            try:
                await conn.handshake(h2client.context())
                if conn.tls.selected_alpn_protocol() != "h2":
                    return {"error": f"ALPN chose {conn.tls.selected_alpn_protocol()!r}"}
                conn.send(PREFACE + SettingsFrame(0).serialize())
                since = time.monotonic()
                conn.send(data)
                await conn.wait_closed(CUT_LATEST)
                goaways = [f for f in h2_frames(conn.plaintext()) if isinstance(f, GoAwayFrame)]
                return {"since": since, "cut": conn.closed_at, "what": what, "code": code,
                        "goaways": [g.error_code for g in goaways]}
            finally:
                conn.close()

        def h2_check(o):
            problem = closed_within(0, PROMPT)(o)
            if problem:
                return f"{o.get('what')}: {problem}"
            if len(o["goaways"]) != 1 or o["goaways"][0] == h2client.NO_ERROR or \
                    (o["code"] is not None and o["goaways"][0] != o["code"]):
                return f"{o['what']}: GOAWAY error codes {o['goaways']}, wanted {o['code'] or 'an error'}"
            return None

        async def renegotiate(i):
            await asyncio.sleep(0.1 * i)  # not all the processes at once: they share two cores with the server
            since = time.monotonic()
            proc = await asyncio.create_subprocess_exec(
                "nsenter", f"--net=/proc/self/fd/{server.netns_fd}", "--",
                "openssl", "s_client", "-tls1_2", "-msg", "-connect", "127.0.0.1:8080", "-servername", "localhost",
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(server.netns_fd,))
            try:
                out, err = await asyncio.wait_for(proc.communicate(b"R\n"), CUT_LATEST)
            except TimeoutError:
                proc.kill()
                await proc.wait()
                return {"since": since, "cut": None, "text": "s_client still running"}
            return {"since": since, "cut": time.monotonic(), "status": proc.returncode,
                    "text": (out + err).decode(errors="replace")}

        def renegotiation_check(o):
            problem = closed_within(0, CUT_LATEST)(o)
            if problem:
                return problem
            server_hellos = len(re.findall(r"^<<< TLS 1\.2, Handshake \[length [0-9a-f]+\], ServerHello$",
                                           o["text"], re.M))
            if "RENEGOTIATING" not in o["text"] or server_hellos != 1 or o["status"] == 0:
                return f"renegotiation not refused (status {o['status']}, {server_hellos} ServerHello):\n{o['text']}"
            return None

        return [
            ("half-open TCP connections", 200, half_open, closed_within(CUT_EARLIEST, CUT_LATEST)),
            ("truncated ClientHello, then silence", 100, truncated_hold, closed_within(CUT_EARLIEST, CUT_LATEST)),
            ("truncated ClientHello, then EOF", 100, truncated_eof, closed_within(0, PROMPT)),
            ("random bytes", 80, random_bytes, closed_within(0, CUT_LATEST)),
            ("record header announcing 18 KB or more", 50, oversized, alerts_only(PROMPT)),
            ("garbage records after the handshake", 40, garbage_after_handshake, closed_within(0, PROMPT)),
            ("TLS 1.2 renegotiation", 8, renegotiate, renegotiation_check),
            ("HTTP/2 protocol violations", 40, h2_violation, h2_check),
        ]

    async def flood(self, server, events):
        """Every kind in turn; the slow-ending ones keep running while the next kinds start.
        Returns [(what, outcomes, check, normal client problem or None)]; appends to events
        (monotonic time, kind) as each kind begins."""
        loop = asyncio.get_running_loop()
        running = []
        for what, count, make, check in self.kinds(server):
            events.append((time.monotonic(), what))
            tasks = [asyncio.create_task(make(i)) for i in range(count)]
            await asyncio.wait(tasks, timeout=PROMPT)
            try:
                await loop.run_in_executor(None, normal_requests_served, server)
                normal = None
            except Exception as e:
                normal = repr(e)
            if not server.alive():
                normal = f"the server exited ({server.proc.returncode})"
            running.append((what, tasks, check, normal))
        results = []
        for what, tasks, check, normal in running:
            outcomes = []
            for outcome in await asyncio.gather(*tasks, return_exceptions=True):
                outcomes.append({"error": repr(outcome)} if isinstance(outcome, BaseException) else outcome)
            results.append((what, outcomes, check, normal))
        return results

    def check_flood(self, results, label):
        for what, outcomes, check, normal in results:
            with self.subTest(what, run=label):
                problems = [p for p in map(check, outcomes) if p]
                closes = [o["cut"] - o["since"] for o in outcomes if o.get("cut") and o.get("since")]
                span = f"closed {min(closes):.2f}..{max(closes):.2f} s" if closes else "none closed"
                log(f"  {label}: {what:40} {len(outcomes):3} connections, {span}, {len(problems)} problems")
                self.assertEqual(problems[:5], [], f"{what}: {len(problems)} of {len(outcomes)} connections")
                self.assertIsNone(normal, f"a normal client after {what}")

    def test_floods_and_garbage_end_only_their_own_connections(self):
        server = self.start()
        fds_before = fd_count(server.pid)
        probe = self.probe(server, max_seconds=90)
        events = []

        # The first run warms the allocator up; the second must not cost more memory.
        started = time.monotonic()
        warm_up = run_in_netns(server, lambda: self.flood(server, events), timeout=30)
        log(f"floods: first run {time.monotonic() - started:.1f} s")
        self.check_flood(warm_up, "first run")
        self.assertDescriptorsBack(server, fds_before + 2, "the first run")  # the probe holds two connections
        rss_warm = settled_memory(server.pid)

        started = time.monotonic()
        measured = run_in_netns(server, lambda: self.flood(server, events), timeout=30)
        log(f"floods: second run {time.monotonic() - started:.1f} s")
        self.check_flood(measured, "second run")
        self.assertDescriptorsBack(server, fds_before + 2, "the second run")
        rss_after = settled_memory(server.pid, back_to=rss_warm)

        samples = probe.stop()
        self.assertDescriptorsBack(server, fds_before, "the probe's end")
        self.assertTrue(server.alive(), server.log.lines()[-20:])
        self.assertLatency(samples, "floods", FLOOD_LATENCY_P99_LIMIT, events)
        log(f"floods: RssAnon {rss_warm} kB after the first run, {rss_after} kB after the second "
            f"({rss_after - rss_warm:+d} kB)")
        if not harness.sanitized():  # ASan's quarantine keeps freed memory on purpose
            self.assertLessEqual(rss_after - rss_warm, RSS_MARGIN_KB, "memory grew from one run to the next")


if __name__ == "__main__":
    unittest.main()
