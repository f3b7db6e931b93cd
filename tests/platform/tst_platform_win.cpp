// Cases that only Windows (here: Wine) can show: what the Win32 backend leaves in the
// registry, the process list, volumes, attributes and shell links.

#include "childprocess_win.h"
#include "folderhandle.h"
#include "platform.h"
#include "tempdir.h"
#include "testlinks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#include <winioctl.h>

using platform::RegistryView;

namespace {

// The WinRegistryTest cases keep everything they write below this one key of HKEY_LOCAL_MACHINE,
// in both views, so two deletes of it clear all of their traces.
const wchar_t kKey[] = L"Software\\MirvonWinTest";

std::wstring baseName(const std::wstring &path)
{
    // With no separator find_last_of returns npos, and npos + 1 wraps to 0, so a bare name comes
    // back whole. For "C:\a\t.exe" the last separator is at 4 and substr(5) gives "t.exe".
    return path.substr(path.find_last_of(L"\\/") + 1);
}

// Reads a value straight from one view, bypassing the backend.
bool rawQuery(REGSAM view, const std::wstring &key, const std::wstring &name, DWORD *type,
              std::vector<BYTE> *data)
{
    HKEY handle = nullptr;
    // The caller's KEY_WOW64_32KEY or KEY_WOW64_64KEY joins the access mask, so the view asked for
    // is read whatever the bitness of the test program.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &handle)
        != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    // Without a buffer this call reports only the type and the size in bytes. If it fails, the
    // second query is skipped and rc carries the error past the close to the return value.
    LONG rc = RegQueryValueExW(handle, name.c_str(), nullptr, type, nullptr, &size);
    data->resize(size);
    if (rc == ERROR_SUCCESS) {
        rc = RegQueryValueExW(handle, name.c_str(), nullptr, type, data->data(), &size);
    }
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

// Whether one view holds the value, asked without the backend.
bool inView(REGSAM view, const std::wstring &key, const std::wstring &name)
{
    // Type and data are thrown away. A false answer does not tell a missing key from a missing
    // value or a refused open.
    DWORD type = 0;
    std::vector<BYTE> data;
    return rawQuery(view, key, name, &type, &data);
}

// The cleanup sits in TearDown, not at the end of the cases, because a failed ASSERT leaves a case
// early. A key left behind could satisfy or spoil the checks of the next one.
class WinRegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The results are ignored because either key may already be gone: one case deletes its key
        // in both views, while the other still has its 32-bit copy at this point.
        platform::registryDeleteKey(RegistryView::Bits32, kKey);
        platform::registryDeleteKey(RegistryView::Bits64, kKey);
    }
};

} // namespace

// Values are written through the backend in one view and looked up through the 64-bit view in both
// places. A backend that ignored the requested view would leave one row's value missing at seenAs
// and present at absentAt.
TEST_F(WinRegistryTest, ViewsLandWhereWindowsPutsThemWithTheirTypes)
{
    const struct {
        RegistryView view;
        std::wstring seenAs; // the key as the 64-bit view shows it
        std::wstring absentAt;
    } cases[] = {
        { RegistryView::Bits32, L"Software\\Wow6432Node\\MirvonWinTest", kKey },
        { RegistryView::Bits64, kKey, L"Software\\Wow6432Node\\MirvonWinTest" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.seenAs));
        ASSERT_TRUE(platform::registrySetString(c.view, kKey, L"InstallLocation", L"C:\\路径\\"));
        // The highest and the lowest bit are both set, so a value that was cut, sign-extended or
        // byte-swapped on the way would not compare equal.
        ASSERT_TRUE(platform::registrySetDword(c.view, kKey, L"NoRepair", 0x80000001u));

        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_TRUE(rawQuery(KEY_WOW64_64KEY, c.seenAs, L"InstallLocation", &type, &data));
        EXPECT_EQ(type, DWORD(REG_SZ));
        const std::wstring text = L"C:\\路径\\";
        // The text has 6 characters, so 14 bytes are expected: 7 units of 2 bytes. This has to
        // hold before the next line, which reads the data up to a terminator.
        ASSERT_EQ(data.size(), (text.size() + 1) * sizeof(wchar_t)) << "with its terminator";
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(data.data())), text);

        ASSERT_TRUE(rawQuery(KEY_WOW64_64KEY, c.seenAs, L"NoRepair", &type, &data));
        EXPECT_EQ(type, DWORD(REG_DWORD));
        ASSERT_EQ(data.size(), sizeof(DWORD));
        EXPECT_EQ(*reinterpret_cast<const DWORD *>(data.data()), 0x80000001u);

        EXPECT_FALSE(rawQuery(KEY_WOW64_64KEY, c.absentAt, L"NoRepair", &type, &data));
        // Needed before the next turn, whose absentAt is the place this turn wrote to.
        ASSERT_TRUE(platform::registryDeleteKey(c.view, kKey));
    }
}

