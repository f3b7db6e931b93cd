#pragma once

#include "ownstackthread.h"

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// Hashes the files of a block on a thread of its own while the block's bytes are still
// being made final from its start on (the executable filter runs front to back), so that
// the MD5 of a large file is not left to run alone after the filter and the CRC. The
// thread that finishes the block says how far its bytes are final; the files' digests
// come out in order.
class FollowingHasher {
public:
    struct Range {
        std::size_t offset;
        std::size_t size;
    };

    // `ranges` lie in `buffer` in ascending order. False when no thread could be started:
    // the caller then hashes on its own.
    bool start(const unsigned char *buffer, std::vector<Range> ranges);
    ~FollowingHasher();

    // Bytes [0, finalBytes) of the buffer are final.
    void advance(std::size_t finalBytes);
    // The block failed: no more bytes become final.
    void abandon();
    // Waits for range `index`'s digest; false once abandoned before it was done.
    bool digest(std::size_t index, QByteArray *md5);

private:
    void run();

    const unsigned char *m_buffer = nullptr;
    std::vector<Range> m_ranges;
    std::vector<QByteArray> m_digests;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_final = 0;
    std::size_t m_done = 0; // ranges hashed
    bool m_abandoned = false;
    std::unique_ptr<OwnStackThread> m_thread;
};
