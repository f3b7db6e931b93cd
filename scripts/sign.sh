#!/usr/bin/env bash
# Signs a built (and stamped) installer with Authenticode, SHA-256, and verifies the result.
#
#   sign.sh KEY... [--timestamp URL] [--ca FILE] IN.exe [OUT.exe] [-- OSSLSIGNCODE-ARGS...]
#
# KEY is one of
#   --pkcs12 FILE [--pass-file FILE]            a PKCS#12 file (.pfx, .p12)
#   --cert FILE --key FILE [--pass-file FILE]   a certificate chain and its private key (PEM/DER)
# or, for a key on a hardware token, osslsigncode's own options after "--" (-pkcs11module,
# -pkcs11cert, -key). --timestamp asks an RFC 3161 server to countersign, so the signature
# stays valid after the certificate expires. --ca names the certificates the verification
# trusts (by default the system's). OUT is IN when not given.
#
# The signature reserves the tag area that `channelstamp --tag` later writes a channel
# into without the key: osslsigncode's unauthenticated blob, which the digest leaves out.
set -euo pipefail

usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

key=()
verify=()
files=()
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --pkcs12) key+=(-pkcs12 "$2"); shift 2 ;;
        --cert) key+=(-certs "$2"); shift 2 ;;
        --key) key+=(-key "$2"); shift 2 ;;
        --pass-file) key+=(-readpass "$2"); shift 2 ;;
        --timestamp) key+=(-ts "$2"); shift 2 ;;
        --ca) verify+=(-CAfile "$2"); shift 2 ;;
        --) shift; extra=("$@"); break ;;
        -*) usage ;;
        *) files+=("$1"); shift ;;
    esac
done
[ "${#files[@]}" -ge 1 ] && [ "${#files[@]}" -le 2 ] || usage
[ "${#key[@]}" -gt 0 ] || [ "${#extra[@]}" -gt 0 ] || usage
in=${files[0]}
out=${files[1]:-$in}

command -v osslsigncode >/dev/null || {
    echo "sign: osslsigncode is missing; scripts/setup.sh installs it" >&2
    exit 1
}

# Written beside the target and renamed over it only once it verifies.
tmp=$(mktemp "$out.signing.XXXXXX")
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp"
osslsigncode sign "${key[@]}" "${extra[@]}" -h sha256 -addUnauthenticatedBlob \
    -in "$in" -out "$tmp" >/dev/null
if ! report=$(osslsigncode verify "${verify[@]}" -in "$tmp" 2>&1); then
    echo "$report" >&2
    echo "sign: $in: the signed file does not verify; $out is left as it was" >&2
    exit 1
fi
mv -f "$tmp" "$out"
echo "sign: $out signed and verified"
