#!/usr/bin/env bash
# Sets up, builds, and runs every test: the normal build's suite (units, the built plug-ins in
# hosts, the window, the command line), the engine's tests on arm64 and Windows (scripts/cross.sh),
# then the checked builds (ASan+UBSan with the fuzzers, TSan). FENLUX_SKIP_CHECKED=1 skips the
# cross and checked builds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FENLUX_BUILD_DIR:-$root/build/release}

bash "$root/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)"

if [ "${FENLUX_SKIP_CHECKED:-0}" != 1 ]; then
    bash "$root/scripts/cross.sh"
    bash "$root/scripts/sanitize.sh"
fi
