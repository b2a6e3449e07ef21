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

echo "cross: arm64"
build "$root/build/cross-arm64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$root/build/cross-arm64/fenlux_engine_tests"

# The engine on SVE's sizeless vectors, as an arm64 CPU with SVE runs them: built for SVE alone, its
# tests run on qemu's CPU with every extension (the loudness meter keeps NEON, tested above).
echo "cross: arm64 with SVE"
build "$root/build/cross-arm64-sve" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_C_FLAGS=-march=armv8.2-a+sve -DCMAKE_CXX_FLAGS=-march=armv8.2-a+sve
qemu-aarch64 -cpu max -L /usr/aarch64-linux-gnu "$root/build/cross-arm64-sve/fenlux_engine_tests" --gtest_filter='-Loudness.*'


echo "cross: Windows"
build "$root/build/cross-windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake"
# A private wine prefix, made on first use; wine says nothing unless the tests fail.
WINEPREFIX="$root/build/cross-windows/wine" WINEDEBUG=-all \
    /usr/lib/wine/wine64 "$root/build/cross-windows/fenlux_engine_tests.exe"

echo "emulated vectors"
build "$root/build/emulated" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFENLUX_EMULATED_SIMD=ON
"$root/build/emulated/fenlux_engine_tests"
