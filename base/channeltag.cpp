/*
 * Finds, checks and builds the channel code kept inside a Windows executable's signature. readTag
 * walks from the DOS header through the optional header and the certificate table to the reserved
 * area, and stops at the first step that does not hold, with the Outcome for it. It gets its bytes
 * through the caller's readAt, in at most two reads. parseTag accepts the layout that encodeTag
 * builds, and peChecksum needs the checksumOffset that readTag reports. No state is kept between
 * calls.
 */
#include "channeltag.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace channeltag {

namespace {

const char kMagic[] = "MirvonChannelTag";
static_assert(sizeof kMagic - 1 == 16, "the magic fills the tag's first 16 bytes");

// The DER head of osslsigncode's blob attribute: its object identifier
// 1.3.6.1.4.1.42921.1.2.1, a set of one UTF8String of 1024 bytes, and the text the blob
// starts with. The tag follows that text; the blob ends with kAreaEnd.
const unsigned char kAnchor[]
    = { 0x06, 0x0b, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xcf, 0x29, 0x01, 0x02, 0x01,
        0x31, 0x82, 0x04, 0x04, 0x0c, 0x82, 0x04, 0x00, '-',  '-',  '-',  'B',  'E',
        'G',  'I',  'N',  '_',  'B',  'L',  'O',  'B',  '-',  '-',  '-' };
// 2 + 11 bytes of object identifier, 4 of set header and 4 of string header make 21; the 16 bytes
// after them are the opening text, so kBeginBytes is 16.
const std::size_t kAreaStart = 21; // offset of the blob's text in kAnchor
const std::size_t kAreaBytes = 1024;
const char kAreaEnd[] = "---END_BLOB---"; // followed by a zero byte
const std::size_t kBeginBytes = sizeof kAnchor - kAreaStart;

const std::uint16_t kRevision2 = 0x0200;
const std::uint16_t kPkcsSignedData = 0x0002;
const std::uint32_t kCertificateDirectory = 4;

std::uint16_t le16(const unsigned char *p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

bool inCodeSet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
        || c == '.' || c == '-';
}

// Takes the result by value, so a checksumOffset found before the failing step still reaches the
// caller.
Result withOutcome(Result result, Outcome outcome)
{
    result.outcome = outcome;
    return result;
}

// The tag's fields, once the area is known.
Outcome parseTag(const unsigned char *tag, std::string *code)
{
    // Tested before the magic, or a blank area would be reported as WrongMagic.
    if (std::all_of(tag, tag + kTagBytes, [](unsigned char c) { return c == 0; })) {
        return Outcome::Untagged;
    }
    if (std::memcmp(tag, kMagic, 16) != 0) {
        return Outcome::WrongMagic;
    }
    const std::size_t length = tag[16];
    if (length == 0 || length > kMaxCodeBytes) {
        return Outcome::BadLength;
    }
    const unsigned char *text = tag + 17;
    if (!std::all_of(text, text + length, inCodeSet)) {
        return Outcome::ByteOutsideSet;
    }
    // The padding must be zero to the end of the tag: after an 8-byte code, the other 15 bytes are
    // checked.
    if (!std::all_of(text + length, text + kMaxCodeBytes, [](unsigned char c) { return c == 0; })) {
        return Outcome::BytesAfterCode;
    }
    code->assign(reinterpret_cast<const char *>(text), length);
    return Outcome::Tagged;
}

} // namespace

bool isValidCode(const std::string &code)
{
    return !code.empty() && code.size() <= kMaxCodeBytes
        && std::all_of(code.begin(), code.end(),
                       [](char c) { return inCodeSet(static_cast<unsigned char>(c)); });
}

// The code must already satisfy isValidCode: its size goes into one byte, and the resize pads or
// cuts to 40 bytes without complaint.
std::string encodeTag(const std::string &code)
{
    std::string tag(kMagic, 16);
    tag += char(code.size());
    tag += code;
    tag.resize(kTagBytes, '\0');
    return tag;
}

bool hasTagArea(Outcome outcome)
{
    // Relies on the order of the enumerators: an outcome without a writable area has to stand
    // before Untagged.
    return outcome == Outcome::Tagged || outcome >= Outcome::Untagged;
}

