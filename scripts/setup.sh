#!/usr/bin/env bash
# Installs what the build and the tests need and fetches the LZMA SDK sources.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
third_party="$root/third_party"

packages=(
    g++ cmake ninja-build make dpkg-dev
    qtbase5-dev qtbase5-dev-tools
    7zip
    xvfb xauth xdotool imagemagick fonts-wqy-microhei strace clang-format
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 googletest
    g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
    osslsigncode openssl
    clang libclang-rt-14-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

apt_updated=0
apt_update() {
    if [ "$apt_updated" -eq 0 ]; then
        "${sudo_cmd[@]}" apt-get update -qq
        apt_updated=1
    fi
}

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# Source entries mirror the machine's own binary entries, so no host is named here.
src_list=/etc/apt/sources.list.d/mirvon-deb-src.sources
ensure_deb_src() {
    if [ -f "$src_list" ]; then
        return
    fi
    local tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$src_list" ] && continue
        # Keep only stanzas whose URIs are Debian archives.
        awk 'BEGIN { RS=""; ORS="\n\n" }
             /Types:[^\n]*deb/ && /URIs:[^\n]*debian/ {
                 sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep debian | sed 's/^deb /deb-src /' \
            >"${tmp}.list" || true
        if [ -s "${tmp}.list" ]; then
            "${sudo_cmd[@]}" cp "${tmp}.list" /etc/apt/sources.list.d/mirvon-deb-src.list
        fi
        rm -f "${tmp}.list"
    fi
    if [ -s "$tmp" ]; then
        "${sudo_cmd[@]}" cp "$tmp" "$src_list"
    fi
    rm -f "$tmp"
    apt_updated=0
}

fetch_source() {  # fetch_source <source package> <folder under third_party>
    local pkg=$1 dest="$third_party/$2"
    if [ -f "$dest/.ready" ]; then
        return
    fi
    echo "setup: fetching the $pkg source package"
    ensure_deb_src
    apt_update
    local work="$third_party/.fetch-$pkg"
    rm -rf "$work" "$dest"
    mkdir -p "$work"
    (cd "$work" && apt-get source --download-only -qq "$pkg" >/dev/null)
    local dsc
    dsc=$(ls "$work"/*.dsc | head -n 1)
    (cd "$work" && dpkg-source --no-check -x "$dsc" src >/dev/null)
    mv "$work/src" "$dest"
    rm -rf "$work"
    touch "$dest/.ready"
}

mkdir -p "$third_party"
fetch_source 7zip 7zip

# The source entry scripts/qt-win.sh builds the static Qt for Windows from. Starting that
# build is left to the make targets that need it: test, build-win-app and build-win32-app.
if ! apt-cache showsrc qtbase-opensource-src 2>/dev/null | awk 'END { exit NR == 0 }'; then
    ensure_deb_src
    apt_update
fi
