#!/usr/bin/env bash
# Silent install against 7zz on a realistic product (see make_product.sh): builds the
# installer with that product (packed by the packer, solid blocks capped at 64 MiB), then
# runs, alternately, into fresh folders: the silent install, the silent install pinned to
# one core ("taskset -c 0", what the parallel decode buys), "7zz x -mmt=1" and "7zz x" of
# the same archive. Prints median wall time, median CPU time, peak RSS and the ratios,
# side by side, and the archive's size with and without the block cap.
#
#   bench/run.sh [rounds]        work folder: $BENCH_DIR (default /tmp/mirvon-bench)
#
# Each is run twice per round: onto a real disk, where users install ($BENCH_OUT, default
# $BENCH_DIR/out, on the file system of $BENCH_DIR), and onto tmpfs ($BENCH_TMPFS_OUT,
# default /dev/shm/mirvon-out), which leaves the disk out of the figures. The folder is
# removed before each run, outside the timing. $BENCH_BASELINE names another build of the
# installer with the same product (for example one of an earlier commit) to time beside
# this one. On a machine busy with other
# work, the scheduler shares the cores between sessions, whatever a process's nice value;
# a session of its own at raised priority gives the figures of a quiet machine:
#   setsid sh -c 'echo -15 >/proc/self/autogroup && exec nice -n -15 bench/run.sh'
#
# Needs what the build needs (make build installs it). Builds in $BENCH_DIR/build
# (Release); the product folder and the uncapped archive are made on the first run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/mirvon-bench}
rounds=${1:-5}
build="$work/build"
mkdir -p "$work"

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
# The packer's archive without its block cap, for the size it costs (made once).
uncapped="$work/uncapped.7z"
if [ ! -f "$uncapped" ]; then
    echo "== packing the product without the block cap"
    (cd "$work/product" && 7zz a -t7z -mx=9 -md=64m -ms=on -mhc=on -mhe=off -mtm=on -mtc=off \
        -mta=off -bd -bso0 -bsp0 "$uncapped.partial" .)
    mv "$uncapped.partial" "$uncapped"
fi
capped_bytes=$(stat -c %s "$archive")
uncapped_bytes=$(stat -c %s "$uncapped")
echo "  archive: $capped_bytes bytes (without the cap: $uncapped_bytes bytes, $(awk -v a="$capped_bytes" \
    -v b="$uncapped_bytes" 'BEGIN {printf "%+.2f %%", (a - b) * 100 / b}')); installer: $(stat -c %s "$installer") bytes"
7zz l -slt "$archive" | awk -F' = ' '/^Method/ && !m {print "  methods: " $2; m=1}'
7zz l -slt "$archive" | awk -F' = ' '
    /^Path/ {path=$2} /^Size/ {size=$2} /^Block/ && $2 != "" && size > 0 {b[$2]+=size; n[$2]++}
    END {for (k in b) printf "  block %s: %d files, %d bytes\n", k, n[k], b[k]}' |
    sort -k2 -n | tee "$work/blocks"

disk_out=${BENCH_OUT:-$work/out}
tmpfs_out=${BENCH_TMPFS_OUT:-/dev/shm/mirvon-out}
baseline=${BENCH_BASELINE:-}
env_run=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME MIRVON_REGISTRY_DIR="$work/registry"
    HOME="$work/home" QT_QPA_PLATFORM=offscreen)
mkdir -p "$work/registry" "$work/home"

measure() { # measure <name> <command...>: appends "name seconds kilobytes cpu-seconds sys-seconds"
    local name=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>&1 ||
        { echo "$name failed" >&2; exit 1; }
    echo "$name $(awk '{print $1, $2, $3 + $4, $4}' "$work/time")" >>"$work/results"
}

echo "  disk: $(df -T "$(dirname "$disk_out")" | awk 'NR == 2 {print $2}') at $disk_out;" \
    "tmpfs: $(df -T "$(dirname "$tmpfs_out")" | awk 'NR == 2 {print $2}') at $tmpfs_out"
names=()
for where in disk tmpfs; do
    names+=("installer@$where")
    if [ -n "$baseline" ]; then names+=("baseline@$where"); fi
    names+=("installer-1core@$where" "7zz-mmt1@$where" "7zz@$where")
done
echo "== $rounds rounds on $(nproc) cores (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
: >"$work/results"
# The first pass of each only warms the page cache.
for i in $(seq 0 "$rounds"); do
    for where in disk tmpfs; do
        if [ "$where" = disk ]; then out=$disk_out; else out=$tmpfs_out; fi
        measure "installer@$where" "${env_run[@]}" "$installer" /VERYSILENT "/DIR=$out"
        if [ -n "$baseline" ]; then
            measure "baseline@$where" "${env_run[@]}" "$baseline" /VERYSILENT "/DIR=$out"
        fi
        measure "installer-1core@$where" taskset -c 0 "${env_run[@]}" "$installer" /VERYSILENT \
            "/DIR=$out"
        measure "7zz-mmt1@$where" 7zz x -mmt=1 -y "-o$out" "$archive"
        measure "7zz@$where" 7zz x -y "-o$out" "$archive"
    done
    if [ "$i" -eq 0 ]; then : >"$work/results"; fi
done
rm -rf "$disk_out" "$tmpfs_out"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the wall times noisy; CPU times are steadier)"

median() { # median <name> <column>
    awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$work/results" | sort -g |
        awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
printf "%-21s %9s %13s %13s %13s %16s %15s\n" "" "median s" "median CPU s" "median sys s" \
    "peak RSS MiB" "wall / 7zz-mmt1" "CPU / 7zz-mmt1"
for name in "${names[@]}"; do
    where=${name#*@}
    base_wall=$(median "7zz-mmt1@$where" 2)
    base_cpu=$(median "7zz-mmt1@$where" 4)
    wall=$(median "$name" 2)
    cpu=$(median "$name" 4)
    printf "%-21s %9.2f %13.2f %13.2f %13.1f %15.2fx %14.2fx\n" "$name" "$wall" "$cpu" \
        "$(median "$name" 5)" "$(awk -v k="$(median "$name" 3)" 'BEGIN {print k / 1024}')" \
        "$(awk -v a="$wall" -v b="$base_wall" 'BEGIN {print a / b}')" \
        "$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN {print a / b}')"
done
# The installer holds the block being written and one decoded ahead per decoder thread
# (one per core, at most 8).
held=$(($(nproc) < 8 ? $(nproc) + 1 : 9))
awk -v held="$held" '{if ($5 > m) m = $5} END {
    printf "memory budget (%d blocks held x largest block + 64 MiB): %.1f MiB\n", held, held * m / 1048576 + 64}' \
    "$work/blocks"
