"""An HTTP/2 client for the end-to-end tests, over a TLS socket from harness.

`H2Client` keeps its own parse of every frame the server sends (hyperframe
for the framing, hpack for header blocks), so a test can check the exact
frames, flags and header lists. On top of that it runs one of two ways:

* with python-h2 (the default): h2 makes the preface, requests, DATA and
  flow control, and checks the server's frames as an independent peer; its
  events are kept in `events`.
* raw (`raw=True`): no h2 at all. The test writes the preface and frames
  itself (`start`, `send_frames`, `send_headers`, `raw_frame`), which lets it send what
  h2 refuses to, and keep talking after a GOAWAY, where h2 would not.

Header blocks the test builds itself are encoded as never-indexed literals,
so they leave the server's HPACK table as h2's own encoder expects it.
Every read has a deadline; the socket is closed by the test's cleanup.
"""

import socket
import ssl
import struct
import time

import h2.config
import h2.connection
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

import harness

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
FRAME_SIZE_ERROR = 0x6
INADEQUATE_SECURITY = 0xC

LAST_STREAM_MAX = 2**31 - 1  # the last_stream_id of a graceful shutdown's first GOAWAY
SEND_TIMEOUT = 5.0


def context(protocols=("h2",), version=None, ciphers=None):
    """TLS client settings offering the ALPN protocols given, the server's certificate unchecked."""
    ctx = harness.client_context(version, version)
    ctx.set_alpn_protocols(list(protocols))
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


def request_headers(method="GET", path="/", authority="localhost:8080", extra=()):
    """The header list of a request; path None leaves :scheme and :path out (CONNECT)."""
    headers = [(":method", method)]
    if path is not None:
        headers += [(":scheme", "https"), (":path", path)]
    headers.append((":authority", authority))
    return headers + list(extra)


FRAME_TYPES = {"DATA": 0x0, "HEADERS": 0x1, "PRIORITY": 0x2, "RST_STREAM": 0x3, "SETTINGS": 0x4,
               "PUSH_PROMISE": 0x5, "PING": 0x6, "GOAWAY": 0x7, "WINDOW_UPDATE": 0x8, "CONTINUATION": 0x9}


def raw_frame(kind, stream_id, payload=b"", flags=0):
    """Frame bytes as given, for frames hyperframe will not build (on the wrong stream, of a wrong size)."""
    return struct.pack(">I", len(payload))[1:] + bytes([FRAME_TYPES[kind], flags]) + \
        struct.pack(">I", stream_id) + payload


def encode_block(headers):
    """A header block that neither reads nor changes the HPACK dynamic table."""
    return hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(n, v) for n, v in headers])


def headers_frame(stream_id, headers, end_stream=True):
    """One HEADERS frame holding the whole header block."""
    flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
    return HeadersFrame(stream_id, encode_block(headers), flags=flags)


def describe(frame):
    """One frame, briefly, for failure messages."""
    name = type(frame).__name__.removesuffix("Frame").upper()
    text = f"{name}[{frame.stream_id}]"
    if frame.flags:
        text += "{" + "|".join(sorted(frame.flags)) + "}"
    if isinstance(frame, SettingsFrame):
        text += str(dict(frame.settings))
    elif isinstance(frame, WindowUpdateFrame):
        text += f"+{frame.window_increment}"
    elif isinstance(frame, GoAwayFrame):
        text += f"(last={frame.last_stream_id}, error={frame.error_code:#x}, {frame.additional_data!r})"
    elif isinstance(frame, RstStreamFrame):
        text += f"(error={frame.error_code:#x})"
    elif isinstance(frame, DataFrame):
        text += f"({len(frame.data)} bytes)"
    if getattr(frame, "header_list", None) is not None:
        text += str(frame.header_list)
    return text


