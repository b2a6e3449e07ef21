#!/usr/bin/env bash
# Checked builds, with clang:
#   build/asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit, stress, real-time and
#               concurrency tests, fenlux's streamed and parallel rendering, then each libFuzzer
#               target for FENLUX_FUZZ_SECONDS (default 60).
#   build/tsan  ThreadSanitizer: the concurrency test and fenlux's streamed and parallel rendering.
# JUCE is compiled once per build with the same instrumentation. Prints a summary at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_seconds=${FENLUX_FUZZ_SECONDS:-60}
summary=$root/build/sanitize-summary.txt

bash "$root/scripts/setup.sh"

configure() {
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFENLUX_TEST_SCOPE=unit "${@:2}" > /dev/null
}

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0

: > "$summary"
note() { echo "$*" | tee -a "$summary"; }

# fenlux's reading, processing and writing threads, and files rendered in parallel: the demo (three
# streamed renders), a batch of two files on two threads, a measured curve, a render to a loudness
# target (two passes) and one pipe into another.
run_fenlux() {
    local fenlux=$1/tools/fenlux work=$1/fenlux-run
    rm -rf "$work"
    mkdir -p "$work"
    "$fenlux" demo "$work" > /dev/null
    "$fenlux" render "$work/fenlux-demo-input.wav" "$work/fenlux-demo-output.wav" --out-dir "$work/batch" -j 2 > /dev/null
    "$fenlux" curve --set threshold=-30 > /dev/null
    "$fenlux" render "$work/fenlux-demo-input.wav" "$work/loud.flac" --bits 16 --loudness -16 > /dev/null
    "$fenlux" render - - < "$work/fenlux-demo-input.wav" 2> /dev/null | "$fenlux" render - "$work/piped.mp3" > /dev/null 2>&1
    note "$2: fenlux demo, a batch of two files on two threads, a curve, a loudness target and a pipe, no report"
}

# AddressSanitizer + UndefinedBehaviorSanitizer, with the fuzzers.
asan=$root/build/asan
configure "$asan" -DFENLUX_SANITIZERS=address,undefined -DFENLUX_FUZZERS=ON
cmake --build "$asan" --target fenlux_tests fenlux_realtime_tests fenlux_concurrency_tests \
                               fenlux_statefuzzer fenlux_parametertextfuzzer fenlux
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" | tee "$asan/ctest.log"
note "asan+ubsan: $(grep -E 'tests passed' "$asan/ctest.log")"
run_fenlux "$asan" "asan+ubsan"

for fuzzer in state parametertext; do
    corpus_name=$([ "$fuzzer" = state ] && echo state || echo text)
    work=$asan/fuzz-corpus/$fuzzer
    mkdir -p "$work" "$asan/fuzz-crashes"
    "$asan/fuzz/fenlux_${fuzzer}fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$asan/fuzz-crashes/$fuzzer-" "$work" "$root/fuzz/corpus/$corpus_name" \
        > "$asan/fuzz-$fuzzer.log" 2>&1 || { tail -n 40 "$asan/fuzz-$fuzzer.log"; echo "fuzzer $fuzzer found a failure"; exit 1; }
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$asan/fuzz-$fuzzer.log")
    note "fuzz $fuzzer: $runs inputs in ${fuzz_seconds} s, corpus $(ls "$work" | wc -l) files, no failure"
done

# ThreadSanitizer.
tsan=$root/build/tsan
configure "$tsan" -DFENLUX_SANITIZERS=thread
cmake --build "$tsan" --target fenlux_concurrency_tests fenlux
"$tsan/tests/concurrency/fenlux_concurrency_tests" | tee "$tsan/concurrency.log"
note "tsan: $(grep -E '^concurrency:' "$tsan/concurrency.log"), no report"
run_fenlux "$tsan" "tsan"

echo
cat "$summary"
