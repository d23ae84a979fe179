"""The service under descriptor exhaustion: it backs off, logs, and recovers."""

import os
import re
import subprocess
import time

import harness

BACKOFF_LINE = re.compile(r"^http: Accept error: (.+); retrying in (\d+ms|1s)$")


class DescriptorLimit(harness.ServerCase):
    def test_accept_backs_off_and_serving_resumes_when_clients_leave(self):
        server = self.start()
        in_use = len(os.listdir(f"/proc/{server.pid}/fd"))
        limit = in_use + 4
        subprocess.run(["prlimit", f"--pid={server.pid}", f"--nofile={limit}:{limit}"], check=True)

        # Plain TCP clients that never start a handshake each hold a descriptor
        # until the 3 s handshake deadline; a few more than the limit allows.
        clients = []
        for _ in range(10):
            sock = server.connect()
            clients.append(sock)
        self.assertTrue(
            server.log.wait_until(lambda msgs: sum(bool(BACKOFF_LINE.match(m)) for m in msgs) >= 2, 5.0),
            server.log.messages())
        pauses = [BACKOFF_LINE.match(m).group(2) for m in server.log.messages() if BACKOFF_LINE.match(m)]
        self.assertEqual(pauses[:2], ["5ms", "10ms"])
        self.assertIn("Too many open files", [BACKOFF_LINE.match(m).group(1) for m in server.log.messages()
                                              if BACKOFF_LINE.match(m)])

        for sock in clients:
            sock.close()
        # Once descriptors are free again, a normal client is served.
        deadline = time.monotonic() + 5.0
        while True:
            try:
                conn = self.http(server)
                conn.send(harness.request("GET"))
                response = conn.read_response()
                break
            except (OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.assertEqual(response.status_line, "HTTP/1.1 200 OK")
        self.assertTrue(server.alive)