TEST_F(WinRegistryTest, DeletingAKeyLeavesTheOtherViewAlone)
{
    // The value lies in a subkey, so deleting kKey has to take a key that still has children, not
    // just an empty one.
    const std::wstring sub = std::wstring(kKey) + L"\\Sub";
    for (RegistryView view : { RegistryView::Bits32, RegistryView::Bits64 }) {
        ASSERT_TRUE(platform::registrySetString(view, sub, L"v", L"1"));
    }
    ASSERT_TRUE(platform::registryDeleteKey(RegistryView::Bits32, kKey));
    EXPECT_FALSE(inView(KEY_WOW64_32KEY, sub, L"v"));
    EXPECT_TRUE(inView(KEY_WOW64_64KEY, sub, L"v"));

    // Puts the 32-bit copy back, so the second half starts with both views filled again and tests
    // the deletion in the opposite direction.
    ASSERT_TRUE(platform::registrySetString(RegistryView::Bits32, sub, L"v", L"1"));
    ASSERT_TRUE(platform::registryDeleteKey(RegistryView::Bits64, kKey));
    EXPECT_FALSE(inView(KEY_WOW64_64KEY, sub, L"v"));
    EXPECT_TRUE(inView(KEY_WOW64_32KEY, sub, L"v"));
}

TEST(WinBasics, ProgramFilesRootFollowsTheProcessBitness)
{
    // kernel32 is loaded in every Win32 process, so its handle is looked up without taking a
    // reference that would need freeing. The result feeds the failure text and does not change
    // what is expected.
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    SCOPED_TRACE(GetProcAddress(kernel, "IsWow64Process2") ? "IsWow64Process2 present"
                                                           : "IsWow64Process2 missing");
    SYSTEM_INFO info;
    // The native variant reports the real machine even to a 32-bit process under WOW64, where
    // GetSystemInfo would describe an x86 one.
    GetNativeSystemInfo(&info);
    const bool system64 = info.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL;
    const bool process64 = sizeof(void *) == 8;
    // Of the four combinations only a 32-bit process on a 64-bit system expects the (x86) folder.
    // The literals assume Windows on drive C: with its standard folder names.
    EXPECT_EQ(platform::programFilesRoot(),
              system64 && !process64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files");
}

CHILD_ROLE(sleep)
{
    // The optional argument is in milliseconds. The default of 30 seconds means that a child
    // nobody ends still goes away by itself.
    Sleep(args.empty() ? 30000 : DWORD(std::stoul(args[0])));
    return 0;
}

// The kill command has to match whole image names. To show this, two copies of the test program
// run under names where one begins with the other, and only the shorter one is named for ending.
TEST(WinProcesses, FoundByExactImageNameAndEndedByTheKillCommand)
{
    const std::wstring self = baseName(ChildProcess::testProgramPath());
    EXPECT_TRUE(platform::isProcessRunning(self));
    // Cuts the last four characters, the extension, from the program's own name, which is known to
    // be running.
    EXPECT_FALSE(platform::isProcessRunning(self.substr(0, self.size() - 4))) << "no .exe";
    EXPECT_FALSE(platform::isProcessRunning(self.substr(1))) << "a suffix of the name";

    // Declared before the children and therefore destroyed after them, since Windows does not
    // delete the image file of a running program.
    TempDir dir;
    ChildProcess product;
    ChildProcess lookalike;
    // make_pair turns both literals into plain pointers, so the two pairs have the same type
    // although the names differ in length. The list could not be formed otherwise.
    for (const auto &[child, name] : { std::make_pair(&product, L"tolva.exe"),
                                       std::make_pair(&lookalike, L"tolva.exe2.exe") }) {
        const std::wstring copy = dir.wpath() + L"\\" + name;
        // The process list shows the name of the image file, so a copy under another name is
        // enough to play another program. TRUE makes the copy fail if the file already exists.
        ASSERT_TRUE(CopyFileW(ChildProcess::testProgramPath().c_str(), copy.c_str(), TRUE));
        ASSERT_TRUE(child->start(L"sleep", {}, copy)) << platform::toUtf8(child->errorString());
    }
    EXPECT_TRUE(platform::isProcessRunning(L"tolva.exe"));
    EXPECT_FALSE(platform::isProcessRunning(L"tolva"));
    EXPECT_FALSE(platform::isProcessRunning(L"Tolva.exe")) << "the comparison keeps case";

    std::wstring commandLine;
    // The command comes as separate arguments, while CreateProcessW takes one string. Each is
    // quoted by itself, so blanks inside an argument do not split it.
    for (const std::wstring &arg : platform::forceKillCommand(L"tolva.exe")) {
        commandLine += ChildProcess::quoteArgument(arg) + L" ";
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION kill = {};
    // CreateProcessW may write into the command line, hence the writable buffer instead of
    // c_str(). With no application name given, the first word is looked up on the search path.
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &kill))
        << "the command is found on the search path";
    // The command runs on its own, so it gets up to 30 seconds to finish before its effect is
    // looked at.
    WaitForSingleObject(kill.hProcess, 30000);
    CloseHandle(kill.hThread);
    CloseHandle(kill.hProcess);

    EXPECT_TRUE(product.waitForExit(5000));
    EXPECT_FALSE(platform::isProcessRunning(L"tolva.exe"));
    // A wait of 0 only polls: the lookalike must still be running after the command has done its
    // work.
    EXPECT_FALSE(lookalike.waitForExit(0)) << "another image name must survive";
}

