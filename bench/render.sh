#!/usr/bin/env bash
# fenlux render beside sox's compand and ffmpeg's acompressor on the same long files, and fenlux's
# batch scaling.
#   bash bench/render.sh [--minutes=30,180] [--runs=3] [--batch-files=12] [--batch-minutes=3]
#                        [--rf64-minutes=240] [--dir=DIR] [--before=FENLUX]
# --before: another fenlux (an earlier build), timed in the same rounds for the default render, the
# render without loudness and the MP3 render.
# Makes its files on the fly (fenlux's demo mix repeated, 48 kHz stereo 16-bit) in a scratch folder
# under DIR (default /tmp) that it removes afterwards, and prints Markdown tables: wall time and
# peak resident memory per tool and file (the fastest of the runs, the tools taking turns), then
# files per minute at -j 1 and -j 2; last, a file long enough that its 32-bit float output passes
# 4 GB, written as RF64 and read back. Needs about 9 GB free (--rf64-minutes=0 skips that step).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

minutes=30,180 runs=3 batch_files=12 batch_minutes=3 rf64_minutes=240 dir=/tmp before=""
for arg in "$@"; do
    case $arg in
        --minutes=*) minutes=${arg#*=} ;;
        --runs=*) runs=${arg#*=} ;;
        --batch-files=*) batch_files=${arg#*=} ;;
        --batch-minutes=*) batch_minutes=${arg#*=} ;;
        --rf64-minutes=*) rf64_minutes=${arg#*=} ;;
        --dir=*) dir=${arg#*=} ;;
        --before=*) before=${arg#*=} ;;
        *) echo "render.sh: unknown option $arg" >&2; exit 2 ;;
    esac
done

# The timed commands are split into words: a folder with spaces in its path would break them.
[[ $dir != *[[:space:]]* && $root != *[[:space:]]* ]] || { echo "render.sh: --dir and the project's path may not contain spaces" >&2; exit 2; }

bash "$root/scripts/setup.sh" >/dev/null
missing=()
for p in sox ffmpeg time; do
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
# Every run writes a new file, as a render usually does: replacing the last run's output would add
# the freeing of its blocks to the time (inside fenlux's atomic rename, or at ffmpeg's and sox's
# truncating open).
measure() {
    local best="" peak=0 wall rss
    for ((r = 0; r < runs; r++)); do
        rm -f "$work"/out.*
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

echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(sox --version | sed 's/.*SoX v/sox /'), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo
echo "| File | Tool | Wall time (s) | Peak memory (MB) |"
echo "|---|---|---:|---:|"

IFS=, read -ra lengths <<< "$minutes"
for m in "${lengths[@]}"; do
    input="$work/in-$m.wav"
    make_input "$m" "$input"
    file="$m min, 48 kHz stereo 16-bit WAV ($(($(stat -c %s "$input") / 1000000)) MB)"

    # The same compressor settings as far as compand can say them: threshold -6 dB, 4:1, a 9 dB
    # soft knee, 10 ms attack, 200 ms release. Like for like first: compression only. Then with
    # EBU R128 loudness (integrated, range, true peak): ffmpeg's of the output, fenlux's default of
    # input and output. The tools take turns within each round, so that a busy spell of this
    # shared machine falls on all of them rather than on one.
    # A lossy output last: ffmpeg's MP3 of its compressor's output, and fenlux's, which is read back
    # whole and measured as a player decodes it.
    acompressor=acompressor=threshold=-6dB:ratio=4:knee=2.8:attack=10:release=200
    labels=("sox compand (16-bit out)"
            "ffmpeg acompressor (16-bit out)"
            "fenlux render --bits 16 --no-loudness"
            "ffmpeg acompressor + ebur128 true peak (output only)"
            "fenlux render --bits 16 (loudness of input and output, the default)"
            "fenlux render --no-loudness (24-bit out)"
            "ffmpeg acompressor, MP3 out (libmp3lame)"
            "fenlux render, MP3 out (decoded again and measured)")
    commands=("sox $input $work/out.wav compand 0.01,0.2 9:-70,-70,-6,-6,0,-4.5"
              "ffmpeg -v error -y -i $input -af $acompressor -c:a pcm_s16le $work/out.wav"
              "$fenlux render $input $work/out.wav --bits 16 --no-loudness"
              "ffmpeg -v error -y -i $input -af $acompressor,ebur128=peak=true -c:a pcm_s16le $work/out.wav"
              "$fenlux render $input $work/out.wav --bits 16"
              "$fenlux render $input $work/out.wav --no-loudness"
              "ffmpeg -v error -y -i $input -af $acompressor -c:a libmp3lame $work/out.mp3"
              "$fenlux render $input $work/out.mp3")
    if [[ -n $before ]]; then
        labels+=("before: fenlux render --bits 16 --no-loudness" "before: fenlux render --bits 16 (the default)"
                 "before: fenlux render, MP3 out")
        commands+=("$before render $input $work/out.wav --bits 16 --no-loudness" "$before render $input $work/out.wav --bits 16"
                   "$before render $input $work/out.mp3")
    fi
    best=() peak=()
    for ((r = 0; r < runs; r++)); do
        for i in "${!commands[@]}"; do
            # shellcheck disable=SC2086 # each command is words without spaces in them (see --dir)
            read -r wall mem < <(runs=1 measure ${commands[$i]})
            if [[ -z ${best[i]:-} ]] || awk "BEGIN { exit !($wall < ${best[i]}) }"; then best[i]=$wall; fi
            ((mem > ${peak[i]:-0})) && peak[i]=$mem
        done
    done
    for i in "${!labels[@]}"; do
        echo "| $file | ${labels[$i]} | ${best[$i]} | ${peak[$i]} |"
    done

    read -r wall mem < <(runs=1 measure "$fenlux" render "$input" "$work/out.wav" --float --no-loudness)
    echo "| $file | fenlux render --float --no-loudness ($(($(stat -c %s "$work/out.wav") / 1000000)) MB out) | $wall | $mem |"
    rm -f "$work/out.wav" "$input"
done

# Past 4 GB a WAV file is RF64: write one, and read it back.
if ((rf64_minutes > 0)); then
    input="$work/in-rf64.wav"
    make_input "$rf64_minutes" "$input"
    read -r wall mem < <(runs=1 measure "$fenlux" render "$input" "$work/out.wav" --float --force)
    header=$(head -c 4 "$work/out.wav")
    back=$("$fenlux" render "$work/out.wav" "$work/back.wav" --bits 16 | awk '/^duration/ { print $2 }')
    echo "| $rf64_minutes min, 48 kHz stereo 16-bit WAV ($(($(stat -c %s "$input") / 1000000)) MB) | fenlux render --float ($(($(stat -c %s "$work/out.wav") / 1000000)) MB $header out, read back: $back s) | $wall | $mem |"
    rm -f "$work/out.wav" "$work/back.wav" "$input"
fi

echo
echo "| Batch (--no-loudness) | Threads | Wall time (s) | Files per minute |"
echo "|---|---:|---:|---:|"
make_input "$batch_minutes" "$work/batch-0.wav"
for ((i = 1; i < batch_files; i++)); do cp "$work/batch-0.wav" "$work/batch-$i.wav"; done
for j in 1 2; do
    read -r wall _ < <(runs=1 measure "$fenlux" render "$work"/batch-*.wav --out-dir "$work/out-$j" -j "$j" --no-loudness)
    echo "| $batch_files files of $batch_minutes min | $j | $wall | $(awk "BEGIN { printf \"%.0f\", $batch_files * 60 / $wall }") |"
    rm -rf "$work/out-$j"
done
