#!/usr/bin/env bash
# Takes a screenshot of the standalone app's window under Xvfb, for the README.
#   scripts/screenshot.sh [output.png]     (default docs/window.png; builds first if needed)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs/window.png}
app=${FENLUX_STANDALONE:-$root/build/release/FENLUX_artefacts/Release/Standalone/FENLUX}

[ -x "$app" ] || bash "$root/scripts/build.sh"

source "$root/scripts/standalone-window.sh"
trap stop_standalone_window EXIT
start_standalone_window "$app"
mkdir -p "$(dirname "$out")"
import -window "$FENLUX_WINDOW" -depth 8 "$out"
echo "screenshot: $out"
