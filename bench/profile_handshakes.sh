#!/usr/bin/env bash
# Where a full TLS 1.3 handshake's server-side work goes: instruction counts
# per handshake by category (maths, libssl, look-ups, allocation, locks, our
# code, ...) with their top functions, call counts (malloc, fetches, locks),
# and system calls per handshake by kind. Writes a markdown report to
# $PROFILE_WORK/report.md and prints it.
#
# How: the release binary serves an ECDSA P-256 certificate (the test
# fixtures') in a private mount and network namespace; h2load makes full
# TLS 1.3 handshakes (x25519), one HTTP/1.1 request each, in batches. The
# server runs once under callgrind with N handshakes and once with 2N, with
# a debug build of the same OpenSSL version as the installed libssl3
# (Debian's source package and configuration, plus symbols; built into the
# work folder, used through LD_LIBRARY_PATH by this profile alone), and
# likewise twice under `strace -c -f` with the system's OpenSSL. The
# differences divided by N are one handshake, free of start-up and shutdown
# (bench/callgrind_breakdown.py). Instruction counts do not depend on load,
# so the machine need not be quiet.
#
# Needs root (apt-get, namespaces, bind mounts). Installs what is missing
# with apt-get. On 2 CPUs: the OpenSSL build takes 5-20 minutes the first
# time (kept in the work folder for later runs), the profile runs take
# 1-2 minutes at N=256 (nginx included); the trivane build comes on top on
# a fresh machine.
#
# Environment (defaults in brackets):
#   PROFILE_HANDSHAKES [256]  N: handshakes of the small run (the large one makes 2N)
#   PROFILE_BATCH [32]        connections h2load opens side by side
#   PROFILE_WORK [/tmp/trivane-hsprof]  work folder (OpenSSL source and build, runs)
#   PROFILE_NGINX [1 when nginx is installed]  also profile Debian's nginx, the same way
#   PROFILE_NICE [19]         nice value of everything this script runs
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"
# shellcheck source=../scripts/lib/namespace.sh
. scripts/lib/namespace.sh

if [[ $(id -u) -ne 0 ]]; then
    echo "profile_handshakes.sh: needs root (apt-get, namespaces, bind mounts)" >&2
    exit 1
fi
renice -n "${PROFILE_NICE:-19}" -p $$ >/dev/null
started=$(date +%s)
n=${PROFILE_HANDSHAKES:-256}
batch=${PROFILE_BATCH:-32}
work=${PROFILE_WORK:-/tmp/trivane-hsprof}
if ((n < batch || n % batch != 0)); then
    echo "profile_handshakes.sh: PROFILE_HANDSHAKES must be a multiple of PROFILE_BATCH" >&2
    exit 2
fi
mkdir -p "$work"
say() { echo "profile_handshakes.sh: $*" >&2; }

