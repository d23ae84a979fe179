#!/usr/bin/env python3
"""Measures trivane against nginx and h2o and writes a markdown table.

bench.sh runs this inside a private network and mount namespace (loopback
only) after it has built trivane, made the key pairs and bind-mounted
WORK/certs over /certs and an empty folder over the settings folder. Here:

* one server at a time listens on 127.0.0.1:8080, pinned to CPU 0; every
  client runs pinned to CPU 1, under `timeout`;
* each measurement starts a fresh server process and stops it (by pid)
  afterwards; the servers take turns, A B C A B C ..., for --rounds rounds;
* server CPU time is utime+stime from /proc/PID/stat summed over the server's
  process tree (nginx: master and worker; h2o: server and key process), read
  before and after each client run;
* the table shows medians over the rounds and trivane's ratio to the best peer;
* what --out holds from the KEPT_MARKER line on (written by hand: the targets,
  earlier runs) is kept below the new report.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
URL = "https://127.0.0.1:8080/"
SERVER_CPU, CLIENT_CPU = "0", "1"
# Servers and clients run at this nice value, so that other work on a shared
# machine disturbs them less (bench.sh passes BENCH_NICE; 0 turns it off).
NICE = os.environ.get("BENCH_NICE", "-10")
TICKS = os.sysconf("SC_CLK_TCK")
SERVERS = ("trivane", "nginx", "h2o")
PEERS = ("nginx", "h2o")


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Processes


def process_tree(root):
    """root and all its descendants, from the ppid fields in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, i = [root], 0
    while i < len(tree):
        tree.extend(children.get(tree[i], []))
        i += 1
    return tree


def cpu_seconds(pids):
    """utime+stime of the processes (each one all its threads), in seconds."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])
    return ticks / TICKS


def client(argv, limit):
    """Runs a load client on the client CPU under `timeout`; stdout and stderr together."""
    full = ["timeout", "-k", "5", str(int(limit)), "nice", "-n", NICE, "taskset", "-c", CLIENT_CPU, *argv]
    result = subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            text=True, errors="replace", timeout=limit + 15)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {result.returncode}:\n{result.stdout[-2000:]}")
    return result.stdout


# --------------------------------------------------------------------------
# Servers


class Server:
    def __init__(self, name, work, binary):
        self.name, self.work, self.binary = name, work, binary
        self.proc = None
        self.pids = []
        self.logfile = os.path.join(work, "logs", f"{name}.log")

    def _render(self, template, target, cert, key):
        with open(os.path.join(HERE, template)) as f:
            text = f.read()
        text = (text.replace("@DIR@", os.path.dirname(target)).replace("@CERT@", cert).replace("@KEY@", key)
                .replace("@EMPTY@", os.path.join(self.work, "h2o", "empty")))
        with open(target, "w") as f:
            f.write(text)
        return target

    def argv(self, pki):
        cert = os.path.join(self.work, "pki", f"{pki}-cert.pem")
        key = os.path.join(self.work, "pki", f"{pki}-key.pem")
        if self.name == "trivane":
            # /certs is WORK/certs, bind-mounted by bench.sh.
            shutil.copyfile(cert, os.path.join(self.work, "certs", "servercert.pem"))
            shutil.copyfile(key, os.path.join(self.work, "certs", "serverkey.pem"))
            return [self.binary]
        if self.name == "nginx":
            conf = self._render("nginx.conf.in", os.path.join(self.work, "nginx", f"nginx-{pki}.conf"), cert, key)
            return ["nginx", "-p", os.path.join(self.work, "nginx"), "-c", conf]
        conf = self._render("h2o.conf.in", os.path.join(self.work, "h2o", f"h2o-{pki}.conf"), cert, key)
        return ["h2o", "-c", conf]

    def start(self, pki="ecdsa"):
        argv = self.argv(pki)
        env = dict(os.environ)
        if self.name == "h2o":
            env["OPENSSL_CONF"] = os.path.join(HERE, "h2o-openssl.cnf")
        with open(self.logfile, "a") as logf:
            logf.write(f"--- {time.strftime('%H:%M:%S')} start with the {pki} key pair\n")
            logf.flush()
            # nice and taskset exec the server, so the child's pid is the server's.
            self.proc = subprocess.Popen(["nice", "-n", NICE, "taskset", "-c", SERVER_CPU, *argv], env=env,
                                         stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        self._wait_ready()
        time.sleep(0.3)  # let nginx's worker and h2o's key process settle
        self.pids = process_tree(self.proc.pid)

    def _wait_ready(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; see {self.logfile}")
            try:
                with socket.create_connection(("127.0.0.1", 8080), timeout=1) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost"):
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not answer a TLS handshake on :8080 within 10 s")

    def stop(self):
        if self.proc is None:
            return
        pids = process_tree(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(6)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for pid in pids[1:]:  # helpers that outlived their parent (h2o's key process)
            for _ in range(20):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc = None


# --------------------------------------------------------------------------
# Parsing the clients' output


def seconds(value, unit):
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def parse_h2load(out):
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", out)
    if not m:
        raise RuntimeError("no h2load summary in:\n" + out[-2000:])
    fin = re.search(r"finished in ([\d.]+)(us|ms|s),", out)
    codes = re.search(r"status codes: (\d+) 2xx", out)
    return {"total": int(m.group(1)), "succeeded": int(m.group(4)),
            "failed": int(m.group(5)) + int(m.group(6)) + int(m.group(7)),
            "ok": int(codes.group(1)) if codes else 0,
            "seconds": seconds(fin.group(1), fin.group(2)) if fin else None,
            "tls": "; ".join(re.findall(r"^(?:TLS Protocol|Cipher|Server Temp Key|Application protocol): (.*)$",
                                        out, re.M))}


# --------------------------------------------------------------------------
# The measurements; each returns a dict of numbers.


def busy_seconds(cpus=(SERVER_CPU, CLIENT_CPU)):
    """Time the two CPUs spent on anything but idling (steal included), from /proc/stat."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:] in cpus:
                user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, fields[:8])
                total += user + nice + system + irq + softirq + steal
    return total / TICKS


