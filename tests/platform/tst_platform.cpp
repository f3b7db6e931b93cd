/*
 * Exercises the platform layer from outside: registry values in the 32-bit and 64-bit views,
 * process lookup and killing, free disk space, the file size limit and UTF-8 conversion. The
 * registry tests write through the platform functions and read numbers back by a second path, the
 * store's file or the Win32 API, because the platform's own read turns a number into text and
 * hides its stored type. RegistryTest has two bodies: outside Windows it directs the store to a
 * temporary folder through an environment variable, and on Windows it works in the real registry
 * and deletes its key afterwards. Tests that need fork, file modes or links are built outside
 * Windows.
 */
#include "platform.h"
#include "regstore.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using platform::RegistryView;

namespace {

const wchar_t kKey[] = L"Software\\MirvonTest";

// Whether the value is there, whatever its type: a number reads as its text too.
bool hasValue(RegistryView view, const std::wstring &key, const std::wstring &name)
{
    // The text is thrown away. Since a failed read returns false too, a false here does not tell a
    // missing value from an unreadable store.
    std::wstring value;
    return platform::registryReadString(view, key, name, &value);
}

#if !defined(_WIN32)
// Binary mode keeps the bytes exact for the damaged-store comparison. A file that cannot be opened
// reads as an empty string, so a caller cannot tell it from an empty file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture object for each test, so each one gets its own m_dir and starts
// without values from the test before.
class RegistryTest : public ::testing::Test {
protected:
    // The last argument, 1, replaces a value left by an earlier test. The variable has to be set
    // before the first registry call of the test body, which SetUp guarantees.
    void SetUp() override { ::setenv("MIRVON_REGISTRY_DIR", m_dir.path().c_str(), 1); }
    std::string storeFile(RegistryView view) const
    {
        return m_dir.path() + (view == RegistryView::Bits32 ? "/HKLM-32.reg" : "/HKLM-64.reg");
    }
    // The value as stored, when it is a REG_DWORD: read from the store's file.
    std::optional<std::uint32_t> storedDword(RegistryView view, const std::wstring &key,
                                             const std::wstring &name) const
    {
        platform::regstore::Store store;
        std::wstring error;
        // A store that does not parse gives nullopt, which compares unequal to any number, so the
        // caller's EXPECT_EQ fails instead of passing on rubbish.
        if (!store.parse(readFile(storeFile(view)), &error)) {
            return std::nullopt;
        }
        const platform::regstore::Value *value = store.findValue(key, name);
        // The type check is what separates a stored number 1 from the string "1";
        // registryReadString would return the same text for both.
        if (!value || value->type != platform::regstore::Value::Dword) {
            return std::nullopt;
        }
        return value->dword;
    }
    TempDir m_dir;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// content is on file before the next call reads it. Existing content is replaced.
void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}
#else
// This variant writes below HKEY_LOCAL_MACHINE itself, so values would outlive the test run.
// GoogleTest calls TearDown even after a failed ASSERT in the body, and both views are cleared
// because they are separate.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform::registryDeleteKey(RegistryView::Bits32, kKey);
        platform::registryDeleteKey(RegistryView::Bits64, kKey);
    }
    // The value as stored, when it is a REG_DWORD: read from the view without the backend.
    std::optional<std::uint32_t> storedDword(RegistryView view, const std::wstring &key,
                                             const std::wstring &name) const
    {
        // The flag names the view explicitly, so the answer does not depend on whether the test
        // program itself is a 32-bit or a 64-bit build.
        const REGSAM flag = view == RegistryView::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | flag, &handle)
            != ERROR_SUCCESS) {
            return std::nullopt;
        }
        DWORD type = 0;
        DWORD value = 0;
        // In and out: the buffer's capacity going in, the stored size coming out. A longer string
        // fails with an error code, and a shorter value is caught by the size comparison below.
        DWORD size = sizeof value;
        const LONG rc = RegQueryValueExW(handle, name.c_str(), nullptr, &type,
                                         reinterpret_cast<BYTE *>(&value), &size);
        // Closed before the result is judged, so the failure return below does not leak the
        // handle.
        RegCloseKey(handle);
        if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
            return std::nullopt;
        }
        return value;
    }
};
#endif

} // namespace

