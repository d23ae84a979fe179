#!/usr/bin/env bash
# Installs every Debian package that building, testing and running trivane need,
# and any further packages named as arguments (tools that only some commands use).
# Idempotent and non-interactive; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libnghttp2-dev libgtest-dev
  # libFuzzer's FuzzedDataProvider.h, for the fuzz targets' replay tests in every build
  libclang-rt-14-dev
  openssl curl gnutls-bin nghttp2-client wrk chromium python3 python3-h2 python3-ecdsa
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
  # Servers installed for the tests (nginx) must not start their system
  # services: a policy-rc.d that says no, only while we install and only if
  # none is there.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  status=0
  "${as_root[@]}" apt-get update -q && "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    status=$?
  if [ -n "$made_policy" ]; then "${as_root[@]}" rm -f "$policy"; fi
  exit "$status"
fi
