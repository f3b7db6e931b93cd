#!/usr/bin/env bash
# Runs fuzz targets built in a fuzz build folder (make build-fuzz), each for a number of
# seconds, over its seed corpus in tests/fuzz/<target>/ and what it found before. A
# crash, a leak, an input slower than the time-out or one that takes more than the memory
# cap fails the run; the input is kept in the work folder.
#   fuzz.sh <fuzz build folder> <seconds> [target...]   (all targets when none is named)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
shift 2

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for dir in "$root"/tests/fuzz/*/; do
        targets+=("$(basename "$dir")")
    done
fi

# Leaks count, except those named in lsan.supp (inside Qt).
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
# AddressSanitizer keeps 256 MiB of freed memory from reuse by default, and with its
# redzones and the allocator's caches a long run passes the memory cap without any leak;
# the inputs are small, so a smaller quarantine still catches a use after free.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

failed=()
for target in "${targets[@]}"; do
    binary="$build/tests/fuzz/fuzz_$target"
    seeds="$root/tests/fuzz/$target"
    work="$build/fuzz-work/$target"
    if [ ! -x "$binary" ]; then
        echo "fuzz: $binary is not built (make build-fuzz)" >&2
        failed+=("$target")
        continue
    fi
    # New inputs go to the work folder's corpus, never into the committed seeds.
    mkdir -p "$work/corpus"
    echo "fuzz: $target for $seconds s"
    if ! "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"; then
        echo "fuzz: $target FAILED; the input is in $work/ (add it to $seeds/ once fixed)" >&2
        failed+=("$target")
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
