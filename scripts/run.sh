#!/usr/bin/env bash
# Development helper: installs what is needed, builds the release binary and
# runs the service on port 8080. When /certs holds no key pair, it first makes
# a self-signed ECDSA certificate for localhost there (the service itself never
# creates keys). Needs root for /certs.
set -euo pipefail
# Run as root as it is; anyone else's run goes through sudo.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "$0: run this as root (sudo is not installed)" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ ! -e /certs/servercert.pem ] || [ ! -e /certs/serverkey.pem ]; then
  echo "run.sh: no key pair in /certs; creating a self-signed certificate for localhost there" >&2
  mkdir -p /certs
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout /certs/serverkey.pem -out /certs/servercert.pem 2>/dev/null
  chmod 600 /certs/serverkey.pem
fi
exec build/release/trivane
