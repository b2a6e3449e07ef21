#!/usr/bin/env bash
# The plug-ins need only what every Linux desktop has, read off the binaries: each one's needed
# libraries (readelf) are glibc's, freetype's and fontconfig's and what those pull in (libpng16,
# zlib, expat, brotli), and ALSA besides for the standalone app. Nothing of the system's libstdc++
# or libgcc (they go inside), nor Highway or libjpeg (inside too), and nothing of those exported
# (a host's own copies would stand in for them). Prints each binary's highest glibc symbol version,
# and holds the README to the highest of them.
#   libraries.sh README BINARY...
set -euo pipefail
readme=$1
shift

allowed='^(libc|libm|libdl|libpthread|librt|ld-linux-x86-64|ld-linux-aarch64|libfreetype|libfontconfig|libpng16|libz|libexpat|libbrotlidec|libbrotlicommon)\.so'
failed=0 highest=0
for binary in "$@"; do
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    for lib in $needed; do
        if ! [[ $lib =~ $allowed ]] && ! [[ $binary == */Standalone/* && $lib == libasound.so.2 ]]; then
            echo "FAIL: $binary needs $lib, which not every Linux has"
            failed=1
        fi
    done
    glibc=$(objdump -T "$binary" | grep -o 'GLIBC_2\.[0-9]*' | sort -uV | tail -n 1)
    if objdump -T "$binary" | grep -q 'GLIBCXX_\|CXXABI_'; then
        echo "FAIL: $binary takes symbols of the system's libstdc++"
        failed=1
    fi
    # Exported: the entry points, and what the compiler makes of our own code; never JUCE,
    # Highway, libjpeg or the C++ library's own.
    exported=$(nm -D --defined-only "$binary" | c++filt | grep -E ' (juce::|hwy::|jpeg_|std::(locale|ios_base|basic_|__cxx11::basic_|codecvt|num_get|moneypunct|__throw))' || true)
    if [ -n "$exported" ]; then
        echo "FAIL: $binary exports what the libraries inside it hold, for a host's to stand in for:"
        echo "$exported" | head -n 5
        failed=1
    fi
    echo "$(basename "$binary"): needs $needed; glibc symbols up to $glibc"
    highest=$(printf '%s\n%s\n' "$highest" "${glibc#GLIBC_}" | sort -V | tail -n 1)
done

if ! grep -q "any Linux with glibc ≥ $highest" "$readme"; then
    echo "FAIL: the README does not say 'any Linux with glibc ≥ $highest'"
    failed=1
fi
exit $failed
