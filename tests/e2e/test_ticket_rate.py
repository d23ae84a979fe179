"""How often a client that leaves right after the handshake takes the session ticket with it,
against the real binary and, beside it in the same namespace with the same certificate, nginx.

`openssl s_client -sess_out F </dev/null` is what scanners do: once its Finished is sent it
selects on stdin and the socket, and reads the socket first only if the ticket is already there;
otherwise it sees EOF on stdin and closes, and F stays without a ticket. On free cores of their
own the client wins nearly every race against any server (its window is about 130 us, the
server's Finished-to-ticket about 190 us, nginx's the same): every server scores about zero and
nothing is compared. On one CPU shared with the client, as on a small busy machine, the server
woken by the Finished mostly runs first, and the ticket is there in time if the server sends it
before it gives up the CPU: a server that waits for anything first (a timer, the next read, a
hand-over to another thread) loses the race. On a few shared busy CPUs the kernel's choice of
where the woken server runs weighs in too, and the rates wander with the machine's load. So the
client and both servers run on the least busy CPU the test may use, and the two servers take
turns connection by connection, so that a change in the machine's load meets both alike and
drops out of their difference.

The margin: in paired runs (30 pairs a block, on one CPU) the per-block difference to nginx
spread as independent coin flips at the measured rates would (sd 1 to 4 against 3.1 to 3.4
predicted), so the test allows 3.5 binomial standard deviations of the difference plus two
connections: at the usual 75-85 % that is 17 to 19 of 60. A build whose ticket waits 200 us off
the CPU kept 2 to 8 of 60 beside nginx's 45 to 47 and fails; 500 us of work on the CPU before
the ticket is not seen (the client is not running meanwhile). Where nginx keeps too few tickets
for the comparison to mean anything, the test says so and skips rather than pass on nothing.
"""

import math
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

NGINX_PORT = 8443
PAIRS = 60  # connections to each server per batch
MAX_BATCHES = 3
ENOUGH_NGINX_TICKETS = 20  # another batch only while nginx has fewer than this
MIN_NGINX_TICKETS = 10  # below it the race is the client's and the comparison says nothing
TIME_LIMIT = 150.0  # seconds for all batches together
SIGMAS = 3.5
SLACK = 2
TICKET_LINE = b"TLS session ticket lifetime hint"

# One process (no master), no daemon, every path in its own folder: it needs no system
# service, leaves the distribution's files alone, and is ended by the pid the test started.
NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.3;
        ssl_session_tickets on;
        location / {{ return 200; }}
    }}
}}
"""


def least_busy_cpus(count=1, sample=0.3):
    """The `count` CPUs of this process's affinity with the least busy time over `sample` seconds."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) <= count:
        return allowed

    def busy():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    values = [int(v) for v in fields]
                    times[int(name[3:])] = (sum(values), values[3] + values[4])  # total, idle + iowait
        return times

    before = busy()
    time.sleep(sample)
    after = busy()

    def load(cpu):
        total = after[cpu][0] - before[cpu][0]
        idle = after[cpu][1] - before[cpu][1]
        return (total - idle) / total if total > 0 else 0.0

    return sorted(sorted(allowed, key=load)[:count])


