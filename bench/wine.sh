#!/usr/bin/env bash
# Silent install of the Windows installer under wine64 on the benchmark's product (see
# make_product.sh), to compare static Qt builds: the MD5 pass and the file writes run in
# Qt's code, so a Qt built for size or with link-time optimisation shows here.
#
#   bench/wine.sh [rounds]       work folder: $BENCH_DIR (default /tmp/mirvon-bench)
#
# Uses the static Qt that scripts/qt-win.sh prints, or the one in $MIRVON_QT_PREFIX; builds
# in $BENCH_DIR/win64-<hash of the prefix> so two Qt builds can be compared side by side.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/mirvon-bench}
rounds=${1:-5}
qt=${MIRVON_QT_PREFIX:-$("$root/scripts/qt-win.sh" wait x86_64)}
build="$work/win64-$(printf '%s' "$qt" | sha256sum | cut -c1-8)"
native="$work/build"
mkdir -p "$work"

if [ ! -f "$work/product/tolva.exe" ]; then
    echo "== making the product folder (bench/run.sh does the same)"
    mkdir -p "$work/product"
    cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DMIRVON_BUILD_TESTS=OFF -DPRODUCT_DIR="$work/product" >/dev/null
    cmake --build "$native" --target demo_product >/dev/null
    "$root/bench/make_product.sh" "$work/product" "$native/demo/product"
fi
cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DPRODUCT_DIR="$work/product" >/dev/null
cmake --build "$native" --target mirvonpack >/dev/null

echo "== building the Windows installer against $qt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DMIRVON_HOST_PACKER="$native/tools/packer/mirvonpack" -DMIRVON_QT_PREFIX="$qt" \
    -DPRODUCT_DIR="$work/product" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target QMirvonInstaller >/dev/null
installer="$build/app/QMirvonInstaller.exe"
echo "  installer: $(stat -c %s "$installer") bytes"

prefix="$work/wineprefix"
"$root/scripts/wine.sh" start "$prefix"
trap '"$root/scripts/wine.sh" stop "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out="$prefix/drive_c/bench-out"

: >"$work/wine-results"
# The first round only warms the page cache.
for i in $(seq 0 "$rounds"); do
    rm -rf "$out"
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
        /usr/lib/wine/wine64 "$installer" /VERYSILENT '/DIR=C:\bench-out' >/dev/null 2>&1 ||
        { echo "silent install failed" >&2; exit 1; }
    # Wall, CPU and system seconds, peak RSS in KiB (bench/run.sh reads them too).
    [ "$i" -eq 0 ] || awk 'END {print $1, $2 + $3, $3, $4}' "$work/time" >>"$work/wine-results"
done
median() { # median <column>
    awk -v c="$1" '{print $c}' "$work/wine-results" | sort -g |
        awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
printf "silent install under wine64: median %.2f s wall, %.2f s CPU over %d rounds\n" \
    "$(median 1)" "$(median 2)" "$rounds"
