#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and builds into build/release: everything (the VST3, LV2 and
# standalone plug-ins, fenlux, the tests and benchmarks), or only the targets FENLUX_BUILD_TARGETS
# names. Extra arguments go to CMake's configure step; FENLUX_JUCE_DIR builds with an upstream JUCE
# checkout (on a machine without Debian's JUCE).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FENLUX_BUILD_DIR:-$root/build/release}

bash "$root/scripts/setup.sh"

# FENLUX_JUCE_DIR: an upstream JUCE checkout instead of Debian's modules.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${FENLUX_JUCE_DIR:+-DFENLUX_JUCE_DIR="$FENLUX_JUCE_DIR"} "$@"
# shellcheck disable=SC2086 # a list of target names
cmake --build "$build_dir" --parallel "$(nproc)" ${FENLUX_BUILD_TARGETS:+--target $FENLUX_BUILD_TARGETS}