// Both views are written before either is read. If they shared storage, the 64-bit text would have
// overwritten the 32-bit one by the time the second loop looks. The number is the largest a DWORD
// holds, so a signed conversion would show as -1 instead of 4294967295.
TEST_F(RegistryTest, ValuesRoundTripInEachViewAndViewsAreSeparate)
{
    for (RegistryView view : { RegistryView::Bits32, RegistryView::Bits64 }) {
        const std::wstring text = view == RegistryView::Bits32 ? L"三十二" : L"sixty-four";
        std::wstring error;
        ASSERT_TRUE(platform::registrySetString(view, kKey, L"Text", text, &error))
            << platform::toUtf8(error);
        ASSERT_TRUE(platform::registrySetDword(view, kKey, L"Number", 0xFFFFFFFFu, &error));
    }
    for (RegistryView view : { RegistryView::Bits32, RegistryView::Bits64 }) {
        std::wstring text;
        ASSERT_TRUE(platform::registryReadString(view, kKey, L"Text", &text));
        EXPECT_EQ(text, view == RegistryView::Bits32 ? L"三十二" : L"sixty-four");
        EXPECT_EQ(storedDword(view, kKey, L"Number"), 0xFFFFFFFFu);
        ASSERT_TRUE(platform::registryReadString(view, kKey, L"Number", &text));
        EXPECT_EQ(text, L"4294967295") << "a number reads as its decimal text, as in QSettings";
    }

    ASSERT_TRUE(platform::registryDeleteKey(RegistryView::Bits32, kKey));
    EXPECT_FALSE(hasValue(RegistryView::Bits32, kKey, L"Text"));
    EXPECT_TRUE(hasValue(RegistryView::Bits64, kKey, L"Text"));

    // A missing value and a failure both return false; the error text tells them apart, and it
    // stays empty when the value is just absent.
    std::wstring value, error;
    EXPECT_FALSE(platform::registryReadString(RegistryView::Bits32, kKey, L"Text", &value, &error));
    EXPECT_TRUE(error.empty()) << "a missing value is not an error";
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubkeys)
{
    const std::wstring sub = std::wstring(kKey) + L"\\Sub\\Deeper";
    // Gives Software\MirvonTestSibling, which begins with the deleted key's whole name but has no
    // backslash after it. A delete that matched on the bare prefix would take this key as well.
    const std::wstring sibling = std::wstring(kKey) + L"Sibling";
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, kKey, L"a", L"1"));
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, sub, L"b", L"2"));
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, sibling, L"c", L"3"));

    ASSERT_TRUE(platform::registryDeleteKey(RegistryView::Bits64, kKey));
    EXPECT_FALSE(hasValue(RegistryView::Bits64, kKey, L"a"));
    EXPECT_FALSE(hasValue(RegistryView::Bits64, sub, L"b"));
    EXPECT_TRUE(hasValue(RegistryView::Bits64, sibling, L"c"));
    EXPECT_TRUE(platform::registryDeleteKey(RegistryView::Bits64, kKey)) << "absent key";
    // Removed by hand because it is not below kKey, so the Windows TearDown would leave it in the
    // registry.
    platform::registryDeleteKey(RegistryView::Bits64, sibling);
}

