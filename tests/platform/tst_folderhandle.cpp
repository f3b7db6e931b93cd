// Files and folders reached through folder handles: what a link, a pipe or a swapped
// folder at a name does to each call. The same cases run on Linux and under Wine.

#include "folderhandle.h"
#include "tempdir.h"
#include "testlinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using platform::FileHandle;
using platform::FolderHandle;
using platform::FolderLock;
using platform::LockResult;
using platform::OpenResult;
using platform::PathKind;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const wchar_t kSeparator[] = L"\\";
fs::path fsPath(const std::wstring &path)
{
    return fs::path(path);
}
#else
const wchar_t kSeparator[] = L"/";
// Converted to UTF-8 by hand: how fs::path itself narrows a wide string is left to the library,
// and some cases use names outside ASCII.
fs::path fsPath(const std::wstring &path)
{
    return fs::path(platform::toUtf8(path));
}
#endif

// Follows links. A file that cannot be opened reads as an empty string, so a missing file and an
// empty one look alike here. Binary mode keeps "\n" as one byte, which the log tests compare
// exactly.
std::string readAll(const std::wstring &path)
{
    std::ifstream in(fsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file or truncates the one there, following a link at the name. The stream is a
// temporary, so it is flushed and closed when the statement ends and the content can be read back
// at once.
void writeAll(const std::wstring &path, const std::string &content)
{
    std::ofstream(fsPath(path), std::ios::binary) << content;
}

// Seconds since 1970 of the file's last write.
std::int64_t modificationTime(const std::wstring &path)
{
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    // -1 marks a file that could not be queried; no test expects it as a time.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    // The two halves form one count of 100-nanosecond units since 1601. Dividing by 10000000 gives
    // seconds, and the subtraction moves the start to 1970: 128444736000000000 becomes 12844473600
    // and then 1200000000, the time the tests set.
    const std::int64_t ticks = (std::int64_t(data.ftLastWriteTime.dwHighDateTime) << 32)
        | data.ftLastWriteTime.dwLowDateTime;
    return ticks / 10000000 - 11644473600LL;
#else
    struct stat st;
    return ::stat(platform::toUtf8(path).c_str(), &st) == 0 ? std::int64_t(st.st_mtime) : -1;
#endif
}

// A file that cannot be queried counts as not read-only. On Linux no write bit may be left for
// owner, group or others: 0444 is read-only, 0644 is not.
bool isReadOnly(const std::wstring &path)
{
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
#else
    struct stat st;
    return ::stat(platform::toUtf8(path).c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
#endif
}

// What a case puts at a name before the call under test.
enum class Thing { Nothing, File, Folder, LinkToFile, LinkToFolder, DanglingLink };

// Text for SCOPED_TRACE, so that a failure inside a table loop shows which case it belongs to. The
// return after the switch is reached only by a value that is none of the enumerators.
const char *describe(Thing thing)
{
    switch (thing) {
    case Thing::Nothing:
        return "nothing";
    case Thing::File:
        return "a file";
    case Thing::Folder:
        return "a folder";
    case Thing::LinkToFile:
        return "a link to a file outside";
    case Thing::LinkToFolder:
        return "a link to a folder outside";
    case Thing::DanglingLink:
        return "a link leading nowhere";
    }
    return "?";
}

bool contains(const std::vector<std::wstring> &names, const std::wstring &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a failure's text is "what: reason", as both backends word it. On Linux the
// reason is strerror's for `code`, where the system gave one (0: not looked at).
::testing::AssertionResult says(const std::wstring &error, const std::wstring &what, int code = 0)
{
    const std::string text = platform::toUtf8(error);
    const std::string start = platform::toUtf8(what) + ": ";
    // The start must match exactly and a reason must follow it, so "cannot remove full: " with
    // nothing behind it fails. With ENOTEMPTY as the code, the whole text on Linux must be that
    // start plus strerror(ENOTEMPTY).
    if (text.compare(0, start.size(), start) != 0 || text.size() == start.size()) {
        return ::testing::AssertionFailure() << "\"" << text << "\" is not \"" << start << "...\"";
    }
#if defined(_WIN32)
    (void)code;
#else
    if (code != 0 && text != start + std::strerror(code)) {
        return ::testing::AssertionFailure()
            << "\"" << text << "\" does not end with \"" << std::strerror(code) << "\"";
    }
#endif
    return ::testing::AssertionSuccess();
}

// Whether a failure's text names what failed: all the backends share where Wine opens what
// its link leads to and words the failure by what it found there.
::testing::AssertionResult names(const std::wstring &error, const std::wstring &name)
{
    // Weaker than says(): the name may stand anywhere and the reason is not looked at. The tables
    // choose this check by a null in their `says` column.
    if (error.find(name) == std::wstring::npos) {
        return ::testing::AssertionFailure()
            << "\"" << platform::toUtf8(error) << "\" does not name " << platform::toUtf8(name);
    }
    return ::testing::AssertionSuccess();
}

// Gives each test two separate folders: m_dir, opened as m_folder for the calls under test, and
// m_outside, which holds what planted links lead to. Outside there is a file "victim", an empty
// folder "victims" and nothing called "nowhere". expectOutsideUntouched() checks these three, so a
// test that puts something in "victims" has to take it out again before calling it.
class FolderHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeAll(outside(L"victim"), "victim");
        fs::create_directory(fsPath(outside(L"victims")));
        std::wstring error;
        // A fatal failure in SetUp() keeps the test body from running, so the bodies can count on
        // m_folder being open.
        ASSERT_EQ(FolderHandle::openPath(m_dir.wpath(), &m_folder, &error), OpenResult::Opened)
            << platform::toUtf8(error);
    }

    // Full path of a name in m_dir, for looking at a result by path, independently of the handle
    // that produced it.
    std::wstring path(const std::wstring &name) const { return m_dir.wpath() + kSeparator + name; }
    std::wstring outside(const std::wstring &name) const
    {
        return m_outside.wpath() + kSeparator + name;
    }

    // Puts `thing` at `name` in the folder; the links lead out of it.
    bool plant(Thing thing, const std::wstring &name)
    {
        // False means that the case could not be staged, so callers wrap the call in ASSERT_TRUE:
        // otherwise a missing link would be tested as Thing::Nothing.
        switch (thing) {
        case Thing::Nothing:
            return true;
        case Thing::File:
            writeAll(path(name), "content");
            return true;
        case Thing::Folder:
            // create_directory() answers false for a folder that is already there, so a name used
            // twice fails the caller's assertion.
            return fs::create_directory(fsPath(path(name)));
        case Thing::LinkToFile:
            return makeSymbolicLink(path(name), outside(L"victim"));
        case Thing::LinkToFolder:
            return makeSymbolicLink(path(name), outside(L"victims"));
        case Thing::DanglingLink:
            // Nothing makes "nowhere" beforehand. A creating call that followed this link would
            // make it, and expectOutsideUntouched() would find it.
            return makeSymbolicLink(path(name), outside(L"nowhere"));
        }
        return false;
    }

    // Nothing was written, made or removed through a link.
    void expectOutsideUntouched()
    {
        // An overwritten victim and a removed one both fail here, since readAll() gives an empty
        // string for a missing file.
        EXPECT_EQ(readAll(outside(L"victim")), "victim");
        std::error_code ec;
        // is_empty() answers false on an error too, so the loss of the folder itself is noticed as
        // well as something made in it.
        EXPECT_TRUE(fs::is_empty(fsPath(outside(L"victims")), ec)) << ec.message();
        EXPECT_FALSE(fs::exists(fsPath(outside(L"nowhere")), ec));
    }

    TempDir m_dir;
    TempDir m_outside;
    // Declared after the two folders and so destroyed before them: a handle still open on a folder
    // can keep Windows from deleting it.
    FolderHandle m_folder;
};

} // namespace

// The install folder's path is the user's choice, links included.
TEST_F(FolderHandleTest, PathIsOpenedWhereverItsLinksLeadIfAFolderIsThere)
{
    // openPath() follows a link, openFolder() does not: LinkToFolder is Opened in this table and
    // NotPlain in the next test's. What counts here is the end of the link, so a dangling link
    // gives the same result as no entry at all, and a link to a file the same as a file.
    const struct {
        Thing there;
        OpenResult expected;
        int code;
    } cases[] = {
        { Thing::Folder, OpenResult::Opened, 0 },
        { Thing::LinkToFolder, OpenResult::Opened, 0 },
        { Thing::Nothing, OpenResult::Missing, ENOENT },
        { Thing::DanglingLink, OpenResult::Missing, ENOENT },
        { Thing::File, OpenResult::NotPlain, ENOTDIR },
        { Thing::LinkToFile, OpenResult::NotPlain, ENOTDIR },
    };
    int row = 0;
    for (const auto &c : cases) {
        // Rows leave behind what they planted, so the number keeps their names apart. The
        // characters outside ASCII take the name through the conversions between wide strings and
        // UTF-8.
        const std::wstring name = L"安装" + std::to_wstring(row++);
        SCOPED_TRACE(describe(c.there));
        ASSERT_TRUE(plant(c.there, name));
        FolderHandle folder;
        std::wstring error;
        EXPECT_EQ(FolderHandle::openPath(path(name), &folder, &error), c.expected)
            << platform::toUtf8(error);
        // The handle must agree with the result: a refused open leaves it closed.
        EXPECT_EQ(folder.isOpen(), c.expected == OpenResult::Opened);
        if (c.expected != OpenResult::Opened) {
            EXPECT_TRUE(says(error, L"cannot open the folder " + path(name), c.code));
        }
    }
}

TEST_F(FolderHandleTest, SubFolderIsOpenedOnlyWhereAFolderOfItsOwnHasTheName)
{
    const wchar_t kCannotOpen[] = L"cannot open the folder ";
    const wchar_t kNotPlain[] = L"not a plain file or folder: ";
    // `create` matters only where nothing has the name: there it turns Missing into Opened. An
    // existing folder is opened either way, and a file or a link to a folder is refused either
    // way, with the same words. A code of 0 leaves the reason unchecked.
    const struct {
        Thing there;
        bool create;
        OpenResult expected;
        const wchar_t *says; // before the name; null where the backends word it apart
        int code;
    } cases[] = {
        { Thing::Nothing, false, OpenResult::Missing, kCannotOpen, ENOENT },
        { Thing::Nothing, true, OpenResult::Opened, nullptr, 0 },
        { Thing::Folder, false, OpenResult::Opened, nullptr, 0 },
        { Thing::Folder, true, OpenResult::Opened, nullptr, 0 },
        { Thing::File, false, OpenResult::NotPlain, kCannotOpen, ENOTDIR },
        { Thing::File, true, OpenResult::NotPlain, kCannotOpen, ENOTDIR },
        { Thing::LinkToFolder, false, OpenResult::NotPlain, kNotPlain, 0 },
        { Thing::LinkToFolder, true, OpenResult::NotPlain, kNotPlain, 0 },
        { Thing::DanglingLink, true, OpenResult::NotPlain, nullptr, 0 },
    };
    int row = 0;
    for (const auto &c : cases) {
        const std::wstring name = L"文件夹" + std::to_wstring(row++);
        SCOPED_TRACE(std::string(describe(c.there)) + (c.create ? ", create" : ""));
        ASSERT_TRUE(plant(c.there, name));
        FolderHandle sub;
        std::wstring error;
        EXPECT_EQ(m_folder.openFolder(name, c.create, &sub, &error), c.expected)
            << platform::toUtf8(error);
        if (c.expected != OpenResult::Opened) {
            EXPECT_FALSE(sub.isOpen());
            // The text ends in the bare name, not the full path, because the call was given a name
            // within an open folder.
            EXPECT_TRUE(c.says ? says(error, c.says + name, c.code) : names(error, name));
            continue;
        }
        // Opened alone does not show which folder the handle holds. A file made through it has to
        // turn up, by path, under the name that was asked for.
        FileHandle file;
        ASSERT_TRUE(sub.createFile(L"inside", 0644, &file, &error)) << platform::toUtf8(error);
        EXPECT_TRUE(file.write("x", 1));
        EXPECT_TRUE(file.close());
        EXPECT_EQ(readAll(path(name) + kSeparator + L"inside"), "x");
        EXPECT_EQ(sub.path(), m_folder.path() + kSeparator + name);
    }
    expectOutsideUntouched();
}

TEST_F(FolderHandleTest, NamesThatAreNotOneComponentAreRefused)
{
    // With a folder "a" in place, "a/b" has a real parent and replace() a real source, so the
    // refusals below come from the name and not from something missing.
    fs::create_directory(fsPath(path(L"a")));
    std::vector<std::wstring> names = { L"", L".", L"..", L"a/b", L"../escape" };
#if defined(_WIN32)
    // On Windows a backslash also separates components, and a colon introduces a stream or ends a
    // drive letter, so none of these is a single name there.
    names.insert(names.end(), { L"a\\b", L"..\\escape", L"file:stream", L"C:" });
#endif
    for (const std::wstring &name : names) {
        SCOPED_TRACE(platform::toUtf8(name));
        // For the empty name the text has to start with "not a name in a folder: : ", since says()
        // adds its own colon after the name.
        const std::wstring refused = L"not a name in a folder: " + name;
        FolderHandle sub;
        FileHandle file;
        FolderLock lock;
        std::wstring error;
        // `create` is true, so a name that slipped through would leave a folder behind or open an
        // existing one instead of merely being missing.
        EXPECT_EQ(m_folder.openFolder(name, true, &sub, &error), OpenResult::Failed);
        EXPECT_TRUE(says(error, refused));
        EXPECT_FALSE(m_folder.createFile(name, 0644, &file, &error));
        EXPECT_TRUE(says(error, refused));
        EXPECT_EQ(m_folder.openFile(name, false, &file, &error), OpenResult::Failed);
        EXPECT_TRUE(says(error, refused));
        EXPECT_FALSE(m_folder.remove(name, &error));
        EXPECT_TRUE(says(error, refused));
        EXPECT_FALSE(m_folder.removeTree(name, &error));
        EXPECT_TRUE(says(error, refused));
        EXPECT_FALSE(m_folder.removeAtRestart(name, &error));
        EXPECT_TRUE(says(error, refused));
        EXPECT_EQ(m_folder.lock(name, 0, nullptr, &lock, nullptr, &error), LockResult::Failed);
        EXPECT_TRUE(says(error, refused));
        EXPECT_FALSE(m_folder.replace(L"a", name, &error));
        // replace() takes two names and its message lists both, even though only the target is at
        // fault: "not a name in a folder: a, .." for the target "..".
        EXPECT_TRUE(says(error, L"not a name in a folder: a, " + name));
    }
    // After every refused call, removals and renames included, the folder still has its name.
    EXPECT_EQ(m_folder.kind(L"a"), PathKind::Directory);
}

TEST_F(FolderHandleTest, CreateFileMakesANewFileOrNothing)
{
    const Thing cases[] = { Thing::Nothing,    Thing::File,         Thing::Folder,
                            Thing::LinkToFile, Thing::LinkToFolder, Thing::DanglingLink };
    int row = 0;
    for (Thing there : cases) {
        const std::wstring name = L".mirvon-" + std::to_wstring(row++) + L".part";
        SCOPED_TRACE(describe(there));
        ASSERT_TRUE(plant(there, name));
        FileHandle file;
        std::wstring error;
        const bool created = m_folder.createFile(name, 0644, &file, &error);
        // Creation is exclusive: whatever has the name, even a link leading nowhere, makes the
        // call fail with EEXIST and leaves the file handle closed. Opening what is there instead
        // would write through the links.
        EXPECT_EQ(created, there == Thing::Nothing) << platform::toUtf8(error);
        EXPECT_EQ(file.isOpen(), created);
        if (created) {
            EXPECT_TRUE(file.write("new", 3));
            EXPECT_TRUE(file.close());
            EXPECT_EQ(readAll(path(name)), "new");
        } else {
            EXPECT_TRUE(says(error, L"cannot create " + name, EEXIST));
        }
    }
    // Row 1 is Thing::File, so this is the file planted with "content". A call that truncated it
    // before failing would have left it empty.
    EXPECT_EQ(readAll(path(L".mirvon-1.part")), "content");
    expectOutsideUntouched();
}

TEST_F(FolderHandleTest, OpenFileOpensOnlyAPlainFileAndNeverTruncates)
{
    const wchar_t kCannotOpen[] = L"cannot open ";
    const wchar_t kNotPlain[] = L"not a plain file or folder: ";
    // A link is refused for reading as well as for writing, even when it leads to a plain file.
    // The folder row gives no code, so only the start of its message is compared.
    const struct {
        Thing there;
        bool writable;
        OpenResult expected;
        const wchar_t *says; // before the name; null where the backends word it apart
        int code;
    } cases[] = {
        { Thing::File, false, OpenResult::Opened, nullptr, 0 },
        { Thing::File, true, OpenResult::Opened, nullptr, 0 },
        { Thing::Nothing, false, OpenResult::Missing, kCannotOpen, ENOENT },
        { Thing::Folder, false, OpenResult::NotPlain, kCannotOpen, 0 },
        { Thing::LinkToFile, false, OpenResult::NotPlain, kNotPlain, 0 },
        { Thing::LinkToFile, true, OpenResult::NotPlain, kNotPlain, 0 },
        { Thing::LinkToFolder, false, OpenResult::NotPlain, nullptr, 0 },
        { Thing::DanglingLink, true, OpenResult::NotPlain, nullptr, 0 },
    };
    int row = 0;
    for (const auto &c : cases) {
        const std::wstring name = L"target" + std::to_wstring(row++);
        SCOPED_TRACE(std::string(describe(c.there)) + (c.writable ? ", writable" : ""));
        ASSERT_TRUE(plant(c.there, name));
        FileHandle file;
        std::wstring error;
        ASSERT_EQ(m_folder.openFile(name, c.writable, &file, &error), c.expected)
            << platform::toUtf8(error);
        EXPECT_EQ(file.isOpen(), c.expected == OpenResult::Opened);
        if (c.expected != OpenResult::Opened) {
            EXPECT_TRUE(c.says ? says(error, c.says + name, c.code) : names(error, name));
            continue;
        }
        char buffer[16] = {};
        std::size_t got = 0;
        // The buffer has room for 16 bytes and the file holds 7, so one read takes it all. Getting
        // the full "content" from a writable handle shows that opening did not truncate.
        ASSERT_TRUE(file.read(buffer, sizeof buffer, &got));
        EXPECT_EQ(std::string(buffer, got), "content");
        if (c.writable) {
            // The read left the position at byte 7, the end of the file, so the write lands behind
            // the old content and gives "content!".
            EXPECT_TRUE(file.write("!", 1));
            EXPECT_TRUE(file.close());
            EXPECT_EQ(readAll(path(name)), "content!");
        }
    }
    expectOutsideUntouched();
}

#if !defined(_WIN32)
TEST_F(FolderHandleTest, AFifoIsRefusedWithoutWaitingForItsOtherEnd)
{
    const std::string fifo = platform::toUtf8(path(L"pipe"));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (bool writable : { false, true }) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        std::promise<OpenResult> opened;
        std::wstring error;
        // Opening a FIFO normally blocks until its other end is opened. In a thread of its own,
        // such a block costs this test five seconds instead of hanging the whole run.
        std::thread opener([&] {
            FileHandle file;
            opened.set_value(m_folder.openFile(L"pipe", writable, &file, &error));
        });
        // The future may be fetched after the thread has already set the value: the shared state
        // keeps it.
        std::future<OpenResult> result = opened.get_future();
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "waited for a writer";
            // Lets the blocked open return.
            ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        } else {
            EXPECT_EQ(result.get(), OpenResult::NotPlain);
        }
        // The thread works on `opened` and `error` by reference, so it must have ended before the
        // text is read and before both go out of scope at the end of this round.
        opener.join();
        EXPECT_TRUE(says(error, L"not a plain file or folder: pipe"));
    }
    EXPECT_EQ(m_folder.kind(L"pipe"), PathKind::Other);

    // A log opened for appending has no reader: the open fails at once.
    FileHandle file;
    std::wstring error;
    // POSIX answers ENXIO when a FIFO without a reader is opened for writing only and without
    // blocking, and the message has to carry that reason. It also names the full path, because
    // openForAppend() is given a path where openFile() is given a name.
    EXPECT_EQ(platform::openForAppend(path(L"pipe"), &file, &error), OpenResult::NotPlain);
    EXPECT_TRUE(says(error, L"not a plain file or folder: " + path(L"pipe"), ENXIO));
}
#endif

