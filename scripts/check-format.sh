#!/usr/bin/env bash
# Fails when a C++ source file of the repository is not as clang-format writes it.
#   check-format.sh          check every file
#   check-format.sh --fix    rewrite them in place
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v clang-format >/dev/null; then
    echo "check-format: clang-format is not installed; run scripts/setup.sh" >&2
    exit 1
fi

# Tracked files when this is a clone; otherwise our folders (third_party is not ours).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
else
    mapfile -t files < <(find . -path ./third_party -prune -o -path './build*' -prune -o \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -type f -print | sort)
fi

if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
    echo "check-format: ${#files[@]} files as clang-format $(clang-format --version |
        grep -o '[0-9][0-9.]*' | head -n 1) writes them"
fi
