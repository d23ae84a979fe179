"""The whole TLS stream of the real binary against a peer that stops reading.

The peer runs Python's TLS over memory BIOs on a socket of its own, so every
byte the server sends is seen as it came off the wire. It has a 4 KiB
receive buffer (and the server's namespace caps TCP send buffers at 64 KiB),
writes a large burst in one go (pipelined HTTP/1.1 requests, HTTP/2
requests, an HTTP/2 PING or SETTINGS flood), reads nothing for 1.5 s while
the server's writes block, then reads everything. Each case checks, over
TLS 1.2 (OpenSSL's records) and TLS 1.3 (our records, or OpenSSL's in the
build with TRIVANE_OPENSSL_RECORDS=1):

* every byte the server sent lies in a well-formed TLS record: no
  plaintext between records, no record over the size TLS allows;
* every answer decrypts, and there is one for every request or control frame;
* the server's CPU time and memory for the connection stay bounded.

A blocked write must never let plaintext out: OpenSSL keeps the bytes of a
write it could not finish and wants the same bytes again, and a stream that
mixed them up with records of its own put answers on the wire in cleartext.

A TLS 1.3 peer that floods KeyUpdate(update_requested) while not reading
seals its own records (Python's ssl cannot send a KeyUpdate): from the
client traffic secret in a key log, with HKDF and the AEAD of the suite
negotiated; Python's ssl still reads the server's. Its answers must not pile
up in the server. Figures are printed to stderr.
"""
import itertools
import os
import random
import re
import select
import shutil
import socket
import ssl
import struct
import tempfile
import time