#if !defined(_WIN32)
TEST_F(RegistryTest, StoreIsAReadableRegFile)
{
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, kKey, L"Path", L"C:\\Tolva"));
    ASSERT_TRUE(platform::registrySetDword(RegistryView::Bits64, kKey, L"NoRepair", 1));
    const std::string content = readFile(storeFile(RegistryView::Bits64));
    // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
    // "starts with" test.
    EXPECT_EQ(content.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    // The file doubles the backslash, so the value C:\Tolva is stored as "C:\\Tolva"; the C++
    // literal doubles it once more. The number is written as eight hexadecimal digits.
    EXPECT_NE(content.find("[HKEY_LOCAL_MACHINE\\Software\\MirvonTest]\n"
                           "\"Path\"=\"C:\\\\Tolva\"\n"
                           "\"NoRepair\"=dword:00000001\n"),
              std::string::npos)
        << content;
}

// Parent and child add 40 differently named values each to one key at the same time. If one writer
// saved a state it had read before the other's update, some of the 80 names would be missing at
// the end.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing)
{
    const int kWrites = 40;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char *who = child == 0 ? "child" : "parent";
    for (int i = 0; i < kWrites; ++i) {
        const std::wstring name = platform::fromUtf8(std::string(who) + std::to_string(i));
        // The child reports a failed write by its exit code, since its GoogleTest results would
        // never reach the parent. A failed write in the parent is not handled here; it shows up as
        // a missing value in the final check.
        if (!platform::registrySetDword(RegistryView::Bits64, kKey, name, std::uint32_t(i))
            && child == 0) {
            ::_exit(1);
        }
    }
    // The child must leave here through _exit: returning would run the remaining tests a second
    // time and destroy its copy of m_dir.
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    // Waiting first makes sure the child's last write is finished before the values are counted.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *name : { "child", "parent" }) {
        for (int i = 0; i < kWrites; ++i) {
            const std::wstring value = platform::fromUtf8(name + std::to_string(i));
            EXPECT_EQ(storedDword(RegistryView::Bits64, kKey, value), std::uint32_t(i))
                << name << i;
        }
    }
}

