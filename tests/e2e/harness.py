"""Runs the real trivane binary in a throwaway namespace and talks to it.

How a server is started (see `ServerCase.start`):

* The test process spawns

      unshare --mount --net --propagation private -- python3 -I harness.py --ns-init CONFIG

  `unshare` does not fork, and the init step below ends in `execv`, so the
  `subprocess.Popen` child *is* the server process: its pid is the server's
  pid, signals go straight to it, and `Popen.returncode` is the server's own
  exit status (`-signal.SIGHUP` when SIGHUP kills it, never a shell's 129).

* The init step (this file run as a script) brings `lo` up in the new
  network namespace, bind-mounts a per-test temporary directory over
  /certs and another over /etc/opt/halvex/trivane (an empty one when the
  test gives no settings file, so the host's file cannot leak in), sets
  SIGINT to SIG_DFL or SIG_IGN (SIGTERM and SIGHUP to SIG_DFL, no signal
  blocked) so a test never depends on how it was itself started, reports
  "ready" on a pipe and waits for "go" on another before exec'ing the
  binary. Between the two the test can prepare the namespace, e.g. take
  port 8080 first. The mounts are private to the namespace and vanish with it.

* Clients run inside the same network namespace. The harness keeps an open
  descriptor of the namespace (/proc/PID/ns/net, opened while the init
  step waits, so it is the new namespace and stays valid after the server
  exits). Python sockets are created by a short-lived thread that setns()
  into it first: a socket stays in the namespace it was created in, and
  setns() on a network namespace only moves the calling thread. External
  clients (curl, openssl s_client) run under
  `nsenter --net=/proc/self/fd/N` with that descriptor passed down.

* Readiness is a completed TLS handshake with 127.0.0.1:8080, polled for at
  most a few seconds; connections refused before the listener exists are
  retried. A full handshake followed by a close leaves no log line, unlike
  a bare TCP connect.

The server's stderr is read line by line by a thread; `LogReader` keeps the
lines and lets a test wait (bounded) for one. Every wait has a timeout, and
cleanup kills (by pid) only the server the test started.
"""

import array
import ctypes
import dataclasses
import fcntl
import hmac
import json
import math
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

PORT = 8080
CERT_DIR = "/certs"
SETTINGS_DIR = "/etc/opt/halvex/trivane"
CERT_NAME = "servercert.pem"
KEY_NAME = "serverkey.pem"
SETTINGS_NAME = "tls.config"

READY_TIMEOUT = 5.0
LOG_LINE = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$")

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def sanitized():
    """True for a binary built with the sanitizers, whose memory figures mean little."""
    return os.environ.get("TRIVANE_SANITIZED") == "1"


def binary_path():
    return os.environ["TRIVANE_BIN"]


def fixture(name):
    return os.path.join(os.environ["TRIVANE_FIXTURES"], name)


def read_fixture(name):
    with open(fixture(name), "rb") as f:
        return f.read()


# --------------------------------------------------------------------------
# The server's log


class LogReader:
    """Collects stderr lines as they arrive; waits are bounded."""

    def __init__(self, stream):
        self._stream = stream
        self._lines = []
        self._closed = False
        self._cond = threading.Condition(threading.RLock())
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        for raw in iter(self._stream.readline, b""):
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def lines(self):
        with self._cond:  # reentrant: also called with it held
            return list(self._lines)

    def messages(self):
        """The lines without their timestamp; a line of another shape is kept whole."""
        return [m.group(2) if (m := LOG_LINE.match(line)) else line for line in self.lines()]

    def wait_until(self, condition, timeout):
        """Whether condition(messages) came true before timeout passed or stderr closed."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if condition(self.messages()):
                    return True
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return False
                self._cond.wait(remaining)

    def wait_closed(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()


# --------------------------------------------------------------------------
# Network namespace plumbing


def socket_in_netns(netns_fd, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket created inside the network namespace behind netns_fd."""
    result = {}

    def make():
        try:
            if _libc.setns(netns_fd, _CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, "setns: " + os.strerror(err))
            result["sock"] = socket.socket(family, kind)
        except BaseException as e:  # handed to the caller's thread
            result["error"] = e

    worker = threading.Thread(target=make)
    worker.start()
    worker.join(5)
    if "error" in result:
        raise result["error"]
    if "sock" not in result:
        raise TimeoutError("no socket made in the namespace")
    return result["sock"]