import hpack
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from hyperframe.frame import (Frame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

import harness
from h2client import PREFACE, encode_block, request_headers
from harness import log

RECEIVE_BUFFER = 4096
SEND_BUFFER = 65536  # the most a TCP socket's send buffer may grow to in the server's namespace
STALL = 1.5  # seconds without reading, well inside the server's 3 s write deadline
SLOW = 4 if harness.sanitized() else 1
FINISH = 30.0 * SLOW  # for reading everything after the stall
OPENSSL_RECORDS = os.environ.get("TRIVANE_OPENSSL_RECORDS") == "1"

# A record's length field: 2^14 plaintext plus the AEAD's expansion, at most 256 in TLS 1.3
# (RFC 8446 5.2) and 2048 in TLS 1.2 (RFC 5246 6.2.3).
MAX_RECORD = {ssl.TLSVersion.TLSv1_2: 2**14 + 2048, ssl.TLSVersion.TLSv1_3: 2**14 + 256}
CONTENT_TYPES = range(20, 24)  # the four record types of TLS 1.2 and 1.3 (RFC 8446 5.1)
ALERT = 21

# The server's CPU time and memory growth for one connection. Measured at most 0.05 s and 0.4 MB
# (release; 0.11 s under ASan+UBSan, whose quarantine of freed blocks makes its memory figures
# meaningless: checked in the other builds only). A server that spun while the peer does not read
# would use the 1.5 s; HTTP/1.1 answers piled up would be 3 MB.
CPU_LIMIT = 0.75 * SLOW
MEMORY_LIMIT_KB = 1.5 * 1024
# The KeyUpdate flood until the idle deadline: 0.3 s on our records (0.7 s under ASan+UBSan), 1.2 s
# on OpenSSL's (which sets up its ciphers anew for each key). Holding every answer, the old stream
# took 2.4 s and 1.5 MB for what it read by then.
KEY_UPDATE_CPU_LIMIT = (2.0 if OPENSSL_RECORDS else 1.0) * SLOW

H1_REQUESTS = 40_000
H1_REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
H1_ANSWER = b"HTTP/1.1 200 OK\r\n"

H2_REQUESTS = 20_000
# The client opens far more streams than the 250 the server allows at once, without reading an
# answer. The server counts a stream as open until its answer is written; every request is padded
# to 96 bytes, so one read (16 KiB) holds fewer than 250, and the server can answer every one.
H2_REQUEST_SIZE = 96
H2_FLOOD = 40_000
INTERNAL_ERROR = 0x2  # nghttp2's code, and ours, for a client that resets too many streams
# KeyUpdate(update_requested) in rounds of 31, each round ended by a record with data (a PING
# acknowledgement, which asks for nothing): the server ends a connection after 32 records in a row
# without data. Answered one by one while the client reads nothing, they would be 1.2 MB.
KEY_UPDATE_ROUNDS = 1_500
KEY_UPDATES_IN_A_ROW = 31
H2_AFTER_KEY_UPDATES = 200  # requests after the flood, answered once the server has read it all
IDLE_DEADLINE = 3.0  # an HTTP/2 connection without an open stream
PING_DATA = b"!stalled"
MAX_WINDOW = 2**31 - 1


def tls_record_fault(wire, max_length, cut_allowed):
    """Where the bytes stop being a sequence of well-formed TLS records, or None. The last record may be
    cut off when cut_allowed: still arriving, or the connection cut without close_notify."""
    at = 0
    while at < len(wire):
        if len(wire) - at < 5:
            if cut_allowed:
                return None
            return f"{len(wire) - at} bytes after the last whole record at {at}: {bytes(wire[at:at + 40])!r}"
        kind, version, length = struct.unpack_from(">BHH", wire, at)
        if kind not in CONTENT_TYPES or not (version == 0x0303 or (version == 0x0301 and kind == ALERT)):
            return f"no record at byte {at} of {len(wire)}: {bytes(wire[at:at + 40])!r}"
        if length > max_length:
            return f"a record of {length} bytes at {at}"
        if at + 5 + length > len(wire):
            if cut_allowed:
                return None
            return f"the record at {at} is cut off after {len(wire) - at - 5} of its {length} bytes"
        at += 5 + length
    return None


def process_usage(pid):
    """CPU seconds used so far, VmRSS and VmHWM in KiB."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f)
    return cpu, int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


class ClientRecords:
    """The client's TLS 1.3 records sealed here, from its first application traffic secret: Python's ssl
    cannot send a KeyUpdate."""

    SUITES = {"TLS_AES_128_GCM_SHA256": (AESGCM, 16, "sha256"), "TLS_AES_256_GCM_SHA384": (AESGCM, 32, "sha384"),
              "TLS_CHACHA20_POLY1305_SHA256": (ChaCha20Poly1305, 32, "sha256")}

    def __init__(self, suite, secret):
        self._aead, self._key_length, self._hash = self.SUITES[suite]
        self._use(secret)

    def _use(self, secret):
        self._secret = secret
        self._cipher = self._aead(harness.hkdf_expand_label(secret, b"key", self._key_length, self._hash))
        self._iv = harness.hkdf_expand_label(secret, b"iv", 12, self._hash)
        self._sequence = 0

    def seal(self, content_type, data):
        inner = data + bytes([content_type])
        header = struct.pack(">BHH", 23, 0x0303, len(inner) + 16)
        nonce = bytes(a ^ b for a, b in zip(self._iv, self._sequence.to_bytes(12, "big")))
        self._sequence += 1
        return header + self._cipher.encrypt(nonce, inner, header)

    def application_data(self, data):
        return b"".join(self.seal(23, data[i:i + 2**14]) for i in range(0, len(data), 2**14))

    def key_update(self):
        """KeyUpdate(update_requested); the records after it use the next secret."""
        record = self.seal(22, b"\x18\x00\x00\x01\x01")
        self._use(harness.hkdf_expand_label(self._secret, b"traffic upd", len(self._secret), self._hash))
        return record


class StalledPeer:
    """A TLS client on a socket of its own: sends what it is given, reads only when told to, and keeps
    every byte the server sent (`wire`)."""

    def __init__(self, server, version, alpn, keylog=None):
        self.sock = server.socket()
        self.pieces = None  # a random.Random once the peer sends its bytes in pieces of 1 to 1,500
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)  # before the connect
        self.sock.settimeout(3.0)
        self.sock.connect(("127.0.0.1", harness.PORT))
        self.sock.setblocking(False)
        ctx = harness.client_context(version, version)
        ctx.set_alpn_protocols([alpn])
        if keylog:
            ctx.keylog_filename = keylog
        self.keylog = keylog
        self.records = None  # ClientRecords once it seals what the client sends
        self.producer = None  # more to send, sealed on demand
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.wire = bytearray()
        self.unsent = bytearray()
        self.plain_bytes = 0
        self.closed = False  # the server's close_notify, FIN or reset
        self.close_notify = False
        self.closed_at = None  # monotonic
        self.error = None  # what the client's TLS refused

    def close(self):
        self.sock.close()

    def handshake(self, timeout=3.0 * SLOW):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            self.unsent += self.outgoing.read()
            self._run(lambda: self.incoming.pending or self.closed, deadline)
            if time.monotonic() >= deadline or self.closed:
                raise AssertionError("no handshake: " + ("closed" if self.closed else "timed out"))
        self.unsent += self.outgoing.read()

    def seal_own_records(self):
        """From now on the client's records are sealed by ClientRecords, not by Python's ssl (which is left
        to read the server's)."""
        with open(self.keylog) as f:
            secret = next(line.split()[2] for line in f if line.startswith("CLIENT_TRAFFIC_SECRET_0 "))
        self.records = ClientRecords(self.tls.cipher()[0], bytes.fromhex(secret))

    def send(self, plain):
        if self.records:
            self.unsent += self.records.application_data(plain)
        else:
            self.tls.write(plain)
            self.unsent += self.outgoing.read()

    def send_sealed(self, chunks):
        """Records sealed by the caller, taken from the iterator as the socket takes them: what is sealed
        goes out while the rest is being sealed."""
        self.producer = iter(chunks)

    def split_anywhere(self, seed):
        """From now on the bytes go out in pieces of random size, each its own segment: records and
        frames cut at any byte."""
        self.pieces = random.Random(seed)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def stall(self, seconds=STALL):
        """Sends what is queued for that long, reading nothing."""
        self._run(lambda: False, time.monotonic() + seconds, read=False)

    def read_all(self, on_plain, done, timeout=FINISH):
        """Sends what is queued, reads and decrypts (handing the plaintext to on_plain) until done(), the
        server's close, a TLS error or the timeout."""
        self._run(done, time.monotonic() + timeout, on_plain=on_plain)

    def _run(self, done, deadline, read=True, on_plain=None):
        while not done() and not self.closed and self.error is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            while self.producer and len(self.unsent) < RECEIVE_BUFFER:  # seals no more than the socket takes
                chunk = next(self.producer, None)
                if chunk is None:
                    self.producer = None
                else:
                    self.unsent += chunk
            want_write = [self.sock] if self.unsent else []
            readable, writable, _ = select.select([self.sock] if read else [], want_write, [], remaining)
            if writable:
                try:
                    size = self.pieces.randint(1, 1500) if self.pieces else 1 << 18
                    del self.unsent[:self.sock.send(self.unsent[:size])]
                except BlockingIOError:
                    pass
                except OSError:
                    self.unsent.clear()  # the server has gone; what it sent is still to be read
            if readable:
                self._receive(on_plain)

    def _receive(self, on_plain):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.wire += data
            self.incoming.write(data)
        else:
            self.closed = True
            self.incoming.write_eof()
        if self.closed and self.closed_at is None:
            self.closed_at = time.monotonic()
        if on_plain is None:
            return  # the handshake reads for itself
        while True:
            try:
                plain = self.tls.read(1 << 17)
            except (ssl.SSLWantReadError, ssl.SSLEOFError):
                break
            except ssl.SSLZeroReturnError:
                self.closed = self.close_notify = True
                self.closed_at = self.closed_at or time.monotonic()
                break
            except ssl.SSLError as e:
                self.error = e
                break
            if not plain:
                break
            self.plain_bytes += len(plain)
            on_plain(plain)
        reply = self.outgoing.read()
        if reply and self.records:
            self.error = f"Python's ssl wanted to send {len(reply)} bytes under keys it no longer has"
        self.unsent += reply


class Http1Answers:
    """Counts answer status lines in the decrypted stream."""

    def __init__(self):
        self.count = 0
        self.others = 0
        self._tail = b""

    def __call__(self, plain):
        text = self._tail + plain
        self.count += text.count(H1_ANSWER)
        self.others += text.count(b"HTTP/1.1 ") - text.count(H1_ANSWER)
        self._tail = text[-(len(H1_ANSWER) - 1):]


class Http2Frames:
    """Parses the decrypted stream as HTTP/2 frames and counts what the test waits for."""

    def __init__(self):
        self._buffer = b""
        self._decoder = hpack.Decoder()
        self.answers = 0
        self.not_200 = []
        self.ping_acks = 0
        self.settings_acks = 0
        self.server_settings = 0
        self.goaway = None

    def __call__(self, plain):
        self._buffer += plain
        at = 0
        while len(self._buffer) - at >= 9:
            frame, length = Frame.parse_frame_header(memoryview(self._buffer[at:at + 9]))
            if len(self._buffer) - at - 9 < length:
                break
            frame.parse_body(memoryview(self._buffer[at + 9:at + 9 + length]))
            at += 9 + length
            self._record(frame)
        self._buffer = self._buffer[at:]

    def _record(self, frame):
        if isinstance(frame, HeadersFrame):
            # Every answer is a single HEADERS frame with END_HEADERS and END_STREAM.
            fields = dict(self._decoder.decode(bytes(frame.data)))
            if fields.get(":status") != "200" or "END_STREAM" not in frame.flags:
                self.not_200.append((frame.stream_id, fields, sorted(frame.flags)))
            self.answers += 1
        elif isinstance(frame, PingFrame) and "ACK" in frame.flags and frame.opaque_data == PING_DATA:
            self.ping_acks += 1
        elif isinstance(frame, SettingsFrame):
            if "ACK" in frame.flags:
                self.settings_acks += 1
            else:
                self.server_settings += 1
        elif isinstance(frame, GoAwayFrame):
            self.goaway = (frame.last_stream_id, frame.error_code, bytes(frame.additional_data))


def h2_request(stream_id, block):
    """A request's HEADERS frame, padded to H2_REQUEST_SIZE bytes."""
    padding = H2_REQUEST_SIZE - 9 - 1 - len(block)
    payload = bytes([padding]) + block + bytes(padding)
    flags = 0x1 | 0x4 | 0x8  # END_STREAM, END_HEADERS, PADDED
    return struct.pack(">I", len(payload))[1:] + bytes([0x1, flags]) + struct.pack(">I", stream_id) + payload


# Cleartext an answer would show on the wire: a status line, a PING or SETTINGS acknowledgement, or
# an answer's HEADERS frame (":status: 200" from the static table first). Six bytes or more fixed:
# in a run's ciphertext by chance, less likely than one in 10^8.
H1_CLEARTEXT = re.compile(re.escape(H1_ANSWER))
H2_CLEARTEXT = {
    "requests": re.compile(rb"\x00\x00.\x01\x05\x00.{3}\x88", re.S),
    "PING flood": re.compile(re.escape(PING_DATA)),
    "SETTINGS flood": re.compile(re.escape(SettingsFrame(0, flags=["ACK"]).serialize())),
}


def h2_burst(kind):
    """The burst's bytes, the Http2Frames counter of its answers, and how many there must be."""
    if kind == "requests":
        block = encode_block(request_headers())
        return b"".join(h2_request(2 * i + 1, block) for i in range(H2_REQUESTS)), "answers", H2_REQUESTS
    if kind == "reset flood":
        # Each request cancelled right behind its HEADERS: answered or not, whichever the server did first.
        block = encode_block(request_headers())
        cancel = lambda i: RstStreamFrame(2 * i + 1, error_code=8).serialize()
        return b"".join(h2_request(2 * i + 1, block) + cancel(i) for i in range(H2_REQUESTS)), "answers", H2_REQUESTS
    if kind == "PING flood":
        return PingFrame(0, PING_DATA).serialize() * H2_FLOOD, "ping_acks", H2_FLOOD
    # Two entries each, so that one read holds fewer of them than the 1,000 acknowledgements the
    # server queues at most before it sends (of empty ones, 1,820 would fit in a read). The
    # count includes the acknowledgement of the preface's SETTINGS.
    settings = SettingsFrame(0, settings={SettingsFrame.ENABLE_PUSH: 0, SettingsFrame.INITIAL_WINDOW_SIZE: MAX_WINDOW})
    return settings.serialize() * H2_FLOOD, "settings_acks", H2_FLOOD + 1


VERSIONS = [("TLS 1.2", ssl.TLSVersion.TLSv1_2),
            ("TLS 1.3 (OpenSSL's records)" if OPENSSL_RECORDS else "TLS 1.3 (our records)", ssl.TLSVersion.TLSv1_3)]


def small_send_buffers(server):
    """Caps the namespace's TCP send buffers before the server opens its port, so that its writes block
    after a few answers and many times over, not only once megabytes have piled up in the kernel."""
    done = server.run(["sysctl", "-q", "-w", f"net.ipv4.tcp_wmem=4096 16384 {SEND_BUFFER}"])
    if done.returncode != 0:
        raise AssertionError(f"sysctl in the namespace: {done.stderr.decode(errors='replace')}")


class StalledReader(harness.ServerCase):
    def start(self, **options):
        return super().start(before_exec=small_send_buffers, **options)

    def connect(self, server, version, alpn):
        peer = StalledPeer(server, version, alpn)
        self.addCleanup(peer.close)
        peer.handshake()
        self.assertEqual(peer.tls.selected_alpn_protocol(), alpn)
        return peer

    def stall_and_read(self, what, server, peer, on_plain, done):
        """The burst queued on peer goes out with nothing read for STALL seconds, then everything is read.
        Checks that the server was indeed held up: its socket's send queue full."""
        peer.stall()
        _, queued, _ = server.client_sockets().get(peer.sock.getsockname()[1], (None, 0, 0))
        log(f"{what}: after {STALL} s unread, {queued:,} bytes in the server's send queue")
        self.assertGreater(queued, SEND_BUFFER // 4, f"{what}: the server's writes did not block")
        peer.read_all(on_plain, done)

    def check(self, what, server, peer, version, before, cleartext, answered, expected, fault=None,
              cpu_limit=CPU_LIMIT):
        """The checks every case ends with; `fault` is what the protocol reader saw amiss, if anything."""
        cpu, rss, hwm = process_usage(server.pid)
        cpu_used, rss_grown, hwm_grown = cpu - before[0], rss - before[1], hwm - before[2]
        log(f"{what}: {len(peer.wire):,} bytes from the server, {peer.plain_bytes:,} decrypted, "
            f"{answered:,} of {expected:,} answered{', closed' if peer.closed else ''}; server CPU {cpu_used:.2f} s, "
            f"VmRSS {rss_grown:+,} KiB, VmHWM {hwm_grown:+,} KiB")
        found = cleartext.search(peer.wire)
        self.assertIsNone(found and f"at byte {found.start()} of {len(peer.wire)}: "
                          f"{bytes(peer.wire[found.start():found.start() + 60])!r}", f"{what}: cleartext on the wire")
        self.assertIsNone(tls_record_fault(peer.wire, MAX_RECORD[version], not peer.close_notify),
                          f"{what}: the bytes on the wire")
        self.assertIsNone(peer.error, f"{what}: the client's TLS")
        self.assertIsNone(fault, what)
        self.assertEqual(answered, expected, f"{what}: answers")
        self.assertLess(cpu_used, cpu_limit, f"{what}: the server's CPU seconds")
        if not harness.sanitized():
            self.assertLess(max(rss_grown, hwm_grown), MEMORY_LIMIT_KB, f"{what}: the server's memory growth, KiB")

    def test_http1_pipelined_requests(self):
        for (name, version), split in itertools.product(VERSIONS, (False, True)):
            with self.subTest(name, split=split):
                what = f"HTTP/1.1, {name}{', split anywhere' if split else ''}"
                server = self.start()
                before = process_usage(server.pid)
                peer = self.connect(server, version, "http/1.1")
                if split:
                    peer.split_anywhere(H1_REQUESTS)
                peer.send(H1_REQUEST * H1_REQUESTS)
                answers = Http1Answers()
                self.stall_and_read(what, server, peer, answers, lambda: answers.count + answers.others >= H1_REQUESTS)
                fault = f"{answers.others} other answers" if answers.others else None
                self.check(what, server, peer, version, before, H1_CLEARTEXT, answers.count, H1_REQUESTS, fault)

    def test_http2_bursts(self):
        # Split anywhere: the peer's records and frames cut at any byte, each piece its own segment.
        for kind, split in (("requests", False), ("requests", True), ("PING flood", False), ("SETTINGS flood", False)):
            burst, counter, expected = h2_burst(kind)
            for name, version in VERSIONS:
                with self.subTest(kind, version=name, split=split):
                    what = f"HTTP/2 {kind}, {name}{', split anywhere' if split else ''}"
                    server = self.start()
                    before = process_usage(server.pid)
                    peer = self.connect(server, version, "h2")
                    frames = Http2Frames()
                    # The prefaces both ways, the server's SETTINGS acknowledged, and all the window there is.
                    peer.send(PREFACE + SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: MAX_WINDOW})
                              .serialize() + WindowUpdateFrame(0, MAX_WINDOW - 65535).serialize())
                    peer.read_all(frames, lambda: frames.server_settings, timeout=3.0 * SLOW)
                    self.assertEqual(frames.server_settings, 1, f"{what}: the server's preface")
                    if split:
                        peer.split_anywhere(len(burst))
                    peer.send(SettingsFrame(0, flags=["ACK"]).serialize() + burst)
                    self.stall_and_read(what, server, peer, frames, lambda: getattr(frames, counter) >= expected)
                    fault = None
                    if frames.goaway is not None:
                        fault = f"GOAWAY {frames.goaway}"
                    elif frames.not_200:
                        fault = f"{len(frames.not_200)} answers not a plain 200, e.g. {frames.not_200[:3]}"
                    self.check(what, server, peer, version, before, H2_CLEARTEXT[kind], getattr(frames, counter),
                               expected, fault)

    def test_http2_reset_flood(self):
        """Requests each cancelled right behind their HEADERS, while the peer reads nothing: the server cuts
        the abuser off with GOAWAY(INTERNAL_ERROR) once its reset budget is spent, and everything it sent until then is whole records
        that decrypt, whole or split anywhere."""
        burst, _, _ = h2_burst("reset flood")
        for (name, version), split in itertools.product(VERSIONS, (False, True)):
            with self.subTest(name, split=split):
                what = f"HTTP/2 reset flood, {name}{', split anywhere' if split else ''}"
                server = self.start()
                before = process_usage(server.pid)
                peer = self.connect(server, version, "h2")
                frames = Http2Frames()
                peer.send(PREFACE + SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: MAX_WINDOW})
                          .serialize() + WindowUpdateFrame(0, MAX_WINDOW - 65535).serialize())
                peer.read_all(frames, lambda: frames.server_settings, timeout=3.0 * SLOW)
                if split:
                    peer.split_anywhere(len(burst))
                peer.send(SettingsFrame(0, flags=["ACK"]).serialize() + burst)
                peer.stall()
                peer.read_all(frames, lambda: frames.goaway is not None)
                log(f"{what}: GOAWAY {frames.goaway}, {frames.answers:,} answers before it")
                self.assertIsNotNone(frames.goaway, f"{what}: no GOAWAY")
                self.assertEqual(frames.goaway[1], INTERNAL_ERROR, f"{what}: GOAWAY {frames.goaway}")
                fault = f"{len(frames.not_200)} answers not a plain 200" if frames.not_200 else None
                self.check(what, server, peer, version, before, H2_CLEARTEXT["requests"], frames.answers,
                           frames.answers, fault)

    def test_http2_key_update_flood(self):
        name = "TLS 1.3 (OpenSSL's records)" if OPENSSL_RECORDS else "TLS 1.3 (our records)"
        what = f"HTTP/2 KeyUpdate flood, {name}"
        server = self.start()
        keylog = os.path.join(tempfile.mkdtemp(prefix="trivane-keylog-"), "keys")
        self.addCleanup(shutil.rmtree, os.path.dirname(keylog), ignore_errors=True)
        before = process_usage(server.pid)
        peer = StalledPeer(server, ssl.TLSVersion.TLSv1_3, "h2", keylog)
        self.addCleanup(peer.close)
        peer.handshake()
        idle_since = time.monotonic()
        peer.seal_own_records()
        frames = Http2Frames()
        peer.send(PREFACE + SettingsFrame(0).serialize())
        peer.read_all(frames, lambda: frames.server_settings, timeout=3.0 * SLOW)
        self.assertEqual(frames.server_settings, 1, f"{what}: the server's preface")
        peer.send(SettingsFrame(0, flags=["ACK"]).serialize())

        def flood(records):
            ack = PingFrame(0, b"ignored!", flags=["ACK"]).serialize()
            for _ in range(KEY_UPDATE_ROUNDS):
                updates = b"".join(records.key_update() for _ in range(KEY_UPDATES_IN_A_ROW))
                yield updates + records.application_data(ack)
            block = encode_block(request_headers())
            yield records.application_data(b"".join(h2_request(2 * i + 1, block) for i in range(H2_AFTER_KEY_UPDATES)))

        peer.send_sealed(flood(peer.records))
        self.stall_and_read(what, server, peer, frames, lambda: frames.answers >= H2_AFTER_KEY_UPDATES)
        # A server that answers every KeyUpdate only as fast as this peer reads them (in 22-byte records
        # through a 4 KiB buffer) may reach its idle deadline first: then the connection must have ended
        # there, not before, with every record until then whole and every answer decrypted.
        expected = H2_AFTER_KEY_UPDATES
        if peer.closed and frames.answers < expected:
            cut_after = peer.closed_at - idle_since
            log(f"{what}: cut {cut_after:.1f} s after the handshake")
            self.assertGreater(cut_after, IDLE_DEADLINE - 0.5, f"{what}: cut before the idle deadline")
            expected = frames.answers
        fault = None
        if frames.goaway is not None and frames.goaway[1] != 0:
            fault = f"GOAWAY {frames.goaway}"
        elif frames.not_200:
            fault = f"{len(frames.not_200)} answers not a plain 200, e.g. {frames.not_200[:3]}"
        self.check(what, server, peer, ssl.TLSVersion.TLSv1_3, before, H2_CLEARTEXT["requests"], frames.answers,
                   expected, fault, cpu_limit=KEY_UPDATE_CPU_LIMIT)
