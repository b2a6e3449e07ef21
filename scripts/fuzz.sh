#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 60), as many at once as the machine has
# cores (each fuzzer runs on one), resuming from the corpus kept in fuzz/corpus/<fuzzer>/ and
# growing it, and prints per fuzzer the inputs run (and per second), the coverage reached, the
# corpus and any find. A find ends the script with exit 1; the input that caused it is in
# BUILD/fuzz-finds/, to be copied to fuzz/regressions/ once fixed.
#
#   scripts/fuzz.sh [SECONDS] [--build DIR] [--save]
#
# --build: a build configured with -DFENLUX_FUZZERS=ON (default build/asan, the ASan+UBSan build
#          that scripts/sanitize.sh makes; this script configures and builds it if it is missing).
# --save:  afterwards, the corpus in the repository is replaced by the merged, minimised corpus
#          (libFuzzer's -merge=1 of the old one and everything this run found), ready to commit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=60
build=$root/build/asan
save=0

while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --save)  save=1; shift ;;
        [0-9]*)  seconds=$1; shift ;;
        *)       echo "usage: scripts/fuzz.sh [SECONDS] [--build DIR] [--save]" >&2; exit 1 ;;
    esac
done

fuzzers=(state text session files)
target_of() { case "$1" in state) echo fenlux_statefuzzer ;; text) echo fenlux_parametertextfuzzer ;; session) echo fenlux_sessionfuzzer ;; files) echo fenlux_filefuzzer ;; esac; }

if [ ! -x "$build/fuzz/$(target_of session)" ]; then
    bash "$root/scripts/setup.sh"
    source "$root/scripts/checked-build.sh"
    configure_checked "$build" -DFENLUX_SANITIZERS=address,undefined -DFENLUX_FUZZERS=ON
    cmake --build "$build" --target $(for f in "${fuzzers[@]}"; do target_of "$f"; done)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}

mkdir -p "$build/fuzz-finds"

# One fuzzer's run; its log in BUILD/fuzz-NAME.log, its exit status the fuzzer's.
run_one() {
    local fuzzer=$1
    mkdir -p "$root/fuzz/corpus/$fuzzer" "$build/fuzz-corpus/$fuzzer"
    "$build/fuzz/$(target_of "$fuzzer")" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$build/fuzz-finds/$fuzzer-" "$build/fuzz-corpus/$fuzzer" "$root/fuzz/corpus/$fuzzer" > "$build/fuzz-$fuzzer.log" 2>&1
}

# As many at once as there are cores, each one's status kept.
declare -A status
pids=()
for fuzzer in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    run_one "$fuzzer" & pids+=("$!:$fuzzer")
done
for p in "${pids[@]}"; do
    if wait "${p%%:*}"; then status[${p#*:}]=0; else status[${p#*:}]=1; fi
done

for fuzzer in "${fuzzers[@]}"; do
    kept=$root/fuzz/corpus/$fuzzer
    work=$build/fuzz-corpus/$fuzzer
    log=$build/fuzz-$fuzzer.log
    if [ "${status[$fuzzer]}" != 0 ]; then
        tail -n 40 "$log"
        echo "fuzz $fuzzer: a find, in $build/fuzz-finds/"
        exit 1
    fi

    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)

    if [ "$save" = 1 ]; then
        merged=$build/fuzz-merged/$fuzzer
        rm -rf "$merged"
        mkdir -p "$merged"
        "$build/fuzz/$(target_of "$fuzzer")" -merge=1 "$merged" "$kept" "$work" > "$build/fuzz-$fuzzer-merge.log" 2>&1
        rm -rf "$kept"
        mv "$merged" "$kept"
    fi

    echo "fuzz $fuzzer: $runs inputs in $seconds s ($((runs / seconds)) a second), $coverage, corpus $(ls "$kept" | wc -l) kept + $(ls "$work" | wc -l) grown, no find"
done
