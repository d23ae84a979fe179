"""HTTP/2 seen from outside: the preface, answers, flow control, many streams,
the idle GOAWAY, inadequate TLS, protocol violations, graceful shutdown and
real clients. Each server runs in its own namespace (see harness.py); frames
are made and read with h2client.py."""

import re
import signal
import ssl
import threading
import time
import unittest
import warnings

from hyperframe.frame import (DataFrame, GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

import h2client
from h2client import (FRAME_SIZE_ERROR, INADEQUATE_SECURITY, LAST_STREAM_MAX, NO_ERROR, PROTOCOL_ERROR, H2Client,
                      encode_block, headers_frame, raw_frame, request_headers)
from harness import ServerCase
from test_service import IMF_FIXDATE, http_date_seconds

TLS10, TLS11, TLS12, TLS13 = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1,
                              ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)
SERVER_SETTINGS = {
    SettingsFrame.MAX_CONCURRENT_STREAMS: 250,
    SettingsFrame.INITIAL_WINDOW_SIZE: 1 << 20,
    SettingsFrame.MAX_HEADER_LIST_SIZE: (1 << 20) + 4096,
    SettingsFrame.ENABLE_PUSH: 0,
}
VIOLATION_LINE = re.compile(r"^http2: protocol error from 127\.0\.0\.1:(\d+): \S")


def in_parallel(*calls, timeout=15.0):
    """Runs the calls in threads; returns their results (the first exception is re-raised)."""
    results = [None] * len(calls)

    def run(i, call):
        try:
            results[i] = ("ok", call())
        except BaseException as e:  # handed back to the test's thread
            results[i] = ("error", e)

    threads = [threading.Thread(target=run, args=(i, c), daemon=True) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0, deadline - time.monotonic()))
    values = []
    for result in results:
        if result is None:
            raise TimeoutError(f"a call did not finish within {timeout} s")
        if result[0] == "error":
            raise result[1]
        values.append(result[1])
    return values


class Http2Case(ServerCase):
    def client(self, server, raw=False, validate=True, context=None, start=True):
        sock = server.tls_connect(context=context or h2client.context())
        self.addCleanup(sock.close)
        self.assertEqual(sock.selected_alpn_protocol(), "h2")
        client = H2Client(sock, raw=raw, validate=validate)
        if start:
            client.start()
        return client

    def assertAnswer(self, client, stream_id, status="200", location=None, head=False):
        """Besides flow-control credit the stream got one frame: HEADERS ending it, with exactly these fields."""
        frames = [f for f in client.on_stream(stream_id) if not isinstance(f, WindowUpdateFrame)]
        self.assertEqual(len(frames), 1, client.transcript())
        frame = frames[0]
        self.assertIsInstance(frame, HeadersFrame, client.transcript())
        self.assertEqual(set(frame.flags), {"END_STREAM", "END_HEADERS"}, client.transcript())
        fields = frame.header_list
        names = [name for name, _ in fields]
        expected = [":status"] + ([] if head else ["content-length"]) + (["location"] if location else []) + ["date"]
        self.assertEqual(sorted(names), sorted(expected), fields)
        self.assertEqual(names[0], ":status", "a pseudo-header must come first")
        values = dict(fields)
        self.assertEqual(values[":status"], status)
        if not head:
            self.assertEqual(values["content-length"], "0")
        if location:
            self.assertEqual(values["location"], location)
        self.assertRegex(values["date"], IMF_FIXDATE)
        self.assertAlmostEqual(http_date_seconds(values["date"]), time.time(), delta=3)

    def violation_lines(self, server):
        return [m for m in map(VIOLATION_LINE.match, server.log.messages()) if m]


