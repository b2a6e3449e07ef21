#!/usr/bin/env bash
# Makes the release archive, fenlux-VERSION-linux-ARCH.tar.gz: the VST3 and LV2 bundles and the
# standalone app of FENLUX and of FENLUX_SC (its side-chain variant), the fenlux command (each stripped of its symbols) and an INSTALL that says where
# each goes and what it needs. Builds them first (scripts/build.sh) unless --build names a build
# that has them.
#   scripts/package.sh [--build DIR] [--out DIR]      (default: build/release, build/package)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="" out=$root/build/package

while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --out)   out=$2; shift 2 ;;
        *)       echo "usage: scripts/package.sh [--build DIR] [--out DIR]" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ]; then
    FENLUX_BUILD_TARGETS="FENLUX_VST3 FENLUX_LV2 FENLUX_Standalone FENLUX_SC_VST3 FENLUX_SC_LV2 FENLUX_SC_Standalone fenlux" \
        bash "$root/scripts/build.sh" >/dev/null
    build=$root/build/release
fi

version=$(sed -n 's/^project(FENLUX VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=fenlux-$version-linux-$(uname -m)
stage=$out/$name
rm -rf "$stage"
mkdir -p "$stage"
for plugin in FENLUX FENLUX_SC; do
    artefacts=$build/${plugin}_artefacts/Release
    cp -r "$artefacts/VST3/$plugin.vst3" "$artefacts/LV2/$plugin.lv2" "$stage/"
    cp "$artefacts/Standalone/$plugin" "$stage/$plugin"
    strip --strip-unneeded "$stage/$plugin" "$stage/$plugin.vst3"/Contents/*/"$plugin.so" "$stage/$plugin.lv2"/*.so
done
cp "$build/tools/fenlux" "$stage/fenlux"
strip --strip-unneeded "$stage/fenlux"

# What fenlux needs from the system, read off it.
fenlux_needs=$(readelf -d "$stage/fenlux" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' \
                   | grep -Ev '^(libc|libm|libgcc_s|libstdc\+\+|ld-linux.*)\.so' | tr '\n' ' ')
glibc=$(objdump -T "$stage/FENLUX" "$stage/FENLUX_SC" "$stage"/*.lv2/*.so "$stage"/*.vst3/Contents/*/*.so \
            | grep -o 'GLIBC_2\.[0-9]*' | sort -uV | tail -n 1)

cat > "$stage/INSTALL" <<INSTALL
FENLUX $version, Dravik Compressor, for Linux ($(uname -m))

  FENLUX.vst3      the VST3 plug-in: copy it to ~/.vst3 (or /usr/lib/vst3 for every user)
  FENLUX.lv2       the LV2 plug-in: copy it to ~/.lv2 (or /usr/lib/lv2)
  FENLUX           the standalone app: run it from anywhere, or copy it to ~/.local/bin
  FENLUX_SC.vst3,  FENLUX SC, the same with a "Side Chain" input that keys it (ducking,
  FENLUX_SC.lv2,   side-chain compression): copied as FENLUX's are
  FENLUX_SC
  fenlux           the command line: copy it to ~/.local/bin; 'fenlux --help' and 'fenlux demo'

The plug-ins and the app carry everything they need inside them but what every Linux desktop has:
any Linux with glibc ${glibc#GLIBC_} or newer, with freetype and fontconfig (and ALSA, for the app).
On x86-64 they need a CPU with SSE4.2.

fenlux uses these libraries of the system, which every distribution packages:
  $fenlux_needs
INSTALL

tar -C "$out" -czf "$out/$name.tar.gz" "$name"
rm -rf "$stage"
echo "$out/$name.tar.gz ($(( $(stat -c %s "$out/$name.tar.gz") / 1024 )) KB)"