CHILD_ROLE(writeArgs)
{
    std::ofstream out(std::filesystem::path(args.at(0)), std::ios::binary);
    // Called with no argument count and no array, so the backend has to get the command line from
    // the system. That is what keeps the text independent of the code page.
    for (const std::string &arg : platform::commandLineUtf8(0, nullptr)) {
        out << arg << '\n';
    }
    return out ? 0 : 1;
}

TEST(WinCommandLine, ArgumentsArriveAsUtf8WhateverTheCodePage)
{
    // The arguments cover a backslash right before a closing quote, inner quotes, an empty
    // argument and characters many code pages lack. They pass through quoting, process start and
    // parsing, and come back through a file.
    TempDir dir;
    const std::wstring out = dir.wpath() + L"\\args.txt";
    const std::vector<std::wstring> args
        = { L"/DIR=C:\\Program Files\\Tolva加速器\\", L"say \"hi\"", L"" };
    std::vector<std::wstring> all = { out };
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child;
    ASSERT_TRUE(child.start(L"writeArgs", all)) << platform::toUtf8(child.errorString());
    ASSERT_TRUE(child.waitForExit(20000));
    ASSERT_EQ(child.exitCode(), 0u);

    std::ifstream in(std::filesystem::path(out), std::ios::binary);
    std::vector<std::string> lines;
    // An empty argument was written as a bare line feed and reads back as an empty line, while the
    // line feed at the end of the file adds no entry. The three arguments thus give six lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Program, role switch, output file, then the arguments.
    ASSERT_EQ(lines.size(), 3 + args.size());
    // Shifted by the three leading entries: args[0] is found in lines[3] and the empty args[2] in
    // lines[5].
    for (size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(lines[3 + i], platform::toUtf8(args[i]));
    }
}

TEST(WinDiskFree, DriveOfAFolderAndMissingDrives)
{
    ULARGE_INTEGER avail, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &free));
    // The folder need not exist, as the answer is about its drive.
    const std::uint64_t bytes = platform::diskFreeBytes(L"C:\\some\\folder");
    // All bits set stands for "not known". It is also what the missing drive and the null path
    // below must give.
    ASSERT_NE(bytes, ~std::uint64_t(0));
    // Allow for other writers between the two calls.
    const std::uint64_t expected = free.QuadPart;
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number. The allowance is 64 MiB.
    EXPECT_LT(bytes > expected ? bytes - expected : expected - bytes, std::uint64_t(64) << 20)
        << bytes << " vs " << expected;

    // Bit 0 stands for A: and bit 25 for Z:. The search runs down from Z:, so with only C: and Z:
    // in use it stops at 24, which is Y:.
    const DWORD drives = GetLogicalDrives();
    int missing = 25;
    // The range is tested first, so the shift never gets a negative count when all letters are
    // taken.
    while (missing >= 0 && (drives & (1u << missing))) {
        --missing;
    }
    ASSERT_GE(missing, 0) << "every drive letter is in use";
    const std::wstring path = std::wstring(1, wchar_t(L'A' + missing)) + L":\\some\\folder";
    EXPECT_EQ(platform::diskFreeBytes(path.c_str()), ~std::uint64_t(0));
    EXPECT_EQ(platform::diskFreeBytes(nullptr), ~std::uint64_t(0));
}

TEST(WinFileAttributes, ReadOnlyFileRefusesWriting)
{
    TempDir dir;
    const std::wstring file = dir.wpath() + L"\\f.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its attributes are changed.
    std::ofstream(std::filesystem::path(file)) << "x";
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    // 0x21 is the read-only bit 0x01 together with the archive bit 0x20.
    ASSERT_TRUE(folder.setAttributes(L"f.txt", 0x21));
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // An open that succeeds is closed first because the skip returns at once. Outside Wine the
    // code goes on, and h, still holding its value, fails the expectation below.
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        if (runningUnderWine()) {
            GTEST_SKIP() << "Wine running as root opens read-only files for writing";
        }
    }
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

namespace {

// Creates a shell link the way QFile::link does on Windows, then loads it into a new
// object and reads back target and working folder.
bool linkRoundTrip(const std::wstring &link, const std::wstring &target,
                   const std::wstring &workDir, std::wstring *targetBack, std::wstring *workBack)
{
    // Both objects are COM objects, so the calling thread must have initialised COM. The
    // WinShellLinks fixture does that.
    IShellLinkW *shellLink = nullptr;
    IPersistFile *file = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void **>(&shellLink)))) {
        return false;
    }
    // The chain stops at the first failure. QueryInterface may then not have run and file may
    // still be null, which is why it is tested before the release.
    bool ok = SUCCEEDED(shellLink->SetPath(target.c_str()))
        && SUCCEEDED(shellLink->SetWorkingDirectory(workDir.c_str()))
        && SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))
        && SUCCEEDED(file->Save(link.c_str(), TRUE));
    if (file) {
        file->Release();
        // Reset because the second chain may also stop before it sets file. The old pointer would
        // then be released twice.
        file = nullptr;
    }
    shellLink->Release();
    // A second object is made so that the values come from the saved file and not from the memory
    // of the first. If the first half failed, none is created and the released pointer is not used
    // again.
    if (!ok
        || FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void **>(&shellLink)))) {
        return false;
    }
    // Filled with zeros, so a call that fails before writing leaves an empty string to hand back
    // instead of random characters.
    wchar_t path[MAX_PATH] = {};
    wchar_t work[MAX_PATH] = {};
    ok = SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)))
        && SUCCEEDED(file->Load(link.c_str(), STGM_READ))
        && SUCCEEDED(shellLink->GetPath(path, MAX_PATH, nullptr, 0))
        && SUCCEEDED(shellLink->GetWorkingDirectory(work, MAX_PATH));
    if (file) {
        file->Release();
    }
    shellLink->Release();
    *targetBack = path;
    *workBack = work;
    return ok;
}

