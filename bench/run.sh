#!/usr/bin/env bash
# Silent install against 7zz on a realistic product (see make_product.sh):
# builds the installer with that product, then runs, alternately, the silent install,
# "7zz x -mmt=1" and "7zz x" into fresh folders and prints median wall time, peak
# RSS and the ratios.
#
#   bench/run.sh [rounds]        work folder: $BENCH_DIR (default /tmp/mirvon-bench)
#
# Builds in $BENCH_DIR/build (Release); the product folder is made on the first run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/mirvon-bench}
rounds=${1:-5}
build="$work/build"
mkdir -p "$work"

"$root/scripts/setup.sh"
echo "== building the demo product's executables"
# The product folder must exist to configure; it is filled before the installer is built.
mkdir -p "$work/product"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DPRODUCT_DIR="$work/product" >/dev/null
cmake --build "$build" --target demo_product >/dev/null

# Made once: packing it takes minutes. Remove $BENCH_DIR to start over.
if [ ! -f "$work/product/tolva.exe" ]; then
    echo "== making the product folder"
    "$root/bench/make_product.sh" "$work/product" "$build/demo/product"
fi

echo "== building the installer with it"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target QMirvonInstaller >/dev/null
installer="$build/app/QMirvonInstaller"
archive="$build/res/payload/resource/mirvon_resource.7z"
echo "  archive: $(stat -c %s "$archive") bytes; installer: $(stat -c %s "$installer") bytes"
7zz l -slt "$archive" | awk -F' = ' '/^Method/ && !m {print "  methods: " $2; m=1}'
7zz l -slt "$archive" | awk -F' = ' '
    /^Path/ {path=$2} /^Size/ {size=$2} /^Block/ && $2 != "" && size > 0 {b[$2]+=size; n[$2]++}
    END {for (k in b) printf "  block %s: %d files, %d bytes\n", k, n[k], b[k]}' |
    sort | tee "$work/blocks"

out="$work/out"
env_run=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME MIRVON_REGISTRY_DIR="$work/registry"
    HOME="$work/home" QT_QPA_PLATFORM=offscreen)
mkdir -p "$work/registry" "$work/home"

measure() { # measure <name> <command...>: appends "name seconds kilobytes"
    local name=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>&1 ||
        { echo "$name failed" >&2; exit 1; }
    echo "$name $(awk '{print $1, $2, $3 + $4}' "$work/time")" >>"$work/results"
}

echo "== $rounds rounds"
: >"$work/results"
# The first pass of each only warms the page cache.
for i in $(seq 0 "$rounds"); do
    measure installer "${env_run[@]}" "$installer" /VERYSILENT "/DIR=$out"
    measure 7zz-mmt1 7zz x -mmt=1 -y "-o$out" "$archive"
    measure 7zz 7zz x -y "-o$out" "$archive"
    if [ "$i" -eq 0 ]; then : >"$work/results"; fi
done

median() { # median <name> <column>
    awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$work/results" | sort -g |
        awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# CPU time (user + system) is printed too: on a busy machine it is the steadier figure.
printf "%-10s %10s %12s %14s\n" "" "median s" "median CPU s" "peak RSS MiB"
for name in installer 7zz-mmt1 7zz; do
    printf "%-10s %10.2f %12.2f %14.1f\n" "$name" "$(median "$name" 2)" "$(median "$name" 4)" \
        "$(awk -v k="$(median "$name" 3)" 'BEGIN {print k / 1024}')"
done
awk '{if ($5 > m) m = $5} END {
    printf "memory budget (largest block + 64 MiB): %.1f MiB\n", m / 1048576 + 64}' "$work/blocks"
for other in 7zz-mmt1 7zz; do
    awk -v o="$other" -v a="$(median installer 2)" -v b="$(median "$other" 2)" \
        -v c="$(median installer 4)" -v d="$(median "$other" 4)" \
        'BEGIN {printf "installer / %-9s %.2fx wall time, %.2fx CPU time\n", o ":", a / b, c / d}'
done
