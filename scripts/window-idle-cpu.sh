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

# user + system ticks of the whole app, and of its message thread (the one that paints)
ticks() { awk '{ print $14 + $15 }' "$1"; }
hz=$(getconf CLK_TCK)
app_before=$(ticks "/proc/$app_pid/stat"); ui_before=$(ticks "/proc/$app_pid/task/$app_pid/stat"); start=$(date +%s.%N)
sleep "$seconds"
app_after=$(ticks "/proc/$app_pid/stat"); ui_after=$(ticks "/proc/$app_pid/task/$app_pid/stat"); end=$(date +%s.%N)
awk -v a=$((app_after - app_before)) -v u=$((ui_after - ui_before)) -v hz="$hz" -v s="$start" -v e="$end" \
    'BEGIN { printf "standalone app, window open, idle, over %.0f s: %.2f %% of one core, %.2f %% on the message thread\n",
             e - s, 100 * a / hz / (e - s), 100 * u / hz / (e - s) }'
