#!/usr/bin/env bash
# Checks what a built Windows installer must be, from its PE headers alone:
#
#   check-win-exe.sh EXE FORMAT CHANNELSTAMP
#
# FORMAT is objdump's name for the target (pei-x86-64 or pei-i386). The program is a GUI
# program, imports nothing but Windows' own DLLs (everything else is linked in), exports
# exactly `channelCode` at ordinal 1 under the module name QMirvonInstaller.exe, carries
# its manifest asking for administrator rights, icon and version resource, and holds the
# channel "guanwang". It is hardened (ASLR, DEP; high-entropy ASLR for 64-bit; the 32-bit one
# large-address aware) and within the download size budget of its target.
set -euo pipefail

exe=$1
format=$2
channelstamp=$3

fail() {
    echo "check-win-exe: $exe: $*" >&2
    exit 1
}

[ -f "$exe" ] || fail "missing"
headers=$(x86_64-w64-mingw32-objdump -p "$exe") || fail "not a PE file objdump can read"

grep -q "file format $format\$" <<<"$headers" || fail "not $format"
grep -q "^Subsystem.*(Windows GUI)" <<<"$headers" || fail "not a Windows GUI program"

system_dlls=" advapi32 bcrypt comctl32 comdlg32 crypt32 d3d9 dwmapi gdi32 imm32 iphlpapi
kernel32 mpr msvcrt netapi32 ntdll ole32 oleaut32 secur32 setupapi shcore shell32 shlwapi
user32 userenv uxtheme version winmm winspool ws2_32 wtsapi32 "
while read -r dll; do
    name=$(tr 'A-Z' 'a-z' <<<"${dll%.*}")
    [[ "$system_dlls" == *[[:space:]]"$name"[[:space:]]* ]] || fail "imports $dll"
done < <(sed -n 's/^\tDLL Name: //p' <<<"$headers")

grep -q "^Name .* QMirvonInstaller.exe\$" <<<"$headers" || fail "export module name"
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | grep '^[[:space:]]\+\[')
[ "$(tr -s ' \t' ' ' <<<"$exports")" = " [ 0] channelCode" ] ||
    fail "exports other than channelCode: $exports"
grep -q "Ordinal Base 1" <<<"$headers" || fail "channelCode is not ordinal 1"

grep -q 'level="requireAdministrator"' "$exe" || fail "no manifest asking for administrator rights"
# Top-level resource types: icon images, icon group, version, manifest.
types=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" |
    sed -n 's/^[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p')
for type in 0x000003:icon 0x00000e:icon-group 0x000010:version 0x000018:manifest; do
    grep -qx "${type%%:*}" <<<"$types" || fail "no ${type#*:} resource"
done
# The version resource's strings are UTF-16. grep reads all of strings' output: with -q it
# would stop at the first match, strings would die of SIGPIPE, and pipefail would fail the
# check by chance.
[ "$(strings -el "$exe" | grep -cx "OriginalFilename")" -gt 0 ] || fail "no version strings"

flags=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers")
required="DYNAMIC_BASE NX_COMPAT"
case "$format" in
    pei-x86-64)
        required="$required HIGH_ENTROPY_VA"
        budget_kb=10000 ;;
    pei-i386)
        grep -q "large address aware" <<<"$headers" || fail "not large-address aware"
        budget_kb=9000 ;;
    *) fail "unknown format $format" ;;
esac
for flag in $required; do
    grep -qw "$flag" <<<"$flags" || fail "no $flag"
done

# A download of at most 10 MB (64-bit) and 9 MB (32-bit) with the demo product; the lean
# builds weigh 9.8 MB and 8.6 MB. On 64-bit the linker keeps every function that has
# unwind data, so there Qt's unused code stays in.
size=$(stat -c %s "$exe")
[ "$size" -le $((budget_kb * 1000)) ] ||
    fail "$size bytes, over the budget of a download ($budget_kb kB)"
[ "$("$channelstamp" "$exe")" = guanwang ] || fail "channel is not guanwang"
echo "check-win-exe: $exe: $format GUI program, system DLLs only, channelCode exported," \
    "hardened, $size bytes"
