// The registry store's reader over any file content. What it accepts must be written back
// as a file that reads again as the same store.
#include "regstore.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    platform::regstore::Store store;
    std::wstring error;
    if (!store.parse(text, &error)) {
        return 0;
    }
    const std::string written = store.serialize();
    platform::regstore::Store again;
    if (!again.parse(written, &error) || again.serialize() != written) {
        __builtin_trap();
    }
    return 0;
}
