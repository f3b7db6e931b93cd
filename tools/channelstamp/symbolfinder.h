#pragma once

// Finds the exported channel buffer in a built installer by the executable's own symbol
// table. The file is outside input (whoever built or served it): every offset and length
// it holds is checked against its size.

#include "channeltag.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace symbolfinder {

using Bytes = std::vector<unsigned char>;

// The exported buffer's name and size.
constexpr char kSymbol[] = "channelCode";
constexpr std::size_t kBufferSize = channeltag::kBufferBytes;

// The zero-terminated text at `offset`, cut at the end of the data.
std::string cString(const Bytes &data, std::uint64_t offset);

// The buffer's file offset, by the ELF dynamic symbols or the PE export directory; false
// with the reason in `error` when the file has none that lies within it.
bool findInElf(const Bytes &data, std::uint64_t *fileOffset, std::string *error);
bool findInPe(const Bytes &data, std::uint64_t *fileOffset, std::string *error);

} // namespace symbolfinder
