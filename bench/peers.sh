#!/usr/bin/env bash
# Times our LV2 build beside the LV2 compressors Debian ships, in our own lilv host.
#   bash bench/peers.sh [--seconds=60] [--runs=9] [--blocks=32,128,512] [--before=BUNDLE]
# --before times an earlier build's LV2 bundle (FENLUX.lv2) in the same rounds, each of our rows again.
# Installs the peers (through sudo when not root), builds, prints a Markdown table. Exits non-zero
# if a plug-in set to compress did not.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/setup.sh"

peers=(zam-plugins lsp-plugins-lv2 calf-plugins x42-plugins swh-lv2 mda-lv2)
missing=()
for p in "${peers[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bash "$root/scripts/build.sh" >/dev/null
echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores"
"$root/build/release/bench/peers/fenlux_peer_bench" "$@"
