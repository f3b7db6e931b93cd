// The named-mutex lock across real processes. Windows only: the mutexes are Win32
// objects, and this file runs under Wine on the development machines.
#if defined(_WIN32)

#include "childprocess_win.h"
#include "namedmutexlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

using platform::NamedMutexLock;
using Mode = NamedMutexLock::Mode;

namespace {

std::wstring uniqueName(const wchar_t *what)
{
    static int counter = 0;
    return L"QtLockedFile mutex tst " + std::wstring(what) + L" "
        + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

struct Warning {
    std::string message;
    unsigned long systemError;
};

// A lock whose warnings are kept for the test to read.
struct RecordingLock {
    explicit RecordingLock(const std::wstring &name)
        : lock([this](const char *m, unsigned long e) {
            warnings.push_back({ m, e });
        })
    {
        lock.setName(name);
    }
    std::vector<Warning> warnings;
    NamedMutexLock lock;
};

// The other side of Holder: takes the lock named in args[0] in mode args[1] without
// waiting, reports through the events named after args[2], and holds the lock until
// told to let go.
CHILD_ROLE(namedMutexHolder)
{
    const std::wstring &tag = args.at(2);
    NamedMutexLock lock;
    lock.setName(args.at(0));
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (tag + L" release").c_str());
    const bool ok = lock.lock(args.at(1) == L"read" ? Mode::Read : Mode::Write, false);
    HANDLE done
        = OpenEventW(EVENT_MODIFY_STATE, FALSE, (tag + (ok ? L" locked" : L" failed")).c_str());
    SetEvent(done);
    WaitForSingleObject(release, 60000);
    lock.unlock();
    return ok ? 0 : 1;
}

// Another process of this test program holding a lock until told to let go.
class Holder {
public:
    Holder(const std::wstring &lockName, Mode mode)
        : m_tag(uniqueName(L"event"))
    {
        m_locked = CreateEventW(nullptr, TRUE, FALSE, (m_tag + L" locked").c_str());
        m_failed = CreateEventW(nullptr, TRUE, FALSE, (m_tag + L" failed").c_str());
        m_release = CreateEventW(nullptr, TRUE, FALSE, (m_tag + L" release").c_str());
        m_started = m_child.start(L"namedMutexHolder",
                                  { lockName, mode == Mode::Read ? L"read" : L"write", m_tag });
    }

    ~Holder()
    {
        release();
        for (HANDLE h : { m_locked, m_failed, m_release }) {
            CloseHandle(h);
        }
    }

    // True once the child holds its lock; false if it could not take it.
    bool waitLocked()
    {
        if (!m_started) {
            return false;
        }
        HANDLE events[] = { m_locked, m_failed, m_child.handle() };
        return WaitForMultipleObjects(3, events, FALSE, 30000) == WAIT_OBJECT_0;
    }

    // Lets the child unlock and waits until it has exited.
    void release()
    {
        SetEvent(m_release);
        m_child.waitForExit(30000);
    }

    // Ends the child while it holds its lock, leaving its mutexes abandoned.
    void kill() { m_child.kill(); }

private:
    std::wstring m_tag;
    ChildProcess m_child;
    bool m_started = false;
    HANDLE m_locked = nullptr;
    HANDLE m_failed = nullptr;
    HANDLE m_release = nullptr;
};

} // namespace

struct CrossProcessCase {
    Mode held;
    Mode wanted;
    bool granted;
};

std::string caseName(const CrossProcessCase &c)
{
    auto name = [](Mode m) { return m == Mode::Read ? "Read" : "Write"; };
    return std::string(name(c.held)) + "Held" + name(c.wanted) + "Wanted";
}

// ctest lists the cases with their printed parameter; print it readably.
void PrintTo(const CrossProcessCase &c, std::ostream *os)
{
    *os << caseName(c);
}

class NamedMutexLockAcrossProcesses : public testing::TestWithParam<CrossProcessCase> { };

TEST_P(NamedMutexLockAcrossProcesses, SharedReadExclusiveWrite)
{
    const CrossProcessCase c = GetParam();
    const std::wstring name = uniqueName(L"rw");
    Holder holder(name, c.held);
    ASSERT_TRUE(holder.waitLocked());

    RecordingLock mine(name);
    EXPECT_EQ(mine.lock.lock(c.wanted, false), c.granted);
    EXPECT_EQ(mine.lock.mode(), c.granted ? c.wanted : Mode::None);
    EXPECT_TRUE(mine.warnings.empty());
    mine.lock.unlock();

    // Once the other process has let go, the lock is free for any mode.
    holder.release();
    EXPECT_TRUE(mine.lock.lock(c.wanted, false));
    EXPECT_TRUE(mine.lock.unlock());
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedMutexLockAcrossProcesses,
                         testing::Values(CrossProcessCase { Mode::Read, Mode::Read, true },
                                         CrossProcessCase { Mode::Read, Mode::Write, false },
                                         CrossProcessCase { Mode::Write, Mode::Read, false },
                                         CrossProcessCase { Mode::Write, Mode::Write, false }),
                         [](const testing::TestParamInfo<CrossProcessCase> &info) {
                             return caseName(info.param);
                         });

