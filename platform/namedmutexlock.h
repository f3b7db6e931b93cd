#pragma once

// Windows only: a read/write lock shared between processes, made of named mutexes.
// One unnumbered "writer" mutex serialises lockers and is held for a write lock;
// each reader holds one of MaxReaders numbered mutexes, so a writer can wait for all
// readers at once. A mutex left by a process that died counts as acquired.
//
// Mutexes belong to the thread that took them: lock and unlock on the same thread.

#include <functional>
#include <string>
#include <vector>

namespace platform {

class NamedMutexLock {
public:
    enum class Mode { None = 0, Read = 1, Write = 2 };
    static constexpr int MaxReaders = 64;

    // Receives each warning; `systemError` is the Win32 error code whose text belongs
    // to the warning, or 0 when the warning stands alone.
    using WarningSink = std::function<void(const char *message, unsigned long systemError)>;

    explicit NamedMutexLock(WarningSink warn = {});
    ~NamedMutexLock();
    NamedMutexLock(const NamedMutexLock &) = delete;
    NamedMutexLock &operator=(const NamedMutexLock &) = delete;

    // The writer mutex's name; reader n is this name followed by n in decimal.
    // Must be set before the first lock.
    void setName(const std::wstring &name) { m_name = name; }
    const std::wstring &name() const { return m_name; }

    bool lock(Mode mode, bool block);
    bool unlock();
    Mode mode() const { return m_mode; }

private:
    void *mutexHandle(int index, bool create);
    bool waitMutex(void *handle, bool block);
    void warn(const char *message, unsigned long systemError = 0);
    bool lockForRead();
    bool lockForWrite(bool block);

    WarningSink m_warn;
    std::wstring m_name;
    void *m_writerMutex = nullptr;
    void *m_readerMutex = nullptr;
    std::vector<void *> m_readerMutexes;
    Mode m_mode = Mode::None;
};

} // namespace platform
