#!/usr/bin/env bash
# Runs the tests of a sanitized build folder with ctest (further arguments are ctest's)
# and fails on any sanitizer report, also one that a child process wrote (the installer an
# end-to-end test starts) without failing its test.
#   sanitized-tests.sh <build folder> [ctest arguments]
set -uo pipefail

build=$1
shift
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

ctest --test-dir "$build" --output-on-failure "$@"
status=$?

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
    for report in "${found[@]}"; do
        echo "==== $report"
        cat "$report"
    done
    echo "sanitized-tests: ${#found[@]} sanitizer reports, above" >&2
    status=1
fi
exit "$status"
