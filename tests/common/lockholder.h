/*
 * Forks a child that takes a write lock on the whole file and then sleeps, while the constructor
 * waits on a pipe for its one-byte verdict, so isLocked() is settled once the constructor returns.
 * A second process is needed because fcntl locks belong to a process and do not conflict within
 * it.
 */
#pragma once

// Another process holding the write lock on a file, as a running instance does; ended by
// the destructor. Unix only.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

class LockHolder {
public:
    explicit LockHolder(const QString &path)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        // Encoded before the fork, so that the child needs nothing but system calls.
        const QByteArray name = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(name.constData(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            // The child must neither return into the test nor close the file, which would release
            // the lock.
            for (;;) {
                ::pause();
            }
        }
        char ok = '0';
        m_locked = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool isLocked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};
