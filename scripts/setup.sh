#!/usr/bin/env bash
# Prepares a Debian machine (12 or newer) to build and test FENLUX:
#   1. installs the Debian packages the build and the tests need (only the missing ones);
#   2. fetches JUCE 8.0.6 from Debian trixie's juce-modules-source(-data) packages through a
#      private apt configuration (its own sources list and state folders; nothing in /etc is
#      touched, nothing is installed system-wide), lets apt verify them against the signed
#      archive, and unpacks them into build/_deps/juce. The archive is the one this machine's own
#      apt sources use for its Debian release (one-line or deb822 format), or FENLUX_DEBIAN_MIRROR.
#      With FENLUX_JUCE_DIR (an upstream JUCE checkout), nothing is fetched;
#   3. fetches the sources of Highway and libjpeg-turbo of this machine's own release the same way,
#      unpacked into build/_deps/highway and build/_deps/libjpeg-turbo, which the plug-ins carry
#      inside them as static libraries.
# `setup.sh cross` also installs the cross compilers and emulators of scripts/cross.sh (arm64 with
# qemu, Windows with wine). Running it again does nothing slow. Works as root or through sudo.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
juce_dir=${FENLUX_JUCE_DEBIAN_DIR:-$root/build/_deps/juce}
juce_version=8.0.6
juce_suite=${FENLUX_JUCE_SUITE:-trixie}

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    # the engine's portable SIMD (and dpkg-source, in build-essential, unpacks the sources of what the
    # plug-ins carry inside them)
    libhwy-dev
    # JUCE on Linux: audio, X11 windows, fonts, and the codecs Debian's JUCE leaves to system libraries
    libasound2-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libxcomposite-dev libxrender-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core
    libpng-dev libjpeg-dev zlib1g-dev libflac-dev
    # fenlux: audio files of every common format, tags, loudness, sample rates, its command line
    libsndfile1-dev libtag1-dev libebur128-dev libsoxr-dev libcli11-dev libvorbis-dev libopusfile-dev
    # tests and benchmarks; the tools the file tests make their files with and read them back by
    libgtest-dev libgmock-dev libbenchmark-dev sox flac ffmpeg python3-mutagen
    # the fast maths' coefficients fitted again (scripts/fast-maths.py)
    python3-mpmath
    # the LV2 bundle as Linux hosts see it
    lv2-dev liblilv-dev lilv-utils
    # windows without a display
    xvfb xauth x11-utils xdotool imagemagick python3
    # checked builds: sanitizers and fuzzing
    clang libclang-rt-dev llvm lld
)
if [ "${1:-}" = cross ]; then
    # the engine and its tests built for arm64 and Windows, run under qemu and wine
    packages+=(crossbuild-essential-arm64 qemu-user g++-mingw-w64-x86-64 wine64)
fi

fail() { echo "setup: $*" >&2; exit 1; }
say()  { echo "setup: $*"; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else fail "need root or sudo to run: $*"
    fi
}

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "Debian packages already installed"
        return
    fi
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -qq || fail "apt-get update failed: check the network and /etc/apt/sources.list"
    if ! as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
        for p in "${missing[@]}"; do
            apt-cache policy "$p" 2>/dev/null | grep -q "Candidate: [^(]" \
                || echo "setup: package '$p' is not available from the configured apt sources" >&2
        done
        fail "could not install: ${missing[*]}"
    fi
}

# The Debian archive this machine installs its release from: the first "deb" source whose suite is
# the release's codename, in /etc/apt/sources.list or sources.list.d (*.list and *.sources).
debian_mirror() {
    if [ -n "${FENLUX_DEBIAN_MIRROR:-}" ]; then
        echo "$FENLUX_DEBIAN_MIRROR"
        return
    fi

    local codename files=() f
    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done

    for f in ${files[@]+"${files[@]}"}; do
        case $f in
            *.sources)
                awk -v want="$codename" '
                    function flush() {
                        if ((" " types " ") ~ /[ \t]deb[ \t]/ && (" " suites " ") ~ ("[ \t]" want "[ \t]") && uris != "") {
                            sub (/^[ \t]+/, "", uris); split (uris, u, /[ \t]+/); print u[1]; exit
                        }
                        types = uris = suites = ""
                    }
                    /^[ \t]*$/ { flush(); next }
                    /^[ \t]*#/ { next }
                    tolower ($1) == "types:"  { $1 = ""; types = $0 }
                    tolower ($1) == "uris:"   { $1 = ""; uris = $0 }
                    tolower ($1) == "suites:" { $1 = ""; suites = $0 }
                    END { flush() }' "$f" ;;
            *)
                awk -v want="$codename" '
                    $1 == "deb" {
                        i = 2
                        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                        if ($(i + 1) == want) { print $i; exit }
                    }' "$f" ;;
        esac
    done | head -n 1
}

# apt through a private configuration in $1 (its own sources list, given as the remaining arguments,
# and its own state and cache; nothing in /etc is touched), its index read: sets apt_opts.
private_apt() {
    local apt_root=$1
    shift
    rm -rf "$apt_root"
    mkdir -p "$apt_root"/{etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,state/lists/partial,cache/archives/partial,files}
    printf '%s\n' "$@" > "$apt_root/etc/sources.list"
    [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] \
        || fail "missing /usr/share/keyrings/debian-archive-keyring.gpg (package debian-archive-keyring)"
    apt_opts=(
        -o "Dir::Etc=$apt_root/etc"
        -o "Dir::Etc::sourcelist=$apt_root/etc/sources.list"
        -o "Dir::Etc::sourceparts=$apt_root/etc/sources.list.d"
        -o "Dir::Etc::parts=$apt_root/etc/apt.conf.d"
        -o "Dir::Etc::preferencesparts=$apt_root/etc/preferences.d"
        -o "Dir::State=$apt_root/state"
        -o "Dir::State::status=$apt_root/state/status"
        -o "Dir::Cache=$apt_root/cache"
        -o "Debug::NoLocking=1"
        -o "APT::Sandbox::User=$(id -un)"
    )
    touch "$apt_root/state/status"
    apt-get "${apt_opts[@]}" update -qq
}

