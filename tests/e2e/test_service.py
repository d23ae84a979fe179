"""The trivane binary seen from outside: answers, start-up failures, shutdown,
deadlines and the TLS settings file. Each server runs in its own namespace
(see harness.py)."""

import datetime
import re
import shutil
import signal
import ssl
import threading
import time
import unittest

import harness
from harness import ServerCase, client_context, request

START_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting TLS server$")
IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$")
HANDSHAKE_ERROR = "http: TLS handshake error from "
PROMPT = 2.0  # what "at once" may take on a busy two-core machine under the sanitizers; the deadline is 3 s
PLAIN_HTTP_REFUSAL = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"
TLS12, TLS13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3


def http_date_seconds(value):
    return datetime.datetime.strptime(value, "%a, %d %b %Y %H:%M:%S GMT").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def expected_answer(date, head=False, close=False):
    """The whole answer to a request, given the Date the server chose."""
    answer = "HTTP/1.1 200 OK\r\nDate: " + date + "\r\n"
    if not head:
        answer += "Content-Length: 0\r\n"
    if close:
        answer += "Connection: close\r\n"
    return (answer + "\r\n").encode()


def wait_all_closed(conns, timeout):
    """For each connection: (bytes received, monotonic time the peer closed or None)."""
    results = [None] * len(conns)

    def watch(i, conn):
        try:
            data, _ = conn.read_until_closed(timeout)
            results[i] = (data, time.monotonic())
        except (TimeoutError, OSError):
            results[i] = (conn.buffer, None)

    threads = [threading.Thread(target=watch, args=(i, c)) for i, c in enumerate(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 2)
    return results


class StartAndAnswer(ServerCase):
    def assertFreshDate(self, value):
        self.assertRegex(value, IMF_FIXDATE)
        self.assertAlmostEqual(http_date_seconds(value), time.time(), delta=3)

    def test_curl_gets_an_empty_200_on_any_path_and_address(self):
        server = self.start()
        for url in ("https://localhost:8080/any/path?x=1",
                    "https://127.0.0.1:8080/",
                    "https://[::1]:8080/a/b/c?q=1&r=%20"):
            with self.subTest(url=url):
                out = server.run(["curl", "--http1.1", "-k", "-sS", "-i", "--max-time", "5", url])
                self.assertEqual(out.returncode, 0, out.stderr)
                head, blank, body = out.stdout.partition(b"\r\n\r\n")
                self.assertEqual(blank, b"\r\n\r\n", out.stdout)
                self.assertEqual(body, b"")
                lines = head.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                headers = dict(line.split(": ", 1) for line in lines[1:])
                self.assertEqual(sorted(headers), ["Content-Length", "Date"], lines)
                self.assertEqual(headers["Content-Length"], "0")
                self.assertFreshDate(headers["Date"])

    def test_requests_on_one_keep_alive_connection(self):
        steps = [  # (bytes sent at once, the methods of the requests in them)
            (request("GET", "/any/path?x=1"), "GET"),
            (request("HEAD", "/"), "HEAD"),
            (request("POST", "/submit", body=b"name=value&other=1"), "POST"),
            (request("GET", "/again", extra="Connection: keep-alive\r\n"), "GET"),
            (request("POST", "/a", body=b"0123456789") + request("GET", "/b"), "POST", "GET"),
        ]
        server = self.start()
        for host in ("127.0.0.1", "::1"):
            conn = self.http(server, host)
            for data, *methods in steps:
                conn.send(data)
                for method in methods:
                    with self.subTest(host=host, method=method, sent=data[:40]):
                        answer = conn.read_response(method)
                        date = answer.header("Date") or ""
                        self.assertFreshDate(date)
                        self.assertEqual(answer.raw, expected_answer(date, head=method == "HEAD"))
            self.assertEqual(conn.buffer, b"")

    def test_every_servable_key_pair_kind_is_served(self):
        cases = [  # (certificate, key, certificates the server sends)
            ("ecdsa-cert.pem", "ecdsa-key.pem", 1),
            ("ecdsa-cert.pem", "ecdsa-key-sec1.pem", 1),
            ("rsa-cert.pem", "rsa-key.pem", 1),
            ("rsa-cert.pem", "rsa-key-pkcs1.pem", 1),
            ("ed25519-cert.pem", "ed25519-key.pem", 1),
            ("chain-cert.pem", "chain-key.pem", 2),
        ]
        for cert, key, sent in cases:
            with self.subTest(cert=cert, key=key):
                server = self.start(cert=cert, key=key)
                out = server.run(["openssl", "s_client", "-connect", "127.0.0.1:8080",
                                  "-servername", "localhost", "-showcerts"])
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout.count(b"-----BEGIN CERTIFICATE-----"), sent)
                if cert == "chain-cert.pem":
                    ctx = client_context(ca=harness.fixture("ca-cert.pem"))
                    server.tls_connect(context=ctx).close()  # verified up to the test CA
                server.close()

    def test_log_line_format_and_local_time_zone(self):
        try:
            from zoneinfo import ZoneInfo
            zones = {name: ZoneInfo(name) for name in ("UTC", "Asia/Tokyo")}
        except Exception as e:  # no zoneinfo module or no time zone data
            self.skipTest(f"time zone data unavailable: {e}")
        for name, zone in zones.items():
            with self.subTest(TZ=name):
                before = time.time()
                server = self.start(env={"TZ": name})
                after = time.time()
                first = server.log.lines()[0]
                self.assertRegex(first, START_LINE)
                logged = datetime.datetime.strptime(first[:19], "%Y/%m/%d %H:%M:%S")
                stamp = logged.replace(tzinfo=zone).timestamp()
                self.assertGreaterEqual(stamp, int(before) - 1, f"{first!r} is not local time in {name}")
                self.assertLessEqual(stamp, after + 1, f"{first!r} is not local time in {name}")
                # The Date header stays GMT whatever the zone.
                conn = self.http(server)
                conn.send(request("GET"))
                self.assertFreshDate(conn.read_response().header("Date") or "")
                server.close()


