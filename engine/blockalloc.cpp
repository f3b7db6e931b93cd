/*
 * Serves the decoder's allocations from a list of buffers, where freeing only clears a flag. The C
 * callbacks find their object through the embedded vtable, and the mutex guards the list.
 */
#include "blockalloc.h"

#include "platform.h"

#include <algorithm>

BlockAllocator::BlockAllocator()
    : m_vt { allocate, release }
{
}

BlockAllocator::~BlockAllocator()
{
    releaseKept();
}

void BlockAllocator::releaseKept()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Buffers in use move to the front, so the unused tail can be freed and erased in one go.
    const auto unused = std::partition(m_buffers.begin(), m_buffers.end(),
                                       [](const Buffer &b) { return b.inUse; });
    for (auto it = unused; it != m_buffers.end(); ++it) {
        platform::freeLargeBuffer(it->address, it->capacity);
    }
    m_buffers.erase(unused, m_buffers.end());
}

void *BlockAllocator::allocate(ISzAllocPtr p, size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    auto *self = Z7_CONTAINER_FROM_VTBL(p, BlockAllocator, m_vt);
    std::unique_lock<std::mutex> locker(self->m_mutex);
    Buffer *best = nullptr;
    for (Buffer &b : self->m_buffers) {
        // The smallest free buffer that fits wins: with 64 and 100 MB free, a request for 60 MB
        // takes the 64.
        if (!b.inUse && b.capacity >= size && (!best || b.capacity < best->capacity)) {
            best = &b;
        }
    }
    if (best) {
        best->inUse = true;
        return best->address;
    }
    // releaseKept() takes the same non-recursive mutex, so holding it here would deadlock.
    locker.unlock();
    self->releaseKept();
    void *address = platform::allocateLargeBuffer(size);
    if (address) {
        locker.lock();
        self->m_buffers.push_back(Buffer { address, size, true });
    }
    return address;
}

void BlockAllocator::release(ISzAllocPtr p, void *address)
{
    if (!address) {
        return;
    }
    auto *self = Z7_CONTAINER_FROM_VTBL(p, BlockAllocator, m_vt);
    std::unique_lock<std::mutex> locker(self->m_mutex);
    for (Buffer &b : self->m_buffers) {
        // An address not in the list is ignored.
        if (b.address == address) {
            b.inUse = false;
            return;
        }
    }
}
