/*
 * Makes a uniquely named directory when the object is built and deletes it with its contents when
 * the object dies, keeping the path once as UTF-8 and converting it for wide-character callers.
 */
#pragma once

#include "platform.h"

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <filesystem>

#include <windows.h>
#else
#include <unistd.h>
#endif

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
#if defined(_WIN32)
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        // A name already taken only moves the counter on to the next; a different failure ends the
        // loop with the path left empty.
        for (unsigned n = GetTickCount(); m_path.empty(); ++n) {
            const std::wstring candidate = std::wstring(base) + L"tst_platform."
                + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(n);
            if (CreateDirectoryW(candidate.c_str(), nullptr)) {
                m_path = platform::toUtf8(candidate);
            } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
#else
        char tmpl[] = "/tmp/tst_platform.XXXXXX";
        m_path = ::mkdtemp(tmpl);
#endif
    }
    ~TempDir()
    {
#if defined(_WIN32)
        // Read-only files cannot be deleted on Windows until the attribute is cleared.
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path root(wpath());
        // Errors end the walk through ec, since an exception must not leave a destructor.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        fs::remove_all(root, ec);
#else
        std::system(("rm -rf '" + m_path + "'").c_str());
#endif
    }
    // A copy would delete the same folder a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const
    {
        return m_path;
    }
    std::wstring wpath() const
    {
        return platform::fromUtf8(m_path);
    }

private:
    std::string m_path;
};