TEST_F(RegistryTest, DamagedStoreGivesAnErrorAndIsKept)
{
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, kKey, L"a", L"value"));
    const std::string file = storeFile(RegistryView::Bits64);
    const std::string whole = readFile(file);
    // Two kinds of damage: a real store cut in half, and bytes that are no store at all. The
    // second literal is split because E is a hexadecimal digit and would otherwise be taken into
    // the \x7f escape.
    for (const std::string &damaged : { whole.substr(0, whole.size() / 2),
                                        std::string("\x7f"
                                                    "ELF\x01\x02\x03",
                                                    7) }) {
        writeFile(file, damaged);
        std::wstring value, error;
        EXPECT_FALSE(
            platform::registryReadString(RegistryView::Bits64, kKey, L"a", &value, &error));
        EXPECT_NE(platform::toUtf8(error).find("is damaged"), std::string::npos)
            << platform::toUtf8(error);
        // Cleared so that the message from the read cannot satisfy the check on the write.
        error.clear();
        EXPECT_FALSE(platform::registrySetString(RegistryView::Bits64, kKey, L"b", L"x", &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(platform::registryDeleteKey(RegistryView::Bits64, kKey, &error));
        // Compared after a read, a write and a delete have each been refused, so a change by any
        // of the three would show.
        EXPECT_EQ(readFile(file), damaged) << "a damaged store is never reset";
    }
}

namespace {

// Starts a copy of sleep under the given file name; the returned pid is killed by the caller.
pid_t startNamed(const std::string &dir, const std::string &name)
{
    const std::string exe = dir + "/" + name;
    // The kernel takes a process's short name from the file it executes, so running a copy under
    // another file name is enough to get a process of that name.
    std::system(("cp /bin/sleep '" + exe + "'").c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The name changes at exec; wait until the kernel shows it.
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string text;
        std::getline(comm, text);
        // The kernel keeps at most 15 bytes of the name in comm, so only the first 15 characters
        // are compared: tolvaSdkHelper-long.exe appears as "tolvaSdkHelper-". Before exec the file
        // still shows the test program's own name.
        if (name.compare(0, 15, text) == 0 && !text.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when the name has not appeared after 200 tries of 10 ms, about two seconds; the
    // tests' own checks then fail.
    return pid;
}

// Polls every 10 ms, so 200 means 20 tries, and a limit below 10 returns false without looking. A
// true result has also reaped the child: it no longer lingers as a zombie in the process table,
// and its pid must not be waited for again.
bool exitedWithin(pid_t pid, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each argument is put in single quotes so that the shell passes dots, spaces and pattern
// characters through unchanged; an argument must therefore contain no single quote itself. The
// result is the status from system, not a plain exit code.
int run(const std::vector<std::wstring> &command)
{
    std::string line;
    for (const std::wstring &arg : command) {
        line += "'" + platform::toUtf8(arg) + "' ";
    }
    return std::system((line + ">/dev/null 2>&1").c_str());
}

} // namespace

TEST(Processes, FoundByExactImageNameAndKilledByIt)
{
    TempDir dir;
    // The other names each catch one kind of loose matching: tolva.exe.bak a prefix match,
    // tolvaXexe a pattern in which the dot stands for any character, and the 23-character name a
    // comparison that stops at the kernel's 15.
    const pid_t product = startNamed(dir.path(), "tolva.exe");
    const pid_t lookalike = startNamed(dir.path(), "tolva.exe.bak");
    const pid_t regexTrap = startNamed(dir.path(), "tolvaXexe");
    const pid_t longName = startNamed(dir.path(), "tolvaSdkHelper-long.exe");

    EXPECT_TRUE(platform::isProcessRunning(L"tolva.exe"));
    EXPECT_FALSE(platform::isProcessRunning(L"tolva"));
    EXPECT_FALSE(platform::isProcessRunning(L"Tolva.exe"));
    EXPECT_TRUE(platform::isProcessRunning(L"tolvaSdkHelper-long.exe"));
    // Shares its first 15 characters with the running tolvaSdkHelper-long.exe, so a lookup relying
    // on the short kernel name alone would wrongly find it.
    EXPECT_FALSE(platform::isProcessRunning(L"tolvaSdkHelper-lon"));

    run(platform::forceKillCommand(L"tolva.exe"));
    EXPECT_TRUE(exitedWithin(product, 5000));
    // The 200 ms give a wrongly sent signal time to take effect; a look straight after the command
    // could miss it.
    EXPECT_FALSE(exitedWithin(lookalike, 200)) << "a longer name must survive";
    EXPECT_FALSE(exitedWithin(regexTrap, 200)) << "the dot is not a wildcard";
    EXPECT_FALSE(platform::isProcessRunning(L"tolva.exe"));

    run(platform::forceKillCommand(L"tolvaSdkHelper-long.exe"));
    EXPECT_TRUE(exitedWithin(longName, 5000));

    for (pid_t pid : { lookalike, regexTrap }) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST(DiskFree, ExistingMissingAndUnusablePaths)
{
    TempDir dir;
    // All bits set is the value diskFreeBytes returns when it has no answer. It is also the
    // largest number, so a plain "greater than zero" check would accept a failure.
    const std::uint64_t none = ~std::uint64_t(0);
    const std::uint64_t here = platform::diskFreeBytes(platform::fromUtf8(dir.path()).c_str());
    EXPECT_NE(here, none);
    EXPECT_GT(here, 0u);
    // A folder that does not exist yet still gets a figure, that of the volume it would be on. The
    // comparison below subtracts the smaller number from the larger because an unsigned difference
    // would wrap around; it allows 64 MiB.
    const std::uint64_t below
        = platform::diskFreeBytes(platform::fromUtf8(dir.path() + "/not/yet/there").c_str());
    EXPECT_NE(below, none);
    // Same volume; allow for other writers between the two calls.
    EXPECT_LT(below > here ? below - here : here - below, std::uint64_t(64) << 20);

    // Unlike a missing folder, a path below a regular file can never be created, so it has no free
    // space to report.
    writeFile(dir.path() + "/file", "x");
    EXPECT_EQ(platform::diskFreeBytes(platform::fromUtf8(dir.path() + "/file/sub").c_str()), none);
    EXPECT_EQ(platform::diskFreeBytes(L""), none);
    EXPECT_EQ(platform::diskFreeBytes(nullptr), none);
}

TEST_F(RegistryTest, TemporaryFileHasOneFixedNameAndLeavesNothingBehind)
{
    // Left by a writer killed before its rename: the next writer takes the name over.
    const std::string store = storeFile(RegistryView::Bits64);
    writeFile(store + ".tmp", "torn");
    // Begins with the temporary file's name but is a different file; a clean-up by prefix would
    // delete it.
    writeFile(store + ".tmp.note", "not ours");
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, kKey, L"a", L"1"));
    std::wstring value;
    ASSERT_TRUE(platform::registryReadString(RegistryView::Bits64, kKey, L"a", &value));
    EXPECT_EQ(value, L"1");
    struct stat st;
    EXPECT_NE(::stat((store + ".tmp").c_str(), &st), 0);
    EXPECT_EQ(readFile(store + ".tmp.note"), "not ours");
}

TEST_F(RegistryTest, ALinkAtTheTemporaryNameIsReplacedNotFollowed)
{
    // The installer runs as root: a link planted at the fixed temporary name must not
    // turn the store's write into a write of the file it points to.
    const std::string store = storeFile(RegistryView::Bits64);
    TempDir elsewhere;
    const std::string victim = elsewhere.path() + "/victim";
    writeFile(victim, "root's own");
    ASSERT_EQ(::symlink(victim.c_str(), (store + ".tmp").c_str()), 0);
    std::wstring error;
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits64, kKey, L"a", L"1", &error))
        << platform::toUtf8(error);
    EXPECT_EQ(readFile(victim), "root's own");
    std::wstring value;
    ASSERT_TRUE(platform::registryReadString(RegistryView::Bits64, kKey, L"a", &value));
    EXPECT_EQ(value, L"1");
    struct stat st;
    // lstat looks at the name itself. Had the link been renamed into place, stat would follow it
    // to the victim and still report a regular file.
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(::lstat((store + ".tmp").c_str(), &st), 0);
}

// Only a folder that nobody else can write in keeps the store: elsewhere another user could
// plant a link or swap a file. It is refused, for reading and writing, and left as it is.
TEST(RegistryFolder, RefusedUnlessThisUsersAndClosedToOthers)
{
    const struct {
        const char *name;
        const char *setup; // "mode <octal>", "foreign", "link"
        // The part of the expected error after the folder's path; the full text is put together in
        // the loop.
        const char *message;
    } cases[] = {
        { "open to all", "mode 0777", "is refused: other users can write in it (mode 0777)" },
        { "open to all, sticky", "mode 1777",
          "is refused: other users can write in it (mode 1777)" },
        { "group-writable", "mode 0770", "is refused: other users can write in it (mode 0770)" },
        { "another user's", "foreign", "is refused: it belongs to user 65534, not to this one" },
        { "a link to a folder of ours", "link",
          "is refused: it is not a folder (a symbolic link or a file)" },
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string folder = dir.path() + "/registry";
        // The link case points here. It is made in every round so that the check at the end can
        // look in it without knowing the case.
        const std::string target = dir.path() + "/target";
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        const std::string setup = c.setup;
        if (setup == "link") {
            ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            if (setup == "foreign") {
                if (::geteuid() != 0) {
                    continue; // only root can give a folder away
                }
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            } else {
                // substr(5) drops "mode ", and the rest is read in base 8, so "mode 0777" becomes
                // octal 777. The mode is set by chmod because the one given to mkdir is reduced by
                // the umask.
                ASSERT_EQ(::chmod(folder.c_str(), mode_t(std::stoul(setup.substr(5), nullptr, 8))),
                          0);
            }
        }
        ::setenv("MIRVON_REGISTRY_DIR", folder.c_str(), 1);
        std::wstring error;
        EXPECT_FALSE(platform::registrySetString(RegistryView::Bits64, kKey, L"a", L"1", &error))
            << c.name;
        EXPECT_EQ(platform::toUtf8(error), "the registry folder " + folder + " " + c.message)
            << c.name;
        error.clear();
        std::wstring value;
        EXPECT_FALSE(
            platform::registryReadString(RegistryView::Bits64, kKey, L"a", &value, &error));
        EXPECT_FALSE(error.empty()) << c.name;
        struct stat st;
        EXPECT_NE(::lstat((folder + "/HKLM-64.reg").c_str(), &st), 0) << c.name;
        // In the link case this would reveal a store written through the link into its target.
        EXPECT_NE(::lstat((target + "/HKLM-64.reg").c_str(), &st), 0) << c.name;
    }
    ::unsetenv("MIRVON_REGISTRY_DIR");
}

TEST(FileSizeLimit, AWritePastItFailsInsteadOfEndingTheProcess)
{
    TempDir dir;
    const std::string file = dir.path() + "/big";
    // The limit and the signal handling apply to a whole process, so they are changed in a child
    // and the test program stays unaffected.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::survivePastFileSizeLimit();
        struct rlimit limit = { 4096, 4096 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        static char data[8192];
        // Asks for 8192 bytes with room for 4096, so the first write is cut short at 4096. The
        // second starts at the limit and has to fail with EFBIG; by default the kernel would send
        // SIGXFSZ there and end the process.
        const ssize_t n = ::write(fd, data, sizeof data);
        const ssize_t m = ::write(fd, data, sizeof data);
        ::_exit(n == 4096 && m < 0 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Basics, ProgramFilesRootAndSession)
{
    EXPECT_EQ(platform::programFilesRoot(), L"/opt");
    EXPECT_TRUE(platform::hasSessionId());
    // Outside Windows the real user id serves as the session number.
    EXPECT_EQ(platform::sessionId(), std::uint32_t(::getuid()));
}
#endif

TEST(Text, Utf8RoundTrip)
{
    const std::wstring text = L"Tolva加速器 \U0001F600 C:\\路径";
    EXPECT_EQ(platform::fromUtf8(platform::toUtf8(text)), text);
    // Checked against fixed bytes, because a round trip alone would also pass if both directions
    // were wrong in the same way.
    EXPECT_EQ(platform::toUtf8(L"加"), "\xE5\x8A\xA0");
    // The literals are split before b because it is a hexadecimal digit and would be read as part
    // of the escape.
    EXPECT_EQ(platform::fromUtf8("a\xFF"
                                 "b"),
              L"a\xFFFD"
              L"b");
    // A sequence that starts correctly but is cut off gives one replacement for its two bytes,
    // unlike the cases below, which give one for each refused byte.
    EXPECT_EQ(platform::fromUtf8("a\xE5\x8A"), L"a\xFFFD");
    // What is no character reads as replacements, never as the character it imitates:
    // an overlong line break (which split a registry store's key line in two), an
    // overlong slash, a surrogate, a value past U+10FFFF.
    const struct {
        // Decoded carelessly, C0 8A would give U+000A, E0 80 AF U+002F, ED A0 80 U+D800 and F4 90
        // 80 80 U+110000.
        const char *bytes;
        const wchar_t *text;
    } refused[] = {
        { "k\xC0\x8Ay", L"k\xFFFD\xFFFDy" },
        { "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD" },
        { "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD" },
        { "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD" },
    };
    for (const auto &c : refused) {
        EXPECT_EQ(platform::fromUtf8(c.bytes), c.text) << c.bytes;
    }
}
