#!/usr/bin/env bash
# The engine where the plug-in ships but this machine does not run it: the engine library and its
# tests (the fast maths within their bounds, the chain as exact as the formulas, the same bits at
# any block cut), with the loudness meter and its tests, cross-compiled for arm64 Linux (NEON, and
# SVE) and 64-bit Windows and run under qemu-aarch64 and wine64; and natively on Highway's emulated
# vectors, the code an MSVC build falls back on for a CPU without SSE4. Installs what it needs
# (scripts/setup.sh cross).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" cross

build() {   # build DIR CMAKE-ARGUMENTS...
    cmake -S "$root/tests/portable" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release "${@:2}" > /dev/null
    cmake --build "$1" --parallel "$(nproc)"
}

# Each build's tests run in the background while the next one builds (a test run takes one core,
# a build both), each into a log of its own; at the end each log is shown as it finished.
names=() pids=()
run_tests() {   # NAME COMMAND...
    "${@:2}" > "$root/build/cross-$1.log" 2>&1 &
    names+=("$1") pids+=($!)
}

echo "cross: arm64"
build "$root/build/cross-arm64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
run_tests arm64 qemu-aarch64 -L /usr/aarch64-linux-gnu "$root/build/cross-arm64/fenlux_engine_tests"

# The engine on SVE's sizeless vectors, as an arm64 CPU with SVE runs them: built for SVE alone, its
# tests run on qemu's CPU with every extension (the loudness meter keeps NEON, tested above).
echo "cross: arm64 with SVE"
build "$root/build/cross-arm64-sve" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_C_FLAGS=-march=armv8.2-a+sve -DCMAKE_CXX_FLAGS=-march=armv8.2-a+sve
run_tests arm64-sve qemu-aarch64 -cpu max -L /usr/aarch64-linux-gnu "$root/build/cross-arm64-sve/fenlux_engine_tests" \
          --gtest_filter='-Loudness.*'

echo "cross: Windows"
build "$root/build/cross-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake"
# A private wine prefix, made on first use; wine says nothing unless the tests fail.
run_tests windows env WINEPREFIX="$root/build/cross-windows/wine" WINEDEBUG=-all \
          /usr/lib/wine/wine64 "$root/build/cross-windows/fenlux_engine_tests.exe"

echo "emulated vectors"
build "$root/build/emulated" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFENLUX_EMULATED_SIMD=ON
run_tests emulated "$root/build/emulated/fenlux_engine_tests"

failed=0
for i in "${!pids[@]}"; do
    log=$root/build/cross-${names[$i]}.log
    if wait "${pids[$i]}"; then
        echo "cross: ${names[$i]}: $(grep -E '^\[  PASSED  \]' "$log" | tail -n 1)"
    else
        echo "cross: ${names[$i]} FAILED:"
        cat "$log"
        failed=1
    fi
done
exit $failed