TEST_F(FolderHandleTest, KindTellsWhatHasTheNameWithoutFollowingIt)
{
    // Each link is a Link whatever it leads to: a dangling one is not Missing, and one to a file
    // is not File. Other tests look at their results through kind(), so they lean on this table.
    const struct {
        Thing there;
        PathKind expected;
    } cases[] = {
        { Thing::Nothing, PathKind::Missing },   { Thing::File, PathKind::File },
        { Thing::Folder, PathKind::Directory },  { Thing::LinkToFile, PathKind::Link },
        { Thing::LinkToFolder, PathKind::Link }, { Thing::DanglingLink, PathKind::Link },
    };
    int row = 0;
    for (const auto &c : cases) {
        const std::wstring name = L"name" + std::to_wstring(row++);
        SCOPED_TRACE(describe(c.there));
        ASSERT_TRUE(plant(c.there, name));
        EXPECT_EQ(m_folder.kind(name), c.expected);
    }
}

TEST_F(FolderHandleTest, RemoveTakesTheNameNeverWhatALinkLeadsTo)
{
    const Thing cases[] = { Thing::Nothing,    Thing::File,         Thing::Folder,
                            Thing::LinkToFile, Thing::LinkToFolder, Thing::DanglingLink };
    int row = 0;
    for (Thing there : cases) {
        const std::wstring name = L"name" + std::to_wstring(row++);
        SCOPED_TRACE(describe(there));
        ASSERT_TRUE(plant(there, name));
        std::wstring error;
        // Wine opens only what its Unix link to a folder leads to, and renames nothing over
        // it: such a link cannot be removed there, and is refused.
        const bool removable = !(there == Thing::LinkToFolder && runningUnderWine());
        // Removing a name that nothing has counts as success, and an empty folder is removed like
        // a file. The kind() check then confirms the outcome rather than trusting the return
        // value.
        EXPECT_EQ(m_folder.remove(name, &error), removable) << platform::toUtf8(error);
        EXPECT_EQ(m_folder.kind(name), removable ? PathKind::Missing : PathKind::Link);
        expectOutsideUntouched();
        if (!removable) {
            EXPECT_TRUE(says(error, L"cannot remove " + name));
            RecordProperty("wine", "a link to a folder is refused, not removed");
        }
    }
    // One refused link stays behind under Wine; elsewhere all six rows leave the folder empty.
    EXPECT_EQ(m_folder.list().size(), runningUnderWine() ? 1u : 0u);

    // The folder in the table was empty. One with content has to be refused and keep that content;
    // taking a whole tree is left to removeTree().
    ASSERT_TRUE(plant(Thing::Folder, L"full"));
    writeAll(path(L"full") + kSeparator + L"kept", "kept");
    std::wstring error;
    EXPECT_FALSE(m_folder.remove(L"full", &error));
    EXPECT_TRUE(says(error, L"cannot remove full", ENOTEMPTY));
    EXPECT_EQ(readAll(path(L"full") + kSeparator + L"kept"), "kept");
}

