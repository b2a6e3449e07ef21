#!/usr/bin/env bash
# Music ducked under a spoken voice, by `fenlux render --key` and by ffmpeg's sidechaincompress at
# the same threshold, ratio, knee, attack and release (peak detection, linked by the average, as
# FENLUX's defaults are), and how deep each ducks while the voice speaks and in its pauses.
#   bash bench/ducking.sh [--plot PNG]
# The voice is espeak-ng's (installed here through sudo when not root; never part of fenlux), the
# music fenlux's demo mix. Prints a Markdown table; --plot also draws fenlux's render.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
plot=""
[ "${1:-}" = --plot ] && plot=$(realpath -m "$2")

bash "$root/scripts/setup.sh"
if ! command -v espeak-ng > /dev/null; then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends espeak-ng > /dev/null
fi
FENLUX_BUILD_TARGETS=fenlux bash "$root/scripts/build.sh" > /dev/null
fenlux=$root/build/release/tools/fenlux

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Six sentences with two seconds of silence after each, and the demo's music as long.
sentences=("Good evening, and welcome to the programme." "Tonight we look at how loud music should be under a voice."
           "The answer depends on the room, the speaker and the song." "Too much ducking sounds like a pump."
           "Too little, and the words are lost in the mix." "We will hear both, and then decide.")
parts=()
for i in "${!sentences[@]}"; do
    espeak-ng -v en -s 150 -w "s$i.wav" "${sentences[$i]}"
    sox "s$i.wav" -r 48000 -c 1 "p$i.wav" pad 0 2
    parts+=("p$i.wav")
done
sox "${parts[@]}" voice.wav norm -6
length=$(soxi -D voice.wav)
"$fenlux" demo demo > /dev/null
sox demo/fenlux-demo-input.wav music.wav repeat 9 trim 0 "$length"

# The same settings for both: -30 dB threshold, 8:1, a 9 dB knee, 10 ms attack, 300 ms release.
"$fenlux" render music.wav fenlux.wav --key voice.wav --set threshold=-30 --set ratio=8 --set kneeWidth=9 \
    --set attack=10 --set release=300 --float --force ${plot:+--plot "$plot"} > /dev/null
ffmpeg -v error -y -i music.wav -i voice.wav -filter_complex \
    "[1:a]pan=stereo|c0=c0|c1=c0[key];[0:a][key]sidechaincompress=threshold=0.0316228:ratio=8:knee=2.81838:attack=10:release=300:detection=peak:link=average" \
    -c:a pcm_f32le ffmpeg.wav

for f in music voice fenlux ffmpeg; do sox "$f.wav" -t f32 -c 1 "$f.f32" remix -; done

/usr/bin/python3 - "$length" <<'PY'
import array, math, sys

def read(name):
    a = array.array("f")
    with open(name + ".f32", "rb") as f:
        a.frombytes(f.read())
    return a

music, voice, ours, theirs = (read(n) for n in ("music", "voice", "fenlux", "ffmpeg"))
hop = 2400  # 50 ms
def db(x, lo, hi):
    s = sum(v * v for v in x[lo:hi]) / (hi - lo)
    return 10 * math.log10(max(s, 1e-20))

rows = {"speech": ([], []), "pause": ([], [])}
for lo in range(0, min(len(music), len(ours), len(theirs)) - hop, hop):
    hi = lo + hop
    v = db(voice, lo, hi)
    kind = "speech" if v > -40 else ("pause" if v < -70 else None)
    # a pause counts from 400 ms into it, when both have let go
    if kind == "pause" and any(db(voice, max(0, lo - k * hop), max(hop, hi - k * hop)) > -70 for k in range(1, 9)):
        kind = None
    if kind is None or db(music, lo, hi) < -50:
        continue
    rows[kind][0].append(db(ours, lo, hi) - db(music, lo, hi))
    rows[kind][1].append(db(theirs, lo, hi) - db(music, lo, hi))

mean = lambda x: sum(x) / len(x) if x else float("nan")
print("| | windows (50 ms) | fenlux --key, dB | ffmpeg sidechaincompress, dB | difference, dB |")
print("|---|---:|---:|---:|---:|")
for kind in ("speech", "pause"):
    a, b = rows[kind]
    print(f"| music level change while the voice {'speaks' if kind == 'speech' else 'pauses'} | {len(a)} | {mean(a):.2f} | {mean(b):.2f} | {mean(a) - mean(b):.2f} |")
PY
