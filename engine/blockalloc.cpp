#include "blockalloc.h"

#include "platform.h"

#include <cstdlib>

namespace {

// Requests from this size on are block buffers; the decoder's own tables stay far below.
const size_t kBlockThreshold = size_t(8) << 20;

struct KeptBlock
{
    void *address = nullptr;
    size_t capacity = 0;
    bool inUse = false;
};

KeptBlock g_kept;

void *blockAlloc(ISzAllocPtr, size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    if (size < kBlockThreshold) {
        return std::malloc(size);
    }
    if (!g_kept.inUse && g_kept.address && g_kept.capacity >= size) {
        g_kept.inUse = true;
        return g_kept.address;
    }
    if (!g_kept.inUse) {
        // A larger block replaces the kept one, so peak memory stays one block.
        platform::freeLargeBuffer(g_kept.address, g_kept.capacity);
        g_kept = KeptBlock();
        void *address = platform::allocateLargeBuffer(size);
        if (address) {
            g_kept = KeptBlock{address, size, true};
        }
        return address;
    }
    return std::malloc(size);
}

void blockFree(ISzAllocPtr, void *address)
{
    if (address && address == g_kept.address) {
        g_kept.inUse = false;
        return;
    }
    std::free(address);
}

} // namespace

ISzAlloc blockAllocator()
{
    return ISzAlloc{blockAlloc, blockFree};
}

void releaseBlockAllocator()
{
    if (!g_kept.inUse) {
        platform::freeLargeBuffer(g_kept.address, g_kept.capacity);
        g_kept = KeptBlock();
    }
}