TEST_F(FolderHandleTest, ReplaceRenamesOverWhatHasTheTargetNameWithoutFollowingIt)
{
    const Thing cases[] = { Thing::Nothing, Thing::File, Thing::LinkToFile, Thing::DanglingLink };
    int row = 0;
    for (Thing there : cases) {
        const std::wstring part = L".mirvon-" + std::to_wstring(row) + L".part";
        // `row` moves on here, after the part file's name has used it, so both names of a round
        // carry the same number.
        const std::wstring target = L"tolva" + std::to_wstring(row++) + L".exe";
        SCOPED_TRACE(describe(there));
        ASSERT_TRUE(plant(there, target));
        writeAll(path(part), "new");
        std::wstring error;
        // Starts as the value that is not expected, so None afterwards shows that replace() wrote
        // it. The failing call below starts from None for the same reason.
        platform::ReplaceFailure failure = platform::ReplaceFailure::Rename;
        EXPECT_TRUE(m_folder.replace(part, target, &error, &failure)) << platform::toUtf8(error);
        EXPECT_EQ(failure, platform::ReplaceFailure::None);
        // File, not Link: the rename replaced the link itself. Had it been followed, the new
        // content would have landed in "victim" outside.
        EXPECT_EQ(m_folder.kind(target), PathKind::File);
        EXPECT_EQ(m_folder.kind(part), PathKind::Missing);
        EXPECT_EQ(readAll(path(target)), "new");
    }
    expectOutsideUntouched();

    std::wstring error;
    platform::ReplaceFailure failure = platform::ReplaceFailure::None;
    // tolva0.exe holds "new" from the first round. A rename that fails for want of its source must
    // leave the existing target as it was.
    EXPECT_FALSE(m_folder.replace(L"missing.part", L"tolva0.exe", &error, &failure));
    EXPECT_EQ(failure, platform::ReplaceFailure::Rename);
    EXPECT_TRUE(says(error, L"cannot rename missing.part to tolva0.exe", ENOENT));
    EXPECT_EQ(readAll(path(L"tolva0.exe")), "new");
}