class PrefaceAndAnswers(Http2Case):
    def test_alpn_prefers_h2_in_the_servers_order(self):
        server = self.start()
        for offered, chosen in ((["h2"], "h2"), (["http/1.1", "h2"], "h2"), (["h2", "http/1.1"], "h2"),
                                (["http/1.1"], "http/1.1")):
            with self.subTest(offered=offered):
                with server.tls_connect(context=h2client.context(offered)) as sock:
                    self.assertEqual(sock.selected_alpn_protocol(), chosen)

    def test_server_preface(self):
        server = self.start()
        client = self.client(server)
        # The server's own SETTINGS and WINDOW_UPDATE come before it acknowledges the client's SETTINGS.
        self.assertTrue(client.wait_for(lambda: any("ACK" in f.flags for f in client.of_type(SettingsFrame)), 3),
                        client.transcript())
        first, second = client.frames[:2]
        self.assertIsInstance(first, SettingsFrame, client.transcript())
        self.assertNotIn("ACK", first.flags)
        self.assertEqual(dict(first.settings), SERVER_SETTINGS)
        self.assertIsInstance(second, WindowUpdateFrame, client.transcript())
        self.assertEqual(second.stream_id, 0)
        # The connection window is at least one stream's, so one upload alone is never held back by it.
        self.assertGreaterEqual(65535 + second.window_increment, SERVER_SETTINGS[SettingsFrame.INITIAL_WINDOW_SIZE])

    def test_each_request_is_answered_with_one_headers_frame(self):
        cases = [  # (method, :path (None: none), extra fields, body, status, location)
            ("GET", "/any/path?x=1", [], None, "200", None),
            ("HEAD", "/", [], None, "200", None),
            ("POST", "/submit", [("content-type", "text/plain")], b"name=value", "200", None),
            ("PUT", "/thing", [("content-length", "3")], b"abc", "200", None),
            ("DELETE", "/x", [("user-agent", "test"), ("cookie", "a=1"), ("cookie", "b=2")], None, "200", None),
            ("GET", "/a/../b?q=1", [], None, "301", "/b?q=1"),
            ("GET", "//x/./y/", [], None, "301", "/x/y/"),
            ("GET", "/a/b/..", [], None, "301", "/a"),
            ("HEAD", "/a//b", [], None, "301", "/a/b"),
            ("GET", "/..?", [], None, "301", "/?"),
            ("OPTIONS", "*", [], None, "200", None),
            ("CONNECT", None, [], None, "301", "/"),
        ]
        server = self.start()
        # h2 does not check what it sends: CONNECT has neither :scheme nor :path.
        client = self.client(server, validate=False)
        streams = []
        for method, path, extra, body, status, location in cases:
            stream_id = client.h2.get_next_available_stream_id()
            client.send_headers(stream_id, request_headers(method, path, extra=extra), end_stream=body is None)
            if body is not None:
                client.h2.send_data(stream_id, body, end_stream=True)
                client.flush()
            streams.append(stream_id)
        self.assertTrue(client.wait_for(lambda: all(client.on_stream(s) for s in streams), 3), client.transcript())
        client.drain(0.2)  # anything more on these streams would be here by now
        for stream_id, (method, path, extra, body, status, location) in zip(streams, cases):
            with self.subTest(method=method, path=path):
                self.assertAnswer(client, stream_id, status, location, head=method == "HEAD")
        self.assertEqual(client.goaways(), [])
        self.assertEqual(self.violation_lines(server), [], server.log.lines())

    def test_uploads_beyond_the_windows_complete(self):
        server = self.start()
        client = self.client(server)
        # Two 3 MB bodies at once: more than a stream's window each, more than the connection's together.
        streams = [client.request("POST", f"/upload/{i}", end_stream=False) for i in range(2)]
        self.assertTrue(client.upload({s: 3_000_000 for s in streams}, timeout=10), client.transcript()[-2000:])
        after = client.request("GET", "/after")
        self.assertTrue(client.wait_for(lambda: client.answered(after), 3), client.transcript()[-2000:])
        for stream_id in streams + [after]:
            self.assertAnswer(client, stream_id)
        self.assertEqual(client.of_type(RstStreamFrame), [])
        self.assertEqual(client.goaways(), [])

    def test_many_concurrent_streams_on_one_connection(self):
        server = self.start()
        client = self.client(server)
        self.assertTrue(client.wait_for(lambda: client.of_type(SettingsFrame), 3))
        # All open at once: none ends before every one has been answered.
        streams = [client.request("POST", f"/s/{i}", end_stream=False) for i in range(150)]
        self.assertTrue(client.wait_for(lambda: all(client.answered(s) for s in streams), 5),
                        client.transcript()[-2000:])
        for stream_id in streams:
            client.h2.send_data(stream_id, b"", end_stream=True)
        client.flush()
        last = client.request("GET", "/last")
        self.assertTrue(client.wait_for(lambda: client.answered(last), 3))
        for stream_id in streams + [last]:
            self.assertAnswer(client, stream_id)
        self.assertEqual(client.of_type(RstStreamFrame), [])


