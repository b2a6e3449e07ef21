#!/usr/bin/env bash
# lv2info, lilv's description reader, on the bundle just built (LV2_PATH names only its folder).
set -euo pipefail
bundle=$1 uri=$2

info=$(LV2_PATH=$(dirname "$bundle") lv2info "$uri")
echo "$info"

expect() { grep -qE "$1" <<< "$info" || { echo "lv2info-check: missing: $1" >&2; exit 1; }; }

expect "^\s*Name:\s+FENLUX$"
expect "^\s*Bundle:\s+file://$bundle/?$"
expect "Required Features:.*options#options|^\s+http://lv2plug.in/ns/ext/options#options"
for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2 in out latency; do
    expect "^\s*Symbol:\s+$symbol$"
done
expect "^\s*Has latency:\s+yes, reported by port 6$"
expect "lv2core#reportsLatency"
expect "^\s*Presets:\s*$"
expect "^\s+Untitled$"
echo "lv2info-check: ok"