// A part file another process put in place of the one written is never put in place.
TEST_F(FolderHandleTest, ReplaceWithAnExpectedFileRefusesAStrangerAtTheName)
{
    FileHandle part;
    ASSERT_TRUE(m_folder.createFile(L".mirvon-2.part", 0644, &part));
    // The identity is taken from the open handle, then asked for again by name. Both ways have to
    // give equal values, because replace() is later handed one to compare with the file at the
    // name.
    platform::FileId written;
    ASSERT_TRUE(part.id(&written));
    part.close();
    platform::FileId named;
    ASSERT_TRUE(m_folder.idOf(L".mirvon-2.part", &named));
    EXPECT_EQ(named, written);

    writeAll(path(L"tolva.exe"), "old");
    // Moved aside rather than removed, so that the stranger cannot get its number.
    ASSERT_TRUE(m_folder.replace(L".mirvon-2.part", L"aside"));
    writeAll(path(L".mirvon-2.part"), "stranger");
    std::wstring error;
    platform::ReplaceFailure failure = platform::ReplaceFailure::None;
    // `written` belongs to the file now called "aside", so it no longer fits what is at the part
    // name, and the rename must not happen.
    EXPECT_FALSE(m_folder.replace(L".mirvon-2.part", L"tolva.exe", &error, &failure, &written));
    EXPECT_EQ(failure, platform::ReplaceFailure::Rename);
    EXPECT_EQ(platform::toUtf8(error), "another file took the part file's place");
    // Asks only that the stranger did not arrive; whether "old" is still there is not checked.
    EXPECT_NE(readAll(path(L"tolva.exe")), "stranger");

    platform::FileId stranger;
    ASSERT_TRUE(m_folder.idOf(L".mirvon-2.part", &stranger));
    EXPECT_NE(stranger, written);
    // The same call succeeds with the identity of the file that really has the name, which shows
    // that the refusal above came from the comparison alone.
    EXPECT_TRUE(m_folder.replace(L".mirvon-2.part", L"tolva.exe", &error, &failure, &stranger))
        << platform::toUtf8(error);
    EXPECT_EQ(readAll(path(L"tolva.exe")), "stranger");

    // A link is not what it leads to.
    ASSERT_TRUE(plant(Thing::LinkToFile, L"link"));
    FolderHandle outsideFolder;
    ASSERT_EQ(FolderHandle::openPath(m_outside.wpath(), &outsideFolder), OpenResult::Opened);
    platform::FileId link;
    platform::FileId victim;
    // Asked for through a handle on its own folder, so the victim's identity is obtained without a
    // link in between.
    ASSERT_TRUE(outsideFolder.idOf(L"victim", &victim));
    // Two outcomes pass: idOf() refuses the link, or it gives an identity other than the victim's.
    // The comparison is reached only when `link` has been filled in.
    EXPECT_FALSE(m_folder.idOf(L"link", &link) && link == victim);
}

