"""Everyday TLS clients (openssl s_client, gnutls-cli, curl) against the real
binary: what each of them negotiates under the default TLS settings and under
a few settings files, and that every handshake the server refuses leaves
exactly one line in its log. The byte-level choices (groups, suite order,
ALPN, tickets) are pinned down in-process by tests/integration; here the
question is whether widely used clients interoperate and see the same policy.

One server per class (certificate + settings file), started once. Each test
checks at its end that the handshake error lines it caused are exactly one
per refused handshake and nothing for the handshakes that completed."""

import os
import platform
import re
import shutil
import tempfile

import harness

HANDSHAKE_ERROR = "http: TLS handshake error from "
HANDSHAKE_ERROR_LINE = re.compile(r"^http: TLS handshake error from 127\.0\.0\.1:\d+: \S")
REQUEST = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
OLD_CIPHERS = "DEFAULT@SECLEVEL=0"  # OpenSSL 3 refuses TLS 1.0/1.1 (SHA-1 signatures) above level 0

TLS13, TLS12 = "-tls1_3", "-tls1_2"
AES128_GCM, AES256_GCM, CHACHA = "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"
ECDSA_AES128_GCM = "ECDHE-ECDSA-AES128-GCM-SHA256"
ECDSA_AES256_GCM = "ECDHE-ECDSA-AES256-GCM-SHA384"
ECDSA_CHACHA = "ECDHE-ECDSA-CHACHA20-POLY1305"
ECDSA_AES128_CBC = "ECDHE-ECDSA-AES128-SHA"


def aes_gcm_in_hardware():
    """Whether the server ranks AES-GCM first: on x86 only with AES-NI and PCLMULQDQ."""
    if platform.machine().lower() not in ("x86_64", "amd64", "i386", "i686"):
        return True
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return True
    return "aes" in flags and "pclmulqdq" in flags


# What the server picks when its own order decides (ChaCha20 leads where AES-GCM is slow).
_GCM = aes_gcm_in_hardware()
SERVER13 = AES128_GCM if _GCM else CHACHA
SERVER12 = ECDSA_AES128_GCM if _GCM else ECDSA_CHACHA
SERVER12_RSA = "ECDHE-RSA-AES128-GCM-SHA256" if _GCM else "ECDHE-RSA-CHACHA20-POLY1305"
GNUTLS_SERVER_CIPHER = "AES-128-GCM" if _GCM else "CHACHA20-POLY1305"


def s_client(*options):
    return ["openssl", "s_client", "-connect", "127.0.0.1:8080", "-servername", "localhost", *options]


def gnutls_cli(*options):
    return ["gnutls-cli", "-p", "8080", *options, "127.0.0.1"]


def curl(*options, host="127.0.0.1"):
    # --resolve: "localhost" goes to 127.0.0.1 whatever the machine's hosts file says.
    return ["curl", "-sS", "-v", "--max-time", "5", "-o", "/dev/null", "-w", "status=%{http_code}\n",
            "--resolve", "localhost:8080:127.0.0.1", *options, f"https://{host}:8080/"]


def priority(*parts):
    return "--priority=" + ":".join(("NORMAL",) + parts)


def field(text, name):
    """The value s_client prints after "name: ", or None."""
    m = re.search(rf"^{re.escape(name)}: (.*)$", text, re.M)
    return m and m.group(1).strip()


def temp_key_group(text):
    """The key-exchange group in s_client's "Server Temp Key: ECDH, secp384r1, 384 bits" or "X25519, 253 bits"."""
    value = field(text, "Server Temp Key") or ""
    parts = [p.strip() for p in value.split(",")]
    return parts[1] if parts[0] == "ECDH" and len(parts) > 1 else parts[0]


def records(text, direction, kind):
    """How many handshake messages of a kind s_client -msg shows going one way ('<<<' in, '>>>' out)."""
    return len(re.findall(rf"^{re.escape(direction)} TLS [\d.]+, Handshake \[length [0-9a-f]+\], {kind}$", text, re.M))


