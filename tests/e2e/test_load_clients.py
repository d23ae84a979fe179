"""Load generators and everyday clients, a browser among them, run against the service without errors."""

import os
import re
import shutil
import tempfile

import harness


class LoadClients(harness.ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = harness.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def run_client(self, argv, timeout=30.0):
        result = self.server.run(argv, timeout=timeout)
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, output)
        return output

    def test_h2load_over_both_protocols(self):
        for name, extra in (("HTTP/2", ["-m", "16"]), ("HTTP/1.1 keep-alive", ["--h1"])):
            with self.subTest(name):
                out = self.run_client(["h2load", "-n", "5000", "-c", "16", *extra, "https://127.0.0.1:8080/"])
                self.assertRegex(out, r"requests: 5000 total, 5000 started, 5000 done, 5000 succeeded, 0 failed, "
                                      r"0 errored, 0 timeout")
                self.assertIn("status codes: 5000 2xx", out)

    def test_many_connections_times_many_streams_in_bounded_memory(self):
        def rss_kb():
            with open(f"/proc/{self.server.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

        before = rss_kb()
        out = self.run_client(["h2load", "-n", "64000", "-c", "64", "-m", "100", "https://127.0.0.1:8080/"],
                              timeout=60)
        self.assertIn("64000 succeeded, 0 failed, 0 errored, 0 timeout", out)
        # 64 connections with 100 streams each hold a few MB at most, and nothing grows per request.
        if not harness.sanitized():  # ASan's quarantine keeps freed memory on purpose
            self.assertLess(rss_kb() - before, 32 * 1024)

    def test_wrk_keep_alive(self):
        out = self.run_client(["wrk", "-t1", "-c16", "-d2s", "https://127.0.0.1:8080/"])
        self.assertNotIn("Socket errors", out)
        self.assertNotIn("Non-2xx", out)
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        self.assertGreater(requests, 1000)

    def test_curl_with_each_protocol(self):
        for flag, version in (("--http1.1", "1.1"), ("--http2", "2")):
            with self.subTest(flag):
                out = self.run_client(["curl", "-sk", flag, "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                                       "https://localhost:8080/any/path?x=1"])
                self.assertEqual(out, f"200 {version}")

    def test_headless_browser_loads_the_page_over_http2(self):
        profile = tempfile.mkdtemp(prefix="trivane-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        net_log = os.path.join(profile, "net.json")
        # The flags keep Chromium from reaching out to anything but the service.
        out = self.run_client(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--ignore-certificate-errors", f"--user-data-dir={profile}",
                         f"--log-net-log={net_log}", "--dump-dom", "https://localhost:8080/"], timeout=60)
        self.assertIn("<body></body>", out)  # an empty page, not an error page
        with open(net_log) as f:
            protocols = set(re.findall(r'"negotiated_protocol":"([^"]*)"', f.read()))
        self.assertEqual(protocols, {"h2"})