class IdleConnections(Http2Case):
    def test_goaway_after_three_seconds_without_an_open_stream(self):
        server = self.start()

        def silent_after_preface():
            client = self.client(server, raw=True)
            since = time.monotonic()
            client.wait_closed(6)
            return client, since, 0

        def silent_after_a_request():
            client = self.client(server, raw=True)
            client.send_headers(1, request_headers())
            self.assertTrue(client.wait_for(lambda: client.answered(1), 2))
            since = time.monotonic()
            client.wait_closed(6)
            return client, since, 1

        def pinging_after_a_request():
            # PINGs are answered but do not count as activity.
            client = self.client(server, raw=True)
            client.send_headers(1, request_headers())
            self.assertTrue(client.wait_for(lambda: client.answered(1), 2))
            since = time.monotonic()
            for i in range(12):
                if client.closed_at is not None:
                    break
                try:
                    client.send_frames(PingFrame(0, opaque_data=b"ping%04d" % i))
                except OSError:
                    break
                client.drain(0.5)
            client.wait_closed(2)
            return client, since, 1

        def uploading_within_the_read_time():
            # A stream that stays open past the idle time, its body complete in time, is not cut off.
            client = self.client(server, raw=True)
            client.send_headers(1, request_headers("POST", "/slow"), end_stream=False)
            start = time.monotonic()
            for _ in range(4):
                client.send_frames(DataFrame(1, b"x" * 100))
                client.drain(0.5)
            client.send_frames(DataFrame(1, b"", flags=["END_STREAM"]))
            client.drain(1.5)
            client.send_headers(3, request_headers())
            busy_until = time.monotonic()
            client.wait_for(lambda: client.answered(3), 2)
            return client, start, busy_until

        results = in_parallel(silent_after_preface, silent_after_a_request, pinging_after_a_request,
                              uploading_within_the_read_time)
        for name, (client, since, last_stream) in zip(("preface only", "one request", "pings"), results):
            with self.subTest(name):
                self.assertIsNotNone(client.closed_at, client.transcript())
                goaways = client.goaways()
                self.assertEqual(len(goaways), 1, client.transcript())
                goaway = goaways[0]
                self.assertEqual((goaway.error_code, goaway.last_stream_id), (NO_ERROR, last_stream))
                self.assertIs(client.frames[-1], goaway, client.transcript())
                self.assertGreaterEqual(goaway.received_at - since, 2.5, client.transcript())
                # Bounds for a busy two-core machine and the sanitizer builds.
                self.assertLessEqual(goaway.received_at - since, 5.0, client.transcript())
                self.assertLess(client.closed_at - goaway.received_at, 2.0)
                if name == "pings":
                    acks = [f for f in client.of_type(PingFrame) if "ACK" in f.flags]
                    self.assertGreaterEqual(len(acks), 4, client.transcript())
        with self.subTest("upload within the read time"):
            client, start, busy_until = results[3]
            self.assertGreater(busy_until - start, 3.0)
            self.assertEqual(client.goaways(), [], client.transcript())
            self.assertIsNone(client.closed_at)
            self.assertTrue(client.answered(1) and client.answered(3), client.transcript())
        self.assertTrue(server.alive())


