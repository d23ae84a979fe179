#!/usr/bin/env bash
# Does a fuzz target's saved corpus catch the faults it exists for?
#
#   tests/fuzz/mutation_check.sh [-j JOBS] [-k] [-w PATH]... TARGET
#
# For every tests/fuzz/mutants/TARGET/*.patch (one small fault in the code
# under test, applied with `patch -p1` from the top of the repository): a
# scratch copy of the tree gets the patch, fuzz_TARGET is built there with
# clang (the project's fuzz flavour, as scripts/build.sh fuzz makes it), and
# the inputs of tests/fuzz/corpus/TARGET and
# tests/fuzz/regressions/TARGET are replayed through it. A mutant is killed
# when the replay fails. The unpatched copy must replay clean, or no kill
# means anything. Exit status 0 only when every mutant is killed.
#
# The copy is HEAD as committed, with the working tree's versions of the
# target's own files (tests/fuzz/fuzz_TARGET.cpp, tests/fuzz/TARGET_*.hpp,
# tests/fuzz/fuzz_support.hpp), of every file a patch changes and the
# header or source beside it, and of any PATH given with -w; edits in
# progress elsewhere stay out.
#
# -j JOBS: copies built and replayed at once (default 3; each build runs
#          ninja with -j2, so the default keeps to 6 cores).
# -k:      keep the scratch trees (their path is printed).
# -w PATH: also take PATH (relative to the top) from the working tree.
set -euo pipefail

jobs=3
keep=0
extra=()
while getopts "j:kw:" opt; do
    case "$opt" in
        j) jobs="$OPTARG" ;;
        k) keep=1 ;;
        w) extra+=("$OPTARG") ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ]; then
    echo "usage: $0 [-j JOBS] [-k] [-w PATH]... TARGET" >&2
    exit 2
fi
target="$1"

root="$(cd "$(dirname "$0")/../.." && pwd)"
mutants="$root/tests/fuzz/mutants/$target"
inputs=()
for dir in "$root/tests/fuzz/corpus/$target" "$root/tests/fuzz/regressions/$target"; do
    [ -d "$dir" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
done
shopt -s nullglob
patches=("$mutants"/*.patch)
if [ ${#patches[@]} -eq 0 ] || [ ${#inputs[@]} -eq 0 ]; then
    echo "mutation check: no mutants in $mutants or no inputs for $target" >&2
    exit 2
fi

scratch="$(mktemp -d -t "mutation-$target.XXXXXX")"
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$scratch"' EXIT; else echo "scratch trees in $scratch"; fi
printf '%s\n' "${inputs[@]}" >"$scratch/inputs"

# What the copy takes from the working tree.
overlay=("tests/fuzz/fuzz_$target.cpp" "tests/fuzz/fuzz_support.hpp" "${extra[@]}")
for f in "$root"/tests/fuzz/"$target"_*.hpp; do overlay+=("${f#"$root"/}"); done
while IFS= read -r f; do
    overlay+=("$f")
    for sibling in "${f%.*}".hpp "${f%.*}".cpp; do overlay+=("$sibling"); done
done < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "${patches[@]}" | sort -u)

# One copy: made, the patch applied, built, replayed.
# Writes NAME.result: "killed INPUT", "survived", or "broken WHY".
run_one() {
    local name="$1" patch="$2" tree="$scratch/$1"
    local log="$scratch/$name.log"
    mkdir -p "$tree"
    (cd "$root" && git archive HEAD) | tar -x -C "$tree"
    local f
    for f in "${overlay[@]}"; do
        if [ -e "$root/$f" ]; then
            mkdir -p "$tree/$(dirname "$f")"
            cp -a "$root/$f" "$tree/$f"
        fi
    done
    if [ -n "$patch" ] && ! (cd "$tree" && patch -p1 --quiet --no-backup-if-mismatch <"$patch") >"$log" 2>&1; then
        echo "broken: the patch does not apply" >"$scratch/$name.result"
        return
    fi
    if ! { cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTRIVANE_FUZZ=ON &&
        ninja -j2 -C "$tree/build" "fuzz_$target"; } >>"$log" 2>&1; then
        echo "broken: the build failed (see $log)" >"$scratch/$name.result"
        return
    fi
    # Each input on its own, so the one that kills is known; an input that
    # hangs counts as a kill only through libFuzzer's own time-out.
    local input
    while IFS= read -r input; do
        if ! (cd "$tree" && timeout 120 "./build/fuzz_$target" -timeout=25 -rss_limit_mb=4096 "$input") >"$scratch/$name.replay" 2>&1; then
            local why
            why="$(grep -m1 -o -e 'fuzz check failed: .*' -e 'invariant broken: .*' -e 'ERROR: [A-Za-z]*Sanitizer: [a-z-]*' -e 'ERROR: libFuzzer: [a-z-]*' "$scratch/$name.replay" || true)"
            why="${why//"$tree"\//}"
            echo "killed by ${input#"$root"/} (${why:-exit status only})" >"$scratch/$name.result"
            return
        fi
    done <"$scratch/inputs"
    echo "survived" >"$scratch/$name.result"
}

start=$(date +%s)
# The unpatched copy is built beside the mutants; it is judged first.
run_one baseline "" &
running=1
for patch in "${patches[@]}"; do
    run_one "$(basename "$patch" .patch)" "$patch" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

if [ "$(cat "$scratch/baseline.result")" != "survived" ]; then
    echo "mutation check: the unpatched code fails the replay: $(cat "$scratch/baseline.result")" >&2
    grep -m5 -e 'fuzz check failed' -e 'ERROR: ' "$scratch/baseline.replay" >&2 || true
    exit 1
fi
failed=0
echo "mutation check for fuzz_$target: ${#inputs[@]} inputs replayed, $(($(date +%s) - start)) s"
for patch in "${patches[@]}"; do
    name="$(basename "$patch" .patch)"
    result="$(cat "$scratch/$name.result")"
    printf '  %-32s %s\n' "$name" "$result"
    case "$result" in killed*) ;; *) failed=$((failed + 1)) ;; esac
done
if [ "$failed" -ne 0 ]; then
    echo "mutation check: $failed of ${#patches[@]} mutants not killed" >&2
    exit 1
fi
echo "mutation check: all ${#patches[@]} mutants killed"
