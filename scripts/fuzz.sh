#!/usr/bin/env bash
# Builds the libFuzzer targets in tests/fuzz with clang (ASan + UBSan; the
# project's fuzz flavour, scripts/build.sh fuzz) and runs
# each for SECONDS_PER_TARGET seconds (default 600), or for a fixed number of
# inputs from a fixed seed.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#        scripts/fuzz.sh --runs N [TARGET...]
#
# With --runs every target starts from its seeds alone (nothing kept from an
# earlier run), with -seed=1 and -runs=N and no time limit but a generous
# one per input: the same tree always runs the same inputs, so a clean tree
# cannot fail by chance. That is the CI's mode.
#
# Saved crash inputs under tests/fuzz/regressions/<target>/ are replayed first.
# Each run then starts from the seeds in tests/fuzz/corpus/<target>/, copied to
# build/fuzz/corpus/<target>/ so what the fuzzer adds stays out of the source
# tree (and carries over to the next run; delete the directory to start over).
# Findings go to build/fuzz/artifacts/<target>/; the script exits non-zero,
# naming the file, if any target crashes, leaks, hangs or runs out of memory.
#
# Environment: FUZZ_JOBS=N runs N targets at once (default 1); FUZZ_BUILD=DIR
# builds in DIR instead of build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [SECONDS_PER_TARGET] [TARGET...] | --runs N [TARGET...]" >&2
  exit 2
}
runs=0
seconds=600
if [ "${1:-}" = --runs ]; then
  runs=${2:-}
  [[ $runs =~ ^[0-9]+$ ]] && ((runs >= 1)) || usage
  shift 2
else
  seconds=${1:-600}
  shift || true
  [[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 1)) || usage
fi
all_targets=(tls_config http1 key_pair tls_policy http2 hpack tls_records http2_diff tls_stream)
targets=("${@:-${all_targets[@]}}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "unknown target: $t" >&2; exit 2; }
done
jobs=${FUZZ_JOBS:-1}

# clang 14 and its fuzzer runtime, beside what the code under test needs.
scripts/setup.sh clang libclang-rt-14-dev

build=${FUZZ_BUILD:-build/fuzz}
FUZZ_BUILD=$build timeout 2100 scripts/build.sh fuzz

# Leaks count as findings; UBSan stops at the first report with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

common=(-rss_limit_mb=2048 -print_final_stats=1)
if ((runs)); then
  # A slow input is still a finding (a hang, a quadratic loop), but at a
  # bound no healthy input comes near on a loaded machine.
  common+=(-timeout=60)
  limit=3600
else
  common+=(-timeout=5)
  # A margin over the fuzzing time for loading the corpus and the final
  # report; past it the run is stopped as hung.
  limit=$((seconds + 120))
fi

# Flags for every run of a target.
extra_flags() {
  case "$1" in
    http2 | http2_diff) echo "-close_fd_mask=2" ;;  # protocol errors are logged to stderr
  esac
}

# Flags for fuzzing only (-max_len would also cut saved inputs short): longer
# inputs where limits of about 4 KiB (chunk-extension and trailer lines,
# HPACK tables) are worth crossing; for hpack, room for raw blocks of that
# size among the generated ones. http2_diff's input drives a generator, whose
# few dozen steps use far fewer bytes.
fuzz_flags() {
  case "$1" in
    http1 | http2) echo "-max_len=16384" ;;
    hpack) echo "-max_len=32768" ;;
    http2_diff) echo "-max_len=2048" ;;
  esac
}

# With --runs N: the inputs a target gets, N for most, fewer for the targets
# that run a whole session pair or socket pair per input, so that each takes
# about as long (some 20 s for N = 20000 on one core).
runs_for() {
  case "$1" in
    tls_records) echo $((runs / 5)) ;;
    http2_diff) echo $((runs / 10)) ;;
    tls_stream) echo $((runs / 50)) ;;
    *) echo "$runs" ;;
  esac
}

# Replays the saved crash inputs; each must now pass.
replay() {
  local t=$1 dir=tests/fuzz/regressions/$1
  [ -d "$dir" ] || return 0
  local files=()
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
  ((${#files[@]})) || return 0
  echo "== $t: replaying ${#files[@]} saved input(s)"
  mkdir -p "$build/logs"
  local log=$build/logs/$t.replay.log rc=0
  # shellcheck disable=SC2046
  timeout 600 "$build/fuzz_$t" "${common[@]}" $(extra_flags "$t") "${files[@]}" >"$log" 2>&1 || rc=$?
  ((rc == 0)) || tail -n 60 "$log"
  return $rc
}

# Fuzzes one target; its output goes to $build/logs/<target>.log.
fuzz_one() {
  local t=$1
  local corpus=$build/corpus/$t artifacts=$build/artifacts/$t log=$build/logs/$t.log
  local length=(-max_total_time="$seconds")
  if ((runs)); then
    # The seeds alone, in a directory of their own, every time.
    corpus=$build/corpus-runs/$t
    rm -rf "$corpus"
    length=(-runs="$(runs_for "$t")" -seed=1)
  fi
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  local rc=0
  # shellcheck disable=SC2046
  timeout --kill-after=30 "$limit" "$build/fuzz_$t" "${common[@]}" $(extra_flags "$t") $(fuzz_flags "$t") "${dict[@]}" \
    "${length[@]}" -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}

# One line per target: runs, speed, coverage, and the finding if there is one.
summarise() {
  local t=$1 rc=$2 log=$build/logs/$1.log
  local runs speed cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -n 1 || true)
  if ((rc == 0)); then
    echo "== $t: ok, ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-no coverage line}"
    # A target's own closing report (http2_diff: the decisions and rules it reached).
    sed -n "/^== $t: /,\$p" "$log"
  else
    echo "== $t: FAILED (exit $rc)"
    tail -n 60 "$log"
    local found
    found=$(grep -o 'Test unit written to .*' "$log" | sed 's/Test unit written to //' || true)
    if [ -n "$found" ]; then
      echo "== $t: input saved as $found"
      echo "   (keep it as a regression: cp '$found' tests/fuzz/regressions/$t/)"
    elif ((rc == 124 || rc == 137)); then
      echo "== $t: stopped after ${limit}s without finishing"
    fi
  fi
}

status=0
for t in "${targets[@]}"; do
  replay "$t" || { echo "== $t: a saved input fails again" >&2; status=1; }
done

if ((runs)); then
  echo "== fuzzing ${targets[*]} from seed 1, $runs inputs each (fewer for the slow ones; ${jobs} at a time)"
else
  echo "== fuzzing ${targets[*]} for ${seconds}s each (${jobs} at a time)"
fi
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  rm -f "$build/logs/$t.rc"
  fuzz_one "$t" &
done
wait
for t in "${targets[@]}"; do
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo 1)
  summarise "$t" "$rc"
  ((rc == 0)) || status=1
done
exit $status
