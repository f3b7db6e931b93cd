#!/usr/bin/env bash
# How fast a download server gets one tagged copy per channel: signs a built installer with
# a throw-away certificate made here (scripts/sign.sh), then times
# `channelstamp --tag-copies` over COPIES codes, a few rounds, and prints the median time
# per copy. The copies go to $BENCH_DIR (default /tmp/mirvon-tagbench), removed between
# rounds outside the timing.
#
#   bench/tag_copies.sh INSTALLER.exe [copies] [rounds]
#
# Needs build/tools/channelstamp/channelstamp (make build) and osslsigncode (make setup).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
installer=${1:?usage: bench/tag_copies.sh INSTALLER.exe [copies] [rounds]}
copies=${2:-200}
rounds=${3:-3}
work=${BENCH_DIR:-/tmp/mirvon-tagbench}
stamp=${CHANNELSTAMP:-$root/build/tools/channelstamp/channelstamp}
name=$(basename "$installer" .exe)

rm -rf "$work"
mkdir -p "$work/out"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tag bench" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" \
    2>/dev/null
"$root/scripts/sign.sh" --cert "$work/cert.pem" --key "$work/key.pem" --ca "$work/cert.pem" \
    "$installer" "$work/$name.exe" >/dev/null
for i in $(seq 1 "$copies"); do
    echo "channel_$i"
done >"$work/codes.txt"

times=()
for _ in $(seq 1 "$rounds"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    sync
    start=$(date +%s.%N)
    "$stamp" --tag-copies "$work/codes.txt" "$work/$name.exe" "$work/out" >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk "BEGIN { print $end - $start }")")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
size=$(stat -c %s "$work/$name.exe")
printf 'tag-copies: %d copies of %s (%d bytes), rounds: %s s\n' "$copies" \
    "$(basename "$installer")" "$size" "${times[*]}"
printf 'tag-copies: median %.3f s, %.2f ms per copy\n' "$median" \
    "$(awk "BEGIN { print $median * 1000 / $copies }")"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/out/$name-channel_1.exe" >/dev/null &&
    echo "tag-copies: a copy verifies"
