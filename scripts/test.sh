#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test in the release and
# the ASan+UBSan build, the in-process tests under ThreadSanitizer, the TLS
# tests with our own TLS 1.3 records off, a short fuzzing run, and the package
# test. Needs root: the end-to-end and package tests make private namespaces
# and install packages.
set -euo pipefail
# Run as root as it is; anyone else's run goes through sudo.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "$0: run this as root (sudo is not installed)" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
cd "$(dirname "$0")/.."
# nginx: the session-ticket rate is compared with its own.
scripts/setup.sh nginx
passed=0
failed=0
record() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
# ctest runs every test case in a process of its own, so they run side by
# side; e2e runs alone (RUN_SERIAL). Labels pick groups: unit, integration,
# fuzz (the fuzz targets' saved inputs replayed).
ctest_jobs=$(nproc)

run_suite() {
  local flavour=$1
  echo "== $flavour build"
  scripts/build.sh "$flavour" || return 1
  echo "== $flavour tests"
  (cd "build/$flavour" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure --timeout 900 -j "$ctest_jobs")
}

for flavour in release asan; do
  record run_suite "$flavour"
done

# The in-process tests run the server's threads against each other.
run_thread_checks() {
  echo "== tsan build"
  scripts/build.sh tsan || return 1
  echo "== tsan tests"
  (cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest --output-on-failure --timeout 600 -j "$ctest_jobs" -L '^(unit|integration)$')
}
record run_thread_checks

# A test build with our own TLS 1.3 records off: the TLS integration tests and
# tlsfuzzer must give the same results with OpenSSL's records, but for the
# differences docs/architecture.md lists ("Where our records differ from OpenSSL 3.0's").
run_openssl_records() {
  echo "== openssl-records build"
  scripts/build.sh openssl-records || return 1
  echo "== openssl-records tests (integration, tlsfuzzer, the stalled-reader stream test, the secrets scan)"
  (cd build/openssl-records && ctest --output-on-failure --timeout 600 -j "$ctest_jobs" -L '^integration$') || return 1
  TRIVANE_BIN="$PWD/build/openssl-records/trivane" TRIVANE_FIXTURES="$PWD/build/openssl-records/tests/fixtures" \
    TRIVANE_OPENSSL_RECORDS=1 PYTHONPATH="$PWD/tests/e2e" /usr/bin/python3 -m unittest -v test_tlsfuzzer test_stream_peer test_secrets
}
record run_openssl_records
echo "== fuzzing, a fixed number of inputs from a fixed seed per target (make fuzz runs longer, by time)"
record scripts/fuzz.sh --runs 20000
echo "== mutation check: every fault planted in the TLS 1.3 record reader is caught by replaying its fuzz corpus"
record tests/fuzz/mutation_check.sh tls_records
echo "== mutation check: every fault planted in the HTTP/2 session is caught by the differential check's kept inputs"
record tests/fuzz/mutation_check.sh http2_diff
echo "== package test (installs and purges the trivane package)"
record tests/package/test_package.sh

echo "test suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
