#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and builds everything into build/release: the VST3, LV2 and
# standalone plug-ins and the tests. Extra arguments go to CMake's configure step.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FENLUX_BUILD_DIR:-$root/build/release}

bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" --parallel "$(nproc)"