class RequestDeadlines(Http2Case):
    def test_a_request_must_arrive_within_the_read_time_of_its_headers(self):
        """Frames that keep a connection busy do not move a request's deadline: it is cut 3 s after its HEADERS."""
        server = self.start()

        def trickle(name, first, step):
            def run():
                client = self.client(server, raw=True)
                # Our SETTINGS acknowledged first: the raw client's ACK must not cut into a header block.
                self.assertTrue(client.wait_for(lambda: client.of_type(SettingsFrame), 2))
                client.send_raw(first)
                start = time.monotonic()
                for i in range(16):
                    if client.closed_at is not None:
                        break
                    try:
                        client.send_raw(step(i))
                    except OSError:
                        break
                    client.drain(0.5)
                client.wait_closed(3)
                return name, client, start
            return run

        block = encode_block(request_headers("POST", "/"))
        results = in_parallel(
            trickle("pings beside an open stream",
                    headers_frame(1, request_headers("POST", "/"), end_stream=False).serialize(),
                    lambda i: PingFrame(0, opaque_data=b"ping%04d" % i).serialize()),
            trickle("a body one byte at a time",
                    headers_frame(1, request_headers("POST", "/"), end_stream=False).serialize(),
                    lambda i: DataFrame(1, b"x").serialize()),
            trickle("a header block one byte at a time", raw_frame("HEADERS", 1, block[:1]),
                    lambda i: raw_frame("CONTINUATION", 1, block[1 + i:2 + i] if i + 2 < len(block) else b"")),
            timeout=20)
        for name, client, start in results:
            with self.subTest(name):
                self.assertIsNotNone(client.closed_at, client.transcript())
                self.assertLessEqual(client.closed_at - start, 5.0, client.transcript())
                self.assertGreaterEqual(client.closed_at - start, 2.5, client.transcript())
                goaways = client.goaways()
                self.assertEqual([(g.error_code, g.last_stream_id) for g in goaways],
                                 [(NO_ERROR, 0 if "header block" in name else 1)], client.transcript())
                self.assertEqual(client.answered(1), "header block" not in name, client.transcript())
        self.assertTrue(server.alive())


