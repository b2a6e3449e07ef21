#!/usr/bin/env bash
# The standalone app in a real X window (Xvfb): the window appears, and in it the editor, found by
# its own pixels (the grey panel inside its one-pixel frame), is exactly 700 x 380.
set -euo pipefail
app=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/standalone-window.sh"
trap stop_standalone_window EXIT

start_standalone_window "$app"
xwininfo -id "$FENLUX_WINDOW" | grep -E 'Width|Height'
import -window "$FENLUX_WINDOW" -depth 8 "$work_dir/window.ppm"
python3 "$here/find-editor.py" "$work_dir/window.ppm" 700 380
