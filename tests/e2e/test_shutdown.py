"""The service shut down in the middle of load: SIGTERM while h2load (HTTP/2),
wrk (HTTP/1.1) and clients of our own keep it busy. What was asked before the
server said it was going is answered, nothing is reset or corrupt, and the
process exits 0 within its deadline.

The load clients run in the server's own network namespace (see harness.py).
Every wait and every load is bounded. Numbers worth knowing (counts, errors,
descriptors) are printed to stderr.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import ReliabilityCase, fd_count, log, tls_context


# --------------------------------------------------------------------------
# Shutdown under load


H2LOAD_SUMMARY = re.compile(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                            r"(\d+) errored, (\d+) timeout")
H2LOAD_STATUS = re.compile(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")
WRK_SOCKET_ERRORS = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
LOAD_CONNECTIONS = 16


class KeepAliveChecker:
    """An HTTP/1.1 client asking again as soon as each answer is in, until the server closes:
    checks every answer byte for byte, and how the connection ended."""

    def __init__(self, server):
        self.conn = server.http(context=tls_context(["http/1.1"]))
        self.answers = 0
        self.closing_answers = 0
        self.ending = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                self.conn.send(harness.request("GET", "/keep"))
                answer = self.conn.read_response(timeout=4)
                date = answer.header("Date") or ""
                close = answer.header("Connection") == "close"
                expected = (f"HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Length: 0\r\n"
                            + ("Connection: close\r\n" if close else "") + "\r\n").encode()
                if answer.raw != expected:
                    self.ending = f"corrupt answer {answer.raw!r}"
                    return
                self.answers += 1
                if close:
                    self.closing_answers += 1
                    rest, _ = self.conn.read_until_closed(4)
                    self.ending = "closed after Connection: close" if not rest else f"bytes after close {rest!r}"
                    return
        except harness.Closed:
            # An idle connection closed while the next request was on its way; a partial answer would be corrupt.
            self.ending = "closed between answers" if not self.conn.buffer else f"cut answer {self.conn.buffer!r}"
        except (BrokenPipeError, ConnectionResetError):
            self.ending = "closed between answers"
        except Exception as e:
            self.ending = f"{type(e).__name__}: {e}"
        finally:
            self.conn.close()


class ShutdownUnderLoad(ReliabilityCase):
    """SIGTERM while h2load (HTTP/2) and wrk (HTTP/1.1) run flat out: what was asked before the
    server said it was going is answered, nothing is reset or corrupt, and the process exits 0."""

    def spawn(self, server, argv):
        proc = subprocess.Popen(["nsenter", f"--net=/proc/self/fd/{server.netns_fd}", "--", *argv],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=(server.netns_fd,))

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
        self.addCleanup(end)
        return proc

    def test_sigterm_under_load_drains_and_exits(self):
        server = self.start()
        fds_idle = fd_count(server.pid)
        workdir = tempfile.mkdtemp(prefix="trivane-shutdown-")
        self.addCleanup(shutil.rmtree, workdir, True)
        request_log = os.path.join(workdir, "h2load-requests.tsv")
        h2load = self.spawn(server, ["h2load", "-c", str(LOAD_CONNECTIONS), "-m", "16", "-D", "3",
                                     f"--log-file={request_log}", "https://127.0.0.1:8080/"])
        wrk = self.spawn(server, ["wrk", "-t1", f"-c{LOAD_CONNECTIONS}", "-d3s", "https://127.0.0.1:8080/"])
        checkers = [KeepAliveChecker(server) for _ in range(4)]
        # Once every client is connected and being answered, a second of load before the signal.
        loaded = harness.poll_until(lambda: len(server.client_sockets()) >= 2 * LOAD_CONNECTIONS + len(checkers) and
                               all(c.answers > 0 for c in checkers), 10, interval=0.05)
        self.assertTrue(loaded, f"the load did not get going: {len(server.client_sockets())} connections")
        time.sleep(1.0)
        fds_loaded = fd_count(server.pid)
        answers_before = sum(c.answers for c in checkers)

        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(5)
        except subprocess.TimeoutExpired:
            status = None  # still running; cleanup kills it
        exited_after = time.monotonic() - signalled
        try:
            h2_out, h2_err = (b.decode(errors="replace") for b in h2load.communicate(timeout=15))
            wrk_out, wrk_err = (b.decode(errors="replace") for b in wrk.communicate(timeout=15))
        except subprocess.TimeoutExpired:
            self.fail("a load client did not finish")
        for c in checkers:
            c.thread.join(5)

        log(f"shutdown under load: exit status {status} {exited_after:.2f} s after SIGTERM; descriptors "
            f"{fds_idle} idle, {fds_loaded} under load")
        summary = H2LOAD_SUMMARY.search(h2_out)
        codes = H2LOAD_STATUS.search(h2_out)
        self.assertIsNotNone(summary, h2_out + h2_err)
        total, started, done, succeeded, failed, errored, timeouts = map(int, summary.groups())
        with open(request_log) as f:
            rows = [line.split("\t") for line in f.read().splitlines() if line]
        # h2load logs every stream it finished; a start time of 0 marks one it had queued but never
        # sent, because the server's GOAWAY had come first (nghttp2 opens no stream after a GOAWAY).
        never_sent = [r for r in rows if r[0] == "0"]
        sent_and_failed = [r for r in rows if r[0] != "0" and r[1] != "200"]
        log(f"  h2load: {total} total, {started} started, {done} done, {succeeded} succeeded, {failed} failed, "
            f"{errored} errored, {timeouts} timeout; status codes {codes.groups() if codes else None}; of the "
            f"failed, {len(never_sent)} queued but never sent after the GOAWAY, "
            f"{len(sent_and_failed)} sent and not answered 200, "
            f"{failed - len(never_sent) - len(sent_and_failed)} never queued")
        wrk_errors = WRK_SOCKET_ERRORS.search(wrk_out)
        connect, read, write, wrk_timeouts = map(int, wrk_errors.groups()) if wrk_errors else (0, 0, 0, 0)
        wrk_requests = int(re.search(r"(\d+) requests in", wrk_out).group(1))
        non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", wrk_out)
        log(f"  wrk: {wrk_requests} responses, non-2xx {non_2xx.group(1) if non_2xx else 0}; socket errors "
            f"connect {connect} (reconnecting after the listener closed), read {read}, write {write}, "
            f"timeout {wrk_timeouts}")
        endings = [c.ending for c in checkers]
        log(f"  own HTTP/1.1 clients: {sum(c.answers for c in checkers)} answers "
            f"({answers_before} before the signal), {sum(c.closing_answers for c in checkers)} with "
            f"Connection: close; endings {endings}")
        log("  server log: " + " | ".join(server.log.messages()[-6:]))

        with self.subTest("the process"):
            self.assertEqual(status, 0, server.log.lines()[-10:])
            self.assertLess(exited_after, 3.0)
            self.assertEqual(server.log.messages().count("Shutting down"), 1, server.log.lines()[-10:])
            # 16 + 16 load connections and 4 of our own, a few made anew at most.
            self.assertLessEqual(fds_loaded, fds_idle + 2 * LOAD_CONNECTIONS + len(checkers) + 8)
        with self.subTest("h2load"):
            self.assertGreater(succeeded, 200, "h2load hardly ran before the signal")
            self.assertEqual(started, done, "streams still open when the connection ended")
            self.assertEqual(sent_and_failed, [], "streams the server reset or left unanswered")
            self.assertEqual(timeouts, 0)
            self.assertIsNotNone(codes, h2_out)
            self.assertEqual(int(codes.group(1)), succeeded)
            self.assertEqual(sum(map(int, codes.groups()[1:])), 0)
            self.assertEqual(done - succeeded, len(never_sent), "failed streams other than never-sent ones")
        with self.subTest("wrk"):
            self.assertGreater(wrk_requests, 200, "wrk hardly ran before the signal")
            self.assertIsNone(non_2xx, wrk_out)
            self.assertEqual(wrk_timeouts, 0, wrk_out)
            # A connection may end between a request and its answer only where the server found it
            # idle while the next request was on its way: once per connection at most.
            self.assertLessEqual(read + write, LOAD_CONNECTIONS, wrk_out)
        with self.subTest("own HTTP/1.1 clients"):
            for ending in endings:
                self.assertIn(ending, ("closed after Connection: close", "closed between answers"))
            self.assertGreater(answers_before, 0)


if __name__ == "__main__":
    unittest.main()