Result readTag(const ReadAt &readAt, std::uint64_t fileSize)
{
    Result result;
    std::vector<unsigned char> headers(
        std::size_t(std::min<std::uint64_t>(fileSize, kHeaderBytes)));
    // The field at 0x3C, read below, ends at byte 64.
    if (headers.size() < 64) {
        return withOutcome(result, Outcome::NotPe);
    }
    if (!readAt(0, headers.size(), headers.data())) {
        return withOutcome(result, Outcome::ReadFailed);
    }
    const unsigned char *h = headers.data();
    if (h[0] != 'M' || h[1] != 'Z') {
        return withOutcome(result, Outcome::NotPe);
    }
    // Offsets into the headers, each checked against what was read.
    const std::uint64_t pe = le32(h + 0x3C);
    // Skips the 4-byte signature and the 20-byte file header. The 64-bit sum cannot wrap, even for
    // the largest 32-bit offset.
    const std::uint64_t optional = pe + 4 + 20;
    if (optional + 2 > headers.size() || std::memcmp(h + pe, "PE\0\0", 4) != 0) {
        return withOutcome(result, Outcome::NotPe);
    }
    const std::uint16_t optionalSize = le16(h + pe + 4 + 16);
    const std::uint16_t magic = le16(h + optional);
    if (magic != 0x10b && magic != 0x20b) {
        return withOutcome(result, Outcome::NotPe);
    }
    // The directory count sits at 108 in a PE32+ optional header and at 92 in a PE32 one; the
    // 8-byte directory entries follow it.
    const std::uint64_t countField = optional + (magic == 0x20b ? 108 : 92);
    const std::uint64_t entry = countField + 4 + 8 * kCertificateDirectory;
    if (entry + 8 > headers.size() || entry + 8 > optional + optionalSize) {
        return withOutcome(result, Outcome::NotPe);
    }
    // Set before the signature is looked at, so unsigned files report it too; the offset 64 is the
    // same in both header formats.
    result.checksumOffset = optional + 64;
    if (le32(h + countField) <= kCertificateDirectory) {
        return withOutcome(result, Outcome::Unsigned);
    }
    // The certificate table's entry holds a file offset, not an address.
    const std::uint64_t tableOffset = le32(h + entry);
    const std::uint32_t tableSize = le32(h + entry + 4);
    if (tableOffset == 0 && tableSize == 0) {
        return withOutcome(result, Outcome::Unsigned);
    }
    // The offset is compared first, so the subtraction cannot wrap: in a 1000-byte file, a table
    // at 900 may have at most 100 bytes.
    if (tableOffset > fileSize || tableSize > fileSize - tableOffset) {
        return withOutcome(result, Outcome::TablePastEnd);
    }
    // Checked before the buffer is allocated, because the size comes from the file.
    if (tableSize > kMaxCertificateTable) {
        return withOutcome(result, Outcome::TableTooLarge);
    }
    if (tableSize < 8) {
        return withOutcome(result, Outcome::NotAuthenticode);
    }
    std::vector<unsigned char> table(tableSize);
    if (!readAt(tableOffset, table.size(), table.data())) {
        return withOutcome(result, Outcome::ReadFailed);
    }
    // The first entry, a WIN_CERTIFICATE: its length counts its 8-byte header.
    const std::uint32_t length = le32(table.data());
    if (length < 8 || length > tableSize || le16(table.data() + 4) != kRevision2
        || le16(table.data() + 6) != kPkcsSignedData) {
        return withOutcome(result, Outcome::NotAuthenticode);
    }
    const unsigned char *begin = table.data() + 8;
    // The search ends with the first entry, not with the table, so later entries are not searched.
    const unsigned char *end = table.data() + length;
    const unsigned char *anchor = std::search(begin, end, kAnchor, kAnchor + sizeof kAnchor);
    if (anchor == end) {
        return withOutcome(result, Outcome::NoTagArea);
    }
    const unsigned char *area = anchor + kAreaStart;
    if (std::uint64_t(end - area) < kAreaBytes) {
        return withOutcome(result, Outcome::AreaCutShort);
    }
    // sizeof counts the terminator, so the 15 closing bytes must start at offset 1009 of the area.
    const unsigned char *areaEnd = area + kAreaBytes - sizeof kAreaEnd;
    if (std::memcmp(areaEnd, kAreaEnd, sizeof kAreaEnd) != 0) {
        return withOutcome(result, Outcome::AreaCutShort);
    }
    const unsigned char *tag = area + kBeginBytes;
    // Turns the position in the table buffer into a file offset, and is set whatever parseTag then
    // makes of the content.
    result.tagOffset = tableOffset + std::uint64_t(tag - table.data());
    result.outcome = parseTag(tag, &result.code);
    return result;
}

std::uint32_t peChecksum(const unsigned char *data, std::size_t size, std::uint64_t checksumOffset)
{
    // 16-bit words summed with the carries folded back in, then the file's length added.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        // The checksum field is two words, left out so that the stored value does not affect the
        // result; the loop visits even offsets, so checksumOffset is expected to be even.
        if (i == checksumOffset || i == checksumOffset + 2) {
            continue;
        }
        sum += le16(data + i);
    }
    if (size % 2) {
        sum += data[size - 1];
    }
    // Repeats because a fold can carry again: 0x2ffff becomes 0x10001, then 2.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return std::uint32_t(sum + size);
}

} // namespace channeltag
