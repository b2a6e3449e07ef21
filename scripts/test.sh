#!/usr/bin/env bash
# Sets up, builds, and runs every test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FENLUX_BUILD_DIR:-$root/build/release}

bash "$root/scripts/build.sh"
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)"