bool inAnsiCodePage(const std::wstring &text)
{
    BOOL lossy = FALSE;
    // With no output buffer the text is only measured, but lossy is still set. The flag stops
    // Windows from swapping in lookalike characters, which would otherwise hide that a character
    // has no place in the code page.
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr,
                        &lossy);
    return !lossy;
}

} // namespace

class WinShellLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Also accepts S_FALSE, the answer when the thread was already initialised, because that
        // too has to be balanced by a CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override { CoUninitialize(); }

    // Links to <folder>\tolva.exe, working in <folder>, from a link named like the
    // desktop shortcut; gives back what a fresh link object reads from the file.
    void roundTrip(const std::wstring &folder)
    {
        // A failed ASSERT in this method ends the method but not the calling test. The strings
        // read back are then still empty, so the caller's comparisons fail as well.
        m_workDir = m_dir.wpath() + L"\\" + folder;
        m_target = m_workDir + L"\\tolva.exe";
        ASSERT_TRUE(CreateDirectoryW(m_workDir.c_str(), nullptr));
        std::ofstream(std::filesystem::path(m_target)) << "MZ";
        ASSERT_TRUE(linkRoundTrip(m_dir.wpath() + L"\\Tolva加速器.lnk", m_target, m_workDir,
                                  &m_targetBack, &m_workBack));
    }

    TempDir m_dir;
    std::wstring m_target, m_workDir, m_targetBack, m_workBack;
};

TEST_F(WinShellLinks, LinkKeepsTargetAndWorkingFolder)
{
    roundTrip(L"Program Files (x86)");
    EXPECT_EQ(m_targetBack, m_target);
    EXPECT_EQ(m_workBack, m_workDir);
}

TEST_F(WinShellLinks, LinkKeepsAChineseTarget)
{
    roundTrip(L"Tolva加速器");
    // Checked before any skip, so the working folder has to survive even where the target is
    // excused.
    EXPECT_EQ(m_workBack, m_workDir);
    // All three conditions are needed for the skip. A wrong target on Windows, or one whose
    // characters the code page can hold, still counts as a failure.
    if (m_targetBack != m_target && runningUnderWine() && !inAnsiCodePage(m_target)) {
        GTEST_SKIP() << "Wine keeps a link's target in the ANSI code page only (" << GetACP()
                     << " here, without these characters)";
    }
    EXPECT_EQ(m_targetBack, m_target);
}

