/*
 * Computes MD5 digests on its own thread, never reading past the bytes declared final. The
 * producer raises m_final through advance(), the thread raises m_done, and digest() waits for it;
 * one mutex and one condition variable serve both directions. abandon() wakes both sides.
 */
#include "followinghasher.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {
// What the hashing thread takes at a time: small enough to follow the filter closely.
const std::size_t kStep = 1 << 20;
} // namespace

bool FollowingHasher::start(const unsigned char *buffer, std::vector<Range> ranges)
{
    m_buffer = buffer;
    m_ranges = std::move(ranges);
    m_digests.assign(m_ranges.size(), QByteArray());
    m_thread = std::make_unique<OwnStackThread>([this] { run(); });
    if (!m_thread->start(kOwnThreadStackSize)) {
        m_thread.reset();
        return false;
    }
    return true;
}

FollowingHasher::~FollowingHasher()
{
    // The thread may be waiting for bytes that will not come, so it has to be woken before the
    // join.
    abandon();
    m_thread.reset(); // joins
}

void FollowingHasher::advance(std::size_t finalBytes)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // The mark never goes back, even if a smaller count is reported later.
    m_final = std::max(m_final, finalBytes);
    m_changed.notify_all();
}

void FollowingHasher::abandon()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_abandoned = true;
    m_changed.notify_all();
}

bool FollowingHasher::digest(std::size_t index, QByteArray *md5)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this, index] { return m_done > index || m_abandoned; });
    // m_done is tested again because abandonment also ends the wait; a digest finished before that
    // is still handed out.
    if (m_done <= index) {
        return false;
    }
    *md5 = m_digests[index];
    return true;
}

void FollowingHasher::run()
{
    for (std::size_t i = 0; i < m_ranges.size(); ++i) {
        const Range range = m_ranges[i];
        QCryptographicHash hash(QCryptographicHash::Md5);
        for (std::size_t at = range.offset, end = range.offset + range.size; at < end;) {
            // A range of 2.5 MiB is hashed in steps of 1, 1 and 0.5 MiB, each waiting only for its
            // own end.
            const std::size_t stepEnd = std::min(end, at + kStep);
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this, stepEnd] { return m_final >= stepEnd || m_abandoned; });
                if (m_final < stepEnd) {
                    return; // abandoned
                }
            }
            // Hashing runs outside the lock, so advance() is not held up by it.
            hash.addData(reinterpret_cast<const char *>(m_buffer + at), int(stepEnd - at));
            at = stepEnd;
        }
        std::lock_guard<std::mutex> locker(m_mutex);
        m_digests[i] = hash.result();
        m_done = i + 1;
        m_changed.notify_all();
    }
}