class TicketRate(harness.ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Under the sanitizers the server is several times slower and loses every race.
        if harness.sanitized():
            raise unittest.SkipTest("a race of microseconds: meaningless under the sanitizers")
        for tool in ("nginx", "taskset", "openssl"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed (scripts/setup.sh installs it)")

    def start_nginx(self, server, cpus):
        workdir = tempfile.mkdtemp(prefix="trivane-nginx-")
        self.addCleanup(shutil.rmtree, workdir, True)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=workdir, port=NGINX_PORT, cert=harness.fixture("ecdsa-cert.pem"),
                                      key=harness.fixture("ecdsa-key.pem")))
        # nsenter and taskset exec in place: the pid is nginx's own. -e: its start-up log too
        # goes to our folder, not to the distribution's.
        proc = subprocess.Popen(
            ["nsenter", f"--net=/proc/self/fd/{server.netns_fd}", "--", "taskset", "-c", cpus, shutil.which("nginx"),
             "-e", os.path.join(workdir, "error.log"), "-p", workdir, "-c", conf],
            pass_fds=(server.netns_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
            proc.wait(5)
        self.addCleanup(stop)

        def log_tail():
            try:
                with open(os.path.join(workdir, "error.log")) as f:
                    return f.read()[-2000:]
            except OSError:
                return ""

        deadline = time.monotonic() + harness.READY_TIMEOUT
        while True:
            if proc.poll() is not None:
                self.fail(f"nginx exited ({proc.returncode}): {log_tail()}")
            try:
                sock = server.connect(port=NGINX_PORT, timeout=1.0)
                harness.client_context().wrap_socket(sock, server_hostname="localhost").close()
                return
            except OSError as e:  # refused until it listens
                if time.monotonic() > deadline:
                    self.fail(f"nginx not serving after {harness.READY_TIMEOUT}s ({e!r}): {log_tail()}")
                time.sleep(0.02)

    def keeps_ticket(self, server, port, cpus, session_file):
        """One s_client -sess_out that sends nothing: whether the file holds a session with a ticket."""
        if os.path.exists(session_file):
            os.unlink(session_file)
        run = server.run(["taskset", "-c", cpus, "openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_3",
                          "-sess_out", session_file])
        # A handshake that failed would count as a lost race: it must not go unnoticed.
        self.assertIn(b"New, TLSv1.3, Cipher is", run.stdout, f"port {port}: {run.stderr[-500:]!r}")
        if not os.path.exists(session_file):
            return False
        text = subprocess.run(["openssl", "sess_id", "-in", session_file, "-text", "-noout"],
                              capture_output=True, timeout=10).stdout
        return TICKET_LINE in text

    def test_ticket_rate_not_below_nginx(self):
        cpus = ",".join(str(c) for c in least_busy_cpus())
        server = self.start(argv=[shutil.which("taskset"), "-c", cpus, harness.binary_path()])
        self.start_nginx(server, cpus)
        workdir = tempfile.mkdtemp(prefix="trivane-tickets-")
        self.addCleanup(shutil.rmtree, workdir, True)
        session_file = os.path.join(workdir, "session.pem")
        servers = (("trivane", harness.PORT), ("nginx", NGINX_PORT))
        for _, port in servers:  # one unscored connection each: cold caches and first allocations
            self.keeps_ticket(server, port, cpus, session_file)

        kept = {name: 0 for name, _ in servers}
        pairs = 0
        started = time.monotonic()
        for _ in range(MAX_BATCHES):
            for i in range(PAIRS):
                # Taking turns, first one then the other, so that neither always runs right after
                # the same client process.
                for name, port in servers if i % 2 == 0 else servers[::-1]:
                    kept[name] += self.keeps_ticket(server, port, cpus, session_file)
                pairs += 1
            if kept["nginx"] >= ENOUGH_NGINX_TICKETS or time.monotonic() - started > TIME_LIMIT:
                break

        ours, theirs = kept["trivane"], kept["nginx"]
        rate = (ours + theirs) / (2 * pairs)
        margin = SLACK + math.ceil(SIGMAS * math.sqrt(2 * pairs * rate * (1 - rate)))
        summary = (f"tickets kept by s_client -sess_out on CPUs {cpus}: trivane {ours}/{pairs}, nginx {theirs}/{pairs} "
                   f"(margin {margin})")
        harness.log(summary)
        if theirs < MIN_NGINX_TICKETS:
            self.skipTest(f"the client wins the race against nginx too, nothing to compare: {summary}")
        self.assertGreaterEqual(ours, theirs - margin, summary)


if __name__ == "__main__":
    unittest.main()
