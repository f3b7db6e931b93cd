/*
 * Acquires the mutexes in a fixed order and gives them back by mode. lock waits for the writer
 * mutex, then hands over to lockForRead, which claims one numbered mutex and lets the writer mutex
 * go, or to lockForWrite, which waits for the reader mutexes that exist and keeps the writer
 * mutex. m_mode is set only after success and tells unlock which handles to release.
 */
#include "namedmutexlock.h"

#include <cassert>

#include <windows.h>

namespace platform {

NamedMutexLock::NamedMutexLock(WarningSink warn)
    : m_warn(std::move(warn))
{
}

NamedMutexLock::~NamedMutexLock()
{
    // Has to come first, since releasing a write lock still needs the writer handle closed below.
    unlock();
    if (m_writerMutex) {
        CloseHandle(m_writerMutex);
    }
}

void NamedMutexLock::warn(const char *message, unsigned long systemError)
{
    if (m_warn) {
        m_warn(message, systemError);
    }
}

// index -1 is the writer mutex. Opening only reports a missing mutex as none, silently.
void *NamedMutexLock::mutexHandle(int index, bool create)
{
    std::wstring name = m_name;
    if (index >= 0) {
        name += std::to_wstring(index);
    }
    if (create) {
        HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!handle) {
            warn("QtLockedFile::lock(): CreateMutex failed", GetLastError());
        }
        return handle;
    }
    HANDLE handle = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    if (!handle) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            warn("QtLockedFile::lock(): OpenMutex failed", error);
        }
    }
    return handle;
}

bool NamedMutexLock::waitMutex(void *handle, bool block)
{
    switch (WaitForSingleObject(handle, block ? INFINITE : 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return true;
    case WAIT_TIMEOUT:
        return false;
    default:
        warn("QtLockedFile::lock(): WaitForSingleObject failed");
        return false;
    }
}

bool NamedMutexLock::lock(Mode mode, bool block)
{
    if (mode == Mode::None) {
        return unlock();
    }
    if (mode == m_mode) {
        return true;
    }
    // Changing from read to write is not atomic: the old lock goes first, so another process may
    // get in between, and if the new lock fails the object holds nothing.
    if (m_mode != Mode::None) {
        unlock();
    }
    // Made once and kept until destruction, so a name set later no longer reaches the writer
    // mutex.
    if (!m_writerMutex) {
        m_writerMutex = mutexHandle(-1, true);
        if (!m_writerMutex) {
            return false;
        }
    }
    if (!waitMutex(m_writerMutex, block)) {
        return false;
    }
    const bool ok = mode == Mode::Read ? lockForRead() : lockForWrite(block);
    if (ok) {
        m_mode = mode;
    }
    return ok;
}

// Called holding the writer mutex; gives it back in every case.
bool NamedMutexLock::lockForRead()
{
    bool ok = true;
    int index = 0;
    // Looks for the first slot that is missing or free. With live readers on 0 and 1 and no mutex
    // 2, the waits on 0 and 1 time out, opening 2 gives null, and 2 is created below.
    for (; index < MaxReaders; ++index) {
        m_readerMutex = mutexHandle(index, false);
        if (!m_readerMutex || waitMutex(m_readerMutex, false)) {
            break;
        }
        CloseHandle(m_readerMutex);
        m_readerMutex = nullptr;
    }
    if (index == MaxReaders) {
        warn("QtLockedFile::lock(): too many readers");
        ok = false;
    } else if (!m_readerMutex) {
        // The writer mutex is still held, so no other locker going through lock can claim this
        // index meanwhile.
        m_readerMutex = mutexHandle(index, true);
        ok = m_readerMutex && waitMutex(m_readerMutex, false);
    }
    if (!ok && m_readerMutex) {
        CloseHandle(m_readerMutex);
        m_readerMutex = nullptr;
    }
    ReleaseMutex(m_writerMutex);
    return ok;
}

// Called holding the writer mutex; keeps it on success.
bool NamedMutexLock::lockForWrite(bool block)
{
    assert(m_readerMutexes.empty() && "rmutexes.isEmpty()");
    // The scan covers the whole range because the numbers can have gaps: reader 0 may have left
    // while reader 1 still holds its mutex. New readers cannot join during the scan, as they need
    // the writer mutex first. MaxReaders is 64, the most handles WaitForMultipleObjects accepts.
    for (int index = 0; index < MaxReaders; ++index) {
        if (HANDLE handle = mutexHandle(index, false)) {
            m_readerMutexes.push_back(handle);
        }
    }
    if (m_readerMutexes.empty()) {
        return true;
    }
    const DWORD count = DWORD(m_readerMutexes.size());
    const DWORD result
        = WaitForMultipleObjects(count, m_readerMutexes.data(), TRUE, block ? INFINITE : 0);
    // Waiting for all, any value in either documented range means every mutex is now
    // ours; an abandoned one only says that some reader died holding it.
    if (result < WAIT_OBJECT_0 + count
        || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count)) {
        return true;
    }
    if (result != WAIT_TIMEOUT) {
        warn("QtLockedFile::lock(): WaitForMultipleObjects failed");
    }
    for (void *handle : m_readerMutexes) {
        ReleaseMutex(handle);
        CloseHandle(handle);
    }
    m_readerMutexes.clear();
    ReleaseMutex(m_writerMutex);
    return false;
}

bool NamedMutexLock::unlock()
{
    if (m_mode == Mode::None) {
        return true;
    }
    if (m_mode == Mode::Read) {
        ReleaseMutex(m_readerMutex);
        CloseHandle(m_readerMutex);
        m_readerMutex = nullptr;
    } else {
        for (void *handle : m_readerMutexes) {
            ReleaseMutex(handle);
            CloseHandle(handle);
        }
        m_readerMutexes.clear();
        // The writer mutex goes last, so the next locker finds the reader mutexes already
        // released.
        ReleaseMutex(m_writerMutex);
    }
    m_mode = Mode::None;
    return true;
}

} // namespace platform
