#!/usr/bin/env bash
# Builds the Debian package (scripts/deb.sh), installs it on this machine with
# apt-get, checks what it installed, runs the installed binary the way the
# systemd unit does (user trivane, no capabilities, no new privileges) in a
# private mount, network and PID namespace, then purges the package and
# checks that it left nothing behind.
#
# Needs root. It changes the system: the package trivane (and with it the
# user and group trivane) is installed and purged again, also on failure. A
# trivane package already installed is purged first, so a run is repeatable.
# Usage: tests/package/test_package.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../../scripts/lib/namespace.sh
. scripts/lib/namespace.sh

unit=/lib/systemd/system/trivane.service
conffile=/etc/opt/halvex/trivane/tls.config
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (installs a package, makes namespaces)"
for tool in apt-get dpkg-query dpkg-shlibdeps cpack curl openssl unshare setpriv ip timeout; do
  command -v "$tool" >/dev/null || fail "missing tool: $tool"
done

installed() {
  dpkg-query -W -f='${Status}' trivane 2>/dev/null | grep -Eq 'installed|config-files|unpacked|half'
}
purge() {
  apt-get purge -y -q trivane >/dev/null
}

work=$(mktemp -d)
made_certs_dir=0
cleanup() {
  local status=$?
  set +e
  if installed; then
    echo "cleanup: purging trivane" >&2
    purge
  fi
  [ "$made_certs_dir" = 1 ] && rmdir /certs
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "the example settings file holds exactly the built-in defaults"
# Every entry must be one the service understands: it ignores others silently,
# so a misspelt line would make the file say what the service does not do.
entries=$(grep -Ev '^[[:space:]]*(#|$)' packaging/tls.config)
while IFS= read -r line; do
  [[ "$line" =~ ^(min_version|max_version)=\ *TLS1[0-3]$ || "$line" =~ ^(X25519|P256|P384|P521)$ ]] ||
    fail "packaging/tls.config: entry the service would ignore: '$line'"
done <<<"$entries"
[ "$(grep '^min_version=' <<<"$entries")" = "min_version=TLS12" ] || fail "min_version is not TLS12"
[ "$(grep '^max_version=' <<<"$entries")" = "max_version=TLS13" ] || fail "max_version is not TLS13"
[ "$(grep -v '_version=' <<<"$entries" | sort | tr '\n' ' ')" = "P256 P384 X25519 " ] ||
  fail "the groups are not X25519, P256, P384"

if installed; then
  step "purging a trivane package left from before"
  purge
fi

step "building the package"
deb=$(scripts/deb.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/deb.sh printed no package path (got '$deb')"
echo "$deb"

step "installing it"
apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
dpkg-query -W -f='${Status}\n' trivane | grep -qx 'install ok installed' || fail "not installed"
depends=$(dpkg-query -W -f='${Depends}' trivane)
for dep in adduser libc6 libssl3; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $depends"
done
# HTTP/2 is our own code; nghttp2 serves the tests only.
[[ $depends != *libnghttp2* ]] || fail "Depends names libnghttp2: $depends"

step "installed files"
[ -x /usr/bin/trivane ] || fail "/usr/bin/trivane missing"
cmp -s "$unit" packaging/trivane.service || fail "$unit missing or not packaging/trivane.service"
cmp -s "$conffile" packaging/tls.config || fail "$conffile missing or not packaging/tls.config"
conffiles=$(dpkg-query --showformat='${Conffiles}\n' -W trivane)
expected_md5=$(md5sum <packaging/tls.config | cut -d' ' -f1)
grep -Eq "^ $conffile $expected_md5\$" <<<"$conffiles" ||
  fail "$conffile is not a conffile with the packaged checksum: '$conffiles'"
if command -v systemd-analyze >/dev/null; then
  # It warns (unknown keys, bad values) but still exits 0: any word about the unit fails.
  verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verify"
  ! grep -F trivane.service <<<"$verify" || fail "systemd-analyze verify complains about $unit"
else
  echo "(systemd-analyze not available; unit not verified)"
fi

step "the system user"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd trivane) || fail "no user trivane"
[ "$(getent group trivane | cut -d: -f3)" = "$gid" ] || fail "trivane's primary group is not trivane"
[ "$uid" -lt 1000 ] || fail "trivane is not a system user (uid $uid)"
[ "$home" = /nonexistent ] || fail "home is $home, not /nonexistent"
[ ! -e /nonexistent ] || fail "/nonexistent exists"
[[ "$shell" == */nologin || "$shell" == */false ]] || fail "login shell $shell"

step "reinstalling keeps a changed conffile and the user"
echo "# changed locally" >>"$conffile"
apt-get install -y -q --reinstall --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install --reinstall (postinst not repeatable?)"; }
[ "$(tail -n 1 "$conffile")" = "# changed locally" ] || fail "reinstall overwrote the changed $conffile"
[ "$(id -u trivane)" = "$uid" ] || fail "reinstall changed the user"
cp packaging/tls.config "$conffile"

step "running the installed binary as the unit would"
# A self-signed key pair; the unit's user reads the key through its group.
certs=$work/certs
mkdir "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$certs/serverkey.pem" -out "$certs/servercert.pem" 2>/dev/null
chgrp trivane "$certs" "$certs/serverkey.pem"
chmod 750 "$certs"
chmod 644 "$certs/servercert.pem"
if [ ! -e /certs ]; then
  mkdir /certs
  made_certs_dir=1
fi

# Runs inside the namespaces: MODE "serve" expects 200 over HTTP/1.1 and
# HTTP/2 and exit status 0 after SIGTERM; MODE "denied" expects the service
# to stop by itself with status 1. Every wait is bounded. Nothing is mounted
# over the settings folder: the service reads the installed conffile.
cat >"$work/inner.sh" <<'EOF'
set -euo pipefail
. "$1"
mode=$2 certs=$3 log=$4
ns_setup "$certs"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  setpriv --reuid=trivane --regid=trivane --init-groups --no-new-privs \
  --bounding-set=-all --inh-caps=-all /usr/bin/trivane </dev/null 2>"$log" &
pid=$!
running() { kill -0 "$pid" 2>/dev/null; }
wait_exit() {  # up to 5 s; sets rc to the exit status
  for _ in $(seq 50); do running || break; sleep 0.1; done
  if running; then
    kill -KILL "$pid"
    echo "still running 5 s later; killed" >&2
  fi
  rc=0
  wait "$pid" || rc=$?
}
get() { curl -sk -o /dev/null --max-time 2 -w '%{http_version} %{http_code}' "$@" https://127.0.0.1:8080/ || true; }

if [ "$mode" = denied ]; then
  wait_exit
  [ "$rc" = 1 ] || { echo "exit status $rc, expected 1" >&2; exit 1; }
  exit 0
fi

answer=
for _ in $(seq 50); do
  running || break
  answer=$(get --http1.1)
  [ "$answer" = "1.1 200" ] && break
  sleep 0.1
done
[ "$answer" = "1.1 200" ] || { echo "no 200 over HTTP/1.1 (last: '$answer')" >&2; kill -KILL "$pid" 2>/dev/null; exit 1; }
answer=$(get --http2)
[ "$answer" = "2 200" ] || { echo "no 200 over HTTP/2 (got '$answer')" >&2; kill -KILL "$pid"; exit 1; }
kill -TERM "$pid"
wait_exit
[ "$rc" = 0 ] || { echo "exit status $rc after SIGTERM, expected 0" >&2; exit 1; }
EOF

# The PID namespace ends every process left in it when its first process
# ends; timeout bounds the whole run.
in_namespace() {
  timeout --kill-after=5 60 "${ns_unshare[@]}" --pid --fork --kill-child --mount-proc -- \
    bash "$work/inner.sh" "$PWD/scripts/lib/namespace.sh" "$@"
}

echo "-- a key the service user cannot read"
chmod 600 "$certs/serverkey.pem"
in_namespace denied "$certs" "$work/denied.log" ||
  { cat "$work/denied.log" >&2; fail "unreadable key: the service did not exit 1"; }
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open /certs/serverkey.pem: Permission denied$' \
  "$work/denied.log" || { cat "$work/denied.log" >&2; fail "no 'Permission denied' log line"; }

echo "-- the key readable by the trivane group"
chmod 640 "$certs/serverkey.pem"
in_namespace serve "$certs" "$work/serve.log" ||
  { cat "$work/serve.log" >&2; fail "serving as user trivane"; }
cat "$work/serve.log"
grep -Eq '^[0-9/]{10} [0-9:]{8} Starting TLS server$' "$work/serve.log" || fail "no 'Starting TLS server'"
grep -Eq '^[0-9/]{10} [0-9:]{8} Shutting down$' "$work/serve.log" || fail "no 'Shutting down'"

step "purging"
purge
! installed || fail "still known to dpkg after purge"
[ ! -e /usr/bin/trivane ] || fail "/usr/bin/trivane left behind"
[ ! -e "$unit" ] || fail "$unit left behind"
[ ! -e "$conffile" ] || fail "$conffile left behind"
! getent passwd trivane >/dev/null || fail "user trivane left behind"
! getent group trivane >/dev/null || fail "group trivane left behind"

echo "package test: OK"
