#!/usr/bin/env bash
# Soak run: the release binary serves, for SECONDS (default 120), a mix of
# bounded load inside a private network and mount namespace of its own:
#
#   - h2load over HTTP/2 for the whole run (8 connections, 8 streams each, 100 requests/s each);
#   - a curl loop, a new connection per request, HTTP/1.1 and HTTP/2 in turn;
#   - 5 s windows, in turn: a 2 s wrk burst over HTTP/1.1 keep-alive (8 connections),
#     or 30 slow clients the server must cut at its 3 s deadlines (TCP connections that
#     never start a handshake, request heads that stop half-way, and readers that
#     pipeline 2,000 requests and never read the answers).
#
# The server's RSS, descriptors and connections are sampled at the end of each window.
# A wrk window (the one ending at 15 s, the last one, and every other) sees only the
# steady load at its end: its burst is over, and the slow clients of the window before
# are gone, cut by the server, or (if it failed to) still there, as they give up only
# after 12 s.
# Fails if the server dies, if RSS at the end is more than 10% + 2 MB above the sample
# at 15 s or the descriptor count differs from it by more than 10, if a load client
# saw errors, if a slow client was not cut, or if SIGTERM at the end does not bring
# a clean exit.
#
# Usage: sudo scripts/soak.sh [SECONDS]     (TRIVANE_BIN overrides build/release/trivane)
set -euo pipefail
# shellcheck source=lib/namespace.sh
. "$(dirname "$0")/lib/namespace.sh"

if [[ ${1:-} == --inside ]]; then
  work=$2 duration=$3 bin=$4
  inside=1
else
  inside=0
fi

# --------------------------------------------------------------------------
# Outside: check, make a throwaway key pair, and start over in new namespaces.

if (( ! inside )); then
  cd "$(dirname "$0")/.."
  duration=${1:-120}
  if ! [[ $duration =~ ^[0-9]+$ ]] || (( duration < 30 )); then
    echo "usage: $0 [SECONDS, at least 30]" >&2
    exit 2
  fi
  if (( EUID != 0 )); then
    echo "soak.sh: needs root (private namespaces, bind mounts)" >&2
    exit 2
  fi
  for tool in unshare ip ss h2load wrk curl openssl timeout; do
    command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
  done
  bin=${TRIVANE_BIN:-$PWD/build/release/trivane}
  if [[ ! -x $bin ]]; then
    echo "soak.sh: no binary at $bin; build it with scripts/build.sh release" >&2
    exit 2
  fi
  work=$(mktemp -d -t trivane-soak.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/certs" "$work/settings"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/certs/serverkey.pem" -out "$work/certs/servercert.pem" 2>/dev/null
  ns_mount_points
  # In the background, so that a signal here is passed on at once (a background job of a script
  # ignores SIGINT, so it gets SIGTERM), and the inside still ends everything it started.
  "${ns_unshare[@]}" -- "$(realpath "$0")" --inside "$work" "$duration" "$bin" &
  inside_pid=$!
  trap 'kill -TERM "$inside_pid" 2>/dev/null || true' INT TERM HUP
  status=0
  wait "$inside_pid" || status=$?
  while kill -0 "$inside_pid" 2>/dev/null; do  # a signal cut the wait short
    status=0
    wait "$inside_pid" || status=$?
  done
  exit $status
fi

# --------------------------------------------------------------------------
# Inside the namespaces.

ns_setup "$work/certs" "$work/settings"  # settings empty: the defaults, whatever the host has

url=https://127.0.0.1:8080/
window=5
windows=$(( duration / window ))
pids=()  # everything started here, ended by PID on the way out
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' TERM HUP PIPE

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
sleep_until() {  # microseconds since the epoch
  local left=$(( $1 - $(now) ))
  # sleep in the background: a signal's trap runs at once, not when the sleep is over
  if (( left > 0 )); then sleep "$(printf '%d.%06d' $(( left / 1000000 )) $(( left % 1000000 )))" & wait $!; fi
}

"$bin" 2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 50); do
  curl -sk -o /dev/null --max-time 1 "$url" && break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
  echo "soak.sh: the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
fd_count() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$server/status"; }
# Connections the server holds (its side of them: source port 8080), as the table's "held".
held() { ss -Htn state established '( sport = :8080 )' | wc -l; }
fds_idle=$(fd_count)
rss_idle=$(rss_kb)
held_idle=$(held)

# -- the steady load

# Both run 3 s past the last window, so that its sample still sees them.
h2load -c 8 -m 8 --rps 100 -D $(( duration + 3 )) "$url" >"$work/h2load.out" 2>&1 &
pids+=($!)