// The folder is renamed away and a link to a folder outside takes its name, as an
// attacker would swap them between a check and a write: the handle still decides.
TEST_F(FolderHandleTest, FilesLandInTheFolderTheHandleHoldsWhateverItsPathBecomes)
{
    FolderHandle sub;
    std::wstring error;
    ASSERT_EQ(m_folder.openFolder(L"lib", true, &sub, &error), OpenResult::Opened)
        << platform::toUtf8(error);
    std::error_code ec;
    // Renamed while `sub` is open on it: the handle has to stay with the folder, now called
    // "moved", and not with the name "lib".
    fs::rename(fsPath(path(L"lib")), fsPath(path(L"moved")), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(plant(Thing::LinkToFolder, L"lib"));

    // Two different times, so that a mix-up of the two arguments shows in the modification time on
    // both systems.
    const std::int64_t kBirth = 1000000000; // 2001-09-09
    const std::int64_t kModified = 1200000000; // 2008-01-10
    FileHandle file;
    ASSERT_TRUE(sub.createFile(L".mirvon-1.part", 0755, &file, &error)) << platform::toUtf8(error);
    EXPECT_TRUE(file.write("payload", 7, &error)) << platform::toUtf8(error);
    // Set after the write and before the close: a later write would move the modification time on
    // to the present.
    EXPECT_TRUE(file.setTimes(kBirth, kModified, &error)) << platform::toUtf8(error);
    EXPECT_TRUE(file.close(&error)) << platform::toUtf8(error);
    EXPECT_EQ(sub.list(), std::vector<std::wstring> { L".mirvon-1.part" });
    const std::wstring moved = path(L"moved") + kSeparator;
    // Read by way of "moved". A write that went by the path "lib" would have followed the link
    // into "victims", which expectOutsideUntouched() would find no longer empty.
    EXPECT_EQ(readAll(moved + L".mirvon-1.part"), "payload");
    EXPECT_EQ(modificationTime(moved + L".mirvon-1.part"), kModified);
    expectOutsideUntouched();

    // Wine's server renames by the path a folder had when it was opened, which now leads
    // through the link: the name check refuses what it would do.
    const bool renamed = sub.replace(L".mirvon-1.part", L"tolva.dll", &error);
    EXPECT_EQ(renamed, !runningUnderWine()) << platform::toUtf8(error);
    expectOutsideUntouched();
    // After a refused rename the file keeps its part name, so the checks on tolva.dll have nothing
    // to look at.
    if (!renamed) {
        return;
    }
    EXPECT_TRUE(sub.setAttributes(L"tolva.dll", 0x20));
    EXPECT_EQ(readAll(moved + L"tolva.dll"), "payload");
    EXPECT_EQ(sub.list(), std::vector<std::wstring> { L"tolva.dll" });
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW((moved + L"tolva.dll").c_str(), GetFileExInfoStandard, &data));
    // The same conversion as in modificationTime(), applied to the creation time.
    const std::int64_t ticks = (std::int64_t(data.ftCreationTime.dwHighDateTime) << 32)
        | data.ftCreationTime.dwLowDateTime;
    EXPECT_EQ(ticks / 10000000 - 11644473600LL, kBirth);
#else
    (void)kBirth; // Linux keeps no birth time
#endif
}