# ---------------------------------------------------------------- packages
packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libssl-dev libnghttp2-dev libgtest-dev
    openssl nghttp2-client valgrind strace python3
    dpkg-dev perl m4 bc curl
    iproute2 util-linux coreutils procps
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >&2
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# ---------------------------------------------------------------- debug OpenSSL
# Debian's dbgsym packages would give the symbols too, but their archive is
# not one apt is usually set up with. So: the same version as the installed
# libssl3, from Debian's source package,
# configured as debian/rules does (its CONFARGS, target and build flags,
# which include -g), built but never installed.
version=$(dpkg-query -W -f='${Version}' libssl3)
ossl_src=$work/openssl-$version
ossl=$ossl_src/build_shared
if [[ ! -e $ossl/.built ]]; then
    fetch=$work/fetch-$version
    rm -rf "$fetch" "$ossl_src"
    mkdir -p "$fetch"/{lists/partial,cache/archives/partial}
    # deb-src entries for the archives the system already uses, in a private
    # apt state: the system's apt configuration is left as it is.
    # Only the distribution's own archives (suites named after its codename).
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    uris=()
    suites=()
    while read -r uri suite; do uris+=("$uri"); suites+=("$suite"); done < <(
        {
            grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
                sed -E 's/\[[^]]*\]//' | awk '{print $2, $3}' || true
            for f in /etc/apt/sources.list.d/*.sources; do
                [[ -e $f ]] || continue
                awk 'BEGIN{RS=""; FS="\n"} {u=""; s=""; t=""
                     for (i=1;i<=NF;i++) { if ($i ~ /^URIs:/) u=$i; if ($i ~ /^Suites:/) s=$i; if ($i ~ /^Types:/) t=$i }
                     if (t ~ /deb/ && u != "") { sub(/^URIs: */, "", u); sub(/^Suites: */, "", s)
                        n=split(u, us, " "); m=split(s, ss, " ")
                        for (i=1;i<=n;i++) for (j=1;j<=m;j++) print us[i], ss[j] } }' "$f"
            done
        } | awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u)
    for i in "${!uris[@]}"; do
        echo "deb-src ${uris[$i]} ${suites[$i]} main"
    done >"$fetch/sources.list"
    apt_opts=(-o Dir::Etc::SourceList="$fetch/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$fetch/lists" -o Dir::Cache="$fetch/cache")
    got=
    (cd "$fetch" && apt-get "${apt_opts[@]}" -q update >&2 &&
        apt-get "${apt_opts[@]}" -q source --download-only "openssl=$version" >&2) && got=1 || true
    if [[ -z $got ]]; then
        # A version the index no longer lists (a newer one replaced it) is
        # still in the pool: the .dsc and the files it names, checked
        # against its SHA-256 sums.
        say "openssl $version is not in the source index; trying the archives' pools"
        dsc=openssl_${version#*:}.dsc
        for uri in $(printf '%s\n' "${uris[@]}" | sort -u); do
            for pool in pool/main/o/openssl pool/updates/main/o/openssl; do
                if curl -fsS --max-time 120 -o "$fetch/$dsc" "$uri/$pool/$dsc" 2>/dev/null; then
                    ok=1
                    while read -r sum size file; do
                        curl -fsS --max-time 600 -o "$fetch/$file" "$uri/$pool/$file" || { ok=; break; }
                        echo "$sum  $fetch/$file" | sha256sum -c --quiet - || { ok=; break; }
                    done < <(awk '/^Checksums-Sha256:/{f=1; next} /^[^ ]/{f=0} f{print $1, $2, $3}' "$fetch/$dsc")
                    [[ -n $ok ]] && got=1 && break 2
                fi
            done
        done
    fi
    if [[ -z $got ]]; then
        say "cannot fetch the source of openssl $version"
        exit 1
    fi
    (cd "$fetch" && dpkg-source --no-check -x openssl_*.dsc "$ossl_src" >&2)
    rules_vars=$(printf 'print-vars:\n\t@echo "$(DEB_BUILD_MAINT_OPTIONS)"\n\t@echo "$(CONFARGS)"\n')
    mapfile -t vars < <(cd "$ossl_src" && make --no-print-directory -s -f debian/rules -f <(echo "$rules_vars") print-vars)
    arch=$(dpkg-architecture -qDEB_HOST_ARCH)
    mkdir -p "$ossl"
    say "building OpenSSL $version with symbols (5-20 minutes on 2 CPUs)"
    (
        cd "$ossl"
        eval "$(DEB_BUILD_MAINT_OPTIONS="${vars[0]}" dpkg-buildflags --export=sh)"
        # shellcheck disable=SC2086  # CONFARGS is a list of words
        ../Configure shared ${vars[1]} "debian-$arch" >"$ossl/configure.log"
        # The shared libraries only (build_libs would compile everything twice, for libcrypto.a too).
        timeout 600 make -j"$(nproc)" build_generated >"$ossl/make.log" 2>&1
        timeout 5400 make -j"$(nproc)" libcrypto.so libssl.so >>"$ossl/make.log" 2>&1
    ) || { say "the OpenSSL build failed; see $ossl/make.log"; exit 1; }
    touch "$ossl/.built"
fi

# ---------------------------------------------------------------- trivane, key pair
timeout 3600 scripts/build.sh release >&2
binary=$work/trivane
cp build/release/trivane "$binary"
tests/fixtures/make-certs.sh "$work/pki" >&2
mkdir -p "$work/certs" "$work/settings" "$work/runs"
cp "$work/pki/ecdsa-cert.pem" "$work/certs/servercert.pem"
cp "$work/pki/ecdsa-key.pem" "$work/certs/serverkey.pem"
# The peer: Debian's nginx with the benchmark's configuration (bench/nginx.conf.in),
# as one process (no master), so that callgrind and strace see all its work.
peer=${PROFILE_NGINX:-$(command -v nginx >/dev/null && echo 1 || echo 0)}
if [[ $peer == 1 ]]; then
    mkdir -p "$work/nginx"
    sed -e "s|@DIR@|$work/nginx|g" -e "s|@CERT@|$work/certs/servercert.pem|" -e "s|@KEY@|$work/certs/serverkey.pem|" \
        -e 's/^master_process on;/master_process off;/' "$here/nginx.conf.in" >"$work/nginx/nginx.conf"
fi
ns_mount_points

# ---------------------------------------------------------------- runs
say "profiling: $n and $((2 * n)) handshakes, under callgrind and under strace"
timeout --kill-after=15 3600 "${ns_unshare[@]}" -- \
    bash -s "$repo/scripts/lib/namespace.sh" "$work" "$binary" "$ossl" "$n" "$batch" "$peer" <<'INSIDE'
set -euo pipefail
. "$1"
work=$2 binary=$3 ossl=$4 n=$5 batch=$6 peer=$7
url=https://127.0.0.1:8080/
# An empty settings folder: trivane's defaults (TLS 1.2-1.3, x25519/P-256/P-384).
ns_setup "$work/certs" "$work/settings"

succeeded() { sed -nE 's/.* ([0-9]+) succeeded.*/\1/p' | head -n 1; }

# run TOOL SERVER COUNT TAG: starts SERVER (trivane or nginx) under TOOL,
# makes COUNT handshakes after the first one that shows it is up, stops it;
# writes the number of handshakes done to runs/TAG.count.
run() {
    local tool=$1 name=$2 count=$3 tag=$4 pid server done=0 i out ok cmd
    local log=$work/runs/$tag.log
    case $name in
    trivane) cmd=("$binary") ;;
    nginx) cmd=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf") ;;
    esac
    case $tool in
    callgrind)
        LD_LIBRARY_PATH=$ossl valgrind --tool=callgrind --callgrind-out-file="$work/runs/$tag.out" \
            "${cmd[@]}" 2>"$log" &
        pid=$!
        server=$pid
        ;;
    strace)
        strace -f -c -o "$work/runs/$tag.txt" "${cmd[@]}" 2>"$log" &
        pid=$!
        server=
        ;;
    esac
    # Up: one handshake answered (bounded: 120 tries, half a second apart).
    for ((i = 0; i < 120; i++)); do
        ok=$(timeout 30 h2load --h1 -n 1 -c 1 "$url" 2>&1 | succeeded || true)
        [[ $ok == 1 ]] && break
        kill -0 "$pid" 2>/dev/null || { echo "server exited; see $log" >&2; exit 1; }
        sleep 0.5
    done
    [[ $ok == 1 ]] || { echo "server did not come up; see $log" >&2; kill "$pid"; exit 1; }
    done=1
    for ((i = 0; i < count / batch; i++)); do
        out=$(timeout 300 h2load --h1 -n "$batch" -c "$batch" "$url" 2>&1 || true)
        [[ $i -eq 0 ]] && grep -E '^(TLS Protocol|Cipher|Server Temp Key|Application protocol):' <<<"$out" \
            >"$work/runs/$tag.tls" || true
        ok=$(succeeded <<<"$out")
        done=$((done + ${ok:-0}))
    done
    if [[ -z $server ]]; then
        server=$(ps -o pid= --ppid "$pid" | head -n 1 | tr -d ' ')
    fi
    kill -TERM "$server"
    for ((i = 0; i < 120; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        echo "server did not stop; see $log" >&2
        exit 1
    fi
    wait "$pid" || true
    echo "$done" >"$work/runs/$tag.count"
    echo "  $tag: $done handshakes" >&2
}

run callgrind trivane "$n" cg-small
run callgrind trivane "$((2 * n))" cg-large
run strace trivane "$n" st-small
run strace trivane "$((2 * n))" st-large
if [[ $peer == 1 ]]; then
    run callgrind nginx "$n" nginx-cg-small
    run callgrind nginx "$((2 * n))" nginx-cg-large
    run strace nginx "$n" nginx-st-small
    run strace nginx "$((2 * n))" nginx-st-large
fi
INSIDE

r=$work/runs
report() {  # report PREFIX NAME
    local p=$1
    echo "## $2"
    echo
    echo "OpenSSL $version (a debug build of Debian's source), ECDSA P-256 certificate;" \
        "$(tr '\n' ' ' <"$r/${p}cg-small.tls")"
    echo
    python3 "$here/callgrind_breakdown.py" --json "$work/${p}report.json" \
        --callgrind "$r/${p}cg-small.out" "$(cat "$r/${p}cg-small.count")" \
        "$r/${p}cg-large.out" "$(cat "$r/${p}cg-large.count")" \
        --strace "$r/${p}st-small.txt" "$(cat "$r/${p}st-small.count")" \
        "$r/${p}st-large.txt" "$(cat "$r/${p}st-large.count")"
    echo
}
{
    echo "# Where a handshake's instructions go"
    echo
    report "" "trivane $(git -C "$repo" describe --always --dirty)"
    if [[ $peer == 1 ]]; then report nginx- "$(nginx -v 2>&1 | sed 's/.*: //')"; fi
} >"$work/report.md"
cat "$work/report.md"
say "report in $work/report.md; callgrind files in $r (callgrind_annotate); took $(($(date +%s) - started)) s"
