#!/usr/bin/env bash
# fenlux render beside sox's compand on the same long files, and fenlux's batch scaling.
#   bash bench/render.sh [--minutes=30,180] [--runs=3] [--batch-files=12] [--batch-minutes=3] [--dir=DIR]
# Makes its files on the fly (fenlux's demo mix repeated, 48 kHz stereo 16-bit) in a scratch folder
# under DIR (default /tmp) that it removes afterwards, and prints Markdown tables: wall time and
# peak resident memory per tool and file (fastest of the runs), then files per minute at -j 1 and
# -j 2. Needs about 7 GB free for the 3-hour file and its 32-bit float (RF64) output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

minutes=30,180 runs=3 batch_files=12 batch_minutes=3 dir=/tmp
for arg in "$@"; do
    case $arg in
        --minutes=*) minutes=${arg#*=} ;;
        --runs=*) runs=${arg#*=} ;;
        --batch-files=*) batch_files=${arg#*=} ;;
        --batch-minutes=*) batch_minutes=${arg#*=} ;;
        --dir=*) dir=${arg#*=} ;;
        *) echo "render.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

bash "$root/scripts/setup.sh" >/dev/null
missing=()
for p in sox time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

FENLUX_BUILD_TARGETS=fenlux bash "$root/scripts/build.sh" >/dev/null
fenlux="$root/build/release/tools/fenlux"

work=$(mktemp -d "$dir/fenlux-render-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$fenlux" demo "$work" >/dev/null   # a 12-second mix: fenlux-demo-input.wav

# The fastest wall time (s) and the largest peak resident memory (MB) of $runs runs of a command.
measure() {
    local best="" peak=0 wall rss
    for ((r = 0; r < runs; r++)); do
        /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1
        read -r wall rss < "$work/time.txt"
        if [[ -z $best ]] || awk "BEGIN { exit !($wall < $best) }"; then best=$wall; fi
        ((rss > peak)) && peak=$rss
    done
    echo "$best $((peak / 1024))"
}

# A file of this many minutes: the mix, five times a minute.
make_input() {
    sox -V1 "$work/fenlux-demo-input.wav" -b 16 "$2" repeat $(($1 * 5 - 1))
}

echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(sox --version | sed 's/.*SoX v/sox /')"
echo
echo "| File | Tool | Wall time (s) | Peak memory (MB) |"
echo "|---|---|---:|---:|"

IFS=, read -ra lengths <<< "$minutes"
for m in "${lengths[@]}"; do
    input="$work/in-$m.wav"
    make_input "$m" "$input"
    file="$m min, 48 kHz stereo 16-bit WAV ($(($(stat -c %s "$input") / 1000000)) MB)"

    # The same compressor settings as far as compand can say them: threshold -6 dB, 4:1, a 9 dB
    # soft knee, 10 ms attack, 200 ms release.
    read -r wall mem < <(measure sox "$input" "$work/out.wav" compand 0.01,0.2 9:-70,-70,-6,-6,0,-4.5)
    echo "| $file | sox compand (16-bit out) | $wall | $mem |"
    read -r wall mem < <(measure "$fenlux" render "$input" "$work/out.wav" --bits 16 --force)
    echo "| $file | fenlux render --bits 16 | $wall | $mem |"
    read -r wall mem < <(measure "$fenlux" render "$input" "$work/out.wav" --force)
    echo "| $file | fenlux render (24-bit out) | $wall | $mem |"

    # 32-bit float output: past 4 GB for the longest file, where WAV becomes RF64.
    read -r wall mem < <(runs=1 measure "$fenlux" render "$input" "$work/out.wav" --float --force)
    size=$(stat -c %s "$work/out.wav")
    echo "| $file | fenlux render --float ($((size / 1000000)) MB $(head -c 4 "$work/out.wav") out) | $wall | $mem |"
    rm -f "$work/out.wav" "$input"
done

echo
echo "| Batch | Threads | Wall time (s) | Files per minute |"
echo "|---|---:|---:|---:|"
make_input "$batch_minutes" "$work/batch-0.wav"
for ((i = 1; i < batch_files; i++)); do cp "$work/batch-0.wav" "$work/batch-$i.wav"; done
for j in 1 2; do
    read -r wall _ < <(runs=1 measure "$fenlux" render "$work"/batch-*.wav --out-dir "$work/out-$j" -j "$j")
    echo "| $batch_files files of $batch_minutes min | $j | $wall | $(awk "BEGIN { printf \"%.0f\", $batch_files * 60 / $wall }") |"
    rm -rf "$work/out-$j"
done
