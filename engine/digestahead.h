#pragma once

#include <QByteArray>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <7z.h>

#include <atomic>
#include <memory>

class QThread;

// Computes the MD5 digests of a solid block's files on a second thread, in archive
// order, straight from the decoder's buffer, so that the digest of the next file is
// ready while the current one is written. The buffer must stay unchanged until stop().
class DigestAhead
{
public:
    DigestAhead() = default;
    ~DigestAhead();
    DigestAhead(const DigestAhead &) = delete;
    DigestAhead &operator=(const DigestAhead &) = delete;

    // Starts on the files of `block` from `firstFile` on; `buffer` holds the block.
    void start(const CSzArEx *db, UInt32 block, UInt32 firstFile, const Byte *buffer);
    bool covers(UInt32 block, UInt32 file) const;
    // The raw digest of a covered file; waits until it is computed.
    QByteArray digest(UInt32 file);
    // Ends the thread; required before the decoder replaces or frees the buffer.
    void stop();

private:
    void run();

    const CSzArEx *m_db = nullptr;
    UInt32 m_block = 0;
    UInt32 m_first = 0;
    UInt32 m_end = 0;
    const Byte *m_buffer = nullptr;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_cancel{false};
    QMutex m_mutex;
    QWaitCondition m_ready;
    QVector<QByteArray> m_digests; // by file index - m_first; empty until computed
    UInt32 m_done = 0;             // files before m_first + m_done are computed
};
