#!/usr/bin/env python3
"""Two builds of trivane side by side: the fresh build against a baseline binary.

bench.sh runs this instead of run.py when BENCH_BASELINE names a binary, in the
same namespace and with the same pinning. The builds take turns, A B A B ...,
a fresh process for every measurement, for --rounds rounds; each round's
ratio fresh ÷ baseline is taken within the round, so slow drifts of the
machine cancel, and the table shows their median with the spread.
"""

import argparse
import statistics
import sys
import time

import run

TESTS = {
    "hs_ecdsa": ("ecdsa", "per_cpu", True, lambda s, a: run.run_handshakes(s, a.seconds, a.batch, a.loops)),
    "hs_rsa": ("rsa", "per_cpu", True, lambda s, a: run.run_handshakes(s, a.seconds, a.batch, a.loops)),
    "h1": ("ecdsa", "per_cpu", True,
           lambda s, a: run.run_h2load(s, ["h2load", "--h1", "-n", str(a.h1_requests), "-c", "64", run.URL], 90)),
    "h2": ("ecdsa", "per_cpu", True,
           lambda s, a: run.run_h2load(s, ["h2load", "-n", str(a.h2_requests), "-c", "64", "-m", "16", run.URL], 90)),
    "idle_h1": ("ecdsa", "kib_per_conn", False, lambda s, a: run.run_idle(s, "h1", a.idle)),
    "idle_h2": ("ecdsa", "kib_per_conn", False, lambda s, a: run.run_idle(s, "h2", a.idle)),
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", required=True)
    p.add_argument("--binary", required=True, help="the fresh build")
    p.add_argument("--baseline", required=True)
    p.add_argument("--tests", default="hs_ecdsa,hs_rsa", help="comma-separated: " + ",".join(TESTS))
    p.add_argument("--rounds", type=int, default=8)
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--batch", type=int, default=128)
    p.add_argument("--loops", type=int, default=2)
    p.add_argument("--idle", type=int, default=5000)
    p.add_argument("--h1-requests", type=int, default=200000)
    p.add_argument("--h2-requests", type=int, default=1000000)
    args = p.parse_args()
    tests = [t for t in args.tests.split(",") if t]
    unknown = [t for t in tests if t not in TESTS]
    if unknown:
        p.error("unknown tests: " + ", ".join(unknown))

    builds = {"fresh": run.Server("trivane", args.work, args.binary),
              "baseline": run.Server("trivane", args.work, args.baseline)}
    for name, server in builds.items():
        server.logfile = f"{args.work}/logs/{name}.log"
    results = {t: {b: [] for b in builds} for t in tests}
    began = time.monotonic()
    for round_no in range(1, args.rounds + 1):
        for test in tests:
            pki, key, _, fn = TESTS[test]
            # Alternate which build goes first, so neither always follows the other.
            order = list(builds) if round_no % 2 else list(reversed(builds))
            for name in order:
                server = builds[name]
                server.start(pki)
                try:
                    r = fn(server, args)
                finally:
                    server.stop()
                results[test][name].append(r)
                run.log(f"round {round_no} {test} {name}: {key} {r[key]:,.1f}, share {r.get('share', 0):.2f}, "
                        f"other {r.get('other', 0):.2f}")

    out = [f"# fresh ÷ baseline, {args.rounds} rounds, {(time.monotonic() - began) / 60:.1f} min", "",
           "| measure | baseline (median) | fresh (median) | fresh ÷ baseline, median of rounds (min–max) |",
           "|---|---:|---:|---|"]
    for test in tests:
        _, key, higher, _ = TESTS[test]
        a = [r[key] for r in results[test]["baseline"]]
        b = [r[key] for r in results[test]["fresh"]]
        ratios = sorted(y / x for x, y in zip(a, b) if x)
        better = "higher is better" if higher else "lower is better"
        out.append(f"| {test} {key} ({better}) | {statistics.median(a):,.1f} | {statistics.median(b):,.1f} | "
                   f"{statistics.median(ratios):.3f} ({ratios[0]:.3f}–{ratios[-1]:.3f}) |")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
