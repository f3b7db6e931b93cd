#!/usr/bin/env bash
# Builds a realistic product folder from binaries and data files found on this machine:
# about 270 MB in about 330 entries, which 7zz packs into three solid blocks: data
# (~56 MB, LZMA2), ARM64 code (~0.1 MB, ARM64 filter) and x86-64 executables
# (~215 MB, BCJ2).
#
#   make_product.sh <product folder> <demo product folder>
set -euo pipefail

product=$1
demo=$2
data_bytes=56000000
exe_bytes=215000000
per_folder=5 # files per folder, so that the folders are about a fifth of the entries

rm -rf "$product"
mkdir -p "$product"

# Copies the listed files (path and size per line) into numbered folders below $2,
# until $3 bytes are reached.
fill() {
    local list=$1 prefix=$2 budget=$3
    local total=0 count=0 path size folder name
    while read -r size path; do
        [ "$total" -ge "$budget" ] && break
        folder="$product/$prefix$((count / per_folder))"
        mkdir -p "$folder"
        name=$(basename "$path")
        [ -e "$folder/$name" ] && name="$count-$name"
        cp "$path" "$folder/$name"
        total=$((total + size))
        count=$((count + 1))
    done <"$list"
    echo "  $prefix*: $count files, $total bytes"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Data: fonts, pictures, translations and documents, no executables.
find /usr/share -type f -size +150k -size -2M -printf '%s %p\n' 2>/dev/null | sort -k2 |
    while read -r size path; do
        case $(head -c 4 "$path" | od -An -tx1 | tr -d ' ') in
        7f454c46* | 4d5a*) continue ;; # ELF, PE
        esac
        echo "$size $path"
    done | awk 'NR % 3 == 0' >"$tmp/data"
fill "$tmp/data" "resources/data" "$data_bytes"

# Executables: shared libraries, then Windows DLLs where Wine is installed (they pack
# far tighter than a real product's code, so they only fill up).
{
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +500k -size -8M \
        -printf '%s %p\n' | sort -k2
    find /usr/lib/x86_64-linux-gnu/wine/x86_64-windows -type f -name '*.dll' -size +500k \
        -size -8M -printf '%s %p\n' 2>/dev/null | sort -k2
} >"$tmp/exe"
fill "$tmp/exe" "lib" "$exe_bytes"

# ARM64 code: the LZMA SDK's decoder built for aarch64, when clang and lld are here.
sdk="$(cd "$(dirname "$0")/.." && pwd)/third_party/7zip/C"
if command -v clang >/dev/null && command -v ld.lld >/dev/null; then
    mkdir -p "$tmp/inc/gnu" "$tmp/arm"
    touch "$tmp/inc/gnu/stubs-32.h"
    for c in LzmaDec Lzma2Dec 7zArcIn 7zDec Bcj2 Bra Bra86 BraIA64 7zCrc 7zStream Delta; do
        clang --target=aarch64-linux-gnu -Os -fPIC -isystem "$tmp/inc" \
            -isystem /usr/include/x86_64-linux-gnu -c "$sdk/$c.c" -o "$tmp/arm/$c.o"
    done
    mkdir -p "$product/resources/arm64"
    clang --target=aarch64-linux-gnu -fuse-ld=lld -shared -nostdlib -s \
        -Wl,--unresolved-symbols=ignore-all -o "$product/resources/arm64/libdecoder.so" \
        "$tmp"/arm/*.o
    echo "  resources/arm64: $(stat -c %s "$product/resources/arm64/libdecoder.so") bytes"
else
    echo "  (no clang/lld: no ARM64 block)"
fi

# What the installer relies on.
cp "$demo/tolva.exe" "$demo/Uninstall.exe" "$product/"
mkdir -p "$product/resources/tolvaSdk"
cp "$demo/resources/tolvaSdk/tolvaSdk.exe" "$product/resources/tolvaSdk/"
echo "  $(find "$product" -type f | wc -l) files, $(find "$product" -mindepth 1 -type d | wc -l) folders, $(du -sb "$product" | cut -f1) bytes"
