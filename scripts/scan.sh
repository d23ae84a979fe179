#!/usr/bin/env bash
# Scans the release binary's TLS with testssl.sh and writes the report to
# docs/tls-scan.txt. The server runs in a private network and mount namespace
# (its own loopback, the test ECDSA key pair over /certs, no settings file),
# so nothing on the host is touched or reachable. Needs root; build first.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=lib/namespace.sh
. scripts/lib/namespace.sh
binary=$repo/build/release/trivane
fixtures=$repo/build/release/tests/fixtures
report=$repo/docs/tls-scan.txt

if [[ ! -x $binary || ! -r $fixtures/ecdsa-cert.pem ]]; then
    echo "scan.sh: no release build; run scripts/build.sh release first" >&2
    exit 1
fi
if ! command -v testssl >/dev/null; then
    apt-get install -y testssl.sh >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/certs" "$work/settings" "$(dirname "$report")"
cp "$fixtures/ecdsa-cert.pem" "$work/certs/servercert.pem"
cp "$fixtures/ecdsa-key.pem" "$work/certs/serverkey.pem"

ns_mount_points

# Protocols, cipher lists per protocol and the server's order, forward secrecy
# with its groups, defaults (ALPN, tickets), renegotiation, compression and
# the HTTP headers; no DNS, no contact with anything but the server.
scan_options=(--quiet --color 0 --warnings batch --nodns none --connect-timeout 5 --openssl-timeout 10
              -p -P -E -f -S -R -C -h)

status=0
timeout --kill-after=10 900 "${ns_unshare[@]}" -- \
    bash -s "$repo/scripts/lib/namespace.sh" "$binary" "$work" "$report" "${scan_options[@]}" <<'INSIDE' || status=$?
set -euo pipefail
. "$1"
binary=$2 work=$3 report=$4
shift 4
ns_setup "$work/certs" "$work/settings"

"$binary" 2>"$work/server.log" &
pid=$!
stop() {
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
trap stop EXIT

for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
    sleep 0.1
done

# testssl looks at its working directory (git metadata); keep it neutral.
cd "$work"
# testssl's status counts warnings too; a report that reaches "Done" is complete.
timeout --kill-after=10 600 testssl "$@" 127.0.0.1:8080 >"$report" ||
    echo "scan.sh: testssl exit status $?" >&2

# testssl's resumption probe closes before a TLS 1.3 ticket arrives and then
# reports at random; this one waits a second for the ticket before closing.
{
    echo
    echo " Session resumption (openssl s_client, reconnecting with the saved session)"
    echo
    for probe in "TLS 1.3 ticket:-tls1_3" "TLS 1.2 ticket:-tls1_2" "TLS 1.2 session ID only:-tls1_2 -no_ticket"; do
        rm -f session.pem
        # shellcheck disable=SC2086 # the options are words
        sleep 1 | timeout 10 openssl s_client -connect 127.0.0.1:8080 ${probe#*:} -sess_out session.pem >/dev/null 2>&1 || true
        result="nothing resumable to save"
        if [[ -s session.pem ]]; then
            # shellcheck disable=SC2086
            result=$(timeout 10 openssl s_client -connect 127.0.0.1:8080 ${probe#*:} -sess_in session.pem \
                </dev/null 2>/dev/null | grep -a -m1 -E '^(New|Reused),' || echo "no handshake")
        fi
        printf ' %-26s %s\n' "${probe%%:*}" "$result"
    done
} >>"$report"
INSIDE

if ! grep -q '^ Done ' "$report"; then
    echo "scan.sh: the scan did not complete (status $status); see docs/tls-scan.txt" >&2
    exit 1
fi
echo "scan.sh: report in docs/tls-scan.txt" >&2
exit "$status"