namespace {

std::string readAll(const std::wstring &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty one. Expected
    // contents should therefore not be empty, or a missing file would pass.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::wstring &path, const std::string &content)
{
    // The unnamed stream closes the file within the statement. A handle left open here would act
    // as a second holder in the sharing tests.
    std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
}

// A process holding `path` open for reading and writing, with the given sharing, until it
// is ended: a virus scanner, an indexer, the running product.
class Holder {
public:
    Holder(const std::wstring &path, const std::wstring &sharing)
        : m_ready(path + L".held")
    {
        m_started = m_child.start(L"holdFile", { path, sharing, m_ready });
        // The child creates the marker only after its open succeeded, so waiting for it avoids a
        // race with the test. The wait ends after 500 turns of 20 ms, about 10 seconds, even if
        // the child has already given up.
        for (int i = 0;
             m_started && i < 500 && GetFileAttributesW(m_ready.c_str()) == INVALID_FILE_ATTRIBUTES;
             ++i) {
            Sleep(20);
        }
    }
    ~Holder()
    {
        // Ending the process makes the system close its handle, and with that the sharing limits
        // on the file end. The marker is deleted so that a later holder of the same path cannot
        // mistake it for its own.
        m_child.kill();
        DeleteFileW(m_ready.c_str());
    }
    bool holds() const
    {
        // The constructor reports no failure, so tests assert this first. Otherwise a file that
        // nobody holds would be replaced easily and prove nothing.
        return m_started && GetFileAttributesW(m_ready.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

private:
    ChildProcess m_child;
    std::wstring m_ready;
    bool m_started = false;
};

} // namespace

// args: the file, its sharing ("none", "rw" or "rwd"), the file to create once it is open.
CHILD_ROLE(holdFile)
{
    const std::wstring &sharing = args.at(1);
    // Any word other than "none" and "rw" means that deletion is shared as well. That permission
    // is what decides whether another process may rename or delete the file while it is open.
    const DWORD share = sharing == L"none" ? 0
        : sharing == L"rw"                 ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                           : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(args.at(0).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    // Must come after the open, since Holder takes this file as the sign that the target is held.
    std::ofstream(std::filesystem::path(args.at(2))) << "held";
    // Holder normally ends the process long before this. The limit keeps a forgotten child from
    // holding the file for good.
    Sleep(60000);
    CloseHandle(file);
    return 0;
}

TEST(WinFolderHandle, TargetHeldOpenByAnotherProgramIsReplaced)
{
    const struct {
        const wchar_t *sharing;
        bool replaced;
        platform::ReplaceFailure failure;
        const char *content; // of the target afterwards
    } cases[] = {
        // Renamed at once: the holder lets files be deleted under it.
        { L"rwd", true, platform::ReplaceFailure::None, "new content" },
        // The rename is refused; written in place, as a direct write would have been.
        { L"rw", true, platform::ReplaceFailure::None, "new content" },
        // A direct write would have failed to open it too.
        { L"none", false, platform::ReplaceFailure::OpenTarget, "old content, longer" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.sharing));
        TempDir dir;
        const std::wstring target = dir.wpath() + L"\\tolva.exe";
        const std::wstring part = dir.wpath() + L"\\.mirvon-3.part";
        // The old content is longer on purpose, 19 bytes against 11. Writing in place without
        // cutting the file would leave the last 8 and give "new content, longer".
        writeAll(target, "old content, longer");
        writeAll(part, "new content");
        platform::FolderHandle folder;
        ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder),
                  platform::OpenResult::Opened);
        std::wstring error;
        // Starts at a value that no row expects, so replace has to set it in every row, also to
        // None when it succeeds.
        platform::ReplaceFailure failure = platform::ReplaceFailure::Rename;
        DWORD took = 0;
        {
            // The inner block ends the holder before the target is read, as a file held with
            // "none" could not be opened for the comparison.
            Holder holder(target, c.sharing);
            ASSERT_TRUE(holder.holds());
            const DWORD start = GetTickCount();
            EXPECT_EQ(folder.replace(L".mirvon-3.part", L"tolva.exe", &error, &failure), c.replaced)
                << platform::toUtf8(error);
            // Unsigned subtraction stays right even if the tick counter wraps between the two
            // calls. The start is taken after the holder is ready, so its startup time is not
            // counted.
            took = GetTickCount() - start;
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(readAll(target), c.content);
        if (c.replaced) {
            EXPECT_EQ(GetFileAttributesW(part.c_str()), INVALID_FILE_ATTRIBUTES)
                << "the part file is gone";
        } else {
            // rfind with position 0 can match only at the very start, so this tests for a prefix.
            // The rest is the system's own text, which depends on the language.
            EXPECT_EQ(platform::toUtf8(error).rfind("cannot open tolva.exe: ", 0), 0u)
                << platform::toUtf8(error);
        }
        // Converted to a string so that the text is compared and not the addresses of two
        // literals. The "none" row is timed as well, so a refused open must also have been
        // retried.
        if (std::wstring(c.sharing) != L"rwd") {
            // Retried for about a second before writing in place.
            EXPECT_GE(took, 800u);
            EXPECT_LT(took, 5000u);
        }
    }
}

// A held target with another name elsewhere is not written through: that other name may
// be a file of someone else's that a link was made to.
// A backup that a running program keeps from being deleted is left to the system's
// removal at the next start, as Windows records it.
TEST(WinFolderHandle, HeldBackupIsRemovedAtRestart)
{
    TempDir dir;
    const std::wstring backup = dir.wpath() + L"\\.mirvon-3.old";
    writeAll(backup, "old");
    // "rw" leaves out the sharing of deletion, so removeTree has to fail while the holder runs.
    Holder holder(backup, L"rw");
    ASSERT_TRUE(holder.holds());
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    std::wstring error;
    EXPECT_FALSE(folder.removeTree(L".mirvon-3.old", &error));
    ASSERT_TRUE(folder.removeAtRestart(L".mirvon-3.old", &error)) << platform::toUtf8(error);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size),
        ERROR_SUCCESS);
    // The size is in bytes. One extra element, set to zero by the vector, makes sure the walk
    // below finds an end even if the stored data lacks its last terminator.
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1);
    ASSERT_EQ(RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                               reinterpret_cast<BYTE *>(value.data()), &size),
              ERROR_SUCCESS);
    RegDeleteValueW(key, L"PendingFileRenameOperations");
    RegCloseKey(key);
    // Pairs of names: the file, then an empty name for a removal.
    bool found = false;
    // Each turn takes one pair: name runs to its terminator, at moves past it, and the same is
    // done for the second name. An empty first name ends the list.
    for (const wchar_t *at = value.data(); *at && !found;) {
        const std::wstring name(at);
        at += name.size() + 1;
        const std::wstring to(at);
        at += to.size() + 1;
        // The entry carries a full path, so only its end is compared: "\.mirvon-3.old" has 14
        // characters. Testing the length first keeps the subtraction from wrapping on shorter
        // names.
        found = to.empty() && name.size() >= 14
            && name.compare(name.size() - 14, 14, L"\\.mirvon-3.old") == 0;
    }
    EXPECT_TRUE(found);
}

