#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test in the release and
# the sanitizer build, and the package test. The end-to-end and package tests
# need root (private namespaces, apt).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
passed=0
failed=0
record() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }

run_suite() {
  local flavour=$1
  echo "== $flavour build"
  scripts/build.sh "$flavour" || return 1
  echo "== $flavour tests"
  (cd "build/$flavour" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --timeout 900)
}

for flavour in release asan; do
  record run_suite "$flavour"
done
echo "== package test (installs and purges the trivane package)"
record tests/package/test_package.sh

echo "test suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
