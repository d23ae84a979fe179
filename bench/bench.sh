#!/usr/bin/env bash
# Compares trivane with nginx and h2o on this machine: HTTP/2 and HTTP/1.1
# throughput, latency at a fixed rate, full TLS 1.3 handshakes (ECDSA and RSA
# key pairs) and memory per idle connection. Prints a markdown table and writes
# it to bench/results.md.
#
# Installs what is missing with apt-get, builds the release binary, makes two
# self-signed key pairs for localhost, then runs bench/run.py inside a private
# mount and network namespace: only its own loopback, so port 8080 is free and
# no traffic leaves it. Needs root. The measurements take about 8 minutes on
# 2 CPUs; installs and the build come on top on a fresh machine.
#
# Environment (defaults in brackets):
#   BENCH_ROUNDS [3]         rounds; the table shows medians
#   BENCH_SECONDS [4]        length of each throughput, latency and handshake run
#   BENCH_IDLE [5000]        idle connections for the memory reading
#   BENCH_IDLE_SMALL [1000]  a second memory reading, small enough to open within
#                            the servers' 3 s idle timeout; 0 skips it
#   BENCH_NICE [-10]         nice value of the benchmark's session and processes,
#                            so other work on a shared machine disturbs it less
#   BENCH_BASELINE []        a trivane binary: instead of the peers, measure the
#                            fresh build against it, turn about (bench/ab.py);
#                            prints its table and leaves bench/results.md alone
#   BENCH_TESTS [hs_ecdsa,hs_rsa]  with BENCH_BASELINE: which measurements
#   BENCH_BINARY []          measure this binary (or wrapper script) instead of
#                            a fresh release build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"
# shellcheck source=../scripts/lib/namespace.sh
. scripts/lib/namespace.sh

if [[ $(id -u) -ne 0 ]]; then
    echo "bench.sh: needs root (namespaces, bind mounts, apt-get)" >&2
    exit 1
fi
if (($(nproc --all) < 2)); then
    echo "bench.sh: needs 2 CPUs (server on CPU 0, load on CPU 1)" >&2
    exit 1
fi
started=$(date +%s)

policy=/usr/sbin/policy-rc.d
made_policy=
work=
cleanup() {
    if [[ -n $made_policy ]]; then rm -f "$policy"; fi
    if [[ -n $work ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# ---------------------------------------------------------------- packages
packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libssl-dev libnghttp2-dev libgtest-dev
    nginx h2o nghttp2-client wrk openssl python3
    iproute2 util-linux coreutils procps
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "bench.sh: installing ${missing[*]}" >&2
    # nginx and h2o would start their system services on install; a
    # policy-rc.d that says no keeps them from starting (only if none is there).
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
    if [[ -n $made_policy ]]; then rm -f "$policy"; made_policy=; fi
fi

# ---------------------------------------------------------------- build
if [[ -z ${BENCH_BINARY:-} ]]; then
    scripts/build.sh release >&2
fi

# ---------------------------------------------------------------- key pairs, folders
work=$(mktemp -d /tmp/trivane-bench.XXXXXX)
# h2o drops to "nobody" after reading its keys; it must still reach its empty file.
chmod 755 "$work"
mkdir -p "$work"/{pki,certs,settings,logs,nginx,h2o}
# A copy, so that every round measures the same binary even if the tree is rebuilt meanwhile.
binary=$work/trivane
cp "${BENCH_BINARY:-build/release/trivane}" "$binary"
baseline=
if [[ -n ${BENCH_BASELINE:-} ]]; then
    baseline=$work/baseline
    cp "$BENCH_BASELINE" "$baseline"
fi
: >"$work/h2o/empty"
chmod 644 "$work/h2o/empty"
san="subjectAltName=DNS:localhost,IP:127.0.0.1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj /CN=localhost \
    -addext "$san" -keyout "$work/pki/ecdsa-key.pem" -out "$work/pki/ecdsa-cert.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=localhost \
    -addext "$san" -keyout "$work/pki/rsa-key.pem" -out "$work/pki/rsa-cert.pem" 2>/dev/null

ns_mount_points

# ---------------------------------------------------------------- measure
rounds=${BENCH_ROUNDS:-3}
secs=${BENCH_SECONDS:-4}
idle=${BENCH_IDLE:-5000}
idle_small=${BENCH_IDLE_SMALL:-1000}
status=0
# A session of its own: with the scheduler's autogroups, a nice value counts
# against other sessions' work only as the nice value of the whole session.
timeout --kill-after=15 1500 setsid --wait "${ns_unshare[@]}" -- \
    bash -s "$repo/scripts/lib/namespace.sh" "$here" "$work" "$binary" "$rounds" "$secs" "$idle" "$idle_small" \
    "$baseline" <<'INSIDE' || status=$?
set -euo pipefail
. "$1"
here=$2 work=$3 binary=$4 rounds=$5 secs=$6 idle=$7 idle_small=$8 baseline=$9
export BENCH_NICE=${BENCH_NICE:--10}
if [[ -w /proc/self/autogroup ]]; then
    echo "$BENCH_NICE" >/proc/self/autogroup 2>/dev/null || true
fi
# An empty settings folder: trivane's defaults (TLS 1.2-1.3, x25519/P-256/P-384).
ns_setup "$work/certs" "$work/settings"
# Namespace-local: room for the handshake runs' many short connections.
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
# 5,000 idle connections on each side, plus the servers' own descriptors.
hard=$(ulimit -Hn)
if [[ $hard == unlimited ]]; then hard=1048576; fi
ulimit -n "$hard"
if (($(ulimit -n) < idle + 1000)); then
    echo "bench.sh: the descriptor limit $(ulimit -n) is too low for $idle idle connections" >&2
    exit 1
fi
# The driver itself stays off the servers' CPU.
if [[ -n $baseline ]]; then
    exec taskset -c 1 python3 "$here/ab.py" --work "$work" --binary "$binary" --baseline "$baseline" \
        --rounds "${BENCH_ROUNDS:-8}" --seconds "$secs" --idle "$idle" --tests "${BENCH_TESTS:-hs_ecdsa,hs_rsa}"
fi
exec taskset -c 1 python3 "$here/run.py" --work "$work" --binary "$binary" --out "$here/results.md" \
    --rounds "$rounds" --seconds "$secs" --idle "$idle" --idle-small "$idle_small"
INSIDE

if ((status != 0)); then
    echo "bench.sh: the measurements failed (status $status); the servers' last log lines:" >&2
    tail -n 20 "$work"/logs/*.log >&2 2>/dev/null || true
    exit "$status"
fi
echo "bench.sh: done; took $(( $(date +%s) - started )) s" >&2