def own_seconds():
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)  # the clients, once waited for
    return me.ru_utime + me.ru_stime, kids.ru_utime + kids.ru_stime


class Usage:
    """CPU use around one client run: the server's, the client's, and everyone else's."""

    def __init__(self, server, fn):
        c0, b0, (d0, k0), t0 = cpu_seconds(server.pids), busy_seconds(), own_seconds(), time.monotonic()
        self.out = fn()
        c1, b1, (d1, k1), t1 = cpu_seconds(server.pids), busy_seconds(), own_seconds(), time.monotonic()
        self.server, self.client, self.wall = c1 - c0, k1 - k0, t1 - t0
        # Whatever else ran on the two CPUs meanwhile (other work on the machine, the
        # kernel outside process context), in CPUs; tick accounting makes it approximate.
        self.other = max(0.0, (b1 - b0) - self.server - self.client - (d1 - d0)) / self.wall

    def figures(self, count, client_seconds):
        return {"rate": count / client_seconds,
                "per_cpu": count / self.server if self.server > 0 else float("nan"),
                "share": self.server / self.wall, "client_share": self.client / self.wall, "other": self.other}


def run_h2load(server, argv, limit):
    use = Usage(server, lambda: client(argv, limit))
    r = parse_h2load(use.out)
    result = use.figures(r["ok"], r["seconds"])
    result["errors"] = r["total"] - r["ok"]
    result["tls"] = r["tls"]
    return result


def run_wrk(server, duration):
    argv = ["wrk", "-t1", "-c64", f"-d{duration}s", URL]
    use = Usage(server, lambda: client(argv, duration + 20))
    out = use.out
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m),", out)
    if not m:
        raise RuntimeError("no wrk summary in:\n" + out)
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result = use.figures(int(m.group(1)), seconds(m.group(2), m.group(3)))
    result["errors"] = errors + (int(non2xx.group(1)) if non2xx else 0)
    return result