class H2Client:
    def __init__(self, sock, raw=False, validate=True):
        """sock: a TLS socket with "h2" negotiated. validate=False lets h2 send header lists it would refuse."""
        self.sock = sock
        self.raw = raw
        self.h2 = None
        if not raw:
            config = h2.config.H2Configuration(
                client_side=True, header_encoding="utf-8",
                validate_outbound_headers=validate, normalize_outbound_headers=validate)
            self.h2 = h2.connection.H2Connection(config)
        # Every frame received, in order, with .received_at (monotonic); HEADERS
        # also carry .header_list [(name, value)] once their block is complete.
        self.frames = []
        self.events = []  # h2's events, when h2 runs
        self.closed_at = None  # monotonic time the server's close was seen
        self._buffer = b""
        self._decoder = hpack.Decoder()
        self._open_block = None  # a HEADERS frame waiting for its CONTINUATION
        self._read_at = None

    # -- sending

    def send_raw(self, data):
        self.sock.settimeout(SEND_TIMEOUT)  # a read may have left a nearly spent one
        self.sock.sendall(data)

    def flush(self):
        if self.h2:
            data = self.h2.data_to_send()
            if data:
                self.send_raw(data)

    def start(self):
        """The client preface: h2's, or the magic and an empty SETTINGS when raw."""
        if self.h2:
            self.h2.initiate_connection()
            self.flush()
        else:
            self.send_raw(PREFACE + SettingsFrame(0).serialize())

    def send_frames(self, *frames):
        self.send_raw(b"".join(f.serialize() for f in frames))

    def send_headers(self, stream_id, headers, end_stream=True):
        """A HEADERS frame written by hand (raw), or through h2."""
        if self.h2:
            self.h2.send_headers(stream_id, headers, end_stream=end_stream)
            self.flush()
        else:
            self.send_frames(headers_frame(stream_id, headers, end_stream))

    def request(self, method="GET", path="/", extra=(), end_stream=True):
        """Opens the next stream through h2; returns its id."""
        stream_id = self.h2.get_next_available_stream_id()
        self.send_headers(stream_id, request_headers(method, path, extra=extra), end_stream)
        return stream_id

    def upload(self, sizes, timeout=10.0):
        """Sends sizes[stream_id] body bytes on each stream, ending it, as flow control allows.

        True once everything is sent; False when the server stopped granting
        credit for `timeout` seconds or closed."""
        left = dict(sizes)
        deadline = time.monotonic() + timeout
        while left:
            sent = False
            for stream_id in list(left):
                n = min(left[stream_id], self.h2.local_flow_control_window(stream_id),
                        self.h2.max_outbound_frame_size)
                if n > 0 or left[stream_id] == 0:
                    left[stream_id] -= n
                    self.h2.send_data(stream_id, b"u" * n, end_stream=left[stream_id] == 0)
                    sent = True
                if left[stream_id] == 0:
                    del left[stream_id]
            self.flush()
            if not sent and not self.pump_until(deadline):
                return False
        return True

    # -- receiving

    def _recv(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError()
        self.sock.settimeout(remaining)
        try:
            return self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            raise TimeoutError() from None
        except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            return b""
        except ssl.SSLError as e:
            if "APPLICATION_DATA_AFTER_CLOSE_NOTIFY" in str(e):  # the server's close, seen late
                return b""
            raise

    def _parse(self, data):
        self._buffer += data
        while len(self._buffer) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(self._buffer[:9]))
            if len(self._buffer) < 9 + length:
                return
            frame.parse_body(memoryview(self._buffer[9:9 + length]))
            self._buffer = self._buffer[9 + length:]
            self._record(frame)

    def _record(self, frame):
        frame.received_at = self._read_at
        self.frames.append(frame)
        if isinstance(frame, HeadersFrame):
            frame.block = bytes(frame.data)
            self._open_block = frame
        elif isinstance(frame, ContinuationFrame) and self._open_block is not None:
            self._open_block.block += bytes(frame.data)
        if isinstance(frame, (HeadersFrame, ContinuationFrame)) and "END_HEADERS" in frame.flags:
            block, self._open_block = self._open_block, None
            if block is not None:
                block.header_list = [(n.decode("latin-1"), v.decode("latin-1"))
                                     for n, v in self._decoder.decode(block.block, raw=True)]
        if self.raw and isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            try:
                self.send_frames(SettingsFrame(0, flags=["ACK"]))
            except OSError:
                pass

    def pump(self, deadline):
        """Reads what arrives once; False when the server has closed. Raises TimeoutError."""
        if self.closed_at is not None:
            return False
        data = self._recv(deadline)
        if not data:
            self.closed_at = time.monotonic()
            return False
        self._read_at = time.monotonic()
        self._parse(data)
        if self.h2:
            self.events += self.h2.receive_data(data)
            try:
                self.flush()
            except OSError:
                pass
        return True

    def pump_until(self, deadline):
        """pump, with False in place of a timeout."""
        try:
            return self.pump(deadline)
        except TimeoutError:
            return False

    def wait_for(self, condition, timeout=3.0):
        """Reads until condition() holds; False if the server closed or time ran out first."""
        deadline = time.monotonic() + timeout
        while not condition():
            if not self.pump_until(deadline):
                return condition()
        return True

    def drain(self, seconds):
        """Reads (recording frames) whatever arrives for that long, or until the server closes."""
        deadline = time.monotonic() + seconds
        while self.pump_until(deadline):
            pass

    def wait_closed(self, timeout=3.0):
        """Reads (recording frames) until the server closes; False if it did not within timeout."""
        deadline = time.monotonic() + timeout
        while self.closed_at is None:
            if not self.pump_until(deadline) and self.closed_at is None:
                return False
        return True

    # -- what arrived

    def on_stream(self, stream_id):
        return [f for f in self.frames if f.stream_id == stream_id]

    def of_type(self, kind):
        return [f for f in self.frames if isinstance(f, kind)]

    def goaways(self):
        return self.of_type(GoAwayFrame)

    def answered(self, stream_id):
        """Whether a HEADERS frame has arrived on the stream."""
        return any(isinstance(f, HeadersFrame) for f in self.on_stream(stream_id))

    def transcript(self):
        return " ".join(map(describe, self.frames)) + (" <closed>" if self.closed_at is not None else "")