TEST_F(FolderHandleTest, SetTimesLeavesATimeBelowZeroAsItIs)
{
    FileHandle file;
    ASSERT_TRUE(m_folder.createFile(L"f", 0644, &file));
    // The first call sets only the modification time, the second only the birth time, the third
    // neither, so 1200000000 has to survive both later calls. Taken as a real time, -1 would be
    // the last second before 1970, and the final check would see it.
    ASSERT_TRUE(file.setTimes(-1, 1200000000));
    ASSERT_TRUE(file.setTimes(1000000000, -1));
    ASSERT_TRUE(file.setTimes(-1, -1));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(modificationTime(path(L"f")), 1200000000);
}

#if !defined(_WIN32)
TEST_F(FolderHandleTest, AttributeWordGivesTheModeAnArchiveMayGrant)
{
    const std::string file = platform::toUtf8(path(L"f"));
    writeAll(path(L"f"), "x");
    // The upper 16 bits carry a Unix mode, the lower ones the attributes. In the rows with a Unix
    // mode the result is that mode & 0755: 0666 becomes 0644, and 02775 becomes 0755, so the group
    // loses its write bit too. Without one, the file's present mode is the starting point.
    const struct {
        std::uint32_t attributes;
        mode_t expected;
    } cases[] = {
        { 0x20, 0644 }, // archive bit only: unchanged
        { 0x21, 0444 }, // read-only clears every write bit
        { (0100755u << 16) | 0x8020, 0755 }, // Unix mode carried by the archive
        { (0100555u << 16) | 0x8021, 0555 },
        { (0100644u << 16) | 0x8020, 0644 },
        // Never from an archive: set-user-id, set-group-id, sticky, write for others.
        { (0106777u << 16) | 0x8020, 0755 },
        { (0101777u << 16) | 0x8020, 0755 },
        { (0100666u << 16) | 0x8020, 0644 },
        { (0102775u << 16) | 0x8020, 0755 },
    };
    // The mode goes back to 0644 before each call, because the second row leaves 0444 and the
    // results of the first two depend on the mode they start from.
    for (const auto &c : cases) {
        ::chmod(file.c_str(), 0644);
        EXPECT_TRUE(m_folder.setAttributes(L"f", c.attributes));
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so one that got
        // through would show; it drops only the file type.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::hex << c.attributes;
    }
}
#endif

TEST_F(FolderHandleTest, SetAttributesRefusesALinkAndWhatIsMissing)
{
    ASSERT_TRUE(plant(Thing::LinkToFile, L"link"));
    // 0x21 has the read-only bit. Had the call followed the link, the victim outside would have
    // become read-only, which the last check looks for.
    EXPECT_FALSE(m_folder.setAttributes(L"link", 0x21));
    EXPECT_FALSE(m_folder.setAttributes(L"missing", 0x20));
    EXPECT_FALSE(isReadOnly(outside(L"victim")));
}

TEST_F(FolderHandleTest, LockIsExclusiveUntilReleasedAndLeavesNoFile)
{
    const std::wstring name = L".mirvon.lock";
    FolderLock first;
    std::wstring error;
    // The number is the longest wait in milliseconds, and the callback behind it ends the wait
    // early once it answers true. Null means that nothing interrupts it.
    ASSERT_EQ(m_folder.lock(name, 0, nullptr, &first, nullptr, &error), LockResult::Locked)
        << platform::toUtf8(error);
    EXPECT_TRUE(first.isHeld());

    FolderLock second;
    auto start = std::chrono::steady_clock::now();
    // Both locks belong to this one process, so the exclusion has to work between two lock objects
    // and not just between processes.
    EXPECT_EQ(m_folder.lock(name, 300, nullptr, &second, nullptr, &error), LockResult::Busy);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(says(error, L"another install holds " + name));
    EXPECT_FALSE(second.isHeld());
    // The lower bound shows that the call waited for the lock instead of giving up at once, with
    // 50 ms left for timers that round. The upper one allows for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // A wait asked to stop ends within one of its pauses, long before its end.
    start = std::chrono::steady_clock::now();
    // The callback starts to answer true after 200 ms. Returning within a second, out of a
    // possible 30, is possible only if it is asked again during the wait.
    const auto stopAt = start + std::chrono::milliseconds(200);
    EXPECT_EQ(m_folder.lock(
                  name, 30000, [&] { return std::chrono::steady_clock::now() >= stopAt; }, &second,
                  nullptr, &error),
              LockResult::Interrupted);
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(1));

    first.release();
    EXPECT_FALSE(first.isHeld());
    // Releasing takes the lock file away as well, so a finished install leaves nothing in the
    // folder.
    EXPECT_FALSE(contains(m_folder.list(), name));
    // `second` was left unheld by the two attempts that failed and can be used again. With no
    // waiting allowed, the lock must be free at once.
    ASSERT_EQ(m_folder.lock(name, 0, nullptr, &second, nullptr, &error), LockResult::Locked)
        << platform::toUtf8(error);
    second.release();
    EXPECT_TRUE(m_folder.list().empty());
}

TEST_F(FolderHandleTest, LockRemovesWhatIsNotItsLockAndTakesItsOwnFile)
{
    // `removed` is what lock() reports having cleared from the name. It stays empty for a plain
    // file, which is taken over as the lock file although it has content.
    const struct {
        Thing there;
        const char *removed;
    } cases[] = {
        { Thing::LinkToFile, "a link" },
        { Thing::DanglingLink, "a link" },
        { Thing::File, "" },
        { Thing::Folder, "a folder" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.there));
        ASSERT_TRUE(plant(c.there, L".mirvon.lock"));
        if (c.there == Thing::Folder) {
            // Content makes this a folder that remove() would refuse, so lock() has to take the
            // whole tree to get the name.
            writeAll(path(L".mirvon.lock") + kSeparator + L"inside", "x");
        }
        {
            // No release() is called: the lock ends with this inner scope, and the empty list
            // after it shows that the destructor deletes the lock file too.
            FolderLock lock;
            std::wstring removed;
            std::wstring error;
            ASSERT_EQ(m_folder.lock(L".mirvon.lock", 0, nullptr, &lock, &removed, &error),
                      LockResult::Locked)
                << platform::toUtf8(error);
            EXPECT_EQ(platform::toUtf8(removed), c.removed);
            // While the lock is held the name belongs to a plain file, whatever was there before.
            EXPECT_EQ(m_folder.kind(L".mirvon.lock"), PathKind::File);
        }
        EXPECT_TRUE(m_folder.list().empty());
        expectOutsideUntouched();
    }
}

