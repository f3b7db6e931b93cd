#pragma once

// The channel tag of a signed installer: a channel code written after signing into the
// tag area that signing reserves in the unauthenticated part of the signature, which the
// signature's digest does not cover. The area is osslsigncode's unauthenticated data blob
// (-addUnauthenticatedBlob), an attribute of fixed size in the signer's unauthenticated
// attributes, so writing a tag changes neither the file's size nor any length in it.
//
// Whoever can change the file can change the exported buffer as well, so the tag is
// trusted no more than the buffer; it is outside input all the same, and the reader
// checks every offset and length it meets. Qt-free: the stamping tool shares it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace channeltag {

// The exported buffer `channelCode` that carries the built-in channel: its size, zero
// terminator included. The installer defines it, channelstamp writes it.
constexpr std::size_t kBufferBytes = 24;

// At most 23 bytes, as the exported buffer holds, of a set that is safe in a file name,
// a registry value and a log line.
constexpr std::size_t kMaxCodeBytes = kBufferBytes - 1;
bool isValidCode(const std::string &code);

// The tag as written into the area: magic, one length byte, the code zero-padded.
constexpr std::size_t kTagBytes = 16 + 1 + kMaxCodeBytes;
std::string encodeTag(const std::string &code);

// PE headers are looked for within the file's first bytes only.
constexpr std::size_t kHeaderBytes = 4096;
// A signature with its chain and a timestamp takes some KiB; a larger table is not read.
constexpr std::uint32_t kMaxCertificateTable = 1024 * 1024;

enum class Outcome {
    Tagged, // code holds the tag's channel
    NotPe, // not a Windows executable (the Linux build)
    ReadFailed,
    Unsigned, // a PE without a certificate table
    TablePastEnd, // the certificate table points past the end of the file
    TableTooLarge,
    NotAuthenticode, // the table's first entry is no Authenticode signature
    NoTagArea, // signed without the reserved area
    AreaCutShort, // the area runs past the end of the signature
    Untagged, // the area holds no tag yet
    WrongMagic, // from here on the area holds something that is not a valid tag
    BadLength,
    ByteOutsideSet,
    BytesAfterCode,
};

struct Result {
    Outcome outcome = Outcome::NotPe;
    std::string code; // Tagged only
    // Where a tag is written (Tagged, Untagged and the bad tags after it) and where the PE
    // checksum lives (any PE).
    std::uint64_t tagOffset = 0;
    std::uint64_t checksumOffset = 0;
};

// Whether the file has a tag area that a tag can be written into.
bool hasTagArea(Outcome outcome);

// Reads `size` bytes at `offset` of the file into `out`; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char *out)>;

// Finds and checks the tag of a file of `fileSize` bytes. It reads the headers and then
// the certificate table, each read bounded by the constants above and by the file's size.
Result readTag(const ReadAt &readAt, std::uint64_t fileSize);

// The PE image checksum of `data` (the checksum field itself counted as zero), as the
// loader and the signing tools compute it.
std::uint32_t peChecksum(const unsigned char *data, std::size_t size, std::uint64_t checksumOffset);

} // namespace channeltag
