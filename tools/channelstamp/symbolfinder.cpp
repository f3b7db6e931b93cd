/*
 * Turns the name of an exported buffer into the file offset at which its bytes can be overwritten.
 * Both finders work over a copy of the whole file in memory: they walk the symbol or export
 * tables, compare names through cString, and map the match's load address to a file offset through
 * the segments or sections. Header fields go through readAt, which refuses reads past the end. A
 * finder's offset counts only when it returns true; otherwise the error text says why.
 */
#include "symbolfinder.h"

#include <cstring>

namespace symbolfinder {

namespace {

// A failed read leaves the value untouched. Many callers ignore the result and rely on having set
// the variable to 0 first.
template<typename T> bool readAt(const Bytes &data, uint64_t offset, T *value)
{
    // Subtracting instead of adding keeps a huge offset from wrapping around. With 64 bytes of
    // data, a 4-byte read at 62 fails because only 2 remain.
    if (offset > data.size() || data.size() - offset < sizeof(T)) {
        return false;
    }
    // The offset may be unaligned, hence the copy. The bytes are taken in host order, so the
    // little-endian fields come out right on a little-endian host.
    std::memcpy(value, data.data() + offset, sizeof(T));
    return true;
}

} // namespace

std::string cString(const Bytes &data, uint64_t offset)
{
    std::string s;
    // An offset at or past the end gives an empty string, which never equals the symbol name.
    while (offset < data.size() && data[offset] != 0) {
        s += char(data[offset++]);
    }
    return s;
}

// ELF64 little-endian: the symbol's address mapped to its file offset by the loadable
// segment that holds it.
bool findInElf(const Bytes &data, uint64_t *fileOffset, std::string *error)
{
    // 64 bytes is the full ELF64 header, so the header reads below cannot fail.
    if (data.size() < 64 || data[4] != 2 || data[5] != 1) {
        *error = "only 64-bit little-endian ELF files are supported";
        return false;
    }
    uint64_t shoff = 0, phoff = 0;
    uint16_t shentsize = 0, shnum = 0, phentsize = 0, phnum = 0;
    readAt(data, 0x20, &phoff);
    readAt(data, 0x28, &shoff);
    readAt(data, 0x36, &phentsize);
    readAt(data, 0x38, &phnum);
    readAt(data, 0x3A, &shentsize);
    readAt(data, 0x3C, &shnum);

    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t sh = shoff + uint64_t(i) * shentsize;
        uint32_t type = 0, link = 0;
        uint64_t offset = 0, size = 0, entsize = 0;
        if (!readAt(data, sh + 4, &type) || !readAt(data, sh + 0x18, &offset)
            || !readAt(data, sh + 0x20, &size) || !readAt(data, sh + 0x28, &link)
            || !readAt(data, sh + 0x38, &entsize)) {
            break;
        }
        const uint32_t kSymtab = 2, kDynsym = 11;
        // 24 bytes is one ELF64 symbol. Refusing less also rules out an entry size of 0, with
        // which the loop below would never advance.
        if ((type != kDynsym && type != kSymtab) || entsize < 24) {
            continue;
        }
        uint64_t strOffset = 0;
        // A table that runs past the end of the file is not read: its size is the file's
        // word, and counting through it would take as long as that says.
        if (!readAt(data, shoff + uint64_t(link) * shentsize + 0x18, &strOffset)
            || offset > data.size() || size > data.size() - offset) {
            continue;
        }
        // Compares the bytes left with one entry, so a partial last entry is skipped: 70 bytes of
        // 24-byte entries yield two.
        for (uint64_t s = offset; entsize <= offset + size - s; s += entsize) {
            uint32_t name = 0;
            uint64_t value = 0, symSize = 0;
            readAt(data, s, &name);
            readAt(data, s + 8, &value);
            readAt(data, s + 16, &symSize);
            if (cString(data, strOffset + name) != kSymbol) {
                continue;
            }
            // The first symbol of that name decides: a wrong size ends the search.
            if (symSize != kBufferSize) {
                *error = "channelCode has " + std::to_string(symSize) + " bytes, expected 24";
                return false;
            }
            for (uint16_t p = 0; p < phnum; ++p) {
                const uint64_t ph = phoff + uint64_t(p) * phentsize;
                uint32_t ptype = 0;
                uint64_t pOffset = 0, pVaddr = 0, pFilesz = 0;
                readAt(data, ph, &ptype);
                readAt(data, ph + 8, &pOffset);
                readAt(data, ph + 16, &pVaddr);
                readAt(data, ph + 32, &pFilesz);
                // Type 1 is a loadable segment. The whole buffer must lie in its file-backed part,
                // since zero-filled memory has no bytes to stamp. With address 0x1000 and file
                // size 0x200, a 24-byte buffer may start no later than 0x11E8.
                if (ptype == 1 && value >= pVaddr && symSize <= pFilesz
                    && value - pVaddr <= pFilesz - symSize) {
                    const uint64_t at = pOffset + (value - pVaddr);
                    // The first test catches a sum that wrapped around.
                    if (at < pOffset || at > data.size() || data.size() - at < kBufferSize) {
                        break;
                    }
                    *fileOffset = at;
                    return true;
                }
            }
            *error = "channelCode is not stored in the file";
            return false;
        }
    }
    *error = "no symbol channelCode in the file's symbol tables";
    return false;
}