TEST_F(FolderHandleTest, RemoveTreeRemovesAFolderWithEverythingInItButNotWhereLinksLead)
{
    const std::wstring tree = path(L"tree");
    const std::wstring deeper = tree + kSeparator + L"a";
    fs::create_directories(fsPath(deeper));
    writeAll(deeper + kSeparator + L"f", "x");
    // Wine cannot remove its link to a folder at all (see the removal test above).
    ASSERT_TRUE(makeSymbolicLink(tree + kSeparator + L"out",
                                 runningUnderWine() ? outside(L"victim") : outside(L"victims")));
    ASSERT_TRUE(makeSymbolicLink(deeper + kSeparator + L"file", outside(L"victim")));
    // Gives a followed link something to destroy: where "out" leads to "victims", going through it
    // would take this file along with the tree.
    writeAll(outside(L"victims") + kSeparator + L"kept", "kept");

    // Starts as Missing, so Directory after the first call shows that it was filled in. The second
    // call finds nothing, still succeeds and reports Missing.
    PathKind kind = PathKind::Missing;
    std::wstring error;
    ASSERT_TRUE(m_folder.removeTree(L"tree", &error, &kind)) << platform::toUtf8(error);
    EXPECT_EQ(kind, PathKind::Directory);
    EXPECT_EQ(m_folder.kind(L"tree"), PathKind::Missing);
    EXPECT_TRUE(m_folder.removeTree(L"tree", &error, &kind));
    EXPECT_EQ(kind, PathKind::Missing);
    EXPECT_EQ(readAll(outside(L"victims") + kSeparator + L"kept"), "kept");
    // expectOutsideUntouched() wants "victims" empty, so the test's own file has to go first.
    fs::remove(fsPath(outside(L"victims") + kSeparator + L"kept"));
    expectOutsideUntouched();
}

// A tree deeper than any product was made to exhaust the installer: it is left where it
// gets too deep, and the failure names that folder.
TEST_F(FolderHandleTest, RemoveTreeStopsAtADepthNoProductHas)
{
    // Made through handles: no path need reach that deep.
    const int kLevels = 66;
    // chain[0] is m_dir and chain[i + 1] is the folder d<i>, so 66 levels run from d0 to d65, with
    // 67 handles in all.
    std::vector<FolderHandle> chain(kLevels + 1);
    ASSERT_EQ(FolderHandle::openPath(m_dir.wpath(), &chain[0]), OpenResult::Opened);
    for (int i = 0; i < kLevels; ++i) {
        ASSERT_EQ(chain[i].openFolder(L"d" + std::to_wstring(i), true, &chain[i + 1]),
                  OpenResult::Opened);
    }
    // Only the handle of the last folder that may be removed stays open.
    FolderHandle parent = std::move(chain[64]);
    // chain[64] is the folder d63, the parent of d64, so `parent` can later remove d64 by name
    // without starting from the top.
    chain.clear();

    std::wstring error;
    // The walk gets through the 64 folders d0 to d63 and refuses the 65th, d64, which the message
    // names in place of d0. As d64 remains, none of the folders above it can go either.
    EXPECT_FALSE(m_folder.removeTree(L"d0", &error));
    EXPECT_TRUE(says(error, L"cannot remove d64"));
    EXPECT_EQ(m_folder.kind(L"d0"), PathKind::Directory);

    // Seen from d63 only two levels are left, d64 and d65, so the same call now succeeds.
    ASSERT_TRUE(parent.removeTree(L"d64", &error)) << platform::toUtf8(error);
    // Gives up the handle on d63, which the next call has to remove: on Windows a folder with an
    // open handle can keep its name.
    parent = FolderHandle();
    // What is left is d0 to d63, 64 folders inside one another, and that depth has to be accepted.
    EXPECT_TRUE(m_folder.removeTree(L"d0", &error)) << platform::toUtf8(error);
    EXPECT_EQ(m_folder.kind(L"d0"), PathKind::Missing);
}

namespace {

// What makes a file not the installer's own, as a case plants it.
enum class Stranger { None, SecondLink, OtherAccount, WritableByOthers };

// The counterpart of describe(Thing) for the second kind of table; the argument's type picks the
// overload.
const char *describe(Stranger stranger)
{
    switch (stranger) {
    case Stranger::None:
        return "its own";
    case Stranger::SecondLink:
        return "with a second link";
    case Stranger::OtherAccount:
        return "of another account";
    case Stranger::WritableByOthers:
        return "writable by others";
    }
    return "?";
}

// Makes the file at `path` a stranger's; false when this system or account cannot.
bool makeStranger(Stranger stranger, const std::wstring &path, const std::wstring &linkPath)
{
    switch (stranger) {
    case Stranger::None:
        return true;
    case Stranger::SecondLink: {
        std::error_code ec;
        // A hard link needs both names on one volume, which holds because the two temporary
        // folders share a parent. With linkPath outside the folder under test, the second name
        // does not appear in its listing.
        fs::create_hard_link(fsPath(path), fsPath(linkPath), ec);
        return !ec;
    }
#if defined(_WIN32)
    // Takes in both remaining values, so callers skip these cases on Windows.
    default:
        return false; // files under Wine all belong to its one account
#else
    case Stranger::OtherAccount:
        // Giving a file to another account takes root. For other users the test stops at
        // geteuid(), the file stays as it was and the caller skips the case.
        return ::geteuid() == 0 && ::chown(platform::toUtf8(path).c_str(), 65534, 65534) == 0;
    case Stranger::WritableByOthers:
        return ::chmod(platform::toUtf8(path).c_str(), 0666) == 0;
#endif
    }
    return false;
}

} // namespace

TEST_F(FolderHandleTest, OnlyAFileOfItsOwnWithOneLinkIsPrivate)
{
    const Stranger cases[] = { Stranger::None, Stranger::SecondLink, Stranger::OtherAccount,
                               Stranger::WritableByOthers };
    int row = 0;
    for (Stranger stranger : cases) {
        SCOPED_TRACE(describe(stranger));
        const std::wstring name = L"journal" + std::to_wstring(row++);
        FileHandle file;
        ASSERT_TRUE(m_folder.createFile(name, 0600, &file));
        file.close();
        // A case that cannot be staged is passed over without a check, so a run as an ordinary
        // user says nothing about files of another account.
        if (!makeStranger(stranger, path(name), outside(name))) {
            continue;
        }
        // Opened again after the change, so isPrivate() is asked about the file as the case left
        // it. Only the untouched file may answer true.
        ASSERT_EQ(m_folder.openFile(name, false, &file), OpenResult::Opened);
        EXPECT_EQ(file.isPrivate(), stranger == Stranger::None);
    }
}

