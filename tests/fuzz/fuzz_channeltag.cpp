// The channel tag reader over any file, as the installer reads its own executable. The
// places it names for a tag and for the checksum must lie within the file, and a code it
// takes must be one the stamping tool could have written.
#include "channeltag.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto readAt = [data, size](std::uint64_t offset, std::size_t length, unsigned char *out) {
        if (offset > size || size - offset < length) {
            return false;
        }
        std::memcpy(out, data + offset, length);
        return true;
    };
    const channeltag::Result result = channeltag::readTag(readAt, size);
    if (channeltag::hasTagArea(result.outcome)
        && (result.tagOffset > size || size - result.tagOffset < channeltag::kTagBytes
            || result.checksumOffset > size || size - result.checksumOffset < 4)) {
        __builtin_trap();
    }
    if (result.outcome == channeltag::Outcome::Tagged && !channeltag::isValidCode(result.code)) {
        __builtin_trap();
    }
    return 0;
}