// Hard links are several names for the same data, so writing in place through inst\tolva.exe would
// also change elsewhere.dll. The held name blocks the rename, and replace must then fail rather
// than fall back to that write.
TEST(WinFolderHandle, HeldTargetWithHardLinksIsNotWrittenInPlace)
{
    TempDir dir;
    const std::wstring elsewhere = dir.wpath() + L"\\elsewhere.dll";
    writeAll(elsewhere, "someone else's");
    ASSERT_TRUE(CreateDirectoryW((dir.wpath() + L"\\inst").c_str(), nullptr));
    const std::wstring target = dir.wpath() + L"\\inst\\tolva.exe";
    if (!CreateHardLinkW(target.c_str(), elsewhere.c_str(), nullptr)) {
        GTEST_SKIP() << "no hard links here";
    }
    writeAll(dir.wpath() + L"\\inst\\.mirvon-3.part", "new content");
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath() + L"\\inst", &folder),
              platform::OpenResult::Opened);
    Holder holder(target, L"rw");
    ASSERT_TRUE(holder.holds());
    platform::ReplaceFailure failure = platform::ReplaceFailure::None;
    // Passes no error string, so replace also has to cope with a caller that wants only the
    // failure kind.
    EXPECT_FALSE(folder.replace(L".mirvon-3.part", L"tolva.exe", nullptr, &failure));
    EXPECT_EQ(failure, platform::ReplaceFailure::OpenTarget);
    EXPECT_EQ(readAll(elsewhere), "someone else's");
}

// What the install's commit does to a file another program holds open, and what its
// rollback does: moved aside, or copied where it cannot be moved; the new file renamed or
// written in place; then the old bytes put back the same way.
TEST(WinFolderHandle, HeldTargetIsBackedUpReplacedAndRestored)
{
    // "none" is left out because the target could then not be read by another process, neither for
    // the copy nor for the comparisons made while it is held.
    for (const wchar_t *sharing : { L"rwd", L"rw" }) {
        SCOPED_TRACE(platform::toUtf8(sharing));
        TempDir dir;
        const std::wstring target = dir.wpath() + L"\\tolva.exe";
        writeAll(target, "old content, longer");
        writeAll(dir.wpath() + L"\\.mirvon-3.part", "new content");
        platform::FolderHandle folder;
        ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder),
                  platform::OpenResult::Opened);
        Holder holder(target, sharing);
        ASSERT_TRUE(holder.holds());
        std::wstring error;
        // Wine refuses to rename a held file whatever its sharing; Windows moves it when
        // the holder shares deletion. Either way a backup must exist before the write.
        if (!folder.replace(L"tolva.exe", L".mirvon-3.old", &error)) {
            // After a copy the target is still in place and the next replace meets the held file.
            // After a successful move its name is free, and the new file simply takes it.
            ASSERT_TRUE(folder.copy(L"tolva.exe", L".mirvon-3.old", &error))
                << platform::toUtf8(error);
        }
        EXPECT_EQ(readAll(dir.wpath() + L"\\.mirvon-3.old"), "old content, longer");
        ASSERT_TRUE(folder.replace(L".mirvon-3.part", L"tolva.exe", &error))
            << platform::toUtf8(error);
        EXPECT_EQ(readAll(target), "new content");
        // Undone: the old bytes back, and no backup left.
        ASSERT_TRUE(folder.replace(L".mirvon-3.old", L"tolva.exe", &error))
            << platform::toUtf8(error);
        EXPECT_EQ(readAll(target), "old content, longer");
        // replace uses up its source, so the restore has to remove the backup's name as well, also
        // where the bytes were written in place.
        EXPECT_EQ(folder.kind(L".mirvon-3.old"), platform::PathKind::Missing);
    }
}

// Windows refuses to write an executable while it runs, whatever the sharing asked for:
// the check of identical content still reads it, and writing it fails with the system's
// text.
TEST(WinFolderHandle, RunningProgramIsReadButNotWritten)
{
    TempDir dir;
    const std::wstring copy = dir.wpath() + L"\\tolva.exe";
    ASSERT_TRUE(CopyFileW(ChildProcess::testProgramPath().c_str(), copy.c_str(), TRUE));
    ChildProcess running;
    ASSERT_TRUE(running.start(L"sleep", {}, copy)) << platform::toUtf8(running.errorString());
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    platform::FileHandle file;
    EXPECT_EQ(folder.openFile(L"tolva.exe", false, &file), platform::OpenResult::Opened);
    char mz[2] = {};
    std::size_t got = 0;
    // Every Windows executable begins with the two bytes MZ, so reading them shows that the handle
    // gives access to the content and not just that it opened.
    EXPECT_TRUE(file.read(mz, 2, &got));
    EXPECT_EQ(std::string(mz, got), "MZ");
    file.close();
    std::wstring error;
    // The same handle object is used again after the close, and the failed open must leave it
    // closed.
    EXPECT_EQ(folder.openFile(L"tolva.exe", true, &file, &error), platform::OpenResult::Failed);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(platform::toUtf8(error).rfind("cannot open tolva.exe: ", 0), 0u)
        << platform::toUtf8(error);
    // The program is ended and waited for before the temporary folder goes away, as its image
    // cannot be deleted while it runs.
    running.kill();
    running.waitForExit(5000);
}