def run_latency(server, work, rate, clients, duration):
    path = os.path.join(work, "latency.log")
    if os.path.exists(path):
        os.unlink(path)
    per_client = rate / clients
    argv = ["h2load", "--h1", "-c", str(clients), "--rps", f"{per_client:g}", "-n", str(int(rate * duration)),
            "--log-file", path, URL]
    use = Usage(server, lambda: client(argv, duration + 30))
    r = parse_h2load(use.out)
    with open(path) as f:
        times = sorted(int(line.split("\t")[2]) for line in f if line.count("\t") == 2)
    if not times:
        raise RuntimeError("h2load wrote no request times")

    def pct(p):  # nearest rank
        return times[max(0, min(len(times) - 1, int(round(p / 100 * len(times) + 0.5)) - 1))] / 1000

    return {"p50": pct(50), "p99": pct(99), "errors": r["total"] - r["ok"], "share": use.server / use.wall,
            "client_share": use.client / use.wall, "other": use.other}


def run_handshakes(server, duration, batch, loops):
    """Full handshakes with one request each: h2load batches of `batch` new
    connections, `loops` loops side by side so one's start-up fills the other's gaps."""
    deadline = time.monotonic() + duration
    totals = {"ok": 0, "errors": 0, "tls": ""}
    lock = threading.Lock()
    failures = []

    def loop():
        try:
            for _ in range(10000):  # bounded; the deadline ends it long before
                if time.monotonic() >= deadline:
                    return
                r = parse_h2load(client(["h2load", "--h1", "-n", str(batch), "-c", str(batch), URL], 30))
                with lock:
                    totals["ok"] += r["ok"]
                    totals["errors"] += r["total"] - r["ok"]
                    totals["tls"] = r["tls"]
        except Exception as e:  # handed to the caller
            failures.append(e)

    def both():
        threads = [threading.Thread(target=loop) for _ in range(loops)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    use = Usage(server, both)
    if failures:
        raise failures[0]
    result = use.figures(totals["ok"], use.wall)
    result["errors"] = totals["errors"]
    result["tls"] = totals["tls"]
    return result


def run_idle(server, proto, count):
    argv = [sys.executable, os.path.join(HERE, "idle_conns.py"), "--proto", proto, "--count", str(count),
            "--pids", *map(str, server.pids)]
    use = Usage(server, lambda: client(argv, 120))
    result = json.loads(use.out.strip().splitlines()[-1])
    result.update(client_share=use.client / use.wall, other=use.other)
    return result


def openssl_speed(seconds_each):
    """x25519 derives, ECDSA P-256 and RSA-2048 signs per second on the server's CPU."""
    argv = ["timeout", "-k", "5", "120", "nice", "-n", NICE, "taskset", "-c", SERVER_CPU,
            "openssl", "speed", "-seconds", str(seconds_each), "ecdhx25519", "ecdsap256", "rsa2048"]
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return {"x25519": float(re.search(r"ecdh \(X25519\)\s+\S+\s+([\d.]+)", out).group(1)),
            "ecdsa": float(re.search(r"ecdsa \(nistp256\)\s+\S+\s+\S+\s+([\d.]+)", out).group(1)),
            "rsa": float(re.search(r"rsa 2048 bits\s+\S+\s+\S+\s+([\d.]+)", out).group(1))}


def crypto_ceiling(runs):
    """The best of several `openssl speed` runs (a ceiling; other work can only lower it), and the
    handshakes per second one core could do if a handshake cost only one derive and one sign."""
    best = {k: max(r[k] for r in runs) for k in runs[0]}
    best["runs"] = runs
    best["ceiling_ecdsa"] = 1 / (1 / best["x25519"] + 1 / best["ecdsa"])
    best["ceiling_rsa"] = 1 / (1 / best["x25519"] + 1 / best["rsa"])
    return best


# --------------------------------------------------------------------------
# The table


FORMATS = {"int": "{:,.0f}", "ms": "{:.2f}", "kib": "{:.1f}", "frac": "{:.3f}", "cpus": "{:.2f}"}


def fmt(value, kind):
    if value is None or value != value:
        return "–"
    if kind == "pct":
        return f"{100 * value:.0f}%"
    return FORMATS[kind].format(value) if kind in FORMATS else str(value)


def median(values):
    values = [v for v in values if v is not None and v == v]
    return statistics.median(values) if values else None


def version_line():
    def first(argv, pattern=None):
        try:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired):
            return "?"
        line = out.strip().splitlines()[0] if out.strip() else "?"
        if pattern:
            m = re.search(pattern, out)
            line = m.group(0) if m else line
        return line.strip()

    return ", ".join([first(["nginx", "-v"], r"nginx/\S+"), first(["h2o", "--version"], r"h2o version \S+"),
                      first(["h2load", "--version"]), first(["wrk", "-v"], r"wrk \S+"), first(["openssl", "version"])])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def idle_tests(args):
    """The memory tests: (name, connections); the small one opens in the 3 s window on slow machines too."""
    tests = [("idle_h1", args.idle), ("idle_h2", args.idle)]
    if args.idle_small:
        tests += [("idle_h1_small", args.idle_small), ("idle_h2_small", args.idle_small)]
    return tests