class FatalStartErrors(ServerCase):
    def assertFailsWith(self, server, error):
        self.assertEqual(server.wait(5), 1, server.log.lines())
        messages = server.log.messages()
        self.assertEqual(len(messages), 2, server.log.lines())
        self.assertEqual(messages[0], "Starting TLS server")
        if isinstance(error, str):
            self.assertEqual(messages[1], error)
        else:
            self.assertRegex(messages[1], error)
        for line in server.log.lines():
            self.assertRegex(line, harness.LOG_LINE)

    def test_bad_key_pairs(self):
        cases = [  # (what is wrong, certificate file, key file, logged error)
            ("key file missing", "ecdsa-cert.pem", None,
             "open /certs/serverkey.pem: No such file or directory"),
            ("certificate file missing", None, "ecdsa-key.pem",
             "open /certs/servercert.pem: No such file or directory"),
            ("both missing: the certificate is read first", None, None,
             "open /certs/servercert.pem: No such file or directory"),
            ("empty certificate file", b"", "ecdsa-key.pem",
             "tls: failed to find any PEM data in certificate input"),
            ("certificate file holds only a key", "ecdsa-key.pem", "ecdsa-key.pem",
             "tls: failed to find any PEM data in certificate input"),
            ("key file without PEM data", "ecdsa-cert.pem", b"not a key\n",
             "tls: failed to find any PEM data in key input"),
            ("empty key file", "ecdsa-cert.pem", b"",
             "tls: failed to find any PEM data in key input"),
            ("RSA key for an ECDSA certificate", "ecdsa-cert.pem", "rsa-key.pem",
             "tls: private key type does not match public key type"),
            ("another ECDSA key", "ecdsa-cert.pem", "other-ecdsa-key.pem",
             "tls: private key does not match public key"),
        ]
        for what, cert, key, error in cases:
            with self.subTest(what):
                server = self.start(cert=cert, key=key, wait_ready=False)
                self.assertFailsWith(server, error)
                server.close()

    def test_port_taken_fails_before_the_key_pair_is_read(self):
        holders = []

        def take_port(server):
            sock = server.socket()
            holders.append(sock)
            sock.bind(("0.0.0.0", harness.PORT))
            sock.listen()

        self.addCleanup(lambda: [s.close() for s in holders])
        # No key pair at all: its error would show if it were read first.
        server = self.start(cert=None, key=None, before_exec=take_port, wait_ready=False)
        self.assertFailsWith(server, re.compile(r"^listen tcp :8080: bind: \S"))


