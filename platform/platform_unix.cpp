#include "folderhandle.h"
#include "platform.h"
#include "regstore.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

// fcntl locks are per process; this keeps two threads of one process apart too.
std::mutex g_storeMutex;

std::wstring errnoText(const std::string &what, int err)
{
    return fromUtf8(what + ": " + std::strerror(err));
}

std::string registryDir()
{
    if (const char *dir = std::getenv("MIRVON_REGISTRY_DIR"); dir && *dir) {
        return dir;
    }
    std::string base;
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state) {
        base = state;
    } else if (const char *home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/state";
    } else if (const passwd *user = ::getpwuid(::geteuid()); user && user->pw_dir) {
        // Never a shared folder such as /tmp, where others could plant the store's files.
        base = std::string(user->pw_dir) + "/.local/state";
    }
    return base.empty() ? std::string() : base + "/mirvon-installer/registry";
}

std::string storeName(RegistryView view)
{
    return view == RegistryView::Bits32 ? "HKLM-32.reg" : "HKLM-64.reg";
}

bool makePath(const std::string &path, std::wstring *error)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error) {
                *error = errnoText("cannot create the registry folder " + partial, errno);
            }
            return false;
        }
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    {
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Reads `name` in the folder `dir` (or AT_FDCWD); `file` is how messages name it.
bool readWhole(int dir, const std::string &name, int flags, const std::string &file,
               std::string *content, bool *missing, std::wstring *error)
{
    *missing = false;
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        if (error) {
            *error = errnoText("cannot read " + file, errno);
        }
        return false;
    }
    content->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error) {
                *error = errnoText("cannot read " + file, errno);
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        content->append(buf, size_t(n));
    }
}

// The store's folder, opened without following a link. Everything in it is then reached
// through this descriptor, so that swapping the path meanwhile changes nothing; and it
// must be this user's and closed to others' writes, so that nobody else can plant a link
// or a file in it. A folder that does not exist is made first when `create` is set, and is
// otherwise reported as `missing`.
Fd openStoreFolder(bool create, bool *missing, std::string *path, std::wstring *error)
{
    *missing = false;
    *path = registryDir();
    auto fail = [error](const std::string &what) {
        if (error) {
            *error = fromUtf8(what);
        }
        return Fd(-1);
    };
    if (path->empty()) {
        return fail("no folder for the registry store: HOME, XDG_STATE_HOME and "
                    "MIRVON_REGISTRY_DIR are unset and the user has no home folder");
    }
    if (create && !makePath(*path, error)) {
        return Fd(-1);
    }
    Fd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        const int err = errno;
        if (err == ENOENT && !create) {
            *missing = true;
            return dir;
        }
        if (err == ELOOP || err == ENOTDIR) {
            return fail("the registry folder " + *path
                        + " is refused: it is not a folder "
                          "(a symbolic link or a file)");
        }
        if (error) {
            *error = errnoText("cannot open the registry folder " + *path, err);
        }
        return dir;
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) {
        if (error) {
            *error = errnoText("cannot open the registry folder " + *path, errno);
        }
        return Fd(-1);
    }
    if (st.st_uid != ::geteuid()) {
        return fail("the registry folder " + *path + " is refused: it belongs to user "
                    + std::to_string(st.st_uid) + ", not to this one");
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return fail("the registry folder " + *path
                    + " is refused: other users can write "
                      "in it (mode "
                    + mode + ")");
    }
    return dir;
}

bool loadStore(int dir, const std::string &name, const std::string &file, regstore::Store *store,
               std::wstring *error)
{
    std::string content;
    bool missing = false;
    if (!readWhole(dir, name, O_NOFOLLOW, file, &content, &missing, error)) {
        return false;
    }
    if (missing) {
        return true;
    }
    std::wstring why;
    if (!store->parse(content, &why)) {
        if (error) {
            *error = fromUtf8("the registry store " + file + " is damaged, ") + why;
        }
        return false;
    }
    return true;
}

