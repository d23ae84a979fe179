"""TLS 1.3 traffic secrets in the server's memory, searched for byte by byte.

openssl s_client connects with a key-log file, sends a request, then its `K`
command (KeyUpdate with update_requested, so both directions move to the next
generation) and a second request, whose answer comes after the server's own
KeyUpdate. From the key log the test knows both generation-0 application
traffic secrets and derives generation 1 (HKDF-Expand-Label "traffic upd").
Then every readable page of the server process (/proc/PID/maps, pagemap,
mem) is searched for the four secrets' bytes:

* while the connection is open after the KeyUpdates: no copy of either
  generation-0 secret is left anywhere (RFC 8446 7.2), and each generation-1
  secret is found, which shows that the search sees the memory the secrets are
  kept in and that both sides did move on;
* after the connection has ended: no copy of any of the four with our
  records, which wipe what they held; the build with OpenSSL's records checks
  generation 0 only and reports what OpenSSL's freed SSL object leaves.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import harness

TLS13_SUITES = {  # suite: the hash of its key schedule
    "TLS_AES_128_GCM_SHA256": "sha256",
    "TLS_AES_256_GCM_SHA384": "sha384",
}
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
ANSWER = b"HTTP/1.1 200 OK\r\n"
PAGE = os.sysconf("SC_PAGE_SIZE")
CHUNK = 16 << 20
PAGEMAP_PRESENT, PAGEMAP_SWAPPED = 1 << 63, 1 << 62
# x86-64 AddressSanitizer's shadow (low shadow, gap, high shadow): one byte of
# addressability state per 8 bytes of program memory, never program data, and
# terabytes of mostly unpopulated address space.
ASAN_SHADOW = (0x7FFF8000, 0x10007FFF8000)
NOT_READABLE = {"[vvar]", "[vvar_vclock]", "[vsyscall]"}  # the kernel's pages, not the program's


def traffic_secrets(key_log, hash_name):
    """{name: secret} for generation 0 from the key log and generation 1 derived from it."""
    found = dict(re.findall(r"^((?:CLIENT|SERVER)_TRAFFIC_SECRET_0) [0-9a-f]{64} ([0-9a-f]+)$", key_log, re.M))
    secrets = {}
    for side in ("CLIENT", "SERVER"):
        first = bytes.fromhex(found[f"{side}_TRAFFIC_SECRET_0"])
        if len(first) != hashlib.new(hash_name).digest_size:
            raise AssertionError(f"{side} secret of {len(first)} bytes for {hash_name}")
        secrets[f"{side}_TRAFFIC_SECRET_0"] = first
        secrets[f"{side}_TRAFFIC_SECRET_1"] = harness.hkdf_expand_label(first, b"traffic upd", len(first), hash_name)
    return secrets


def _mappings(pid):
    """(start, end, private, name) of each readable mapping."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if fields[1][0] == "r":
                yield start, end, fields[1][3] == "p", fields[5].strip() if len(fields) > 5 else ""