class Shutdown(ServerCase):
    def test_start_sets_the_sigint_disposition_asked_for(self):
        # The premise of the SIGINT cases below, whatever the test runner inherited.
        sigint_bit = 1 << (signal.SIGINT - 1)
        for ignored in (False, True):
            with self.subTest(ignored=ignored):
                proc = self.start(argv=[shutil.which("sleep"), "30"], ignore_sigint=ignored, wait_ready=False)
                status = ""
                deadline = time.monotonic() + 5
                while "Name:\tsleep" not in status and time.monotonic() < deadline:
                    time.sleep(0.01)
                    with open(f"/proc/{proc.pid}/status") as f:
                        status = f.read()
                sig_ign = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
                self.assertEqual(bool(sig_ign & sigint_bit), ignored, status)
                proc.close()

    def test_signal_on_an_idle_server_shuts_it_down_at_once(self):
        for sig, sigint_ignored in ((signal.SIGTERM, False), (signal.SIGINT, False),
                                    (signal.SIGINT, True), (signal.SIGTERM, True)):
            with self.subTest(signal=sig.name, started_with_sigint_ignored=sigint_ignored):
                server = self.start(ignore_sigint=sigint_ignored)
                sent = time.monotonic()
                server.send_signal(sig)
                self.assertEqual(server.wait(3), 0, server.log.lines())
                self.assertLess(time.monotonic() - sent, PROMPT)
                self.assertEqual(server.log.messages(), ["Starting TLS server", "Shutting down"])
                server.close()

    def test_sighup_keeps_its_default_action(self):
        server = self.start()
        server.send_signal(signal.SIGHUP)
        # The Popen child is the server itself, so this is its own wait status.
        self.assertEqual(server.wait(3), -signal.SIGHUP)
        self.assertNotIn("Shutting down", server.log.messages())

    def test_idle_keep_alive_connection_is_closed(self):
        server = self.start()
        conn = self.http(server)
        conn.send(request("GET"))
        conn.read_response()
        sent = time.monotonic()
        server.send_signal(signal.SIGTERM)
        data, _ = conn.read_until_closed(3)
        self.assertEqual(data, b"")
        self.assertEqual(server.wait(3), 0)
        self.assertLess(time.monotonic() - sent, PROMPT)
        self.assertEqual(server.log.messages(), ["Starting TLS server", "Shutting down"])

    def test_request_in_flight_is_answered_then_the_server_exits(self):
        for second in (None, signal.SIGTERM, signal.SIGINT):
            with self.subTest(second_signal=second and second.name):
                server = self.start()
                conn = self.http(server)
                conn.send(b"POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345")
                self.assertTrue(server.wait_read(conn.sock), "the server did not read the request's head")
                sent = time.monotonic()
                server.send_signal(signal.SIGTERM)
                # Shutting down closes the listener first; that is as much as can be seen.
                self.assertTrue(server.wait_not_listening(PROMPT), "still listening after SIGTERM")
                if second:
                    server.send_signal(second)  # a repeat changes nothing
                conn.send(b"67890")
                try:
                    answer = conn.read_response("POST", timeout=3)
                except harness.Closed:
                    self.fail(f"the request in flight was cut; the server {'is' if server.alive() else 'is not'} "
                              f"running: {server.log.lines()}")
                self.assertEqual(answer.raw, expected_answer(answer.header("Date") or "", close=True))
                rest, _ = conn.read_until_closed(3)
                self.assertEqual(rest, b"")
                conn.close()
                self.assertEqual(server.wait(3.5), 0, server.log.lines())
                self.assertLess(time.monotonic() - sent, 3.0)
                self.assertEqual(server.log.messages(), ["Starting TLS server", "Shutting down"])
                server.close()


