#!/usr/bin/env bash
# Fails when a library includes a header from a folder above it, or from another folder of
# its own layer. The layers, bottom up:
#   platform                     Qt-free system calls
#   base                         the installer's context, the log, the product's names
#   engine, singleapp, dialogs   extraction and registration, one instance, prompts
#   ui                           the main window
#   app                          the executable's start-up
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

declare -A layer=([platform]=0 [base]=1 [engine]=2 [singleapp]=2 [dialogs]=2 [ui]=3 [app]=4)

# Which folder each header lives in.
declare -A home
for folder in "${!layer[@]}"; do
    for header in "$folder"/*.h "$folder"/*.h.in; do
        [ -e "$header" ] || continue
        header=${header%.in}
        home[${header##*/}]=$folder
    done
done

status=0
for folder in "${!layer[@]}"; do
    for file in "$folder"/*.cpp "$folder"/*.h; do
        [ -e "$file" ] || continue
        while IFS= read -r header; do
            owner=${home[$header]:-}
            [ -n "$owner" ] && [ "$owner" != "$folder" ] || continue
            if [ "${layer[$owner]}" -gt "${layer[$folder]}" ]; then
                echo "check-layers: $file includes $owner/$header, a layer above $folder/" >&2
                status=1
            elif [ "${layer[$owner]}" -eq "${layer[$folder]}" ]; then
                echo "check-layers: $file includes $owner/$header, beside $folder/" >&2
                status=1
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done
done
if [ "$status" -eq 0 ]; then
    echo "check-layers: no library includes from a layer above it or beside it"
fi
exit "$status"
