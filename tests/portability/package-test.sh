#!/usr/bin/env bash
# The release archive as a user gets it: made by scripts/package.sh from this build, unpacked into a
# fresh folder, and each piece run from there: the LV2 in our lilv host and the VST3 and LV2 in
# JUCE's hosting (each held to the processor), the app in a real window under Xvfb, fenlux demo.
#   package-test.sh ROOT BUILD LV2_TESTS HOST_TESTS
set -euo pipefail
root=$1 build=$2 lv2_tests=$3 host_tests=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=$(bash "$root/scripts/package.sh" --build "$build" --out "$work/archive" | cut -d' ' -f1)
echo "archive: $(basename "$archive"), $(( $(stat -c %s "$archive") / 1024 )) KB, holding:"
tar -tzvf "$archive" | awk '$3 > 0 { printf "  %8d KB  %s\n", $3 / 1024, $6 }'

mkdir -p "$work/fresh" "$work/home"
tar -xzf "$archive" -C "$work/fresh"
dir=$(echo "$work"/fresh/fenlux-*)
for piece in FENLUX.vst3 FENLUX.lv2 FENLUX FENLUX_SC.vst3 FENLUX_SC.lv2 FENLUX_SC fenlux INSTALL; do
    [ -e "$dir/$piece" ] || { echo "FAIL: the archive has no $piece"; exit 1; }
done

export HOME=$work/home FENLUX_TEST_LV2_BUNDLE=$dir/FENLUX.lv2 FENLUX_TEST_VST3_BUNDLE=$dir/FENLUX.vst3 \
       FENLUX_TEST_SC_LV2_BUNDLE=$dir/FENLUX_SC.lv2 FENLUX_TEST_SC_VST3_BUNDLE=$dir/FENLUX_SC.vst3
"$lv2_tests" --gtest_filter='Lilv.*'
"$host_tests" --gtest_filter='Formats/Hosted.*:Formats/SideChained.*'
bash "$root/tests/window/window-test.sh" "$dir/FENLUX"
"$dir/fenlux" demo "$work/demo" > "$work/demo.txt"
for f in fenlux-demo-input.wav fenlux-demo-defaults.wav fenlux-demo-output.wav fenlux-demo.png; do
    [ -s "$work/demo/$f" ] || { echo "FAIL: the archive's fenlux demo made no $f"; exit 1; }
done
echo "the archive's fenlux: $(grep -m1 '^duration' "$work/demo.txt")"
