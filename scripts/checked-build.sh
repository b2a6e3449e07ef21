# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: configures a checked build with clang.
#   configure_checked <build dir> <more CMake arguments...>
# A Debug build, so that every assert and jassert runs (a release build's NDEBUG silences them),
# at -O1 with line tables only (all a sanitizer's report needs: smaller objects, quicker compiles
# and links), linked by lld.
configure_checked() {
    local flags="-O1 -gline-tables-only" lld=-fuse-ld=lld
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=$lld \
          -DCMAKE_SHARED_LINKER_FLAGS=$lld -DCMAKE_MODULE_LINKER_FLAGS=$lld -DFENLUX_TEST_SCOPE=unit "${@:2}" > /dev/null
}
