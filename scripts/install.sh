#!/usr/bin/env bash
# Sets up, builds, and installs the plug-ins for the current user: VST3 to ~/.vst3, LV2 to ~/.lv2,
# the standalone app and the fenlux command to ~/.local/bin. Then runs `fenlux demo` into
# build/demo, so there is something to hear and see straight away.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FENLUX_BUILD_DIR:-$root/build/release}

# Only what is installed; the tests and benchmarks build with scripts/test.sh.
FENLUX_BUILD_TARGETS="FENLUX_VST3 FENLUX_LV2 FENLUX_Standalone fenlux" bash "$root/scripts/build.sh"

artefacts=$build_dir/FENLUX_artefacts/Release
mkdir -p ~/.vst3 ~/.lv2 ~/.local/bin
rm -rf ~/.vst3/FENLUX.vst3 ~/.lv2/FENLUX.lv2
cp -r "$artefacts/VST3/FENLUX.vst3" ~/.vst3/
cp -r "$artefacts/LV2/FENLUX.lv2" ~/.lv2/
cp "$artefacts/Standalone/FENLUX" ~/.local/bin/FENLUX
cp "$build_dir/tools/fenlux" ~/.local/bin/fenlux

echo "Installed:"
echo "  VST3        ~/.vst3/FENLUX.vst3"
echo "  LV2         ~/.lv2/FENLUX.lv2"
echo "  Standalone  ~/.local/bin/FENLUX"
echo "  Command     ~/.local/bin/fenlux"
echo
"$build_dir/tools/fenlux" demo "$root/build/demo"
