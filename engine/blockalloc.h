#pragma once

#include <7zTypes.h>

#include <mutex>
#include <vector>

// The allocator the decoder gets for solid-block buffers. A buffer the decoder frees
// is kept and handed out again for the next block that fits, so that its pages are
// faulted in once per archive, not once per block. Buffers that no longer fit are
// given back before a new one is taken, so the memory held never exceeds the most
// buffers in use at once. Safe to use from several decoder threads.
class BlockAllocator {
public:
    BlockAllocator();
    ~BlockAllocator();
    BlockAllocator(const BlockAllocator &) = delete;
    BlockAllocator &operator=(const BlockAllocator &) = delete;

    ISzAllocPtr alloc() const { return &m_vt; }
    // Gives the buffers not in use back to the system.
    void releaseKept();

private:
    struct Buffer {
        void *address;
        size_t capacity;
        bool inUse;
    };

    static void *allocate(ISzAllocPtr p, size_t size);
    static void release(ISzAllocPtr p, void *address);

    ISzAlloc m_vt;
    std::mutex m_mutex;
    std::vector<Buffer> m_buffers;
};
