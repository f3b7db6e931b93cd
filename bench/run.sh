#!/usr/bin/env bash
# Silent installs against 7zz on a realistic product (see make_product.sh) and its next
# release (make_product.sh --next: only the large executable and the asar changed). Builds
# the installer of each, then times, alternately, each scenario beside "7zz x -mmt=1" of the
# same archive into the same kind of folder:
#   fresh      the installer into a new empty folder; also pinned to one core ("taskset -c 0",
#              what the parallel decode buys), $BENCH_BASELINE, and "7zz x" on all cores;
#   reinstall  the same installer again over the folder it has just installed; 7zz: "x -y"
#              over that folder;
#   upgrade    the next release's installer over a folder the first release's installer has
#              just installed; 7zz: "x -y" of the next release's archive over such a folder.
# The folders are prepared outside the timing. Prints one table of medians (wall time, CPU
# time, system time, peak RSS) and the ratios to 7zz, the archives' sizes and blocks, and
# what a parallel decoder's critical path is on the packing without pieces and on the
# installer's (bench/critical_path).
#
#   bench/run.sh [rounds]        work folder: $BENCH_DIR (default /tmp/mirvon-bench)
#
# Each is run twice per round: onto a real disk, where users install ($BENCH_OUT, default
# $BENCH_DIR/out, on the file system of $BENCH_DIR), and onto tmpfs ($BENCH_TMPFS_OUT,
# default /dev/shm/mirvon-out), which leaves the disk out of the figures. $BENCH_BASELINE
# names another build of the installer with the same product (for example one of an
# earlier commit) to time beside this one's fresh install. BENCH_WINE=1 also runs
# bench/wine.sh on the same product and rounds and prints its figure beside the native
# fresh install. The next release's installer is packed with --previous <first product>
# (PREVIOUS_PRODUCT_DIR) when the packer takes it. On a machine busy with other work, the
# scheduler shares the cores between sessions, whatever a process's nice value; a session
# of its own at raised priority gives the figures of a quiet machine:
#   setsid sh -c 'echo -15 >/proc/self/autogroup && exec nice -n -15 bench/run.sh'
#
# Needs what the build needs (make build installs it). Builds in $BENCH_DIR/build and
# $BENCH_DIR/build-next (Release); the product folders and the archives packed by 7zz alone
# are made on the first run (remove $BENCH_DIR to start over). $BENCH_PRODUCT_BYTES makes a
# smaller product for a quick check (see make_product.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/mirvon-bench}
rounds=${1:-5}
mkdir -p "$work"
work=$(cd "$work" && pwd)
build="$work/build"
build_next="$work/build-next"
product="$work/product"
next="$work/product-next"

echo "== building the demo product's executables"
# The product folder must exist to configure; it is filled before the installer is built.
mkdir -p "$product"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DPRODUCT_DIR="$product" >/dev/null
cmake --build "$build" --target demo_product >/dev/null

# Made once: packing it takes minutes. What was made from an older product goes with it.
if [ ! -f "$product/tolva.exe" ]; then
    echo "== making the product folder"
    rm -rf "$next" "$work/uncapped.7z" "$work/old.7z"
    "$root/bench/make_product.sh" "$product" "$build/demo/product"
fi
if [ ! -f "$next/tolva.exe" ]; then
    echo "== making its next release"
    "$root/bench/make_product.sh" --next "$product" "$next"
fi

echo "== building the installer with it"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target QMirvonInstaller >/dev/null
installer="$build/app/QMirvonInstaller"
archive="$build/res/payload/resource/mirvon_resource.7z"

# Whether the packer takes --previous, asked of it on a product of two files (today's
# packer refuses any argument past its three).
probe="$work/probe"
rm -rf "$probe"
mkdir -p "$probe/first"
cp "$build/demo/product/tolva.exe" "$build/demo/product/Uninstall.exe" "$probe/first/"
cp -a "$probe/first" "$probe/second"
packer="$build/tools/packer/mirvonpack"
previous_flags=()
if git -C "$root" grep -q PREVIOUS_PRODUCT_DIR -- '*CMakeLists.txt' '*.cmake'; then
    previous_flags=(-DPREVIOUS_PRODUCT_DIR=)
