#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test in the release and
# the sanitizer build. The end-to-end tests need root (private namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
status=0
for flavour in release asan; do
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  echo "== $flavour tests"
  (cd "build/$flavour" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --timeout 900) || status=1
done
echo "== package test (installs and purges the trivane package)"
tests/package/test_package.sh || status=1
exit $status