start=$(now)
end=$(( start + (duration + 3) * 1000000 ))
(
  i=0
  while (( $(now) < end )); do
    proto=--http1.1
    (( i++ % 2 )) && proto=--http2
    code=$(curl -sk "$proto" -o /dev/null --max-time 5 -w '%{http_code}' "$url" || true)
    if [[ $code == 200 ]]; then echo ok; else echo "failed $proto $code"; fi
    sleep 0.1
  done
) >"$work/curl.out" &
pids+=($!)

# -- the slow clients; each writes one line: kind, how it ended, milliseconds it took (from the
# client's start, which may lag on a busy machine). Each gives up after 12 s: one the server
# failed to cut still shows at the end of the next window.

never_handshakes() {
  local fd rc=0 t0
  t0=$(now)
  exec {fd}<>/dev/tcp/127.0.0.1/8080
  read -r -t 12 -u "$fd" _ || rc=$?  # 1: the server closed it; above 128: still open
  exec {fd}>&-
  echo "half-open $([[ $rc == 1 ]] && echo cut || echo open) $(( ($(now) - t0) / 1000 ))ms"
}
stops_half_way() {
  local t0 rc=0
  t0=$(now)
  # s_client ends when the server closes; timeout says 124 if it had to end it.
  timeout 12 openssl s_client -quiet -connect 127.0.0.1:8080 -servername localhost \
    < <(printf 'GET /soak HT'; sleep 12) >/dev/null 2>&1 || rc=$?
  echo "half-head $([[ $rc != 124 ]] && echo cut || echo open) $(( ($(now) - t0) / 1000 ))ms"
}
never_reads() {
  # s_client stops reading the socket once its stdout, a pipe nobody reads, is full, so it
  # cannot tell when the server cuts it; the table's "held" (connections the server holds
  # at the end of the next window) does.
  local t0
  t0=$(now)
  timeout 12 openssl s_client -quiet -connect 127.0.0.1:8080 -servername localhost \
    < <(for _ in $(seq 2000); do printf 'GET /soak HTTP/1.1\r\nHost: localhost\r\n\r\n'; done; sleep 12) \
    > >(sleep 12) 2>/dev/null || true
  echo "non-reader ended $(( ($(now) - t0) / 1000 ))ms"
}

# -- the windows

printf '%8s %10s %6s %8s %6s %12s  %s\n' time "RSS kB" fds threads held "curl ok/bad" "this window"
printf '%8s %10s %6s %8s %6s %12s  %s\n' idle "$rss_idle" "$fds_idle" "$(threads)" "$held_idle" - -
declare -a sample_rss sample_fds sample_held
steady=$(( 8 + 1 + 3 ))  # h2load's connections, curl's, and a few closing
for (( w = 1; w <= windows; w++ )); do
  window_end=$(( start + w * window * 1000000 ))
  if (( w % 2 == 0 && w < windows )); then
    activity="30 slow clients"
    for _ in $(seq 10); do never_handshakes >>"$work/slow.out" 2>&1 & pids+=($!); done
    for _ in $(seq 10); do stops_half_way >>"$work/slow.out" 2>&1 & pids+=($!); done
    for _ in $(seq 10); do never_reads >>"$work/slow.out" 2>&1 & pids+=($!); done
  else
    activity="wrk burst"
    wrk -t1 -c8 -d2s "$url" >>"$work/wrk.out" 2>&1 &
    pids+=($!)
  fi
  sleep_until "$window_end"
  if ! kill -0 "$server" 2>/dev/null; then
    echo "soak.sh: FAIL: the server died $(( w * window )) s in:" >&2
    tail -20 "$work/server.log" >&2
    exit 1
  fi
  sample_rss[w]=$(rss_kb)
  sample_fds[w]=$(fd_count)
  sample_held[w]=$(held)
  printf '%7ss %10s %6s %8s %6s %12s  %s\n' $(( w * window )) "${sample_rss[w]}" "${sample_fds[w]}" "$(threads)" \
    "${sample_held[w]}" "$(grep -c '^ok' "$work/curl.out" || true)/$(grep -vc '^ok' "$work/curl.out" || true)" \
    "$activity"
done

# Everything started above ends by itself by now or within a few seconds.
wait_for_clients() {
  local pid deadline=$(( $(now) + 15 * 1000000 ))
  for pid in "${pids[@]:1}"; do
    while kill -0 "$pid" 2>/dev/null && (( $(now) < deadline )); do sleep 0.1; done
  done
}
wait_for_clients
sleep 1
rss_after=$(rss_kb)
fds_after=$(fd_count)
printf '%8s %10s %6s %8s %6s %12s  %s\n' after "$rss_after" "$fds_after" "$(threads)" "$(held)" - "load over"

# -- the verdict