// Takes the store's exclusive lock, held while the returned descriptor is open.
Fd lockStore(int dir, const std::string &name, const std::string &file, std::wstring *error)
{
    const std::string lockName = file + ".lock";
    Fd lock(
        ::openat(dir, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
        if (error) {
            *error = errnoText("cannot open the registry lock " + lockName, errno);
        }
        return lock;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(lock.get(), F_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (error) {
            *error = errnoText("cannot lock " + lockName, errno);
        }
        return Fd(-1);
    }
    return lock;
}

// Replaces the store's file by rename, so that a reader or a killed writer never sees a
// torn file. One fixed temporary name: only the holder of the lock writes it, and what a
// writer killed before its rename left there is removed, never written through, and the
// name created anew. Through the folder's handle: the folder checked is the one written,
// whatever its path names meanwhile.
bool writeStore(int dir, const std::string &folder, const std::string &name,
                const regstore::Store &store, std::wstring *error)
{
    const int held = ::dup(dir);
    if (held < 0) {
        if (error) {
            *error = errnoText("cannot write " + folder + "/" + name, errno);
        }
        return false;
    }
    const FolderHandle handle = FolderHandle::adopt(held, fromUtf8(folder));
    const std::string data = store.serialize();
    return handle.writeFile(fromUtf8(name), fromUtf8(name + ".tmp"), data.data(), data.size(), 0644,
                            true, error);
}

// Read, change, write one view under the store's lock. `change` returns false when it
// leaves the store as it was, which then is not written.
template<typename Change> bool modifyStore(RegistryView view, Change change, std::wstring *error)
{
    std::lock_guard<std::mutex> guard(g_storeMutex);
    bool missing = false;
    std::string folder;
    const Fd dir = openStoreFolder(true, &missing, &folder, error);
    if (dir.get() < 0) {
        return false;
    }
    const std::string name = storeName(view);
    const std::string file = folder + "/" + name;
    const Fd lock = lockStore(dir.get(), name, file, error);
    if (lock.get() < 0) {
        return false;
    }
    regstore::Store store;
    if (!loadStore(dir.get(), name, file, &store, error)) {
        return false;
    }
    if (!change(store)) {
        return true;
    }
    return writeStore(dir.get(), folder, name, store, error);
}

const regstore::Value *lookup(RegistryView view, const std::wstring &key, const std::wstring &name,
                              regstore::Store *store, std::wstring *error)
{
    bool missing = false;
    std::string folder;
    const Fd dir = openStoreFolder(false, &missing, &folder, error);
    if (missing) {
        if (error) {
            error->clear();
        }
        return nullptr;
    }
    const std::string file = storeName(view);
    if (dir.get() < 0 || !loadStore(dir.get(), file, folder + "/" + file, store, error)) {
        return nullptr;
    }
    if (error) {
        error->clear();
    }
    return store->findValue(key, name);
}

std::string readSmallFile(const std::string &path)
{
    std::string content;
    bool missing = false;
    readWhole(AT_FDCWD, path, 0, path, &content, &missing, nullptr);
    return content;
}

} // namespace

bool registrySetString(RegistryView view, const std::wstring &key, const std::wstring &name,
                       const std::wstring &value, std::wstring *error)
{
    return modifyStore(
        view,
        [&](regstore::Store &s) {
            s.setString(key, name, value);
            return true;
        },
        error);
}

bool registrySetDword(RegistryView view, const std::wstring &key, const std::wstring &name,
                      std::uint32_t value, std::wstring *error)
{
    return modifyStore(
        view,
        [&](regstore::Store &s) {
            s.setDword(key, name, value);
            return true;
        },
        error);
}

bool registryReadString(RegistryView view, const std::wstring &key, const std::wstring &name,
                        std::wstring *value, std::wstring *error)
{
    regstore::Store store;
    const regstore::Value *v = lookup(view, key, name, &store, error);
    if (!v) {
        return false;
    }
    // Like QSettings, a number reads back as its decimal text.
    *value = v->type == regstore::Value::String ? v->text : std::to_wstring(v->dword);
    return true;
}

bool registryDeleteKey(RegistryView view, const std::wstring &key, std::wstring *error)
{
    return modifyStore(
        view, [&](regstore::Store &s) { return s.deleteKey(key); }, error);
}

std::wstring programFilesRoot()
{
    return L"/opt";
}

bool hasSessionId()
{
    return true;
}

std::uint32_t sessionId()
{
    return std::uint32_t(::getuid());
}

namespace {

// The kernel keeps at most this many bytes of a process's name (/proc/<pid>/comm); a
// longer name is cut there.
const size_t kCommLen = 15;

} // namespace

bool isProcessRunning(const std::wstring &exeFileName)
{
    const std::string name = toUtf8(exeFileName);
    if (name.empty()) {
        return false;
    }
    // Longer names are matched against the base name of argv[0].
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        return false;
    }
    bool found = false;
    while (struct dirent *entry = ::readdir(proc)) {
        const char *pid = entry->d_name;
        if (*pid < '1' || *pid > '9') {
            continue;
        }
        const std::string base = std::string("/proc/") + pid;
        std::string comm = readSmallFile(base + "/comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (name.size() <= kCommLen) {
            found = comm == name;
        } else if (comm == name.substr(0, kCommLen)) {
            std::string cmdline = readSmallFile(base + "/cmdline");
            std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
            found = argv0.substr(argv0.rfind('/') + 1) == name;
        }
        if (found) {
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::vector<std::wstring> forceKillCommand(const std::wstring &imageName)
{
    // pkill takes an extended regular expression; escape it so that only the
    // exact name matches.
    std::wstring pattern;
    for (wchar_t c : imageName) {
        if (std::wcschr(L".[]{}()\\*+?^$|", c)) {
            pattern += L'\\';
        }
        pattern += c;
    }
    if (imageName.size() <= kCommLen) {
        return { L"pkill", L"-KILL", L"-x", L"--", pattern };
    }
    // Past the kernel's limit only the full command line still carries the name.
    return { L"pkill", L"-KILL", L"-f", L"-x", L"--", L"([^ ]*/)?" + pattern + L"( .*)?" };
}

std::uint64_t diskFreeBytes(const wchar_t *path)
{
    const std::uint64_t failed = ~std::uint64_t(0);
    if (!path || !*path) {
        return failed;
    }
    std::string p = toUtf8(path);
    // A folder that does not exist yet will be created on its nearest existing ancestor.
    for (;;) {
        struct statvfs st;
        if (::statvfs(p.c_str(), &st) == 0) {
            return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
        }
        if (errno != ENOENT) {
            return failed;
        }
        while (p.size() > 1 && p.back() == '/') {
            p.pop_back();
        }
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            p = ".";
        } else if (slash == 0) {
            if (p == "/") {
                return failed;
            }
            p = "/";
        } else {
            p.resize(slash);
        }
    }
}

void *allocateLargeBuffer(std::size_t size)
{
    const std::size_t kHugePage = std::size_t(2) << 20;
    void *address = nullptr;
    if (size == 0 || posix_memalign(&address, kHugePage, size) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    ::madvise(address, size, MADV_HUGEPAGE); // only advice: a refusal changes nothing
#endif
    return address;
}

void freeLargeBuffer(void *address, std::size_t)
{
    std::free(address);
}

bool isReadOnlyFileMapping(const void *address, std::size_t size)
{
    const unsigned long begin = reinterpret_cast<std::uintptr_t>(address);
    const unsigned long end = begin + size;
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) {
        return false;
    }
    bool found = false;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long low = 0;
        unsigned long high = 0;
        unsigned long offset = 0;
        unsigned long inode = 0;
        unsigned major = 0;
        unsigned minor = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &low, &high, perms, &offset, &major,
                        &minor, &inode)
                == 7
            && begin >= low && end <= high) {
            found = inode != 0 && perms[1] == '-';
            break;
        }
    }
    std::fclose(maps);
    return found;
}

void releaseMappedPages(const void *address, std::size_t size)
{
    // Only whole pages inside the range: the neighbours may still be in use. Clean
    // pages of a file mapping are only unmapped; the page cache keeps them.
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (std::uintptr_t(address) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(address) + size) & ~(page - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
    }
}

namespace {

void fileSizeLimitReached(int)
{
}

} // namespace

void survivePastFileSizeLimit()
{
    // A handler rather than SIG_IGN: an ignored signal would stay ignored in the
    // programs this process starts, a handler is reset to the default at exec.
    struct sigaction action = {};
    action.sa_handler = &fileSizeLimitReached;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

std::wstring executablePath()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && size_t(n) < sizeof path ? fromUtf8(std::string(path, size_t(n)))
                                            : std::wstring();
}

std::vector<std::string> commandLineUtf8(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace platform