TEST_F(FolderHandleTest, OpenForAppendReplacesAFileThatIsNotItsOwn)
{
    const Stranger cases[] = { Stranger::SecondLink, Stranger::OtherAccount };
    int row = 0;
    for (Stranger stranger : cases) {
        SCOPED_TRACE(describe(stranger));
        const std::wstring name = L"Theirs" + std::to_wstring(row++) + L".log";
        writeAll(path(name), "theirs\n");
        if (!makeStranger(stranger, path(name), outside(name))) {
            continue;
        }
        FileHandle file;
        std::wstring error;
        ASSERT_EQ(platform::openForAppend(path(name), &file, &error), OpenResult::Opened)
            << platform::toUtf8(error);
        EXPECT_TRUE(file.write("line\n", 5));
        // The handle has to belong to a fresh file with one link and this process as owner, not to
        // the one that was found at the name.
        EXPECT_TRUE(file.isPrivate());
        EXPECT_TRUE(file.isOwnedByThisProcess());
        EXPECT_TRUE(file.close());
        // Just the new line: appending to the file that was there would have given
        // "theirs\nline\n".
        EXPECT_EQ(readAll(path(name)), "line\n");
        if (stranger == Stranger::SecondLink) {
            // The old file lives on under its other name. Intact content there shows that the name
            // was given to a new file and the old one was not truncated.
            EXPECT_EQ(readAll(outside(name)), "theirs\n");
            fs::remove(fsPath(outside(name)));
        }
    }
    expectOutsideUntouched();
}

TEST_F(FolderHandleTest, LockTakesTheNameFromAFileThatIsNotItsOwn)
{
    const Stranger cases[] = { Stranger::SecondLink, Stranger::OtherAccount };
    for (Stranger stranger : cases) {
        SCOPED_TRACE(describe(stranger));
        // Without the second link or the foreign owner, lock() would take this file as its own, as
        // it does in the Thing::File case above.
        writeAll(path(L".mirvon.lock"), "");
        if (!makeStranger(stranger, path(L".mirvon.lock"), outside(L"lock"))) {
            // Both rounds use the same name, so a skipped one clears it for the next.
            fs::remove(fsPath(path(L".mirvon.lock")));
            continue;
        }
        FolderLock lock;
        std::wstring removed;
        std::wstring error;
        ASSERT_EQ(m_folder.lock(L".mirvon.lock", 0, nullptr, &lock, &removed, &error),
                  LockResult::Locked)
            << platform::toUtf8(error);
        EXPECT_EQ(platform::toUtf8(removed),
                  stranger == Stranger::SecondLink ? "a file with other links"
                                                   : "a file of another account");
        lock.release();
        EXPECT_TRUE(m_folder.list().empty());
        // In the round without a second link nothing is there; fs::remove() then answers false and
        // does not throw.
        fs::remove(fsPath(outside(L"lock")));
    }
    expectOutsideUntouched();
}

TEST_F(FolderHandleTest, SetAttributesWithAnIdentityChangesOnlyThatFile)
{
    writeAll(path(L"placed"), "x");
    platform::FileId placed;
    ASSERT_TRUE(m_folder.idOf(L"placed", &placed));
    platform::FileId other = placed;
    // Only the file number differs, by one. That alone must be enough for a refusal that leaves
    // the mode as it was.
    other.file += 1;
    EXPECT_FALSE(m_folder.setAttributes(L"placed", 0x21, &other));
    EXPECT_FALSE(isReadOnly(path(L"placed")));
    // The same attributes with the right identity take effect, so the refusal above was due to the
    // identity.
    EXPECT_TRUE(m_folder.setAttributes(L"placed", 0x21, &placed));
    EXPECT_TRUE(isReadOnly(path(L"placed")));
}

TEST_F(FolderHandleTest, OpenForAppendWritesOnlyToAPlainFile)
{
    const wchar_t kNotPlain[] = L"not a plain file or folder: ";
    // A null `content` marks a row where the open has to be refused. The file row shows appending:
    // the planted "content" followed by "line\n" reads "contentline\n".
    const struct {
        Thing there;
        OpenResult expected;
        const char *content; // afterwards
        const wchar_t *says; // before the path; null where the backends word it apart
    } cases[] = {
        { Thing::Nothing, OpenResult::Opened, "line\n", nullptr },
        { Thing::File, OpenResult::Opened, "contentline\n", nullptr },
        { Thing::Folder, OpenResult::NotPlain, nullptr, L"cannot open " },
        { Thing::LinkToFile, OpenResult::NotPlain, nullptr, kNotPlain },
        { Thing::DanglingLink, OpenResult::NotPlain, nullptr, nullptr },
    };
    int row = 0;
    for (const auto &c : cases) {
        const std::wstring name = L"MirvonInstaller" + std::to_wstring(row++) + L".log";
        SCOPED_TRACE(describe(c.there));
        ASSERT_TRUE(plant(c.there, name));
        FileHandle file;
        std::wstring error;
        ASSERT_EQ(platform::openForAppend(path(name), &file, &error), c.expected)
            << platform::toUtf8(error);
        if (c.content) {
            EXPECT_TRUE(file.write("line\n", 5));
            EXPECT_TRUE(file.close());
            EXPECT_EQ(readAll(path(name)), c.content);
        } else {
            EXPECT_TRUE(c.says ? says(error, c.says + path(name)) : names(error, path(name)));
        }
    }
    expectOutsideUntouched();

    FileHandle file;
    std::wstring error;
    const std::wstring gone = path(L"gone");
    // A missing parent is Failed, not Missing: openForAppend() makes the file but no folder for
    // it, and the message names the folder.
    EXPECT_EQ(platform::openForAppend(gone + kSeparator + L"MirvonInstaller.log", &file, &error),
              OpenResult::Failed);
    EXPECT_TRUE(says(error, L"cannot open the folder " + gone, ENOENT));

    // The /DEBUG log is named relative to the current folder.
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process, so it is set back below. Left as it is, it
    // would also keep Windows from deleting m_dir.
    fs::current_path(fsPath(m_dir.wpath()));
    // EXPECT and not ASSERT: a fatal failure would return from here and skip the line that
    // restores the current folder.
    EXPECT_EQ(platform::openForAppend(L"relative.log", &file, &error), OpenResult::Opened)
        << platform::toUtf8(error);
    file.close();
    fs::current_path(previous);
    EXPECT_EQ(m_folder.kind(L"relative.log"), PathKind::File);
}