KEPT_MARKER = "<!-- Written by hand from here on; run.py keeps it below each new run. -->"


def kept_by_hand(path):
    """The hand-written end of the last report, from KEPT_MARKER on; empty when there is none."""
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    at = old.find(KEPT_MARKER)
    return "\n" + old[at:] if at >= 0 else ""


def build_report(args, results, ceiling, sizes, elapsed):
    rows = []  # (label, tool, {server: value}, kind, higher_is_better)

    def med(test, key, server):
        return median([r.get(key) for r in results[test][server]])

    def add(label, tool, test, key, kind, higher=True, share=False):
        values = {s: med(test, key, s) for s in SERVERS}
        extra = {s: (med(test, "share", s), med(test, "client_share", s)) for s in SERVERS} if share else None
        rows.append((label, tool, values, kind, higher, extra))

    h2 = f"h2load -n {sizes['h2']:,} -c 64 -m 16"
    h1 = f"h2load --h1 -n {sizes['h1']:,} -c 64"
    wrk = f"wrk -t1 -c64 -d{args.seconds}s"
    hs = f"h2load --h1 -n {args.batch} -c {args.batch}, {args.loops} loops × {args.seconds} s"
    lat = f"h2load --h1 -c 16 --rps {args.latency_rate / 16:g} (= {args.latency_rate:,} req/s), log file"

    add("HTTP/2 requests/s", h2, "h2", "rate", "int")
    add("  per server CPU second (server · client CPU share)", h2, "h2", "per_cpu", "int", share=True)
    add("HTTP/1.1 keep-alive requests/s", h1, "h1", "rate", "int")
    add("  per server CPU second (server · client CPU share)", h1, "h1", "per_cpu", "int", share=True)
    add("HTTP/1.1 keep-alive requests/s", wrk, "wrk", "rate", "int")
    add("  per server CPU second (server · client CPU share)", wrk, "wrk", "per_cpu", "int", share=True)
    add("HTTP/1.1 latency p50, ms", lat, "latency", "p50", "ms", higher=False)
    add("HTTP/1.1 latency p99, ms", lat, "latency", "p99", "ms", higher=False)
    for pki, label, ceil in (("ecdsa", "ECDSA P-256", ceiling["ceiling_ecdsa"]),
                             ("rsa", "RSA-2048", ceiling["ceiling_rsa"])):
        test = f"hs_{pki}"
        add(f"TLS 1.3 full handshakes/s, {label}", hs, test, "rate", "int")
        add("  per server CPU second (server · client CPU share)", hs, test, "per_cpu", "int", share=True)
        for s in SERVERS:
            for r in results[test][s]:
                r["frac_rate"] = r["rate"] / ceil
                r["frac_cpu"] = r["per_cpu"] / ceil
        add(f"  handshakes/s ÷ ceiling ({ceil:,.0f}/s)", "openssl speed, one core", test, "frac_rate", "frac")
        add("  per CPU second ÷ ceiling", "openssl speed, one core", test, "frac_cpu", "frac")
    for test, count in idle_tests(args):
        proto = test.split("_")[1]
        modes = "/".join(sorted({r["mode"] for s in SERVERS for r in results[test][s]}))
        label = "HTTP/1.1" if proto == "h1" else "HTTP/2"
        add(f"memory per idle connection, {label}, KiB", f"idle_conns.py, {count:,} conns, {modes}", test,
            "kib_per_conn", "kib", higher=False)

    out = []
    out.append(f"# trivane compared with nginx and h2o")
    out.append("")
    out.append(f"Medians of {args.rounds} rounds (servers take turns, a fresh process for every measurement). "
               f"Server pinned to CPU 0, load generator to CPU 1, the benchmark's session at nice {NICE}; "
               f"loopback in a private network namespace. "
               f"\"Ratio\" is trivane ÷ the best peer (best = highest, or lowest where lower is better).")
    out.append("")
    out.append("| measure | tool | trivane | nginx | h2o | ratio to best peer |")
    out.append("|---|---|---|---|---|---|")
    for label, tool, values, kind, higher, extra in rows:
        cells = []
        for s in SERVERS:
            cell = fmt(values[s], kind)
            if extra is not None:
                cell += f" ({fmt(extra[s][0], 'pct')} · {fmt(extra[s][1], 'pct')})"
            cells.append(cell)
        peer_values = {p: values[p] for p in PEERS if values[p] is not None}
        ratio = "–"
        if peer_values and values["trivane"] is not None:
            best = (max if higher else min)(peer_values, key=peer_values.get)
            if peer_values[best]:
                direction = "" if higher else ", lower is better"
                ratio = f"{values['trivane'] / peer_values[best]:.2f} ({best}{direction})"
        label_md = label.replace("  ", "&nbsp;&nbsp;↳ ", 1) if label.startswith("  ") else label
        out.append(f"| {label_md} | {tool} | {' | '.join(cells)} | {ratio} |")
    out.append("")

    out.append("## Notes")
    out.append("")
    each = "; ".join(f"{r['x25519']:,.0f}, {r['ecdsa']:,.0f}, {r['rsa']:,.0f}" for r in ceiling["runs"])
    out.append(f"- Crypto ceiling on one core (`openssl speed -seconds {args.speed_seconds}` on CPU 0 before and "
               f"after the rounds, the better of the two): x25519 derive {ceiling['x25519']:,.0f}/s, ECDSA P-256 "
               f"sign {ceiling['ecdsa']:,.0f}/s, RSA-2048 sign {ceiling['rsa']:,.0f}/s (each run: {each}); "
               f"ceiling = 1/(1/derive + 1/sign) = "
               f"{ceiling['ceiling_ecdsa']:,.0f}/s (ECDSA), {ceiling['ceiling_rsa']:,.0f}/s (RSA). It leaves out the "
               f"server's own key generation, hashing and record work, so no server can reach 1.0.")
    out.append("- CPU share = server CPU seconds (utime+stime of all its processes and threads, /proc/PID/stat, "
               "before and after the run) ÷ wall seconds of the run; the client's the same from its rusage. With the "
               "server below 100% and the client near it, the client's core was the limit, and requests per server "
               "CPU second is the fairer comparison.")
    others = [r.get("other", 0.0) for t in results for s in SERVERS for r in results[t][s]]
    loaded = sum(1 for o in others if o > 0.15)
    out.append(f"- Other load on the two CPUs during the runs (busy time from /proc/stat minus server, client and "
               f"driver, in CPUs; per run in the last table): median {median(others):.2f}, max {max(others):.2f}; "
               f"{loaded} of {len(others)} runs above 0.15"
               + (" — the machine was not quiet; treat small differences as noise." if loaded > len(others) // 4
                  else ".") + " At the fixed-rate latency runs others may use the idle time; there it mostly "
               "shows as wake-up delay.")
    idle = [(t, s, r) for t, _ in idle_tests(args) for s in SERVERS for r in results[t][s]]
    opens = [r["open_seconds"] for _, _, r in idle]
    short = [f"{t} {s}: {r['open_at_reading']}/{r['requested']}" for t, s, r in idle
             if r["open_at_reading"] != r["requested"]]
    out.append(f"- Memory: (sum of VmRSS of the server's processes with the connections open − before) ÷ "
               f"connections, from a fresh server. Each connection: a full TLS 1.3 handshake, then one HTTP/1.1 "
               f"request, or the HTTP/2 preface and SETTINGS exchange. Opening took {min(opens):.1f}–"
               f"{max(opens):.1f} s from one Python process on one core. \"in-window\": all opened and read within "
               f"the servers' 3 s idle timeout with no other traffic. \"kept-alive\": opening took longer, so every "
               f"connection sent a request 2 s after its last activity (HTTP/2: a HEADERS request, since a PING does "
               f"not count as activity) until the reading; the server then holds idle connections that have each "
               f"answered a few requests." + (f" Not all open at the reading: {'; '.join(short)}." if short else ""))
    tls = {s: next((r["tls"] for r in results["h2"][s] if r.get("tls")), "?") for s in SERVERS}
    out.append("- Negotiated (h2load, HTTP/2 run): " + "; ".join(f"{s}: {tls[s]}" for s in SERVERS) + ".")
    errors = [f"{t} {s}: {r['errors']}" for t in results for s in SERVERS for r in results[t][s]
              if r.get("errors")]
    out.append("- Client-side errors or non-2xx answers: " + ("; ".join(errors) if errors else "none") + ".")
    out.append(f"- Versions: {version_line()}. CPU: {cpu_model()}, {os.cpu_count()} CPUs; "
               f"kernel {platform.release()}. Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, "
               f"measurements took {elapsed / 60:.1f} min.")
    out.append("")

    out.append("## Every round")
    out.append("")
    out.append("| measure | " + " | ".join(SERVERS) + " |")
    out.append("|---|" + "---|" * len(SERVERS))
    for test, key, kind in (("h2", "rate", "int"), ("h2", "share", "pct"), ("h2", "client_share", "pct"),
                            ("h1", "rate", "int"), ("h1", "share", "pct"), ("h1", "client_share", "pct"),
                            ("wrk", "rate", "int"), ("wrk", "share", "pct"), ("wrk", "client_share", "pct"),
                            ("latency", "p50", "ms"), ("latency", "p99", "ms"),
                            ("hs_ecdsa", "rate", "int"), ("hs_ecdsa", "per_cpu", "int"),
                            ("hs_rsa", "rate", "int"), ("hs_rsa", "per_cpu", "int"),
                            *((t, "kib_per_conn", "kib") for t, _ in idle_tests(args)),
                            *((t, "other", "cpus") for t in results)):
        cells = [", ".join(fmt(r.get(key), kind) for r in results[test][s]) for s in SERVERS]
        out.append(f"| {test} {key} | " + " | ".join(cells) + " |")
    out.append("")
    return "\n".join(out)


