#!/usr/bin/env bash
# Builds static Qt 5 (qtbase only) for x86_64-w64-mingw32 from Debian's source package,
# once per machine, into a cache folder keyed by the Qt version and the configure options.
#
#   qt-win.sh prefix        print the install prefix (whether built or not)
#   qt-win.sh start         start the build in the background unless it is done or running
#   qt-win.sh wait          wait for a running build (starting it if needed), then print the
#                           prefix; fails if the build failed
# Messages go to standard error, the prefix to standard output.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

options=(
    -static -static-runtime -release -opensource -confirm-license
    -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -no-pkg-config -no-openssl
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
    -no-feature-sql -no-feature-vulkan
    # Debian's repack drops the wintab headers.
    -no-feature-tabletevent
)

cache_root=${MIRVON_CACHE_DIR:-/var/cache/mirvon-installer}
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
    cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/mirvon-installer
    mkdir -p "$cache_root"
fi

qt_version() {
    apt-cache showsrc qtbase-opensource-src 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}

version=$(qt_version)
if [ -z "$version" ]; then
    echo "qt-win: no source entry for qtbase-opensource-src; run scripts/setup.sh first" >&2
    exit 1
fi
key=$(printf '%s\n' "$version" "${options[@]}" | sha256sum | cut -c1-12)
base="$cache_root/qt-win64-${version//[^A-Za-z0-9.+-]/_}-$key"
prefix="$base/install"
log="$base/build.log"
lock="$base/build.lock"

build() {
    set -euo pipefail
    mkdir -p "$base/bin"
    # The -posix compilers have std::thread; Qt's mkspec calls the plain names.
    for tool in gcc g++ c++ cpp; do
        ln -sf "/usr/bin/x86_64-w64-mingw32-${tool}-posix" "$base/bin/x86_64-w64-mingw32-$tool"
    done
    export PATH="$base/bin:$PATH"
    # Each stage leaves a marker, so a build cut short (a stopped session) resumes
    # where it stopped instead of starting over.
    if [ ! -f "$base/src/.fetched" ]; then
        rm -rf "$base/src" "$base/build" "$base/fetch"
        mkdir -p "$base/fetch"
        (cd "$base/fetch" && apt-get source --download-only -qq qtbase-opensource-src)
        # dpkg-source applies Debian's patch series, which carries its security fixes.
        (cd "$base/fetch" && dpkg-source --no-check -x ./*.dsc "$base/src")
        rm -rf "$base/fetch"
        touch "$base/src/.fetched"
    fi
    mkdir -p "$base/build"
    cd "$base/build"
    if [ ! -f .configured ]; then
        "$base/src/configure" -prefix "$prefix" -xplatform win32-g++ \
            -device-option CROSS_COMPILE=x86_64-w64-mingw32- "${options[@]}"
        touch .configured
    fi
    make -j"$(nproc)"
    rm -rf "$prefix"
    make install
    rm -rf "$base/build" "$base/src"
    touch "$prefix/.complete"
}

running() {
    [ -f "$lock" ] && kill -0 "$(cat "$lock")" 2>/dev/null
}

start() {
    if [ -f "$prefix/.complete" ] || running; then
        return 0
    fi
    mkdir -p "$base"
    echo "qt-win: building static Qt $version for Windows in the background (about 35 minutes);" >&2
    echo "qt-win: log in $log" >&2
    (
        trap 'rm -f "$lock"' EXIT
        if ( build ) >"$log" 2>&1; then
            echo "qt-win: done" >>"$log"
        else
            echo "qt-win: FAILED" >>"$log"
        fi
    ) </dev/null &
    echo $! >"$lock"
}

case "${1:-}" in
    prefix)
        echo "$prefix"
        ;;
    start)
        start
        ;;
    wait)
        start
        if running; then
            echo "qt-win: waiting for the static Qt build for Windows (log: $log)" >&2
            while running; do sleep 10; done
        fi
        if [ ! -f "$prefix/.complete" ]; then
            echo "qt-win: the static Qt build failed; see $log" >&2
            tail -n 30 "$log" >&2 || true
            exit 1
        fi
        echo "$prefix"
        ;;
    *)
        echo "usage: $0 prefix|start|wait" >&2
        exit 2
        ;;
esac