fetch_juce() {
    local stamp=$juce_dir/.fenlux-juce-$juce_version
    if [ -n "${FENLUX_JUCE_DIR:-}" ]; then
        say "JUCE from $FENLUX_JUCE_DIR (FENLUX_JUCE_DIR)"
        return
    fi
    if [ -f "$stamp" ]; then
        say "JUCE $juce_version already unpacked in $juce_dir"
        return
    fi

    local mirror
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || fail "this machine's apt sources name no Debian archive for its release, where Debian's JUCE comes from: point FENLUX_JUCE_DIR at a JUCE $juce_version checkout (the README's 'Building by hand' says how), or set FENLUX_DEBIAN_MIRROR to a Debian archive"

    local apt_root=$juce_dir/apt
    rm -rf "$juce_dir/root"
    say "fetching juce-modules-source $juce_version from Debian $juce_suite"
    private_apt "$apt_root" "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $juce_suite main" \
        || fail "could not read the Debian $juce_suite package index from $mirror: this machine's archive has no Debian $juce_suite (not a Debian machine?). Point FENLUX_JUCE_DIR at a JUCE $juce_version checkout (the README's 'Building by hand' says how)"
    local pkgs=(juce-modules-source juce-modules-source-data)
    for p in "${pkgs[@]}"; do
        local candidate
        candidate=$(apt-cache "${apt_opts[@]}" policy "$p" | sed -n 's/.*Candidate: //p')
        [[ $candidate == "$juce_version"+* ]] \
            || fail "Debian $juce_suite offers $p '${candidate:-nothing}', not $juce_version: point FENLUX_JUCE_DIR at a JUCE $juce_version checkout"
    done
    # apt-get download checks each file against the hashes of the signed Release file.
    (cd "$apt_root/files" && apt-get "${apt_opts[@]}" download -qq "${pkgs[@]}") \
        || fail "could not download ${pkgs[*]} from Debian $juce_suite"

    mkdir -p "$juce_dir/root"
    for deb in "$apt_root"/files/*.deb; do
        dpkg-deb -x "$deb" "$juce_dir/root" || fail "could not unpack $deb"
    done
    [ -f "$juce_dir/root/usr/share/juce/modules/juce_core/juce_core.h" ] \
        || fail "unpacked JUCE has no modules folder"
    rm -rf "$apt_root"
    touch "$stamp"
    say "JUCE $juce_version unpacked in $juce_dir/root"
}

# The sources of the libraries the plug-ins carry inside them (Highway, libjpeg-turbo: Debian ships
# neither as a static library a shared object can take), from this machine's own release through
# the same private apt configuration, each unpacked into build/_deps/<name>. Where they cannot be
# had (a machine that is not Debian), the plug-ins link the system's libraries instead.
fetch_sources() {
    local dir=$root/build/_deps codename mirror missing=()
    for name in highway libjpeg-turbo; do
        [ -f "$dir/$name/.fenlux-source" ] || missing+=("$name")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "sources of highway and libjpeg-turbo already unpacked in $dir"
        return
    fi

    codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    mirror=$(debian_mirror)
    if [ -z "$codename" ] || [ -z "$mirror" ]; then
        echo "setup: no Debian archive to fetch ${missing[*]} from: the plug-ins will link the system's Highway and libjpeg" >&2
        return
    fi

    local apt_root=$dir/sources-apt
    say "fetching the sources of ${missing[*]} from Debian $codename"
    if ! private_apt "$apt_root" "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $codename main"; then
        echo "setup: could not read Debian $codename's source index: the plug-ins will link the system's Highway and libjpeg" >&2
        return
    fi
    for name in "${missing[@]}"; do
        # apt-get source checks each file against the hashes of the signed index; dpkg-source
        # then unpacks it with Debian's patches applied.
        rm -rf "$dir/$name" "${apt_root:?}"/files/*
        (cd "$apt_root/files" && apt-get "${apt_opts[@]}" source --download-only -qq "$name" >/dev/null) \
            || fail "could not download the source of $name from Debian $codename"
        dpkg-source --no-check -x "$apt_root"/files/*.dsc "$dir/$name" >/dev/null \
            || fail "could not unpack the source of $name"
        rm -f "$dir/${name}_"*.orig.tar.*
        touch "$dir/$name/.fenlux-source"
    done
    rm -rf "$apt_root"
    say "sources of ${missing[*]} unpacked in $dir"
}

# action-validator, which checks the CI workflow against GitHub's schema (tests/ci), from npm, pinned,
# into build/_deps/npm; where npm or its registry is not there, that test is skipped.
fetch_npm_tools() {
    local tools=$root/build/_deps/npm
    [ -x "$tools/node_modules/.bin/action-validator" ] && return
    if ! command -v npm >/dev/null; then
        echo "setup: no npm: the CI workflow's check will be skipped" >&2
        return
    fi
    mkdir -p "$tools"
    for attempt in 1 2; do
        npm install --prefix "$tools" --no-save --no-package-lock --no-audit --no-fund --silent @action-validator/cli@0.6.0 && return
        sleep 5
    done
    echo "setup: could not install action-validator from npm: the CI workflow's check will be skipped" >&2
}

install_packages
fetch_juce
fetch_sources
fetch_npm_tools