fi
if "$packer" --previous "$probe/first" "$probe/second" "$probe/p.7z" "$probe/p.json" \
    >/dev/null 2>&1 ||
    "$packer" "$probe/second" "$probe/p.7z" "$probe/p.json" --previous "$probe/first" \
        >/dev/null 2>&1; then
    if [ ${#previous_flags[@]} -gt 0 ]; then
        previous_flags=(-DPREVIOUS_PRODUCT_DIR="$product")
        packed_with="with --previous $product"
    else
        packed_with="without --previous (the packer takes it, the build has no PREVIOUS_PRODUCT_DIR)"
    fi
else
    packed_with="without --previous (the packer refuses it)"
fi
rm -rf "$probe"

echo "== building the next release's installer, packed $packed_with"
cmake -S "$root" -B "$build_next" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DPRODUCT_DIR="$next" "${previous_flags[@]}" >/dev/null
cmake --build "$build_next" --target QMirvonInstaller >/dev/null
installer_next="$build_next/app/QMirvonInstaller"
archive_next="$build_next/res/payload/resource/mirvon_resource.7z"

# Today's packer: tools/packer's switches, without and with its 64 MiB block cap, no pieces.
old_switches=(-t7z -mx=9 -md=64m -mhc=on -mhe=off -mtm=on -mtc=off -mta=off -bd -bso0 -bsp0)
pack() { # pack <archive> <switches...>: 7zz alone on the product, made once
    local out=$1
    shift
    if [ ! -f "$out" ]; then
        rm -f "$out.partial"
        (cd "$product" && 7zz a "${old_switches[@]}" "$@" "$out.partial" .)
        mv "$out.partial" "$out"
    fi
}
echo "== packing the product with 7zz alone (once): without the block cap, and as the packer did"
pack "$work/uncapped.7z" -ms=on
pack "$work/old.7z" -ms=$((64 << 20))b

capped_bytes=$(stat -c %s "$archive")
uncapped_bytes=$(stat -c %s "$work/uncapped.7z")
echo "  archive: $capped_bytes bytes (without the cap: $uncapped_bytes bytes, $(awk -v a="$capped_bytes" \
    -v b="$uncapped_bytes" 'BEGIN {printf "%+.2f %%", (a - b) * 100 / b}')); installer: $(stat -c %s "$installer") bytes"
blocks() { # blocks <archive>: one line per solid block
    7zz l -slt "$1" | awk -F' = ' '/^Method/ && !m {print "  methods: " $2; m=1}'
    7zz l -slt "$1" | awk -F' = ' '
        /^Path/ {path=$2} /^Size/ {size=$2} /^Block/ && $2 != "" && size > 0 {b[$2]+=size; n[$2]++}
        END {for (k in b) printf "  block %s: %d files, %d bytes\n", k, n[k], b[k]}' |
        sort -k2 -n
}
blocks "$archive" | tee "$work/blocks"
echo "  next release's archive: $(stat -c %s "$archive_next") bytes, packed $packed_with"
blocks "$archive_next"

disk_out=${BENCH_OUT:-$work/out}
tmpfs_out=${BENCH_TMPFS_OUT:-/dev/shm/mirvon-out}
baseline=${BENCH_BASELINE:-}
env_run=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME MIRVON_REGISTRY_DIR="$work/registry"
    HOME="$work/home" QT_QPA_PLATFORM=offscreen)
mkdir -p "$work/registry" "$work/home"

empty_out() { # a new empty folder at $out
    rm -rf "$out"
    mkdir -p "$out"
}
# The installers log (a dozen lines) to install.log, for the reason when one fails.
check() { # check <what> <exit code>: stops the bench with the command's output when it failed
    if [ "$2" -ne 0 ]; then
        echo "$1 failed with exit code $2:" >&2
        tail -n 20 "$work/output" "$work/install.log" >&2 2>/dev/null || true
        exit 1
    fi
}
install_untimed() { # install_untimed <installer>: the silent install into $out, not timed
    local rc=0
    rm -f "$work/install.log"
    "${env_run[@]}" "$1" "${silent[@]}" >"$work/output" 2>&1 || rc=$?
    check "untimed install with $1" "$rc"
}
measure() { # measure <name> <command...>: appends "name seconds kilobytes cpu-seconds sys-seconds"
    local name=$1 rc=0
    shift
    rm -f "$work/install.log"
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >"$work/output" 2>&1 || rc=$?
    check "$name" "$rc"
    echo "$name $(awk 'END {print $1, $2, $3 + $4, $4}' "$work/time")" >>"$work/results"
}

echo "  disk: $(df -T "$(dirname "$disk_out")" | awk 'NR == 2 {print $2}') at $disk_out;" \
    "tmpfs: $(df -T "$(dirname "$tmpfs_out")" | awk 'NR == 2 {print $2}') at $tmpfs_out"
names=()
for where in disk tmpfs; do
    names+=("fresh@$where")
    if [ -n "$baseline" ]; then names+=("fresh-baseline@$where"); fi
    if [ "${BENCH_WINE:-0}" = 1 ] && [ "$where" = disk ]; then names+=("fresh-wine64@disk"); fi
    names+=("fresh-1core@$where" "fresh-7zz@$where" "fresh-7zz-mmt1@$where"
        "reinstall@$where" "reinstall-7zz-mmt1@$where" "upgrade@$where" "upgrade-7zz-mmt1@$where")
done
echo "== $rounds rounds on $(nproc) cores (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
: >"$work/results"
# The first pass of each only warms the page cache.
for i in $(seq 0 "$rounds"); do
    for where in disk tmpfs; do
        if [ "$where" = disk ]; then out=$disk_out; else out=$tmpfs_out; fi
        silent=(/VERYSILENT "/DIR=$out" "/LOG=$work/install.log")
        empty_out
        measure "fresh@$where" "${env_run[@]}" "$installer" "${silent[@]}"
        measure "reinstall@$where" "${env_run[@]}" "$installer" "${silent[@]}"
        measure "reinstall-7zz-mmt1@$where" 7zz x -mmt=1 -y "-o$out" "$archive"
        empty_out
        install_untimed "$installer"
        measure "upgrade@$where" "${env_run[@]}" "$installer_next" "${silent[@]}"
        if [ "$i" -eq 0 ]; then # once: an upgrade that left the old files would time nothing
            for changed in tolva-app.exe resources/app.asar; do
                cmp -s "$next/$changed" "$out/$changed" ||
                    { echo "the upgrade left the first release's $changed" >&2; exit 1; }
            done
        fi
        empty_out
        install_untimed "$installer"
        measure "upgrade-7zz-mmt1@$where" 7zz x -mmt=1 -y "-o$out" "$archive_next"
        empty_out
        measure "fresh-7zz-mmt1@$where" 7zz x -mmt=1 -y "-o$out" "$archive"
        if [ -n "$baseline" ]; then
            empty_out
            measure "fresh-baseline@$where" "${env_run[@]}" "$baseline" "${silent[@]}"
        fi
        empty_out
        measure "fresh-1core@$where" taskset -c 0 "${env_run[@]}" "$installer" "${silent[@]}"
        empty_out
        measure "fresh-7zz@$where" 7zz x -y "-o$out" "$archive"
    done
    if [ "$i" -eq 0 ]; then : >"$work/results"; fi
done
rm -rf "$disk_out" "$tmpfs_out"
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the wall times noisy; CPU times are steadier)"