def _resident_runs(pagemap, start, end):
    """[start, end) ranges of pages in memory or swap. A private page that is neither was never
    written: it reads as zeros or as its file, so it cannot hold a secret."""
    runs = []
    for base in range(start, end, CHUNK // 8 * PAGE):  # a chunk's worth of entries at a time
        top = min(end, base + CHUNK // 8 * PAGE)
        entries = os.pread(pagemap, (top - base) // PAGE * 8, base // PAGE * 8)
        for i, entry in enumerate(memoryview(entries).cast("Q")):
            if entry & (PAGEMAP_PRESENT | PAGEMAP_SWAPPED):
                page = base + i * PAGE
                if runs and runs[-1][1] == page:
                    runs[-1][1] = page + PAGE
                else:
                    runs.append([page, page + PAGE])
    return runs


def count_in_memory(pid, needles, sanitized):
    """{name: copies} of each needle (all of one length) in the process's memory, and
    (bytes read, mappings that could not be read)."""
    (length,) = {len(n) for n in needles.values()}
    counts = dict.fromkeys(needles, 0)
    read, unreadable = 0, []
    tail, tail_end = b"", None
    mem = os.open(f"/proc/{pid}/mem", os.O_RDONLY)
    pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
    try:
        for start, end, private, name in _mappings(pid):
            if sanitized and ASAN_SHADOW[0] <= start and end <= ASAN_SHADOW[1] and not name:
                continue
            for at, run_end in _resident_runs(pagemap, start, end) if private else [[start, end]]:
                while at < run_end:
                    try:
                        data = os.pread(mem, min(CHUNK, run_end - at), at)
                    except OSError:
                        data = b""
                    if not data:
                        unreadable.append(name or hex(start))
                        break
                    window = (tail if tail_end == at else b"") + data  # a copy may straddle two reads
                    for key, needle in needles.items():
                        counts[key] += window.count(needle)
                    tail, tail_end = window[-(length - 1):], at + len(data)
                    read += len(data)
                    at += len(data)
    finally:
        os.close(pagemap)
        os.close(mem)
    return counts, (read, unreadable)


class Stream:
    """Collects what a pipe delivers; waits are bounded."""

    def __init__(self, pipe):
        self.data = b""
        self._cond = threading.Condition()
        threading.Thread(target=self._run, args=(pipe,), daemon=True).start()

    def _run(self, pipe):
        for chunk in iter(lambda: os.read(pipe.fileno(), 65536), b""):
            with self._cond:
                self.data += chunk
                self._cond.notify_all()

    def wait_for(self, needle, times, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.data.count(needle) < times:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._cond.wait(remaining)
            return True


class TrafficSecrets(harness.ServerCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="trivane-secrets-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def s_client(self, server, suite, key_log):
        """s_client reading commands from a pipe: a command letter counts at the start of what
        one read() returns, so each line is written only once the one before has been acted on."""
        proc = subprocess.Popen(
            ["nsenter", f"--net=/proc/self/fd/{server.netns_fd}", "--", "openssl", "s_client", "-connect",
             "127.0.0.1:8080", "-servername", "localhost", "-tls1_3", "-ciphersuites", suite, "-keylogfile",
             key_log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(server.netns_fd,))

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                pipe.close()
        self.addCleanup(end)
        return proc, Stream(proc.stdout), Stream(proc.stderr)

    def scan(self, server, secrets):
        counts, (read, unreadable) = count_in_memory(server.pid, secrets, harness.sanitized())
        self.assertEqual([m for m in unreadable if m not in NOT_READABLE], [], "mappings not searched")
        self.assertGreater(read, 1 << 20)
        return counts, read

    def report(self, when, counts, read):
        harness.log(f"{when}: {', '.join(f'{k} {v}' for k, v in counts.items())} ({read / 2**20:.1f} MiB searched)")

    def test_after_key_update_and_close(self):
        openssl_records = os.environ.get("TRIVANE_OPENSSL_RECORDS") == "1"
        for suite, hash_name in TLS13_SUITES.items():
            with self.subTest(suite):
                server = self.start()
                key_log = os.path.join(self.scratch, f"{suite}.keys")
                proc, out, err = self.s_client(server, suite, key_log)
                what = lambda: (out.data + err.data).decode(errors="replace")[-2000:]

                proc.stdin.write(REQUEST)
                proc.stdin.flush()
                self.assertTrue(out.wait_for(ANSWER, 1, 10), what())
                proc.stdin.write(b"K\n")
                proc.stdin.flush()
                self.assertTrue(err.wait_for(b"KEYUPDATE\n", 1, 5), what())
                proc.stdin.write(REQUEST)  # after our KeyUpdate; answered after the server's
                proc.stdin.flush()
                self.assertTrue(out.wait_for(ANSWER, 2, 5), what())
                with open(key_log) as f:
                    secrets = traffic_secrets(f.read(), hash_name)
                first = [k for k in secrets if k.endswith("_0")]

                counts, read = self.scan(server, secrets)
                self.report(f"{suite}, open after KeyUpdate", counts, read)
                self.assertEqual({k: counts[k] for k in first}, dict.fromkeys(first, 0),
                                 "generation-0 secrets left after the KeyUpdate")
                for k in secrets.keys() - first:
                    self.assertGreaterEqual(counts[k], 1, f"{k} not found: the search missed the live keys")

                proc.stdin.close()  # s_client sends close_notify and closes
                self.assertEqual(proc.wait(5), 0, what())
                self.assertTrue(server.wait_no_clients(5), server.client_sockets())
                # The connection's objects may go a moment after its socket; nothing else runs meanwhile.
                deadline = time.monotonic() + 1.0
                while True:
                    counts, read = self.scan(server, secrets)
                    left = {k: v for k, v in counts.items() if v and (k in first or not openssl_records)}
                    if not left or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.report(f"{suite}, after close" + (" (OpenSSL's records)" if openssl_records else ""),
                            counts, read)
                self.assertEqual(left, {}, "secrets left after the connection ended")
                self.assertTrue(server.alive(), server.log.lines())