def client_context(min_version=None, max_version=None, ca=None):
    """TLS client settings; without ca the server's certificate is not checked."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca:
        ctx.load_verify_locations(ca)
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = min_version or ssl.TLSVersion.TLSv1_2
    if max_version:
        ctx.maximum_version = max_version
    ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


# --------------------------------------------------------------------------
# A byte-level HTTP/1.1 client


@dataclasses.dataclass
class Response:
    status_line: str
    headers: list  # [(name, value)] in arrival order
    body: bytes
    raw: bytes

    def header(self, name):
        """The first value of the header, or None."""
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)


class Closed(Exception):
    """The peer closed the connection (EOF or reset)."""


class HttpConnection:
    """One plain or TLS socket with a receive buffer."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def _recv(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no data before the deadline")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            raise TimeoutError("no data before the deadline") from None
        except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            data = b""
        if not data:
            raise Closed()
        return data

    def read_response(self, method="GET", timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv(deadline)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        response = Response(lines[0], headers, b"", head + b"\r\n\r\n")
        length = response.header("Content-Length")
        if method != "HEAD" and length is not None and length.isdigit():
            while len(self.buffer) < int(length):
                self.buffer += self._recv(deadline)
            response.body, self.buffer = self.buffer[: int(length)], self.buffer[int(length):]
            response.raw += response.body
        return response

    def read_until_closed(self, timeout):
        """All bytes up to the peer's close, and the seconds that took; raises TimeoutError."""
        start = time.monotonic()
        deadline = start + timeout
        data, self.buffer = self.buffer, b""
        while True:
            try:
                data += self._recv(deadline)
            except Closed:
                return data, time.monotonic() - start


def request(method, path="/", body=b"", host="localhost", extra=""):
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


# --------------------------------------------------------------------------
# A server in its namespace


class Server:
    def __init__(self, proc, netns_fd, log, workdir):
        self.proc = proc
        self.pid = proc.pid
        self.netns_fd = netns_fd
        self.log = log
        self.workdir = workdir

    # -- the process

    def alive(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self, timeout):
        """The exit status as Popen reports it; raises subprocess.TimeoutExpired."""
        code = self.proc.wait(timeout)
        self.log.wait_closed(2)
        return code

    def _socket_rows(self):
        """The namespace's TCP sockets: [(local port, remote port, state, send queue, receive queue, inode)]."""
        rows = []
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{self.pid}/net/{table}") as f:
                    lines = f.read().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                send_queue, receive_queue = (int(q, 16) for q in fields[4].split(":"))
                rows.append((int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                             fields[3], send_queue, receive_queue, fields[9]))
        return rows

    def listening(self):
        """Whether a socket in the namespace listens on the port (no connection made)."""
        return any(local == PORT and state == "0A" for local, _, state, *_ in self._socket_rows())

    def client_sockets(self):
        """{client port: (TCP state, send queue bytes, receive queue bytes)} of the server's accepted
        sockets that a descriptor still holds (an orphaned socket has inode 0); IPv4 clients show up in
        tcp6 as mapped addresses."""
        return {remote: (state, send_queue, receive_queue)
                for local, remote, state, send_queue, receive_queue, inode in self._socket_rows()
                if local == PORT and state != "0A" and inode != "0"}

    def wait_not_listening(self, timeout):
        """Whether the listener closed within timeout."""
        return poll_until(lambda: not self.listening(), timeout)

    def wait_no_clients(self, timeout=5.0):
        """Whether the server let go of every client connection within timeout."""
        return poll_until(lambda: not self.client_sockets(), timeout)

    def wait_read(self, sock, timeout=5.0):
        """Whether the server took in, within timeout, every byte sent on this client socket: none
        unacknowledged here, none waiting in the receive queue of the server's socket."""
        port = sock.getsockname()[1]

        def read():
            unacknowledged = array.array("i", [0])
            fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, unacknowledged)  # SIOCOUTQ
            held = self.client_sockets().get(port)
            return unacknowledged[0] == 0 and held is not None and held[2] == 0
        return poll_until(read, timeout)

    def log_through_now(self, timeout=5.0):
        """The log messages up to this moment. Makes a connection that the server logs at once (a
        plain HTTP request) and waits for its line: every line the server wrote before it has then
        been read. The marker line itself is left out, and so is anything after it."""
        with self.connect() as sock:
            marker = f"127.0.0.1:{sock.getsockname()[1]}: "
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            found = self.log.wait_until(lambda messages: any(marker in m for m in messages), timeout)
        if not found:
            raise AssertionError(f"the server did not log the marker connection {marker}: {self.log.lines()[-5:]}")
        messages = self.log.messages()
        return messages[:next(i for i, m in enumerate(messages) if marker in m)]

    def close(self):
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.log.wait_closed(2)
        if self.proc.stderr:
            self.proc.stderr.close()
        if self.netns_fd is not None:
            os.close(self.netns_fd)
            self.netns_fd = None
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- clients in the namespace

    def socket(self, family=socket.AF_INET):
        return socket_in_netns(self.netns_fd, family)

    def connect(self, host="127.0.0.1", port=PORT, timeout=3.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = self.socket(family)
        sock.settimeout(timeout)
        try:
            sock.connect((host, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def tls_connect(self, host="127.0.0.1", context=None, server_hostname="localhost", timeout=3.0):
        sock = self.connect(host, timeout=timeout)
        try:
            return (context or client_context()).wrap_socket(sock, server_hostname=server_hostname)
        except BaseException:
            sock.close()
            raise

    def http(self, host="127.0.0.1", context=None, timeout=3.0):
        return HttpConnection(self.tls_connect(host, context, timeout=timeout))

    def run(self, argv, timeout=10.0, input=None):
        """Runs a client command in the namespace; returns CompletedProcess (bytes)."""
        cmd = ["nsenter", f"--net=/proc/self/fd/{self.netns_fd}", "--", *argv]
        return subprocess.run(
            cmd, input=input, capture_output=True, timeout=timeout, pass_fds=(self.netns_fd,),
            stdin=None if input is not None else subprocess.DEVNULL)

    def wait_ready(self, timeout=READY_TIMEOUT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if not self.alive():
                raise AssertionError(f"server exited ({self.proc.returncode}) before serving: {self.log.lines()}")
            try:
                self.tls_connect(timeout=1.0).close()
                return
            except OSError as e:  # refused until the listener exists; SSLError is one too
                last = e
                time.sleep(0.02)
        raise AssertionError(f"server not serving after {timeout}s ({last!r}): {self.log.lines()}")


def poll_until(condition, timeout, interval=0.005):
    """Whether condition() came true within timeout, asked every interval."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


def _file_content(value):
    return read_fixture(value) if isinstance(value, str) else value


def start_server(cert="ecdsa-cert.pem", key="ecdsa-key.pem", settings=None, env=None,
                 ignore_sigint=False, before_exec=None, wait_ready=True, argv=None):
    """Starts the binary in a fresh namespace.

    cert/key: a fixture name, raw bytes, or None for no such file.
    settings: text of the settings file, or None for none.
    env: variables added to the server's environment.
    before_exec: called with the Server once the namespace exists, before the binary runs.
    argv: another program to run in place of the binary.
    """
    for path in (CERT_DIR, SETTINGS_DIR):
        os.makedirs(path, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="trivane-e2e-")
    certs = os.path.join(workdir, "certs")
    conf = os.path.join(workdir, "settings")
    os.mkdir(certs)
    os.mkdir(conf)
    for name, value in ((CERT_NAME, cert), (KEY_NAME, key)):
        if value is not None:
            with open(os.path.join(certs, name), "wb") as f:
                f.write(_file_content(value))
    if settings is not None:
        with open(os.path.join(conf, SETTINGS_NAME), "w") as f:
            f.write(settings)

    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    config = {
        "mounts": [[certs, CERT_DIR], [conf, SETTINGS_DIR]],
        "ready_fd": ready_w,
        "go_fd": go_r,
        "ignore_sigint": ignore_sigint,
        "argv": argv or [binary_path()],
    }
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.Popen(
        ["unshare", "--mount", "--net", "--propagation", "private", "--",
         sys.executable, "-I", os.path.abspath(__file__), "--ns-init", json.dumps(config)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        pass_fds=(ready_w, go_r), env=full_env)
    os.close(ready_w)
    os.close(go_r)
    log = LogReader(proc.stderr)
    server = Server(proc, None, log, workdir)
    try:
        if not select.select([ready_r], [], [], READY_TIMEOUT)[0] or os.read(ready_r, 1) != b"R":
            raise AssertionError(f"namespace set-up failed: {log.lines()}")
        server.netns_fd = os.open(f"/proc/{proc.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        if os.fstat(server.netns_fd).st_ino == os.stat("/proc/self/ns/net").st_ino:
            raise AssertionError("the server shares the test's network namespace")
        if before_exec:
            before_exec(server)
        os.write(go_w, b"G")
        if wait_ready:
            server.wait_ready()
    except BaseException:
        server.close()
        raise
    finally:
        os.close(ready_r)
        os.close(go_w)
    return server


class ServerCase(unittest.TestCase):
    """Test case base: servers it starts are cleaned up after each test."""

    @classmethod
    def setUpClass(cls):
        for var in ("TRIVANE_BIN", "TRIVANE_FIXTURES"):
            if not os.environ.get(var):
                raise unittest.SkipTest(f"{var} is not set")

    def start(self, **options):
        server = start_server(**options)
        self.addCleanup(server.close)
        return server

    def http(self, server, host="127.0.0.1", context=None):
        conn = server.http(host, context)
        self.addCleanup(conn.close)
        return conn


# --------------------------------------------------------------------------
# Cases under heavy load: descriptors, and the latency of normal requests meanwhile


FD_SLACK = 3
PROBE_INTERVAL = 0.05
PROBE_TIMEOUT = 5.0  # a normal request not answered by then counts as failed
NOFILE_WANTED = 16384


def log(text):
    print(text, file=sys.stderr, flush=True)


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_fds(pid, target, slack=FD_SLACK, timeout=5.0):
    """Polls the descriptor count until it is within slack of target; returns (count, seconds waited)."""
    start = time.monotonic()
    while True:
        count = fd_count(pid)
        waited = time.monotonic() - start
        if abs(count - target) <= slack or waited > timeout:
            return count, waited
        time.sleep(0.1)


def raise_own_descriptor_limit():
    """Room for a thousand client sockets; the server, started after this, inherits the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = NOFILE_WANTED
    if hard != resource.RLIM_INFINITY and hard < want:
        hard = want  # root may raise its hard limit
    if soft != resource.RLIM_INFINITY and soft < want:
        soft = want
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def tls_context(alpn=None, version=None):
    ctx = client_context(version, version)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


# The latency probe: a separate process (this file run with --probe) making plain requests at a
# steady pace, so that the test's own work does not show up as the server's latency.


PROBE_KINDS = ("HTTP/1.1 new connection", "HTTP/1.1 keep-alive", "HTTP/2 keep-alive")


def probe_main(max_seconds):
    """Run in the namespace as its own process: one request every PROBE_INTERVAL, cycling through
    PROBE_KINDS, until a line (or EOF) on stdin or max_seconds; then the samples as JSON on stdout:
    [kind, monotonic time it began (the clock is the system's, shared with the test), latency or null,
    error or null]."""
    # Imported here, not at the top: as the namespace init step this file runs isolated (-I), where
    # h2client is not on the path, and should start quickly.
    import h2client
    from hyperframe.frame import HeadersFrame

    h1_ctx = tls_context(["http/1.1"])
    h2_ctx = h2client.context()
    keep = {}

    def connect(ctx):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=PROBE_TIMEOUT)
        try:
            return ctx.wrap_socket(sock, server_hostname="localhost")
        except BaseException:
            sock.close()
            raise

    def ask_h1(conn):
        conn.send(request("GET", "/probe"))
        answer = conn.read_response(timeout=PROBE_TIMEOUT)
        if answer.status_line != "HTTP/1.1 200 OK":
            raise AssertionError(answer.raw)

    def h1_new():
        conn = HttpConnection(connect(h1_ctx))
        try:
            ask_h1(conn)
        finally:
            conn.close()

    def h1_keep():
        if "h1" not in keep:
            keep["h1"] = HttpConnection(connect(h1_ctx))
        ask_h1(keep["h1"])

    def h2_keep():
        if "h2" not in keep:
            client = h2client.H2Client(connect(h2_ctx))
            client.start()
            keep["h2"] = client
        client = keep["h2"]
        stream_id = client.request("GET", "/probe")
        if not client.wait_for(lambda: client.answered(stream_id), PROBE_TIMEOUT):
            raise AssertionError("no answer: " + client.transcript()[-300:])
        fields = dict(next(f for f in client.on_stream(stream_id) if isinstance(f, HeadersFrame)).header_list)
        if fields.get(":status") != "200":
            raise AssertionError(fields)

    calls = {"HTTP/1.1 new connection": h1_new, "HTTP/1.1 keep-alive": h1_keep, "HTTP/2 keep-alive": h2_keep}
    owner = {"HTTP/1.1 keep-alive": "h1", "HTTP/2 keep-alive": "h2"}
    h1_keep()
    h2_keep()
    print("ready", flush=True)
    samples = []
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < max_seconds:
        kind = PROBE_KINDS[i % len(PROBE_KINDS)]
        i += 1
        began = time.monotonic()
        try:
            calls[kind]()
            samples.append([kind, began, time.monotonic() - began, None])
        except Exception as e:  # recorded; a broken keep-alive connection is made anew
            samples.append([kind, began, None, f"{type(e).__name__}: {e}"])
            gone = keep.pop(owner.get(kind), None)
            if gone is not None:
                gone.sock.close()
        if select.select([sys.stdin], [], [], max(0.0, began + PROBE_INTERVAL - time.monotonic()))[0]:
            break
    for conn in keep.values():
        conn.sock.close()
    print(json.dumps(samples), flush=True)


class LatencyProbe:
    def __init__(self, server, max_seconds=45):
        self.proc = subprocess.Popen(
            ["nsenter", f"--net=/proc/self/fd/{server.netns_fd}", "--", sys.executable,
             os.path.abspath(__file__), "--probe", str(max_seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(server.netns_fd,))
        if not select.select([self.proc.stdout], [], [], 10)[0] or self.proc.stdout.readline() != b"ready\n":
            self.kill()
            raise AssertionError("the latency probe did not start: " + self.proc.stderr.read().decode(errors="replace"))

    def stop(self):
        """The samples: [kind, monotonic time it began, latency or None, error or None]."""
        try:
            out, err = self.proc.communicate(b"stop\n", timeout=10)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        lines = out.decode().splitlines()
        if self.proc.returncode != 0 or not lines:
            raise AssertionError(f"the latency probe failed ({self.proc.returncode}): {err.decode(errors='replace')}")
        return json.loads(lines[-1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def latency_report(samples, events=()):
    """Printable lines per probe kind and overall, and the overall p99 (None without samples).
    events: [(monotonic time, what began then)], to tell what the slowest requests ran into."""
    lines = []
    groups = [(kind, [s for s in samples if s[0] == kind]) for kind in PROBE_KINDS] + [("all", samples)]
    overall = None
    for kind, group in groups:
        times = [s[2] for s in group if s[2] is not None]
        errors = len(group) - len(times)
        if not times:
            lines.append(f"  {kind:24} {len(group)} requests, {errors} failed")
            continue
        p99 = percentile(times, 0.99)
        if kind == "all":
            overall = p99
        lines.append(f"  {kind:24} {len(group):4} requests, {errors} failed; p50 {percentile(times, 0.5) * 1e3:6.1f} ms"
                     f"  p99 {p99 * 1e3:6.1f} ms  max {max(times) * 1e3:6.1f} ms")
    if samples:
        start = samples[0][1]
        for kind, began, latency, _ in sorted((s for s in samples if s[2] is not None), key=lambda s: -s[2])[:3]:
            before = [what for at, what in events if at <= began]
            lines.append(f"  slow: {latency * 1e3:6.1f} ms at +{began - start:5.2f} s ({kind}), "
                         f"after {before[-1] if before else 'nothing yet'}")
    return lines, overall


class ReliabilityCase(ServerCase):
    """Base of the cases under heavy load (test_reliability.py, test_shutdown.py): room for many
    descriptors, a latency probe beside the load, and checks on both."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        raise_own_descriptor_limit()

    def probe(self, server, max_seconds=45):
        probe = LatencyProbe(server, max_seconds)
        self.addCleanup(probe.kill)
        return probe

    def assertLatency(self, samples, title, limit, events=()):
        lines, p99 = latency_report(samples, events)
        log(f"{title}: latency of normal requests, one every {PROBE_INTERVAL * 1e3:.0f} ms")
        for line in lines:
            log(line)
        failed = [s for s in samples if s[3] is not None]
        self.assertEqual(failed, [], "normal requests failed")
        self.assertGreater(len(samples), 20)
        self.assertLess(p99, limit, "\n".join(lines))

    def assertDescriptorsBack(self, server, baseline, what):
        count, waited = wait_fds(server.pid, baseline)
        log(f"{what}: {count} descriptors after {waited:.1f} s (baseline {baseline})")
        self.assertLessEqual(abs(count - baseline), FD_SLACK, f"descriptors after {what}")


# --------------------------------------------------------------------------
# The init step, run inside the new namespaces


def _ns_init(config):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for source, target in config["mounts"]:
        subprocess.run(["mount", "--bind", source, target], check=True)
    signal.signal(signal.SIGINT, signal.SIG_IGN if config["ignore_sigint"] else signal.SIG_DFL)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    os.write(config["ready_fd"], b"R")
    os.close(config["ready_fd"])
    if os.read(config["go_fd"], 1) != b"G":
        sys.exit(3)  # the test gave up before the start
    os.close(config["go_fd"])
    argv = config["argv"]
    os.execv(argv[0], argv)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--ns-init":
    _ns_init(json.loads(sys.argv[2]))
elif __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--probe":
    probe_main(float(sys.argv[2]))


def hkdf_expand_label(secret, label, length, hash_name):
    """RFC 8446 7.1, with an empty context."""
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hash_name).digest()
        out, i = out + block, i + 1
    return out[:length]
