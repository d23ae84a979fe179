#!/usr/bin/env python3
"""Opens many idle TLS connections to a server and reports what they cost it in memory.

Each connection does a full TLS handshake (ALPN h2 or http/1.1), then:

* http/1.1: one GET and its (empty) answer;
* h2: the client preface with an empty SETTINGS frame, the server's SETTINGS, our ACK.

After that it sits idle. The servers close a connection after 3 s without
activity, so all connections are opened as fast as this one process can
manage (a bounded number of handshakes in flight) and the server's resident
memory is read the moment the last one is up. If opening takes longer than
the keep-alive interval, each connection sends one request every `--keepalive`
seconds after its last activity (an HTTP/2 PING would not count as activity),
and the result says so: then the reading is "kept alive", not "in window".

The resident memory is the sum of VmRSS over the given pids (for nginx the
master and its worker, for h2o the server and its key process), read once
just before the first connection and once right after the last.

Prints one JSON object on stdout. Every wait is bounded.
"""

import argparse
import asyncio
import json
import ssl
import sys
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_HEADERS, FRAME_SETTINGS = 0x1, 0x4
FLAG_ACK, FLAG_END_STREAM, FLAG_END_HEADERS = 0x1, 0x1, 0x4
# GET https://localhost/ in HPACK: indexed :method GET, :scheme https, :path /,
# then :authority as a literal without indexing (name index 1).
H2_REQUEST_BLOCK = b"\x82\x87\x84\x01\x09localhost"
H1_REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


class Conn:
    def __init__(self, reader, writer, proto):
        self.reader, self.writer, self.proto = reader, writer, proto
        self.last_activity = time.monotonic()
        self.next_stream = 1
        self.closed = False

    async def read_h1_answer(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise ConnectionError("unexpected answer: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))

    async def read_frame(self):
        header = await self.reader.readexactly(9)
        length = int.from_bytes(header[:3], "big")
        payload = await self.reader.readexactly(length) if length else b""
        return header[3], header[4], payload

    async def start(self):
        if self.proto == "h1":
            self.writer.write(H1_REQUEST)
            await self.writer.drain()
            await self.read_h1_answer()
        else:
            self.writer.write(H2_PREFACE + frame(FRAME_SETTINGS, 0, 0))
            await self.writer.drain()
            while True:
                kind, flags, _ = await self.read_frame()
                if kind == FRAME_SETTINGS and not flags & FLAG_ACK:
                    break
            self.writer.write(frame(FRAME_SETTINGS, FLAG_ACK, 0))
            await self.writer.drain()
        self.last_activity = time.monotonic()

    async def drain(self):
        """Reads and drops whatever the server sends (answers, SETTINGS ACK, GOAWAY) until it closes."""
        try:
            while await self.reader.read(65536):
                pass
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        self.closed = True

    async def keep_alive(self, interval, counter):
        """Sends a request `interval` seconds after the last activity; `drain` takes the answers."""
        try:
            while not self.closed:
                await asyncio.sleep(max(0.0, self.last_activity + interval - time.monotonic()))
                if self.closed:
                    break
                if self.proto == "h1":
                    self.writer.write(H1_REQUEST)
                else:
                    self.writer.write(frame(FRAME_HEADERS, FLAG_END_STREAM | FLAG_END_HEADERS, self.next_stream,
                                            H2_REQUEST_BLOCK))
                    self.next_stream += 2
                await self.writer.drain()
                counter[0] += 1
                self.last_activity = time.monotonic()
        except (ConnectionError, OSError, ssl.SSLError):
            self.closed = True

    def still_open(self):
        return not self.closed and not self.writer.is_closing()


async def main(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["h2"] if args.proto == "h2" else ["http/1.1"])

    conns, failures, kept_alive = [], [], [0]
    gate = asyncio.Semaphore(args.in_flight)
    tasks = []

    async def open_one():
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(args.host, args.port, ssl=ctx, server_hostname="localhost"),
                    args.timeout)
                conn = Conn(reader, writer, args.proto)
                await asyncio.wait_for(conn.start(), args.timeout)
            except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
                failures.append(type(e).__name__ + ": " + str(e))
                return
            conns.append(conn)
            tasks.append(asyncio.ensure_future(conn.drain()))
            tasks.append(asyncio.ensure_future(conn.keep_alive(args.keepalive, kept_alive)))

    before = rss_kib(args.pids)
    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(open_one() for _ in range(args.count))), args.open_limit)
    opened_at = time.monotonic()
    after = rss_kib(args.pids)
    first_activity = min((c.last_activity for c in conns), default=opened_at)
    open_now = sum(1 for c in conns if c.still_open())

    result = {
        "proto": args.proto,
        "requested": args.count,
        "opened": len(conns),
        "open_at_reading": open_now,
        "failed": len(failures),
        "failure_sample": failures[:3],
        "open_seconds": round(opened_at - started, 3),
        "keepalive_requests_before_reading": kept_alive[0],
        # In window: nothing had to be kept alive and the oldest connection was
        # still younger than the servers' 3 s idle timeout at the reading.
        "mode": "in-window" if kept_alive[0] == 0 and opened_at - first_activity < 3.0 else "kept-alive",
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_conn": round((after - before) / len(conns), 2) if conns else None,
    }

    for t in tasks:
        t.cancel()
    for c in conns:
        c.writer.transport.abort()
    await asyncio.sleep(0.2)
    print(json.dumps(result))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--proto", choices=("h1", "h2"), required=True)
    p.add_argument("--count", type=int, default=5000)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--pids", type=int, nargs="+", required=True, help="server processes whose RSS is summed")
    p.add_argument("--in-flight", type=int, default=256, help="handshakes in flight at once")
    p.add_argument("--keepalive", type=float, default=2.0, help="seconds of quiet before a keep-alive request")
    p.add_argument("--timeout", type=float, default=10.0, help="limit for one connection's set-up")
    p.add_argument("--open-limit", type=float, default=60.0, help="limit for opening them all")
    sys.exit(asyncio.run(main(p.parse_args())))