if [ "${BENCH_WINE:-0}" = 1 ]; then
    echo "== the Windows installer under wine64 (bench/wine.sh)"
    BENCH_DIR="$work" "$root/bench/wine.sh" "$rounds" | sed 's/^/  /'
    # wine.sh's rounds: wall, CPU, system seconds and peak RSS of the wine64 process.
    awk '{print "fresh-wine64@disk", $1, $4, $2, $3}' "$work/wine-results" >>"$work/results"
fi

median() { # median <name> <column>
    awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$work/results" | sort -g |
        awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
printf "%-26s %9s %13s %13s %13s %16s %15s\n" "" "median s" "median CPU s" "median sys s" \
    "peak RSS MiB" "wall / 7zz-mmt1" "CPU / 7zz-mmt1"
for name in "${names[@]}"; do
    scenario=${name%%@*}
    where=${name#*@}
    base="${scenario%%-*}-7zz-mmt1@$where"
    base_wall=$(median "$base" 2)
    base_cpu=$(median "$base" 4)
    wall=$(median "$name" 2)
    cpu=$(median "$name" 4)
    printf "%-26s %9.2f %13.2f %13.2f %13.1f %15.2fx %14.2fx\n" "$name" "$wall" "$cpu" \
        "$(median "$name" 5)" "$(awk -v k="$(median "$name" 3)" 'BEGIN {print k / 1024}')" \
        "$(awk -v a="$wall" -v b="$base_wall" 'BEGIN {print a / b}')" \
        "$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN {print a / b}')"
done
# The installer holds the block being written and one decoded ahead per decoder thread
# (one per core, at most 8).
held=$(($(nproc) < 8 ? $(nproc) + 1 : 9))
awk -v held="$held" '/^ *block/ && $5 + 0 > m {m = $5 + 0} END {
    printf "memory budget (%d blocks held x largest block + 64 MiB): %.1f MiB\n", held, held * m / 1048576 + 64}' \
    "$work/blocks"

echo "== critical path of a parallel decode (bench/critical_path): old, 7zz with the packer's" \
    "former switches; new, the installer's archive"
cmake -S "$root/bench/critical_path" -B "$work/critical_path" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DMIRVON_THIRD_PARTY_DIR="$root/third_party" >/dev/null
cmake --build "$work/critical_path" >/dev/null
"$work/critical_path/critical_path" --rounds 3 "$work/old.7z" "$archive" |
    tee "$work/critical-path" | sed 's/^/  /'
path() { # path <1 for old, 2 for new> <cores>
    awk -v n="$1" -v c="$2" '/^critical path/ && ++seen == n {
        print $(c == 1 ? 10 : c == 2 ? 11 : c == 4 ? 12 : 13)}' "$work/critical-path"
}
for cores in 4 8; do
    printf "critical path on %d cores: old %.2f s, new %.2f s (%.2fx)\n" "$cores" \
        "$(path 1 "$cores")" "$(path 2 "$cores")" \
        "$(awk -v a="$(path 2 "$cores")" -v b="$(path 1 "$cores")" 'BEGIN {print a / b}')"
done