# --------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=4, help="length of each throughput run")
    p.add_argument("--idle", type=int, default=5000, help="idle connections for the memory test")
    p.add_argument("--idle-small", type=int, default=1000,
                   help="connections for a second memory reading that fits the 3 s window (0: none)")
    p.add_argument("--batch", type=int, default=128, help="new connections per h2load batch (handshakes)")
    p.add_argument("--loops", type=int, default=2, help="h2load batch loops side by side (handshakes)")
    p.add_argument("--latency-rate", type=int, default=2000, help="total requests/s for the latency run")
    p.add_argument("--speed-seconds", type=int, default=2)
    args = p.parse_args()
    began = time.monotonic()

    servers = {name: Server(name, args.work, args.binary) for name in SERVERS}
    running = []

    def with_server(name, pki, fn):
        server = servers[name]
        server.start(pki)
        running.append(server)
        try:
            return fn(server)
        finally:
            server.stop()
            running.remove(server)

    def on_signal(signum, _frame):
        for s in list(running):
            s.stop()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    log(f"crypto ceiling: openssl speed on CPU {SERVER_CPU}")
    speed_runs = [openssl_speed(args.speed_seconds)]

    # Size the counted runs so the fastest server takes about --seconds.
    probe = {"h2": 0.0, "h1": 0.0}
    for name in SERVERS:
        def calibrate(server):
            a = run_h2load(server, ["h2load", "-n", "50000", "-c", "64", "-m", "16", URL], 60)
            b = run_h2load(server, ["h2load", "--h1", "-n", "20000", "-c", "64", URL], 60)
            return a["rate"], b["rate"]

        h2_rate, h1_rate = with_server(name, "ecdsa", calibrate)
        log(f"probe {name}: HTTP/2 {h2_rate:,.0f} req/s, HTTP/1.1 {h1_rate:,.0f} req/s")
        probe["h2"], probe["h1"] = max(probe["h2"], h2_rate), max(probe["h1"], h1_rate)
    sizes = {k: max(20000, min(5_000_000, int(round(v * args.seconds, -4)))) for k, v in probe.items()}
    log(f"counted runs: HTTP/2 -n {sizes['h2']}, HTTP/1.1 -n {sizes['h1']}")

    tests = [
        ("h2", "ecdsa", lambda s: run_h2load(s, ["h2load", "-n", str(sizes["h2"]), "-c", "64", "-m", "16", URL],
                                             args.seconds * 5 + 30)),
        ("h1", "ecdsa", lambda s: run_h2load(s, ["h2load", "--h1", "-n", str(sizes["h1"]), "-c", "64", URL],
                                             args.seconds * 5 + 30)),
        ("wrk", "ecdsa", lambda s: run_wrk(s, args.seconds)),
        ("latency", "ecdsa", lambda s: run_latency(s, args.work, args.latency_rate, 16, args.seconds)),
        ("hs_ecdsa", "ecdsa", lambda s: run_handshakes(s, args.seconds, args.batch, args.loops)),
        ("hs_rsa", "rsa", lambda s: run_handshakes(s, args.seconds, args.batch, args.loops)),
    ]
    for test, count in idle_tests(args):
        proto = test.split("_")[1]
        tests.append((test, "ecdsa", lambda s, proto=proto, count=count: run_idle(s, proto, count)))
    results = {test: {s: [] for s in SERVERS} for test, _, _ in tests}
    for round_no in range(1, args.rounds + 1):
        for test, pki, fn in tests:
            for name in SERVERS:
                r = with_server(name, pki, fn)
                results[test][name].append(r)
                brief = {k: (round(v, 3) if isinstance(v, float) else v) for k, v in r.items()
                         if k in ("rate", "per_cpu", "share", "client_share", "other", "p50", "p99", "errors",
                                  "kib_per_conn", "mode", "open_seconds", "open_at_reading")}
                log(f"round {round_no} {test} {name}: {brief}")

    log(f"crypto ceiling: openssl speed on CPU {SERVER_CPU} again")
    speed_runs.append(openssl_speed(args.speed_seconds))
    ceiling = crypto_ceiling(speed_runs)
    report = build_report(args, results, ceiling, sizes, time.monotonic() - began)
    kept = kept_by_hand(args.out)  # read before the file is truncated
    with open(args.out, "w") as f:
        f.write(report + kept)
    print(report)


if __name__ == "__main__":
    main()
