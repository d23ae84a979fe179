#!/usr/bin/env bash
# Installs every Debian package that building, testing and running trivane need,
# and any further packages named as arguments (tools that only some commands use).
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libnghttp2-dev libgtest-dev
  openssl curl gnutls-bin nghttp2-client wrk chromium python3 python3-h2 python3-ecdsa nginx
  iproute2 util-linux procps
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