TEST(NamedMutexLock, BlockingWriteWaitsForTheReader)
{
    const std::wstring name = uniqueName(L"block");
    Holder holder(name, Mode::Read);
    ASSERT_TRUE(holder.waitLocked());

    std::atomic<bool> locked { false };
    std::thread writer([&] {
        NamedMutexLock lock;
        lock.setName(name);
        locked = lock.lock(Mode::Write, true);
        lock.unlock();
    });
    Sleep(300);
    EXPECT_FALSE(locked);
    holder.release();
    writer.join();
    EXPECT_TRUE(locked);
}

TEST(NamedMutexLock, KilledWriterLeavesTheLockFree)
{
    const std::wstring name = uniqueName(L"killed");
    Holder holder(name, Mode::Write);
    ASSERT_TRUE(holder.waitLocked());
    RecordingLock mine(name);
    EXPECT_FALSE(mine.lock.lock(Mode::Write, false));

    holder.kill();
    EXPECT_TRUE(mine.lock.lock(Mode::Write, false));
    EXPECT_TRUE(mine.warnings.empty());
}

// A reader that dies while another party keeps its numbered mutex open leaves that
// mutex abandoned; the writer's wait on all readers still counts as acquired.
TEST(NamedMutexLock, KilledSecondReaderDoesNotBlockTheWriter)
{
    const std::wstring name = uniqueName(L"reader");
    Holder first(name, Mode::Read);
    ASSERT_TRUE(first.waitLocked());
    Holder second(name, Mode::Read);
    ASSERT_TRUE(second.waitLocked());
    HANDLE keepAlive[] = { OpenMutexW(SYNCHRONIZE, FALSE, (name + L"0").c_str()),
                           OpenMutexW(SYNCHRONIZE, FALSE, (name + L"1").c_str()) };
    ASSERT_NE(keepAlive[0], nullptr);
    ASSERT_NE(keepAlive[1], nullptr);

    second.kill();
    first.release();
    RecordingLock mine(name);
    EXPECT_TRUE(mine.lock.lock(Mode::Write, false));
    EXPECT_TRUE(mine.warnings.empty());
    mine.lock.unlock();
    CloseHandle(keepAlive[0]);
    CloseHandle(keepAlive[1]);
}

TEST(NamedMutexLock, SixtyFifthReaderIsRefused)
{
    const std::wstring name = uniqueName(L"readers");
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    std::vector<std::thread> readers;
    // Mutexes belong to threads, so each reader needs a thread of its own.
    for (int i = 0; i < NamedMutexLock::MaxReaders; ++i) {
        readers.emplace_back([&] {
            NamedMutexLock lock;
            lock.setName(name);
            const bool ok = lock.lock(Mode::Read, true);
            std::unique_lock<std::mutex> guard(m);
            held += ok ? 1 : 0;
            cv.notify_all();
            cv.wait(guard, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> guard(m);
        ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30),
                                [&] { return held == NamedMutexLock::MaxReaders; }));
    }

    RecordingLock mine(name);
    EXPECT_FALSE(mine.lock.lock(Mode::Read, false));
    EXPECT_EQ(mine.lock.mode(), Mode::None);
    ASSERT_EQ(mine.warnings.size(), 1u);
    EXPECT_EQ(mine.warnings[0].message, "QtLockedFile::lock(): too many readers");

    {
        std::lock_guard<std::mutex> guard(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_TRUE(mine.lock.lock(Mode::Read, false));
}

TEST(NamedMutexLock, ModesAndMutexNames)
{
    const std::wstring name = uniqueName(L"modes");
    NamedMutexLock lock;
    lock.setName(name);
    EXPECT_EQ(lock.mode(), Mode::None);
    EXPECT_TRUE(lock.unlock());

    ASSERT_TRUE(lock.lock(Mode::Read, false));
    EXPECT_TRUE(lock.lock(Mode::Read, false));
    HANDLE writer = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE reader0 = OpenMutexW(SYNCHRONIZE, FALSE, (name + L"0").c_str());
    EXPECT_NE(writer, nullptr);
    EXPECT_NE(reader0, nullptr);

    // Changing mode lets go of the read lock first.
    ASSERT_TRUE(lock.lock(Mode::Write, false));
    EXPECT_EQ(lock.mode(), Mode::Write);
    EXPECT_TRUE(lock.lock(Mode::None, false));
    EXPECT_EQ(lock.mode(), Mode::None);
    CloseHandle(writer);
    CloseHandle(reader0);
}

#endif // _WIN32
