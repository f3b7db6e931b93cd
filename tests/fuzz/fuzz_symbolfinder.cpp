// channelstamp's symbol table readers over any file: ELF and PE, as the tool tries them.
// An offset they give must leave room for the whole buffer within the file.
#include "symbolfinder.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const symbolfinder::Bytes file(data, data + size);
    std::string error;
    for (auto find : { symbolfinder::findInElf, symbolfinder::findInPe }) {
        std::uint64_t offset = 0;
        if (find(file, &offset, &error)) {
            if (offset > size || size - offset < symbolfinder::kBufferSize) {
                __builtin_trap();
            }
            symbolfinder::cString(file, offset);
        }
    }
    return 0;
}
