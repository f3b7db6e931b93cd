#pragma once

#include <pthread.h>
#ifdef __GLIBC__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <functional>
#include <utility>

// The install's threads need little stack; a smaller reservation spares address space.
constexpr std::size_t kOwnThreadStackSize = 1024 * 1024;

// A thread of the install's own work (decoding, hashing). POSIX threads rather than
// QThread or std::thread: a small stack can be asked for, and on glibc the stack is the
// thread's own and unmapped at the join, where glibc would keep it for later threads and so
// hold address space a one-thread install needs. ThreadSanitizer sees the start and the
// join, which QThread hides behind Qt's own locks.
class OwnStackThread {
public:
    explicit OwnStackThread(std::function<void()> body)
        : m_body(std::move(body))
    {
    }
    ~OwnStackThread() { join(); }
    OwnStackThread(const OwnStackThread &) = delete;
    OwnStackThread &operator=(const OwnStackThread &) = delete;

    bool start(size_t stackSize)
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
#ifdef __GLIBC__
        // glibc keeps the stacks of joined threads for later ones; a stack of the thread's
        // own is unmapped at the join, so that a caller left to decode alone has the
        // address space a one-thread decode has. Its lowest page is the guard.
        void *stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) {
            pthread_attr_destroy(&attributes);
            return false;
        }
        m_stack = stack;
        m_stackSize = stackSize;
        ::mprotect(stack, size_t(::sysconf(_SC_PAGESIZE)), PROT_NONE);
        pthread_attr_setstack(&attributes, stack, stackSize);
#else
        pthread_attr_setstacksize(&attributes, stackSize);
#endif
        m_started = pthread_create(&m_thread, &attributes, &OwnStackThread::entry, this) == 0;
        pthread_attr_destroy(&attributes);
        if (!m_started) {
            releaseStack();
        }
        return m_started;
    }
    void join()
    {
        if (m_started) {
            pthread_join(m_thread, nullptr);
            m_started = false;
            releaseStack();
        }
    }

private:
    static void *entry(void *self)
    {
        static_cast<OwnStackThread *>(self)->m_body();
        return nullptr;
    }
    void releaseStack()
    {
#ifdef __GLIBC__
        if (m_stack) {
            ::munmap(m_stack, m_stackSize);
            m_stack = nullptr;
        }
#endif
    }

    std::function<void()> m_body;
    pthread_t m_thread {};
    bool m_started = false;
    void *m_stack = nullptr;
    size_t m_stackSize = 0;
};
