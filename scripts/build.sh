#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan (AddressSanitizer + UBSan),
# tsan (ThreadSanitizer), openssl-records (release with our own TLS 1.3 records off,
# for tests only), or fuzz (the libFuzzer targets of tests/fuzz, with clang; no tests).
# Each is built in build/FLAVOUR; the fuzz flavour in FUZZ_BUILD if set.
# Usage: scripts/build.sh [release|asan|tsan|openssl-records|fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
build=build/$flavour
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIVANE_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIVANE_TSAN=ON) ;;
  openssl-records) flags=(-DCMAKE_BUILD_TYPE=Release -DTRIVANE_OPENSSL_RECORDS=ON) ;;
  fuzz)
    flags=(-DCMAKE_CXX_COMPILER=clang++ -DTRIVANE_FUZZ=ON)
    build=${FUZZ_BUILD:-build/fuzz}
    ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
# A fuzz build tree from when tests/fuzz was a CMake project of its own:
# its cache goes, so that it is configured from the top; the corpus and the
# findings in it stay.
if [ "$flavour" = fuzz ] && grep -qs '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/tests/fuzz$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$build"
