#!/usr/bin/env bash
# Checked builds, with clang:
#   build/asan  AddressSanitizer + UndefinedBehaviorSanitizer: the unit, loudness, file layer,
#               stress, real-time and concurrency tests, fenlux's streamed and parallel rendering, then
#               each libFuzzer target (states, typed text, host sessions, audio file bytes) for
#               FENLUX_FUZZ_SECONDS (default 60) through scripts/fuzz.sh.
#   build/fuzz  with FENLUX_FUZZ_SPEED=1 only: the libFuzzer targets without sanitizers, 10 s
#               each, for their speed (a JUCE build more, which the test command goes without).
#   build/tsan  ThreadSanitizer: the concurrency test and fenlux's streamed and parallel rendering.
# JUCE is compiled once per build with the same instrumentation. Prints a summary at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_seconds=${FENLUX_FUZZ_SECONDS:-60}
summary=$root/build/sanitize-summary.txt

bash "$root/scripts/setup.sh"

source "$root/scripts/checked-build.sh"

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
configure_checked "$asan" -DFENLUX_SANITIZERS=address,undefined -DFENLUX_FUZZERS=ON
cmake --build "$asan" --target fenlux_tests fenlux_loudness_tests fenlux_file_tests fenlux_realtime_tests fenlux_concurrency_tests \
                               fenlux_statefuzzer fenlux_parametertextfuzzer fenlux_sessionfuzzer fenlux_filefuzzer fenlux
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" | tee "$asan/ctest.log"
note "asan+ubsan: $(grep -E 'tests passed' "$asan/ctest.log")"
run_fenlux "$asan" "asan+ubsan"

bash "$root/scripts/fuzz.sh" "$fuzz_seconds" --build "$asan" | tee "$asan/fuzz.log"
sed 's/^fuzz /fuzz under asan+ubsan: /' "$asan/fuzz.log" >> "$summary"

# The fuzzers' own speed, without sanitizers, when asked.
if [ "${FENLUX_FUZZ_SPEED:-0}" = 1 ]; then
    plain=$root/build/fuzz
    cmake -S "$root" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
          -DCMAKE_CXX_COMPILER=clang++ -DFENLUX_TEST_SCOPE=unit -DFENLUX_FUZZERS=ON > /dev/null
    cmake --build "$plain" --target fenlux_statefuzzer fenlux_parametertextfuzzer fenlux_sessionfuzzer fenlux_filefuzzer
    bash "$root/scripts/fuzz.sh" 10 --build "$plain" | tee "$plain/fuzz.log"
    sed 's/^fuzz /fuzz without sanitizers: /' "$plain/fuzz.log" >> "$summary"
fi

# ThreadSanitizer.
tsan=$root/build/tsan
configure_checked "$tsan" -DFENLUX_SANITIZERS=thread
cmake --build "$tsan" --target fenlux_concurrency_tests fenlux
"$tsan/tests/concurrency/fenlux_concurrency_tests" | tee "$tsan/concurrency.log"
note "tsan: $(grep -E '^concurrency:' "$tsan/concurrency.log"), no report"
run_fenlux "$tsan" "tsan"

echo
cat "$summary"