class Deadlines(ServerCase):
    def test_silent_connections_are_dropped_after_three_seconds(self):
        server = self.start()
        idle = self.http(server)
        idle.send(request("GET"))
        idle.read_response()
        idle_since = time.monotonic()

        partial = self.http(server)
        partial_since = time.monotonic()
        partial.send(b"GET /slow HTTP/1.1\r\nHost: local")

        no_handshake = harness.HttpConnection(server.connect())
        self.addCleanup(no_handshake.close)
        no_handshake_since = time.monotonic()

        cases = [("silent after an answer", idle, idle_since),
                 ("half a request head", partial, partial_since),
                 ("no TLS handshake", no_handshake, no_handshake_since)]
        results = wait_all_closed([conn for _, conn, _ in cases], timeout=6)
        for (what, _, since), (data, closed_at) in zip(cases, results):
            with self.subTest(what):
                self.assertIsNotNone(closed_at, "still open after 6 s")
                self.assertEqual(data, b"")
                self.assertGreaterEqual(closed_at - since, 2.5)
                self.assertLessEqual(closed_at - since, 3.0 + PROMPT)
        self.assertTrue(server.alive())

    def test_empty_lines_do_not_hold_a_connection_open(self):
        # Empty lines may precede a request, but they are not one: a client
        # sending one every second is cut 3 s after its handshake or last answer.
        server = self.start()

        def empty_line_every_second(conn, since, outcome, sends=8):
            received = b""
            for _ in range(sends):
                try:
                    conn.send(b"\r\n")
                except OSError:
                    pass  # closed meanwhile; the read below sees it
                deadline = time.monotonic() + 1.0
                try:
                    while True:
                        received += conn._recv(deadline)
                except TimeoutError:
                    continue
                except harness.Closed:
                    outcome.append((received, time.monotonic() - since))
                    return
            outcome.append((received, None))

        fresh = self.http(server)
        fresh_since = time.monotonic()
        answered = self.http(server)
        answered.send(request("GET"))
        answered.read_response()
        answered_since = time.monotonic()

        cases = [("fresh connection", fresh, fresh_since), ("after an answer", answered, answered_since)]
        outcomes = [[] for _ in cases]
        threads = [threading.Thread(target=empty_line_every_second, args=(conn, since, outcome))
                   for (_, conn, since), outcome in zip(cases, outcomes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(12)
        for (what, _, _), outcome in zip(cases, outcomes):
            with self.subTest(what):
                self.assertEqual(len(outcome), 1, "the client did not finish")
                data, closed_after = outcome[0]
                self.assertIsNotNone(closed_after, "still open after 8 empty lines, one a second")
                self.assertEqual(data, b"")
                self.assertGreaterEqual(closed_after, 2.5)
                self.assertLessEqual(closed_after, 3.0 + PROMPT)
        self.assertTrue(server.alive())


class SettingsFile(ServerCase):
    def try_python_client(self, server, version, host="127.0.0.1"):
        try:
            with server.tls_connect(host, client_context(version, version)) as sock:
                self.assertEqual(sock.version(), {TLS12: "TLSv1.2", TLS13: "TLSv1.3"}[version])
                return True
        except ssl.SSLError:
            return False

    def try_openssl_client(self, server, *options):
        out = server.run(["openssl", "s_client", "-connect", "127.0.0.1:8080",
                          "-servername", "localhost", *options])
        return out.returncode == 0, out.stdout.decode(errors="replace")

    def test_protocol_versions(self):
        cases = [  # (settings file, {version: handshake succeeds})
            (None, {TLS12: True, TLS13: True}),
            ("min_version=TLS12\nmax_version=TLS13\n", {TLS12: True, TLS13: True}),
            ("min_version=TLS13\n", {TLS12: False, TLS13: True}),
            ("max_version=TLS12\n", {TLS12: True, TLS13: False}),
        ]
        for settings, outcome in cases:
            with self.subTest(settings=settings):
                server = self.start(settings=settings)
                failures = []
                for version, ok in outcome.items():
                    flag = {TLS12: "-tls1_2", TLS13: "-tls1_3"}[version]
                    openssl_ok, transcript = self.try_openssl_client(server, flag)
                    self.assertEqual(openssl_ok, ok, f"openssl s_client {flag}:\n{transcript}")
                    for host in ("127.0.0.1", "::1"):
                        self.assertEqual(self.try_python_client(server, version, host), ok,
                                         f"{version.name} from {host}")
                    if not ok:
                        failures += ["127.0.0.1", "127.0.0.1", "[::1]"]
                # Each refused handshake is logged once, with the client's own address.
                pattern = re.compile(rf"^{HANDSHAKE_ERROR}(127\.0\.0\.1|\[::1\]):\d+: .+")

                def logged(messages):
                    return sorted(m.group(1) for m in map(pattern.match, messages) if m)

                expected = sorted(failures)
                server.log.wait_until(lambda messages: len(logged(messages)) >= len(expected), 2)
                self.assertEqual(logged(server.log.messages()), expected, server.log.lines())
                server.close()

    def test_key_exchange_groups(self):
        cases = [  # (settings file, group the client offers, handshake succeeds)
            (None, "X25519", True),
            (None, "P-256", True),
            (None, "P-384", True),
            (None, "P-521", False),
            ("P521\n", "P-521", True),
            ("P521\n", "X25519", False),
            ("P256\nP384\n", "P-384", True),
            ("P256\nP384\n", "X25519", False),
        ]
        servers = {}
        for settings, group, ok in cases:
            with self.subTest(settings=settings, group=group):
                if settings not in servers:
                    servers[settings] = self.start(settings=settings)
                succeeded, transcript = self.try_openssl_client(
                    servers[settings], "-tls1_3", "-groups", group)
                self.assertEqual(succeeded, ok, transcript)
                if ok:
                    shown = {"X25519": "X25519", "P-256": "prime256v1",
                             "P-384": "secp384r1", "P-521": "secp521r1"}[group]
                    self.assertRegex(transcript, rf"Server Temp Key: .*{shown}")

    def test_plain_http_gets_a_400_and_the_connection_closed(self):
        server = self.start()
        for first_line in ("GET / HTTP/1.1", "HEAD / HTTP/1.1", "POST /form HTTP/1.1",
                           "PUT /thing HTTP/1.1", "OPTIONS * HTTP/1.1"):
            with self.subTest(first_line):
                conn = harness.HttpConnection(server.connect())
                self.addCleanup(conn.close)
                conn.send(first_line.encode() + b"\r\nHost: localhost\r\n\r\n")
                data, _ = conn.read_until_closed(3)
                self.assertEqual(data, PLAIN_HTTP_REFUSAL)


if __name__ == "__main__":
    unittest.main()
