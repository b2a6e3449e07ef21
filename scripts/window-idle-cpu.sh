#!/usr/bin/env bash
# CPU the standalone app uses while idle with its window open, on a private Xvfb display.
#   bash scripts/window-idle-cpu.sh [seconds=20]
# Prints the app's user+system CPU time over the interval as a percentage of one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${1:-20}
app=$(find "$root/build/release/FENLUX_artefacts" -type f -name FENLUX -path '*Standalone*' | head -n 1)
[ -x "$app" ] || { echo "build the standalone app first (scripts/build.sh)" >&2; exit 1; }

source "$root/scripts/standalone-window.sh"
trap stop_standalone_window EXIT
start_standalone_window "$app"
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks); start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks); end=$(date +%s.%N)
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" \
    'BEGIN { printf "standalone app, window open, idle: %.2f %% of one core over %.0f s\n", 100 * t / hz / (e - s), e - s }'
