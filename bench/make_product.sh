#!/usr/bin/env bash
# Builds a product folder shaped like an Electron product from binaries and data files found
# on this machine: about 271 MiB in about 280 files, with one large x86-64 executable at its
# root (tolva-app.exe, ~105 MiB: the libLLVM nearest that size, else shared libraries put end
# to end), resources/app.asar (~16 MiB of text files from /usr/share), data files (~54 MiB)
# and shared libraries (~96 MiB). 7zz packs the code with BCJ2, the data with LZMA2 alone,
# and a small ARM64 library with the ARM64 filter.
#
#   make_product.sh <product folder> <demo product folder>
#   make_product.sh --next <product folder> <next product folder>
#
# The second form makes the next release of a product: a copy in which only tolva-app.exe
# (16 bytes changed every 4 MiB) and resources/app.asar (256 KiB appended) differ.
# $BENCH_PRODUCT_BYTES sets the product's size (default 284164096, 271 MiB); every part
# scales with it, for quick runs.
set -euo pipefail

sdk="$(cd "$(dirname "$0")/.." && pwd)/third_party/7zip/C"
main_exe=tolva-app.exe

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Text that looks like an asar archive's content: scripts, markup and styles. Files under
# 120 KB only, so that none is also one of the data files.
find /usr/share -type f \( -name '*.js' -o -name '*.json' -o -name '*.html' -o -name '*.css' \
    -o -name '*.svg' -o -name '*.py' -o -name '*.pm' -o -name '*.txt' -o -name '*.xml' \) \
    -size -120k -print 2>/dev/null | sort >"$tmp/text"

# concat <list of paths> <bytes> <file>: the listed files end to end, cut at that size.
concat() {
    local path
    : >"$3"
    while [ "$(stat -c %s "$3")" -lt "$2" ] && read -r path; do
        cat "$path" >>"$3"
    done <"$1"
    if [ "$(stat -c %s "$3")" -gt "$2" ]; then truncate -s "$2" "$3"; fi
}

if [ "${1:-}" = --next ]; then
    product=$2
    next=$3
    rm -rf "$next"
    cp -a --reflink=auto "$product" "$next"
    size=$(stat -c %s "$next/$main_exe")
    step=$((4 << 20))
    for ((offset = step / 2; offset + 16 <= size; offset += step)); do
        printf 'next-%010d\n' "$offset" |
            dd of="$next/$main_exe" bs=1 seek="$offset" conv=notrunc status=none
    done
    # New text after the old: from the end of the list, which the first asar did not reach.
    tac "$tmp/text" >"$tmp/text-back"
    concat "$tmp/text-back" $((256 << 10)) "$tmp/more"
    cat "$tmp/more" >>"$next/resources/app.asar"
    echo "  next release: $main_exe changed every 4 MiB, resources/app.asar" \
        "$(stat -c %s "$next/resources/app.asar") bytes; $(du -sb "$next" | cut -f1) bytes"
    exit 0
fi

product=$1
demo=$2
total=${BENCH_PRODUCT_BYTES:-284164096}
exe_bytes=$((total * 105 / 271))
asar_bytes=$((total * 16 / 271))
lib_bytes=$((total * 96 / 271))
per_folder=5 # files per folder, so that the folders are about a fifth of the entries

rm -rf "$product"
mkdir -p "$product/resources"

# Copies the listed files (size and path per line) into numbered folders below $2,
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

# The main executable: a libLLVM within a tenth of the size, else whole shared libraries,
# the largest that still fit first, put end to end (the first one's ELF header makes 7zz
# choose BCJ2).
exe_source=$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name 'libLLVM*.so*' \
    -printf '%s %p\n' | awk -v want="$exe_bytes" '{d = $1 - want; if (d < 0) d = -d}
        d * 10 <= want && (best == "" || d < bestd) {best = $2; bestd = d} END {print best}')
if [ -n "$exe_source" ]; then
    cp "$exe_source" "$product/$main_exe"
else
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +1M \
        -printf '%s %p\n' | sort -k1,1nr -k2 |
        awk -v want="$exe_bytes" '$1 <= want {print $2; want -= $1}' >"$tmp/parts"
    exe_source="$(wc -l <"$tmp/parts") shared libraries"
    xargs -d '\n' cat <"$tmp/parts" >"$product/$main_exe"
fi
echo "  $main_exe: $(stat -c %s "$product/$main_exe") bytes ($exe_source)"

# The asar: the text files end to end, cut at its size.
concat "$tmp/text" "$asar_bytes" "$product/resources/app.asar"
echo "  resources/app.asar: $(stat -c %s "$product/resources/app.asar") bytes"

# Shared libraries, then Windows DLLs where Wine is installed (they pack far tighter than a
# real product's code, so they only fill up).
{
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +500k -size -8M \
        -printf '%s %p\n' | sort -k2
    find /usr/lib/x86_64-linux-gnu/wine/x86_64-windows -type f -name '*.dll' -size +500k \
        -size -8M -printf '%s %p\n' 2>/dev/null | sort -k2
} >"$tmp/exe"
fill "$tmp/exe" "lib" "$lib_bytes"

# ARM64 code: the LZMA SDK's decoder built for aarch64, when clang and lld are here.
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

# Data, the rest: fonts, pictures, translations and documents, no executables.
find /usr/share -type f -size +120k -size -2M -printf '%s %p\n' 2>/dev/null | sort -k2 |
    while read -r size path; do
        case $(head -c 4 "$path" | od -An -tx1 | tr -d ' ') in
        7f454c46* | 4d5a*) continue ;; # ELF, PE
        esac
        echo "$size $path"
    done | awk 'NR % 4 == 0' >"$tmp/data"
fill "$tmp/data" "resources/data" $((total - $(du -sb "$product" | cut -f1)))

echo "  $(find "$product" -type f | wc -l) files, $(find "$product" -mindepth 1 -type d | wc -l) folders, $(du -sb "$product" | cut -f1) bytes"
