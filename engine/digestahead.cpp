/*
 * Hashes a block's files on a worker thread while the caller asks for digests in file order.
 * start() sets all the fields before the thread runs, after which m_digests and m_done are shared
 * under the mutex.
 */
#include "digestahead.h"

#include <QCryptographicHash>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

DigestAhead::~DigestAhead()
{
    stop();
}

void DigestAhead::start(const CSzArEx *db, UInt32 block, UInt32 firstFile, const Byte *buffer)
{
    stop();
    m_db = db;
    m_block = block;
    m_first = firstFile;
    // If the block's files begin at 10, the next block's at 14 and firstFile is 11, files 11 to 13
    // are covered and three digests reserved.
    m_end = db->FolderToFile[block + 1];
    m_buffer = buffer;
    m_cancel = false;
    m_done = 0;
    m_digests = QVector<QByteArray>(int(m_end - m_first));
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->start();
}

bool DigestAhead::covers(UInt32 block, UInt32 file) const
{
    return m_thread && m_block == block && file >= m_first && file < m_end;
}

QByteArray DigestAhead::digest(UInt32 file)
{
    QMutexLocker locker(&m_mutex);
    // With m_first 11, file 12 is ready once m_done is 2. The loop also absorbs wakeups for
    // earlier files.
    while (m_first + m_done <= file) {
        m_ready.wait(&m_mutex);
    }
    return m_digests.at(int(file - m_first));
}

void DigestAhead::stop()
{
    if (!m_thread) {
        return;
    }
    m_cancel = true;
    m_thread->wait();
    m_thread.reset();
}

void DigestAhead::run()
{
    const UInt64 blockStart = m_db->UnpackPositions[m_db->FolderToFile[m_block]];
    const int kPiece = 1 << 30; // addData takes an int
    for (UInt32 file = m_first; file < m_end && !m_cancel; ++file) {
        QByteArray result;
        // A file without data in this block gets an empty digest but is still counted, which keeps
        // m_done in step with the file index.
        if (m_db->FileToFolder[file] == m_block) {
            // Unpack positions run through the whole archive, so the block's own start is
            // subtracted to get the offset in the buffer.
            const Byte *data = m_buffer + (m_db->UnpackPositions[file] - blockStart);
            const UInt64 size = SzArEx_GetFileSize(m_db, file);
            QCryptographicHash hash(QCryptographicHash::Md5);
            for (UInt64 done = 0; done < size && !m_cancel;) {
                const int n = int(std::min<UInt64>(size - done, UInt64(kPiece)));
                hash.addData(reinterpret_cast<const char *>(data + done), n);
                done += UInt64(n);
            }
            result = hash.result();
        }
        QMutexLocker locker(&m_mutex);
        m_digests[int(file - m_first)] = result;
        ++m_done;
        m_ready.wakeAll();
    }
}
