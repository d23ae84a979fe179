#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan (AddressSanitizer + UBSan),
# tsan (ThreadSanitizer), or openssl-records (release with our own TLS 1.3 records off,
# for tests only).
# Usage: scripts/build.sh [release|asan|tsan|openssl-records]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIVANE_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIVANE_TSAN=ON) ;;
  openssl-records) flags=(-DCMAKE_BUILD_TYPE=Release -DTRIVANE_OPENSSL_RECORDS=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$flavour"