failures=()
reference=$(( 15 / window ))
last=$windows
rss_limit=$(( sample_rss[reference] * 110 / 100 + 2048 ))
fd_diff=$(( sample_fds[last] - sample_fds[reference] ))
echo
echo "RSS at 15 s ${sample_rss[reference]} kB, at the end ${sample_rss[last]} kB (limit $rss_limit kB)"
echo "descriptors at 15 s ${sample_fds[reference]}, at the end ${sample_fds[last]}, once the load was over" \
  "$fds_after (idle before it: $fds_idle)"
(( sample_rss[last] <= rss_limit )) || failures+=("RSS grew: ${sample_rss[reference]} kB at 15 s, ${sample_rss[last]} kB at the end")
(( fd_diff >= -10 && fd_diff <= 10 )) || failures+=("descriptors: ${sample_fds[reference]} at 15 s, ${sample_fds[last]} at the end")
(( fds_after - fds_idle <= 10 )) || failures+=("descriptors not released: $fds_idle before the load, $fds_after after it")
for (( w = 1; w <= windows; w++ )); do
  (( w % 2 == 0 && w < windows )) && continue  # slow clients may still be within their deadlines
  (( sample_held[w] <= steady )) ||
    failures+=("the server held ${sample_held[w]} connections at $(( w * window )) s (steady load: at most $steady)")
done

h2_summary=$(grep -E '^requests:' "$work/h2load.out" || true)
h2_codes=$(grep -E '^status codes:' "$work/h2load.out" || true)
echo "h2load: ${h2_summary:-no summary} / ${h2_codes:-}"
if [[ $h2_summary =~ ([0-9]+)\ succeeded,\ ([0-9]+)\ failed,\ ([0-9]+)\ errored,\ ([0-9]+)\ timeout ]]; then
  (( BASH_REMATCH[2] + BASH_REMATCH[3] + BASH_REMATCH[4] == 0 )) || failures+=("h2load: $h2_summary")
  (( BASH_REMATCH[1] > 0 )) || failures+=("h2load made no request")
else
  failures+=("h2load gave no summary: $(tail -3 "$work/h2load.out")")
fi

wrk_requests=$(awk '/requests in/ {n += $1} END {print n + 0}' "$work/wrk.out")
wrk_bursts=$(grep -c 'requests in' "$work/wrk.out" || true)
wrk_errors=$(grep -E 'Socket errors|Non-2xx' "$work/wrk.out" || true)
echo "wrk: $wrk_requests requests in $wrk_bursts bursts; ${wrk_errors:-no socket errors, no non-2xx answers}"
[[ -z $wrk_errors ]] || failures+=("wrk: $(echo "$wrk_errors" | sort | uniq -c | tr '\n' ';')")

curl_ok=$(grep -c '^ok' "$work/curl.out" || true)
curl_bad=$(grep -vc '^ok' "$work/curl.out" || true)
echo "curl: $curl_ok answered 200, $curl_bad failed"
(( curl_bad == 0 )) || failures+=("curl: $(grep -v '^ok' "$work/curl.out" | sort | uniq -c | tr '\n' ';')")

if [[ -s $work/slow.out ]]; then
  echo "slow clients (kind, how it ended, how many, milliseconds until it ended):"
  awk '{split($3, t, "ms"); k = $1 " " $2; n[k]++; if (t[1] > max[k]) max[k] = t[1]; if (!(k in min) || t[1] < min[k]) min[k] = t[1]}
       END {for (k in n) printf "  %-16s %4d  %5d..%5d ms\n", k, n[k], min[k], max[k]}' "$work/slow.out" | sort
  open=$(grep -c ' open ' "$work/slow.out" || true)
  (( open == 0 )) || failures+=("$open slow clients were not cut within 12 s")
fi

# -- and a clean shutdown

kill -TERM "$server"
shutdown_start=$(now)
while kill -0 "$server" 2>/dev/null && (( $(now) - shutdown_start < 5000000 )); do sleep 0.05; done
exit_status=0
if kill -0 "$server" 2>/dev/null; then
  failures+=("still running 5 s after SIGTERM")
else
  wait "$server" || exit_status=$?
  echo "shutdown: exit status $exit_status after $(( ($(now) - shutdown_start) / 1000 )) ms"
  (( exit_status == 0 )) || failures+=("exit status $exit_status after SIGTERM")
fi
shutting_down=$(grep -c 'Shutting down$' "$work/server.log" || true)
(( shutting_down == 1 )) || failures+=("\"Shutting down\" logged $shutting_down times")
echo "server log: $(wc -l <"$work/server.log") lines; $(grep -c 'TLS handshake error' "$work/server.log" || true) TLS handshake errors"

if (( ${#failures[@]} )); then
  echo
  printf 'soak.sh: FAIL: %s\n' "${failures[@]}"
  exit 1
fi
echo "soak.sh: OK"