// PE32 or PE32+: the export named channelCode, its RVA mapped through the sections.
bool findInPe(const Bytes &data, uint64_t *fileOffset, std::string *error)
{
    uint32_t peOffset = 0;
    uint32_t signature = 0;
    if (!readAt(data, 0x3C, &peOffset) || !readAt(data, peOffset, &signature)
        || signature != 0x00004550) {
        *error = "not a PE file";
        return false;
    }
    const uint64_t coff = peOffset + 4;
    uint16_t sections = 0, optSize = 0, magic = 0;
    readAt(data, coff + 2, &sections);
    readAt(data, coff + 16, &optSize);
    const uint64_t opt = coff + 20;
    readAt(data, opt, &magic);
    // The data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one;
    // the export directory is the first.
    const uint64_t dataDirs = opt + (magic == 0x20b ? 112 : 96);
    uint32_t exportRva = 0;
    readAt(data, dataDirs, &exportRva);
    const uint64_t sectionTable = opt + optSize;

    auto rvaToOffset = [&](uint32_t rva, uint64_t *out) {
        for (uint16_t i = 0; i < sections; ++i) {
            const uint64_t sh = sectionTable + uint64_t(i) * 40;
            uint32_t vsize = 0, vaddr = 0, rawSize = 0, rawPtr = 0;
            readAt(data, sh + 8, &vsize);
            readAt(data, sh + 12, &vaddr);
            readAt(data, sh + 16, &rawSize);
            readAt(data, sh + 20, &rawPtr);
            // Bounded by the raw size, as only those bytes are in the file. With address 0x2000,
            // raw size 0x600 and raw pointer 0x1400, RVA 0x2010 gives 0x1410 and 0x2600 is
            // refused. The result may still lie past the file's end, which the users of it check.
            if (rva >= vaddr && uint64_t(rva) < uint64_t(vaddr) + rawSize) {
                *out = uint64_t(rawPtr) + (rva - vaddr);
                return true;
            }
        }
        return false;
    };

    uint64_t exportDir = 0;
    if (!exportRva || !rvaToOffset(exportRva, &exportDir)) {
        *error = "the executable exports nothing";
        return false;
    }
    uint32_t nameCount = 0, functionsRva = 0, namesRva = 0, ordinalsRva = 0;
    readAt(data, exportDir + 24, &nameCount);
    readAt(data, exportDir + 28, &functionsRva);
    readAt(data, exportDir + 32, &namesRva);
    readAt(data, exportDir + 36, &ordinalsRva);
    uint64_t functions = 0, names = 0, ordinals = 0;
    if (!rvaToOffset(functionsRva, &functions) || !rvaToOffset(namesRva, &names)
        || !rvaToOffset(ordinalsRva, &ordinals)) {
        *error = "damaged export directory";
        return false;
    }
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint32_t nameRva = 0;
        uint64_t nameOffset = 0;
        // The count is the file's word: the names end where the file does.
        if (!readAt(data, names + 4 * uint64_t(i), &nameRva)) {
            break;
        }
        if (!rvaToOffset(nameRva, &nameOffset) || cString(data, nameOffset) != kSymbol) {
            continue;
        }
        uint16_t ordinal = 0;
        uint32_t symbolRva = 0;
        // Names and ordinals run in parallel, and the ordinal indexes the function table: ordinal
        // 5 reads the RVA at byte 20.
        readAt(data, ordinals + 2 * uint64_t(i), &ordinal);
        readAt(data, functions + 4 * uint64_t(ordinal), &symbolRva);
        // An export carries no size, so only the room for the buffer can be checked.
        if (!rvaToOffset(symbolRva, fileOffset) || *fileOffset + kBufferSize > data.size()) {
            *error = "channelCode is not stored in the file";
            return false;
        }
        return true;
    }
    *error = "no export named channelCode";
    return false;
}

} // namespace symbolfinder