class InadequateSecurity(Http2Case):
    def test_http2_needs_tls12_with_an_aead_suite(self):
        cases = [  # (TLS version, client's suites, refused with INADEQUATE_SECURITY)
            (TLS12, "ECDHE-ECDSA-AES128-SHA", True),
            (TLS12, "ECDHE-ECDSA-AES256-SHA", True),
            (TLS11, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", True),
            (TLS10, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", True),
            (TLS12, "ECDHE-ECDSA-AES128-GCM-SHA256", False),
            (TLS12, "ECDHE-ECDSA-CHACHA20-POLY1305", False),
            (TLS13, None, False),
        ]
        server = self.start(settings="min_version=TLS10\n")
        for version, suites, refused in cases:
            with self.subTest(version=version.name, suites=suites):
                with warnings.catch_warnings():  # about TLS 1.0 and 1.1 on the client side
                    warnings.simplefilter("ignore", DeprecationWarning)
                    ctx = h2client.context(version=version, ciphers=suites)
                client = self.client(server, raw=True, context=ctx, start=False)
                self.assertEqual(client.sock.version(), {TLS10: "TLSv1", TLS11: "TLSv1.1", TLS12: "TLSv1.2",
                                                         TLS13: "TLSv1.3"}[version])
                client.start()
                client.send_headers(1, request_headers())
                if refused:
                    self.assertTrue(client.wait_closed(3), client.transcript())
                    frames = client.frames
                    self.assertIsInstance(frames[0], SettingsFrame, client.transcript())
                    self.assertEqual(dict(frames[0].settings), SERVER_SETTINGS)
                    self.assertIsInstance(frames[-1], GoAwayFrame, client.transcript())
                    self.assertEqual(frames[-1].error_code, INADEQUATE_SECURITY)
                    self.assertEqual(frames[-1].last_stream_id, 0)
                    between = frames[1:-1]
                    self.assertTrue(all(isinstance(f, WindowUpdateFrame) and f.stream_id == 0 for f in between),
                                    client.transcript())
                else:
                    self.assertTrue(client.wait_for(lambda: client.answered(1), 3), client.transcript())
                    self.assertAnswer(client, 1)
                    self.assertEqual(client.goaways(), [])
        self.assertTrue(server.alive())


class ProtocolViolations(Http2Case):
    """What RFC 9113 makes of a broken peer: a connection error (GOAWAY and
    close) or a stream error (RST_STREAM, the connection goes on). Either
    way one log line names the client."""

    def connection_cases(self):
        get = request_headers()
        block = encode_block(get)
        end_headers, end_stream = 0x4, 0x1
        return [  # (what, bytes after the client's preface, GOAWAY error code)
            ("DATA on stream 0", raw_frame("DATA", 0, b"x"), PROTOCOL_ERROR),
            ("HEADERS on stream 0", raw_frame("HEADERS", 0, block, end_headers | end_stream), PROTOCOL_ERROR),
            ("RST_STREAM on stream 0", raw_frame("RST_STREAM", 0, bytes(4)), PROTOCOL_ERROR),
            ("PRIORITY on stream 0", raw_frame("PRIORITY", 0, bytes([0, 0, 0, 1, 16])), PROTOCOL_ERROR),
            ("PING on a stream", raw_frame("PING", 1, bytes(8)), PROTOCOL_ERROR),
            ("SETTINGS on a stream", raw_frame("SETTINGS", 1), PROTOCOL_ERROR),
            ("GOAWAY on a stream", raw_frame("GOAWAY", 1, bytes(8)), PROTOCOL_ERROR),
            ("CONTINUATION without HEADERS", raw_frame("CONTINUATION", 1, block, end_headers), PROTOCOL_ERROR),
            ("HEADERS cut by another frame before its CONTINUATION",
             raw_frame("HEADERS", 1, block, end_stream) + raw_frame("PING", 0, bytes(8)), PROTOCOL_ERROR),
            ("even stream id from the client", headers_frame(2, get).serialize(), PROTOCOL_ERROR),
            ("DATA on an idle stream", raw_frame("DATA", 1, b"x"), PROTOCOL_ERROR),
            ("PUSH_PROMISE from a client", raw_frame("PUSH_PROMISE", 1, bytes([0, 0, 0, 2]) + block, end_headers),
             PROTOCOL_ERROR),
            ("zero WINDOW_UPDATE on the connection", raw_frame("WINDOW_UPDATE", 0, bytes(4)), PROTOCOL_ERROR),
            ("ENABLE_PUSH of 2", raw_frame("SETTINGS", 0, bytes([0, 2, 0, 0, 0, 2])), PROTOCOL_ERROR),
            ("SETTINGS of 5 bytes", raw_frame("SETTINGS", 0, bytes([0, 2, 0, 0, 0])), FRAME_SIZE_ERROR),
            ("PING of 7 bytes", raw_frame("PING", 0, bytes(7)), FRAME_SIZE_ERROR),
        ]

    def stream_cases(self):
        base = request_headers()
        pseudo, regular = base[:4], [("user-agent", "t")]
        return [  # (what, header list opening stream 1, trailers sent once it is answered, or None)
            ("uppercase field name", base + [("X-Upper", "1")], None),
            ("uppercase pseudo-header name", [(":Path" if n == ":path" else n, v) for n, v in base], None),
            ("connection", base + [("connection", "keep-alive")], None),
            ("keep-alive", base + [("keep-alive", "timeout=5")], None),
            ("proxy-connection", base + [("proxy-connection", "close")], None),
            ("transfer-encoding", base + [("transfer-encoding", "chunked")], None),
            ("upgrade", base + [("upgrade", "h2c")], None),
            ("te other than trailers", base + [("te", "gzip")], None),
            ("no :path", [f for f in base if f[0] != ":path"], None),
            ("no :method", [f for f in base if f[0] != ":method"], None),
            ("no :scheme", [f for f in base if f[0] != ":scheme"], None),
            ("empty :path", [(n, "" if n == ":path" else v) for n, v in base], None),
            ("two :path fields", base + [(":path", "/again")], None),
            ("pseudo-header after a regular field", regular + pseudo, None),
            ("unknown pseudo-header", base + [(":foo", "bar")], None),
            ("response pseudo-header in a request", base + [(":status", "200")], None),
            ("pseudo-header in trailers", request_headers("POST"), [(":path", "/")]),
            # In HTTP/2 only OPTIONS may target "*"; anything else is a malformed request.
            ("GET *", request_headers("GET", "*"), None),
            ("POST *", request_headers("POST", "*"), None),
        ]

    def open_raw(self, server):
        client = self.client(server, raw=True, start=False)
        return client, client.sock.getsockname()[1]

    def check_log(self, server, cases, seen_before):
        """One violation line for each case's port, none for any other; cases: [(what, port)]. Each
        client has seen the server's answer to its violation, so the lines are written by now."""
        lines = [m for m in map(VIOLATION_LINE.match, server.log_through_now()) if m]
        ports = [int(m.group(1)) for m in lines[seen_before:]]
        for what, port in cases:
            with self.subTest(what, log=True):
                self.assertEqual(ports.count(port), 1, server.log.lines()[seen_before:])
        self.assertEqual(sorted(ports), sorted(port for _, port in cases), server.log.lines()[seen_before:])

    def test_connection_errors_end_the_connection_with_goaway(self):
        server = self.start()
        seen = len(self.violation_lines(server))
        ports = []
        for what, data, code in self.connection_cases():
            with self.subTest(what):
                client, port = self.open_raw(server)
                ports.append((what, port))
                client.start()
                client.send_raw(data)
                self.assertTrue(client.wait_closed(3), client.transcript())
                goaways = client.goaways()
                self.assertEqual(len(goaways), 1, client.transcript())
                self.assertEqual(goaways[0].error_code, code, client.transcript())
                self.assertEqual(client.of_type(HeadersFrame), [], client.transcript())
        self.check_log(server, ports, seen)
        self.assertTrue(server.alive())

    def test_bad_preface_ends_the_connection(self):
        cases = [  # (what, the client's first bytes)
            ("an HTTP/1.1 request", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            ("a wrong byte in the magic", h2client.PREFACE[:-5] + b"X\r\n\r\n" + SettingsFrame(0).serialize()),
            ("a PING where SETTINGS must come",
             h2client.PREFACE + PingFrame(0).serialize() + SettingsFrame(0).serialize()),
        ]
        server = self.start()
        seen = len(self.violation_lines(server))
        ports = []
        for what, data in cases:
            with self.subTest(what):
                client, port = self.open_raw(server)
                ports.append((what, port))
                client.send_raw(data)
                self.assertTrue(client.wait_closed(3), client.transcript())
                # RFC 9113 3.4: a GOAWAY may be left out, but if sent it says PROTOCOL_ERROR.
                self.assertTrue(all(g.error_code == PROTOCOL_ERROR for g in client.goaways()), client.transcript())
                self.assertEqual(client.of_type(HeadersFrame), [], client.transcript())
        self.check_log(server, ports, seen)

    def test_malformed_requests_reset_their_stream_only(self):
        server = self.start()
        seen = len(self.violation_lines(server))
        ports = []
        for what, fields, trailers in self.stream_cases():
            with self.subTest(what):
                client, port = self.open_raw(server)
                ports.append((what, port))
                client.start()
                client.send_frames(headers_frame(1, fields, end_stream=not trailers))
                if trailers:
                    self.assertTrue(client.wait_for(lambda: client.answered(1), 3), client.transcript())
                    client.send_frames(headers_frame(1, trailers))
                self.assertTrue(client.wait_for(lambda: client.of_type(RstStreamFrame), 3), client.transcript())
                resets = client.of_type(RstStreamFrame)
                self.assertEqual([(r.stream_id, r.error_code) for r in resets], [(1, PROTOCOL_ERROR)],
                                 client.transcript())
                self.assertEqual(client.answered(1), bool(trailers), client.transcript())
                # The connection itself goes on.
                client.send_frames(headers_frame(3, request_headers()))
                self.assertTrue(client.wait_for(lambda: client.answered(3), 3), client.transcript())
                self.assertAnswer(client, 3)
                self.assertEqual(client.goaways(), [])
        self.check_log(server, ports, seen)


class GracefulShutdown(Http2Case):
    def test_sigterm_notice_then_final_goaway(self):
        server = self.start()
        # One connection between requests, one in the middle of an upload.
        between = self.client(server, raw=True)
        between.send_headers(1, request_headers())
        self.assertTrue(between.wait_for(lambda: between.answered(1), 2))
        uploading = self.client(server, raw=True)
        uploading.send_headers(1, request_headers("POST", "/up"), end_stream=False)
        uploading.send_frames(DataFrame(1, b"a" * 1000))
        self.assertTrue(uploading.wait_for(lambda: uploading.answered(1), 2))

        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        for client in (between, uploading):
            self.assertTrue(client.wait_for(lambda: client.goaways(), 1), client.transcript())
            notice = client.goaways()[0]
            self.assertEqual((notice.last_stream_id, notice.error_code), (LAST_STREAM_MAX, NO_ERROR))
            self.assertLess(notice.received_at - signalled, 1.5)  # at once, on a busy machine

        # A request that crossed the notice is still served; so is the rest of the upload.
        between.send_headers(3, request_headers("GET", "/late"))
        uploading.send_frames(DataFrame(1, b"b" * 1000, flags=["END_STREAM"]))
        upload_ended = time.monotonic()
        self.assertTrue(between.wait_for(lambda: between.answered(3), 1), between.transcript())
        self.assertAnswer(between, 3)
        late_answered = between.on_stream(3)[0].received_at

        in_parallel(lambda: between.wait_closed(3), lambda: uploading.wait_closed(3))
        for name, client, last, quiet_since in (("between requests", between, 3, late_answered),
                                                ("uploading", uploading, 1, upload_ended)):
            with self.subTest(name):
                self.assertIsNotNone(client.closed_at, client.transcript())
                goaways = client.goaways()
                self.assertEqual([(g.last_stream_id, g.error_code) for g in goaways],
                                 [(LAST_STREAM_MAX, NO_ERROR), (last, NO_ERROR)], client.transcript())
                self.assertIs(client.frames[-1], goaways[-1], client.transcript())
                self.assertEqual(client.of_type(RstStreamFrame), [])
                waited = goaways[-1].received_at - quiet_since
                self.assertGreaterEqual(waited, 0.7, client.transcript())
                self.assertLessEqual(waited, 2.5, client.transcript())
        self.assertEqual(server.wait(3.5), 0, server.log.lines())
        self.assertLess(time.monotonic() - signalled, 3.5)
        self.assertEqual(server.log.messages(), ["Starting TLS server", "Shutting down"])


    def test_final_goaway_has_its_grace_and_beats_the_deadline(self):
        server = self.start()
        # Quiet for longer than the grace when the signal comes: the final GOAWAY still waits for it.
        quiet = self.client(server, raw=True)
        quiet.send_headers(1, request_headers())
        self.assertTrue(quiet.wait_for(lambda: quiet.answered(1), 2))
        # Opens an upload after the notice and never ends it: still open at the deadline.
        late = self.client(server, raw=True)
        quiet.drain(1.3)

        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        self.assertTrue(late.wait_for(lambda: late.goaways(), 1), late.transcript())
        late.send_headers(1, request_headers("POST", "/up"), end_stream=False)

        def keep_uploading():
            while len(late.goaways()) < 2 and late.closed_at is None and time.monotonic() - signalled < 4:
                try:
                    late.send_frames(DataFrame(1, b"x"))
                except OSError:
                    break
                late.drain(0.25)

        in_parallel(lambda: quiet.wait_closed(3), keep_uploading)
        self.assertEqual(server.wait(3.5), 0, server.log.lines())
        for name, client, last in (("quiet", quiet, 1), ("uploading at the deadline", late, 1)):
            with self.subTest(name):
                goaways = client.goaways()
                self.assertEqual([(g.last_stream_id, g.error_code) for g in goaways],
                                 [(LAST_STREAM_MAX, NO_ERROR), (last, NO_ERROR)], client.transcript())
        notice, final = quiet.goaways()
        self.assertGreaterEqual(final.received_at - notice.received_at, 0.7, quiet.transcript())
        self.assertLessEqual(final.received_at - notice.received_at, 2.5, quiet.transcript())
        self.assertTrue(late.answered(1), late.transcript())
        self.assertGreaterEqual(late.goaways()[1].received_at - signalled, 2.3, late.transcript())
        self.assertLessEqual(late.goaways()[1].received_at - signalled, 3.5, late.transcript())


    def test_notice_during_a_blocked_write_leaves_as_soon_as_the_socket_takes_it(self):
        server = self.start()
        # Small socket buffers in this namespace: the answers below fill them.
        for name in ("tcp_wmem", "tcp_rmem"):
            out = server.run(["sh", "-c", f"echo '4096 4096 4096' > /proc/sys/net/ipv4/{name}"])
            self.assertEqual(out.returncode, 0, out.stderr)
        client = self.client(server, raw=True)
        self.assertTrue(client.wait_for(lambda: client.of_type(SettingsFrame), 2))
        # One read of requests for a 4000-byte non-canonical path, kept in the
        # table (4000 = 127 + 33 + (30 << 7)), whose redirects the client does
        # not read: the server's write of them waits for the socket.
        path = b"//" + b"p" * 3998
        authority = b"\x01\x09localhost"
        blocks = [b"\x82\x87\x44\x7f\xa1\x1e" + path + authority] + [b"\x82\x87\xbe" + authority] * 14
        client.send_raw(b"".join(raw_frame("HEADERS", 1 + 2 * i, block, flags=0x5) for i, block in enumerate(blocks)))
        time.sleep(0.5)
        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        # Read now: the notice must follow the redirects at once, not wait
        # for the next request or the shutdown's deadline; the final GOAWAY
        # still has its grace after it.
        self.assertTrue(client.wait_for(lambda: client.goaways(), 2), client.transcript())
        notice = client.goaways()[0]
        self.assertEqual((notice.last_stream_id, notice.error_code), (LAST_STREAM_MAX, NO_ERROR))
        self.assertLess(notice.received_at - signalled, 1.5, client.transcript())
        self.assertEqual([client.answered(1 + 2 * i) for i in range(15)], [True] * 15, client.transcript())
        client.wait_closed(3)
        goaways = client.goaways()
        self.assertEqual([(g.last_stream_id, g.error_code) for g in goaways],
                         [(LAST_STREAM_MAX, NO_ERROR), (29, NO_ERROR)], client.transcript())
        self.assertGreaterEqual(goaways[1].received_at - notice.received_at, 0.7, client.transcript())
        self.assertEqual(server.wait(3.5), 0, server.log.lines())


class RealClients(Http2Case):
    # curl --http2 and h2load runs are in test_load_clients.py.
    def test_nghttp_sees_one_headers_frame_ending_the_stream(self):
        server = self.start()
        # nghttp also sends its PRIORITY tree first (stream ids 3 to 11); the request is stream 13.
        out = server.run(["nghttp", "-nv", "-t", "5", "https://127.0.0.1:8080/x?y=1"])
        text = out.stdout.decode(errors="replace")
        self.assertEqual(out.returncode, 0, text + out.stderr.decode(errors="replace"))
        self.assertIn("The negotiated protocol: h2", text)
        self.assertIn("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250]", text)
        self.assertIn("recv (stream_id=13) :status: 200", text)
        answers = re.findall(r"recv HEADERS frame <length=\d+, flags=0x05, stream_id=13>", text)
        self.assertEqual(len(answers), 1, text)
        self.assertNotRegex(text, r"recv (RST_STREAM|GOAWAY|DATA)")
        self.assertEqual(self.violation_lines(server), [], server.log.lines())


if __name__ == "__main__":
    unittest.main()
