#pragma once

// Process-wide state changed for one scope: an environment variable, the address space
// and the file size limit. Header only, so that any test can include it alone.

#include "readfile.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>
#include <sys/resource.h>

// An environment variable set for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_saved(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had) {
            qputenv(m_name, m_saved);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_saved;
};

// The address space of the process, lowered for one scope to what it uses now plus
// `headroom`: larger allocations fail as in a crowded 32-bit process.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(rlim_t headroom)
    {
        getrlimit(RLIMIT_AS, &m_saved);
        rlim_t used = 0;
        for (const QByteArray &line : readFile("/proc/self/status").split('\n')) {
            if (line.startsWith("VmSize:")) {
                used = rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
            }
        }
        rlimit lowered = m_saved;
        lowered.rlim_cur = used + headroom;
        setrlimit(RLIMIT_AS, &lowered);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_saved); }

private:
    rlimit m_saved;
};

// The file size limit of the process, lowered for one scope; writes beyond it fail
// with EFBIG instead of killing the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved;
};
