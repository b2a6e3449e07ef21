#!/usr/bin/env bash
# The plug-ins load and render where no library but the ones every desktop has is there: in a
# mount namespace of its own, every shared library on the system is hidden (an empty file bound
# over it) but glibc's, freetype's and fontconfig's and what those pull in, and what the hosts
# themselves need; then the LV2 renders in our lilv host and the VST3 in JUCE's hosting, each
# held to the processor. Skipped (77) where mount namespaces cannot be made.
#   hidden-libraries.sh LV2_HOST_TESTS VST3_HOST_TESTS FENLUX
set -euo pipefail
lv2_host=$1 vst3_host=$2 fenlux=$3

if ! unshare -m true 2>/dev/null; then
    echo "skipped: this machine makes no mount namespace here (needs root or user namespaces)"
    exit 77
fi

libdir=$(dirname "$(realpath "$(ldconfig -p | awk '/libc\.so\.6 .*x86-64|libc\.so\.6 .*AArch64/ { print $NF; exit }')")")
closure() { ldd "$@" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | xargs -r realpath | sort -u; }

# What the plug-ins may need, and what the hosts (and fenlux, which the VST3's test runs) need.
desktop=$( { closure "$libdir/libfreetype.so.6" "$libdir/libfontconfig.so.1"
             realpath "$libdir/libfreetype.so.6" "$libdir/libfontconfig.so.1"; } | sort -u )
hosts=$(closure "$lv2_host" "$vst3_host" "$fenlux")
keep=$(printf '%s\n%s\n' "$desktop" "$hosts" | sort -u)

hidden=$(find "$libdir" -maxdepth 1 -name '*.so*' -type f | sort | comm -23 - <(echo "$keep"))
echo "hiding $(echo "$hidden" | wc -l) libraries of $libdir (libhwy and libjpeg among them: $(echo "$hidden" | grep -c 'libhwy\|libjpeg'))"
echo "$hidden" | grep -q 'libhwy\.so' || { echo "FAIL: libhwy would not be hidden (a host needs it?)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/empty"
echo "$hidden" > "$work/hidden.txt"
mkdir -p "$work/home"

unshare -m --propagation private bash -c '
    while read -r lib; do mount --bind "$1/empty" "$lib"; done < "$1/hidden.txt"
    HOME="$1/home" "$2" --gtest_filter=Lilv.ProcessesAudioExactlyAsTheProcessorDoes:Lilv.InstantiatesTheBuiltBundleWithStereoPortsAndNoLatency \
        && HOME="$1/home" "$3" --gtest_filter="Formats/Hosted.ProcessesAudioExactlyAsTheShippedFenluxDoes/VST3:HostingVST3.*:Formats/SideChained.KeysAsTheShippedFenluxKeyDoes/VST3"
' hidden "$work" "$lv2_host" "$vst3_host"