class ClientCase(harness.ServerCase):
    cert, key, settings = "ecdsa-cert.pem", "ecdsa-key.pem", None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scratch = tempfile.mkdtemp(prefix="trivane-tls-clients-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, ignore_errors=True)
        cls.server = harness.start_server(cert=cls.cert, key=cls.key, settings=cls.settings)
        cls.addClassCleanup(cls.server.close)

    def setUp(self):
        self.assertTrue(self.server.alive(), self.server.log.lines())
        self.errors_before = len(self.handshake_errors())
        self.refusals = 0

    def tearDown(self):
        # Every line this test's connections cause is written by the time the server has let go of
        # them; the log is then read up to a marker made after that.
        self.assertTrue(self.server.wait_no_clients(5), self.server.client_sockets())
        messages = self.server.log_through_now()
        new = [m for m in messages if m.startswith(HANDSHAKE_ERROR)][self.errors_before:]
        self.assertEqual(len(new), self.refusals,
                         f"{self.refusals} refused handshakes, but these handshake error lines: {new}")
        for line in new:
            self.assertRegex(line, HANDSHAKE_ERROR_LINE)
        self.assertTrue(self.server.alive(), self.server.log.lines())

    def handshake_errors(self):
        return [m for m in self.server.log.messages() if m.startswith(HANDSHAKE_ERROR)]

    def client(self, argv, input=None):
        """(exit status, stdout and stderr as one text) of a client run in the server's namespace."""
        out = self.server.run(argv, timeout=10, input=input.encode() if input is not None else None)
        return out.returncode, out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")

    def connects(self, argv, input=None):
        status, text = self.client(argv, input)
        self.assertEqual(status, 0, text)
        return text

    def refused(self, argv, input=None):
        """Runs a client whose handshake must fail; returns its output once the server has logged it."""
        before = len(self.handshake_errors())
        self.refusals += 1
        status, text = self.client(argv, input)
        self.assertNotEqual(status, 0, text)
        logged = self.server.log.wait_until(lambda messages: sum(
            m.startswith(HANDSHAKE_ERROR) for m in messages) > before, 3)
        self.assertTrue(logged, f"no handshake error logged for {argv}")
        return text

    def session_file(self, name):
        return os.path.join(self.scratch, name)

    def assertNegotiated(self, text, version=None, suite=None, group=None, alpn=None):
        """Checks s_client's account of the handshake (the -brief lines, or the full report for ALPN)."""
        if version:
            self.assertEqual(field(text, "Protocol version"), version, text)
        if suite:
            self.assertEqual(field(text, "Ciphersuite"), suite, text)
        if group:
            self.assertEqual(temp_key_group(text), group, text)
        if alpn:
            self.assertEqual(field(text, "ALPN protocol"), alpn, text)

    def assertCurlGot200(self, text, connection=None):
        """connection: what curl -v says after "SSL connection using", e.g. "TLSv1.2 / ECDHE-...". """
        self.assertIn("status=200", text)
        if connection:
            self.assertIn(f"* SSL connection using {connection}\n", text)


class DefaultSettings(ClientCase):
    """No settings file: TLS 1.2-1.3, groups X25519, P-256, P-384; an ECDSA P-256 certificate."""

    def test_openssl_versions_suites_and_groups(self):
        cases = [  # (what, s_client options, version, suite, group)
            ("TLS 1.3", [TLS13], "TLSv1.3", SERVER13, "X25519"),
            ("TLS 1.2", [TLS12], "TLSv1.2", SERVER12, "X25519"),
            ("1.3 ChaCha20 alone", [TLS13, "-ciphersuites", CHACHA], "TLSv1.3", CHACHA, "X25519"),
            ("1.3 ChaCha20 first", [TLS13, "-ciphersuites", f"{CHACHA}:{AES256_GCM}:{AES128_GCM}"],
             "TLSv1.3", CHACHA, "X25519"),
            ("1.3 AES-256-GCM first: the server's order", [TLS13, "-ciphersuites",
                                                           f"{AES256_GCM}:{CHACHA}:{AES128_GCM}"],
             "TLSv1.3", SERVER13, "X25519"),
            ("1.2 CBC suite alone", [TLS12, "-cipher", "ECDHE-ECDSA-AES256-SHA"],
             "TLSv1.2", "ECDHE-ECDSA-AES256-SHA", "X25519"),
            ("1.2 ChaCha20 first", [TLS12, "-cipher", f"{ECDSA_CHACHA}:{ECDSA_AES128_GCM}"],
             "TLSv1.2", ECDSA_CHACHA, "X25519"),
            ("1.2 CBC first: ChaCha20 leads", [TLS12, "-cipher",
                                               f"{ECDSA_AES128_CBC}:{ECDSA_AES128_GCM}:{ECDSA_CHACHA}"],
             "TLSv1.2", ECDSA_CHACHA, "X25519"),
            ("1.2 AES-256-GCM first: the server's order", [TLS12, "-cipher",
                                                           f"{ECDSA_AES256_GCM}:{ECDSA_CHACHA}:{ECDSA_AES128_GCM}"],
             "TLSv1.2", SERVER12, "X25519"),
            # s_client sends a key share for the first group it lists only.
            ("1.3 P-384 alone", [TLS13, "-groups", "P-384"], "TLSv1.3", SERVER13, "secp384r1"),
            ("1.3 a P-256 share is taken though X25519 is listed", [TLS13, "-groups", "P-256:X25519"],
             "TLSv1.3", SERVER13, "prime256v1"),
            ("1.3 a P-521 share is passed over for P-256", [TLS13, "-groups", "P-521:P-256"],
             "TLSv1.3", SERVER13, "prime256v1"),
            ("1.2 the client's first permitted group", [TLS12, "-groups", "P-521:P-384:P-256"],
             "TLSv1.2", SERVER12, "secp384r1"),
        ]
        for what, options, version, suite, group in cases:
            with self.subTest(what):
                text = self.connects(s_client("-brief", *options))
                self.assertNegotiated(text, version, suite, group)

    def test_openssl_alpn(self):
        cases = [  # (client's list, protocol chosen)
            ("h2,http/1.1", "h2"),
            ("http/1.1,h2", "h2"),
            ("http/1.1", "http/1.1"),
            ("h2", "h2"),
            ("spdy/3,http/1.1", "http/1.1"),
        ]
        for version in (TLS13, TLS12):
            for offered, chosen in cases:
                with self.subTest(version=version, alpn=offered):
                    self.assertNegotiated(self.connects(s_client(version, "-alpn", offered)), alpn=chosen)
            with self.subTest(version=version, alpn=None):
                self.assertIn("No ALPN negotiated", self.connects(s_client(version)))

    def test_openssl_refusals(self):
        cases = [  # (what, s_client options, alert the client reports)
            ("TLS 1.1 below the minimum", ["-tls1_1", "-cipher", OLD_CIPHERS], "alert protocol version"),
            ("TLS 1.0 below the minimum", ["-tls1", "-cipher", OLD_CIPHERS], "alert protocol version"),
            ("1.3 P-521 only", [TLS13, "-groups", "P-521"], "alert handshake failure"),
            ("1.2 P-521 only", [TLS12, "-groups", "P-521"], "alert handshake failure"),
            ("RSA key exchange", [TLS12, "-cipher", "AES128-SHA"], "alert handshake failure"),
            ("CBC with SHA-256", [TLS12, "-cipher", "ECDHE-ECDSA-AES128-SHA256"], "alert handshake failure"),
            ("RSA-signed suites with an ECDSA key", [TLS12, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
             "alert handshake failure"),
            ("1.3 no ALPN in common", [TLS13, "-alpn", "spdy/3"], "alert no application protocol"),
            ("1.2 no ALPN in common", [TLS12, "-alpn", "spdy/3"], "alert no application protocol"),
        ]
        for what, options, alert in cases:
            with self.subTest(what):
                self.assertIn(alert, self.refused(s_client(*options)))

    def test_openssl_resumption(self):
        for version, name in ((TLS13, "TLSv1.3"), (TLS12, "TLSv1.2")):
            with self.subTest(version):
                session = self.session_file(f"session{version}")
                # A TLS 1.3 ticket comes after the handshake: ask for a page and
                # read until the server closes, so the ticket is in the file.
                first = self.connects(s_client(version, "-msg", "-ign_eof", "-sess_out", session), input=REQUEST)
                self.assertIn(f"New, {name}, Cipher is", first)
                self.assertIn("HTTP/1.1 200 OK", first)
                self.assertEqual(records(first, "<<<", "NewSessionTicket"), 1, first)
                again = self.connects(s_client(version, "-sess_in", session))
                self.assertIn(f"Reused, {name}, Cipher is", again)

    def test_renegotiation_is_refused(self):
        # "R" on a line of its own makes s_client renegotiate (not with -ign_eof,
        # which turns its commands off).
        status, text = self.client(s_client(TLS12, "-msg"), input="R\n")
        self.assertNotEqual(status, 0, text)
        self.assertIn("RENEGOTIATING", text)
        self.assertEqual(records(text, ">>>", "ClientHello"), 2, text)
        self.assertEqual(records(text, "<<<", "ServerHello"), 1, text)

        status, text = self.client(gnutls_cli("--insecure", priority("-VERS-ALL", "+VERS-TLS1.2"), "--rehandshake"))
        self.assertNotEqual(status, 0, text)
        self.assertIn("ReHandshake has failed", text)

    def test_gnutls(self):
        cases = [  # (what, gnutls-cli options, lines it must print)
            # GnuTLS lists SECP256R1 before X25519 and sends a share for each.
            ("defaults: X25519 ranks above the client's first group", [],
             [f"- Description: (TLS1.3-X.509)-(ECDHE-X25519)-(ECDSA-SECP256R1-SHA256)-({GNUTLS_SERVER_CIPHER})"]),
            ("1.2 takes the client's first group", [priority("-VERS-ALL", "+VERS-TLS1.2")],
             [f"- Description: (TLS1.2-X.509)-(ECDHE-SECP256R1)-(ECDSA-SHA256)-({GNUTLS_SERVER_CIPHER})"]),
            ("1.2 ChaCha20 alone", [priority("-VERS-ALL", "+VERS-TLS1.2", "-CIPHER-ALL", "+CHACHA20-POLY1305")],
             ["- Description: (TLS1.2-X.509)-(ECDHE-SECP256R1)-(ECDSA-SHA256)-(CHACHA20-POLY1305)"]),
            ("1.3 P-384 alone", [priority("-VERS-ALL", "+VERS-TLS1.3", "-GROUP-ALL", "+GROUP-SECP384R1")],
             [f"- Description: (TLS1.3-X.509)-(ECDHE-SECP384R1)-(ECDSA-SECP256R1-SHA256)-({GNUTLS_SERVER_CIPHER})"]),
            ("ALPN h2", ["--alpn=h2"], ["- Application protocol: h2"]),
            ("ALPN in the server's order", ["--alpn=http/1.1", "--alpn=h2"], ["- Application protocol: h2"]),
            ("ALPN http/1.1", ["--alpn=http/1.1"], ["- Application protocol: http/1.1"]),
            ("1.3 resumed", ["--resume"], ["*** This is a resumed session"]),
            ("1.2 resumed", ["--resume", priority("-VERS-ALL", "+VERS-TLS1.2")], ["*** This is a resumed session"]),
        ]
        for what, options, lines in cases:
            with self.subTest(what):
                text = self.connects(gnutls_cli("--insecure", *options))
                self.assertIn("- Handshake was completed", text)
                for line in lines:
                    self.assertIn(line + "\n", text)

    def test_gnutls_refusals(self):
        cases = [  # (what, gnutls-cli options, alert it reports)
            ("finite-field groups only", [priority("-GROUP-ALL", "+GROUP-FFDHE2048")], "Received alert [40]"),
            ("TLS 1.1 only", [priority("-VERS-ALL", "+VERS-TLS1.1")], "Received alert [70]"),
            ("no ALPN in common", ["--alpn=spdy/3"], "Received alert [120]"),
        ]
        for what, options, alert in cases:
            with self.subTest(what):
                self.assertIn(alert, self.refused(gnutls_cli("--insecure", *options)))

    def test_curl(self):
        cases = [  # (curl options, "SSL connection using" line or None)
            (["--tlsv1.3"], f"TLSv1.3 / {SERVER13}"),
            (["--tls-max", "1.2"], f"TLSv1.2 / {SERVER12}"),
            (["--tls-max", "1.2", "--ciphers", ECDSA_CHACHA], f"TLSv1.2 / {ECDSA_CHACHA}"),
            (["--tls13-ciphers", CHACHA], f"TLSv1.3 / {CHACHA}"),
            (["--curves", "X25519"], None),
            (["--curves", "P-384"], None),
            (["--curves", "P-521:P-256"], None),  # a retry for P-256
        ]
        for options, connection in cases:
            with self.subTest(options=options):
                text = self.connects(curl("-k", *options))
                self.assertCurlGot200(text, connection)
                self.assertIn("* ALPN: server accepted h2\n", text)
        with self.subTest("HTTP/1.1 only"):
            text = self.connects(curl("-k", "--http1.1"))
            self.assertCurlGot200(text)
            self.assertIn("* ALPN: server accepted http/1.1\n", text)

    def test_curl_refusals(self):
        cases = [  # curl options
            ["--curves", "P-521"],
            ["--tlsv1.1", "--tls-max", "1.1", "--ciphers", OLD_CIPHERS],
        ]
        for options in cases:
            with self.subTest(options=options):
                text = self.refused(curl("-k", *options))
                self.assertIn("curl: (35)", text)


class OlderVersionsAllowed(ClientCase):
    """min_version=TLS10: TLS 1.0 and 1.1 are served, with CBC suites only."""

    settings = "min_version=TLS10\n"

    def test_openssl(self):
        cases = [  # (s_client options, version, suite)
            (["-tls1", "-cipher", OLD_CIPHERS], "TLSv1", ECDSA_AES128_CBC),
            (["-tls1_1", "-cipher", OLD_CIPHERS], "TLSv1.1", ECDSA_AES128_CBC),
            (["-tls1_1", "-cipher", "ECDHE-ECDSA-AES256-SHA@SECLEVEL=0"], "TLSv1.1", "ECDHE-ECDSA-AES256-SHA"),
            ([TLS12], "TLSv1.2", SERVER12),
            ([TLS13], "TLSv1.3", SERVER13),
        ]
        for options, version, suite in cases:
            with self.subTest(options=options):
                self.assertNegotiated(self.connects(s_client("-brief", *options)), version, suite, "X25519")

    def test_gnutls_and_curl(self):
        for version in ("1.0", "1.1"):
            with self.subTest(client="gnutls-cli", version=version):
                text = self.connects(gnutls_cli("--insecure", priority("-VERS-ALL", f"+VERS-TLS{version}")))
                self.assertIn(f"- Description: (TLS{version}-X.509)-(ECDHE-SECP256R1)-(AES-128-CBC)-(SHA1)\n", text)
            with self.subTest(client="curl", version=version):
                # HTTP/2 needs TLS 1.2, so ask for HTTP/1.1.
                text = self.connects(curl("-k", "--http1.1", f"--tlsv{version}", "--tls-max", version,
                                          "--ciphers", OLD_CIPHERS))
                name = "TLSv1" if version == "1.0" else f"TLSv{version}"
                self.assertCurlGot200(text, f"{name} / {ECDSA_AES128_CBC}")


class RetryForAPermittedGroup(ClientCase):
    """Only P-521 and X25519 permitted: a share for another group makes the server ask again."""

    settings = "P521\nX25519\n"

    def test_openssl_sees_the_retry(self):
        cases = [  # (s_client -groups, ClientHellos sent, group used)
            ("P-521:X25519", 1, "secp521r1"),  # a share for a permitted group is taken as it is
            ("X25519:P-521", 1, "X25519"),
            # The P-384 share is of no use; the retry names X25519, ranked above
            # P-521 though the client lists P-521 first.
            ("P-384:P-521:X25519", 2, "X25519"),
            ("P-256:P-521", 2, "secp521r1"),
        ]
        for groups, hellos, group in cases:
            with self.subTest(groups=groups):
                text = self.connects(s_client(TLS13, "-brief", "-msg", "-groups", groups))
                self.assertEqual(records(text, ">>>", "ClientHello"), hellos, text)
                self.assertNegotiated(text, "TLSv1.3", SERVER13, group)

    def test_other_clients_complete_a_retry(self):
        text = self.connects(gnutls_cli("--insecure", priority("-VERS-ALL", "+VERS-TLS1.3", "-GROUP-ALL",
                                                               "+GROUP-SECP384R1", "+GROUP-SECP521R1")))
        self.assertIn("-(ECDHE-SECP521R1)-", text)
        self.assertCurlGot200(self.connects(curl("-k", "--curves", "P-384:X25519")))

    def test_no_permitted_group(self):
        self.assertIn("alert handshake failure", self.refused(s_client(TLS13, "-groups", "P-256:P-384")))
        self.assertIn("alert handshake failure", self.refused(s_client(TLS12, "-groups", "P-256:P-384")))
        self.assertIn("Received alert [40]", self.refused(gnutls_cli(
            "--insecure", priority("-GROUP-ALL", "+GROUP-SECP256R1", "+GROUP-SECP384R1"))))


class RsaCertificate(ClientCase):
    """An RSA key: TLS 1.2 uses the ECDHE-RSA forms of the suites."""

    cert, key = "rsa-cert.pem", "rsa-key.pem"

    def test_ecdhe_rsa_suites(self):
        cases = [  # (s_client options, version, suite, group)
            ([TLS12], "TLSv1.2", SERVER12_RSA, "X25519"),
            ([TLS12, "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"],
             "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305", "X25519"),
            ([TLS12, "-cipher", "ECDHE-RSA-AES256-SHA"], "TLSv1.2", "ECDHE-RSA-AES256-SHA", "X25519"),
            ([TLS12, "-groups", "P-384"], "TLSv1.2", SERVER12_RSA, "secp384r1"),
            ([TLS13], "TLSv1.3", SERVER13, "X25519"),
        ]
        for options, version, suite, group in cases:
            with self.subTest(options=options):
                self.assertNegotiated(self.connects(s_client("-brief", *options)), version, suite, group)
        with self.subTest("curl"):
            self.assertCurlGot200(self.connects(curl("-k", "--tls-max", "1.2")),
                                  f"TLSv1.2 / {SERVER12_RSA}")
        with self.subTest("gnutls-cli"):
            text = self.connects(gnutls_cli("--insecure", priority("-VERS-ALL", "+VERS-TLS1.2")))
            self.assertRegex(text, r"- Description: \(TLS1\.2-X\.509\)-\(ECDHE-SECP256R1\)-\(RSA-[A-Z0-9-]+\)"
                                   rf"-\({re.escape(GNUTLS_SERVER_CIPHER)}\)\n")

    def test_ecdsa_suites_only(self):
        text = self.refused(s_client(TLS12, "-cipher", f"{ECDSA_AES128_GCM}:{ECDSA_CHACHA}"))
        self.assertIn("alert handshake failure", text)


class CertificateChain(ClientCase):
    """A leaf signed by the test CA, sent with the CA: clients that trust the CA verify it."""

    cert, key = "chain-cert.pem", "chain-key.pem"

    def test_verified_up_to_the_ca(self):
        ca = harness.fixture("ca-cert.pem")
        with self.subTest("openssl"):
            text = self.connects(s_client("-CAfile", ca, "-verify_return_error", "-verify_hostname", "localhost"))
            self.assertIn("Verification: OK", text)
        with self.subTest("gnutls-cli"):
            text = self.connects(gnutls_cli("--x509cafile", ca, "--verify-hostname=localhost"))
            self.assertIn("- Got a certificate list of 2 certificates.", text)
            self.assertIn("- Status: The certificate is trusted.", text)
        with self.subTest("curl"):
            self.assertCurlGot200(self.connects(curl("--cacert", ca, host="localhost")))

    def test_client_that_does_not_trust_it(self):
        other = harness.fixture("ecdsa-cert.pem")  # a self-signed certificate of no relation
        with self.subTest("curl"):
            self.assertIn("curl: (60)", self.refused(curl("--cacert", other, host="localhost")))
        with self.subTest("gnutls-cli"):
            text = self.refused(gnutls_cli("--x509cafile", other, "--verify-hostname=localhost"))
            self.assertIn("The certificate is NOT trusted", text)