TEST(WinFolderHandle, AttributeWordIsAppliedAndUnixModeDropped)
{
    TempDir dir;
    const std::wstring file = dir.wpath() + L"\\文件.txt";
    std::ofstream(std::filesystem::path(file)) << "x";
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    // Only these two bits are compared with the expected value. Others, such as the archive bit,
    // may differ without failing the test.
    const DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    const struct {
        std::uint32_t word;
        DWORD expected;
    } cases[] = {
        { 0x21, FILE_ATTRIBUTE_READONLY },
        { 0x20, 0 },
        { 0x22, FILE_ATTRIBUTE_HIDDEN },
        // rwxr-xr-x in the upper half, as archives made on Unix carry it.
        { (0100755u << 16) | 0x8021, FILE_ATTRIBUTE_READONLY },
        { (0100644u << 16) | 0x8020, 0 },
    };
    // The rows build on each other: the second runs on the file the first made read-only, so
    // setAttributes must also clear bits. In the fourth, 0100755 is 0x81ED, which makes the whole
    // word 0x81ED8021.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_TRUE(folder.setAttributes(L"文件.txt", c.word));
        const DWORD back = GetFileAttributesW(file.c_str());
        ASSERT_NE(back, INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(back & kShown, c.expected);
        // The mask keeps bit 15 and everything above it. Neither the Unix mode nor the 0x8000 in
        // the lower half may reach the file.
        EXPECT_EQ(back & ~DWORD(0x7FFF), 0u) << std::hex << back;
    }
    // A read-only file is removed, as on Linux.
    ASSERT_TRUE(folder.setAttributes(L"文件.txt", 0x21));
    std::wstring error;
    // Windows refuses to delete a read-only file, so remove has to deal with the attribute first.
    EXPECT_TRUE(folder.remove(L"文件.txt", &error)) << platform::toUtf8(error);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WinPaths, RelativePathsPastMaxPath)
{
    TempDir dir;
    // The current folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    wchar_t previous[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.wpath().c_str()));
    // Relative names whose full paths pass MAX_PATH (260) by far.
    const std::wstring folder = std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
    const std::wstring longPrefix = L"\\\\?\\" + dir.wpath() + L"\\";
    ASSERT_TRUE(CreateDirectoryW((longPrefix + std::wstring(120, L'd')).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((longPrefix + folder).c_str(), nullptr));
    // With its 104 characters the name brings the relative path to 120 + 1 + 120 + 1 + 104 = 346,
    // though each single part stays below the limit of 255.
    const std::wstring target = std::wstring(100, L'f') + L".pak";
    writeAll(longPrefix + folder + L"\\.mirvon-7.part", "new");
    {
        platform::FolderHandle held;
        std::wstring error;
        ASSERT_EQ(platform::FolderHandle::openPath(folder, &held, &error),
                  platform::OpenResult::Opened)
            << platform::toUtf8(error);
        EXPECT_EQ(held.kind(L".mirvon-7.part"), platform::PathKind::File);
        EXPECT_TRUE(held.replace(L".mirvon-7.part", target, &error)) << platform::toUtf8(error);
        const std::wstring written = longPrefix + folder + L"\\" + target;
        EXPECT_EQ(readAll(written), "new");
        EXPECT_TRUE(held.setAttributes(target, 0x21));
        EXPECT_EQ(GetFileAttributesW(written.c_str()) & FILE_ATTRIBUTE_READONLY,
                  DWORD(FILE_ATTRIBUTE_READONLY));
        // The file was made read-only just above, so this removes such a file at a long path. It
        // also empties the folder for the clean-up below.
        EXPECT_TRUE(held.remove(target, &error)) << platform::toUtf8(error);
    }
    {
        // Forward slashes too, as Qt hands them over before conversion.
        const std::wstring slashed = std::wstring(120, L'd') + L"/" + std::wstring(120, L'e');
        platform::FolderHandle held;
        EXPECT_EQ(platform::FolderHandle::openPath(slashed, &held), platform::OpenResult::Opened);
    }
    // The inner folder goes first because RemoveDirectoryW takes only empty ones. The handles were
    // closed at the end of their blocks, so they no longer keep the folders in use.
    RemoveDirectoryW((longPrefix + folder).c_str());
    RemoveDirectoryW((longPrefix + std::wstring(120, L'd')).c_str());
    // Has to happen before the TempDir is destroyed, since Windows does not remove a folder that
    // is a process's current one.
    SetCurrentDirectoryW(previous);
}

namespace {

// A junction (mount point) at `link` to the folder `target`, made as mklink /J does.
bool makeJunction(const std::wstring &link, const std::wstring &target)
{
    // A junction is an ordinary empty folder with reparse data attached, so the folder is made
    // first. It is taken away again if a later step fails, so no plain folder stays under the
    // link's name.
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    // The backup flag is what allows a folder to be opened at all, and the reparse flag opens the
    // folder itself instead of following a link.
    HANDLE dir = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    const std::wstring substitute = L"\\??\\" + target;
    // REPARSE_DATA_BUFFER of a mount point: tag, sizes, then both names with terminators.
    std::vector<BYTE> buffer(8 + 8 + (substitute.size() + 1 + target.size() + 1) * 2);
    // Takes byte offsets into the buffer. For the target C:\t the names have 8 and 4 characters,
    // the buffer has 16 + 14 * 2 = 44 bytes, and the fields at 4, 10, 12 and 14 become 36, 16, 18
    // and 8.
    auto put16 = [&](size_t at, WORD v) { std::memcpy(&buffer[at], &v, 2); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, 4);
    // The length counts what follows the 8-byte header. The two reserved bytes at 6 keep the zero
    // the vector gave them.
    put16(4, WORD(buffer.size() - 8));
    put16(8, 0);
    put16(10, WORD(substitute.size() * 2));
    // The lengths leave out the terminators, but the offset of the second name has to step over
    // the first one's.
    put16(12, WORD((substitute.size() + 1) * 2));
    put16(14, WORD(target.size() * 2));
    std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * 2);
    std::memcpy(&buffer[16 + (substitute.size() + 1) * 2], target.c_str(), (target.size() + 1) * 2);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                    DWORD(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(dir);
    if (!ok) {
        RemoveDirectoryW(link.c_str());
    }
    return ok;
}

bool exists(const std::wstring &path)
{
    WIN32_FIND_DATAW data;
    // Looks the name up in its parent folder and does not open what it leads to, so a link is
    // found whether or not its target can be reached.
    HANDLE found = FindFirstFileW(path.c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(found);
    return true;
}

} // namespace

// Every kind of directory link this system can make is a link to the platform layer,
// nothing that extraction would write through.
TEST(WinPaths, JunctionsAndSymbolicLinksAreLinks)
{
    TempDir dir;
    const std::wstring target = dir.wpath() + L"\\elsewhere";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    writeAll(dir.wpath() + L"\\file", "x");
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    EXPECT_EQ(folder.kind(L"elsewhere"), platform::PathKind::Directory);
    EXPECT_EQ(folder.kind(L"file"), platform::PathKind::File);
    EXPECT_EQ(folder.kind(L"missing"), platform::PathKind::Missing);

    std::vector<std::string> made;
    // Both answers are needed: a call may report success without creating anything, and kind would
    // then be tested on a missing name.
    if (makeJunction(dir.wpath() + L"\\junction", target) && exists(dir.wpath() + L"\\junction")) {
        made.push_back("junction");
        EXPECT_EQ(folder.kind(L"junction"), platform::PathKind::Link) << "junction";
    }
    // Wine 8 answers success here and makes nothing.
    const std::wstring symlink = dir.wpath() + L"\\symlink";
    // The second flag lets an account without administrator rights create the link where the
    // system permits that.
    if (CreateSymbolicLinkW(symlink.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY
                                | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)
        && exists(symlink)) {
        made.push_back("directory symbolic link");
        EXPECT_EQ(folder.kind(L"symlink"), platform::PathKind::Link) << "symbolic link";
    }
    const std::wstring unixLink = dir.wpath() + L"\\unixlink";
    if (runningUnderWine() && makeSymbolicLink(unixLink, target) && exists(unixLink)) {
        made.push_back("Wine's symbolic link");
        EXPECT_EQ(folder.kind(L"unixlink"), platform::PathKind::Link) << "Wine's link";
        platform::FolderHandle through;
        EXPECT_EQ(folder.openFolder(L"unixlink", false, &through), platform::OpenResult::NotPlain);
        // Gone before the folder is cleaned up, which would otherwise walk into it.
        RemoveDirectoryW(unixLink.c_str());
    }
    // If no link could be made, none of the link checks ran. Skipping says so instead of showing a
    // pass.
    if (made.empty()) {
        GTEST_SKIP() << "no kind of directory link can be made here";
    }
    std::string kinds;
    for (const std::string &kind : made) {
        kinds += (kinds.empty() ? "" : ", ") + kind;
    }
    // Stored with the test's result, so a report shows which kinds were really tested on that
    // system.
    RecordProperty("links", kinds);
}

// A junction, the reparse point any user can make, at a folder's name: opened as itself
// and refused, and removed without touching the folder it leads to.
TEST(WinFolderHandle, JunctionIsRefusedAndRemovedAsItself)
{
    TempDir dir;
    TempDir elsewhere;
    const std::wstring junction = dir.wpath() + L"\\lib";
    if (!makeJunction(junction, elsewhere.wpath()) || !exists(junction)) {
        GTEST_SKIP() << "no junction can be made here";
    }
    // Written into the real folder outside dir. If remove followed the junction and deleted what
    // lies behind it, the last check would find this file gone.
    writeAll(elsewhere.wpath() + L"\\kept", "kept");
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::openPath(dir.wpath(), &folder), platform::OpenResult::Opened);
    platform::FolderHandle sub;
    EXPECT_EQ(folder.openFolder(L"lib", true, &sub), platform::OpenResult::NotPlain);
    EXPECT_EQ(folder.kind(L"lib"), platform::PathKind::Link);
    platform::FileHandle file;
    // Asks for a file where the junction stands. The answer has to be NotPlain here too, so the
    // link is recognised whichever type the caller expects.
    EXPECT_EQ(folder.openFile(L"lib", false, &file), platform::OpenResult::NotPlain);
    std::wstring error;
    EXPECT_TRUE(folder.remove(L"lib", &error)) << platform::toUtf8(error);
    EXPECT_EQ(folder.kind(L"lib"), platform::PathKind::Missing);
    EXPECT_EQ(readAll(elsewhere.wpath() + L"\\kept"), "kept");
}
