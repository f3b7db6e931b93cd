/*
 * Runs real installs into a test folder and checks what is on disk afterwards, mostly by comparing
 * sorted digests of the whole folder. Two product versions are packed once, before the tests; a
 * test mounts an archive with its manifest, lets a QInstlThread run through runWorker and reads
 * the returned list of events, whose last item is the outcome. Hooks passed in through
 * RunRequest::prepare count the part files created or make a commit step fail. The journal tests
 * need no worker: they call the parser and recover() of InstallTransaction directly on bytes and
 * files they build themselves.
 */
#include "installfolder.h"
#include "installtransaction.h"
#include "partfilename.h"
#include "payloadfixture.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "scopedstate.h"
#include "sevenziplisting.h"
#include "workertestcase.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// An install is all or nothing: whatever fails, the folder holds afterwards exactly what
// it held before, and nothing of the failed run.
class tst_InstallTransaction : public WorkerTestCase {
    Q_OBJECT

private slots:
    void initTestCase();
    void faults_data();
    void faults();
    void upgradeReplacesEverything();
    void reinstallDoesOnlyWhatIsMissing();
    void upgradeDecodesOnlyWhatChanged();
    void reinstallOfMoreFilesThanHandles();
    void tooLittleSpace();
    void journalParse_data();
    void journalParse();
    void plantedJournals_data();
    void plantedJournals();

private:
    // Installs the old version into the test's folder.
    bool installOld();
    // Packed once in initTestCase and shared by the tests, so a test that needs damaged bytes must
    // change a copy.
    QByteArray m_oldArchive;
    QByteArray m_oldManifest;
    QByteArray m_newArchive;
    QByteArray m_newManifest;
    // The names and bytes the new version must have on disk; faults() also picks its victims from
    // here by index.
    Files m_newFiles;
    // Block layout of m_newArchive, used to aim damage at a given block and to know how many
    // blocks a full install decodes.
    SevenZipListing m_newListing;
};

namespace {

// Every name below `root` with what it is: type, size, bytes and modification time.
QStringList digest(const QString &root)
{
    // Folder lines carry no time, because creating and removing a part file inside a folder
    // changes the folder's own time even when its contents end up the same.
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString line = QDir(root).relativeFilePath(path);
        // Links are tested first: isDir() follows a link, so a link to a folder would otherwise be
        // listed as a folder.
        if (info.isSymLink()) {
            line += " link";
        } else if (info.isDir()) {
            line += " folder";
        } else {
            line += QString(" %1 %2 %3")
                        .arg(info.size())
                        .arg(QString(
                            QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5)
                                .toHex()))
                        .arg(info.lastModified().toMSecsSinceEpoch());
        }
        lines << line;
    }
    // QDirIterator promises no order, and the lists are compared line by line.
    lines.sort();
    return lines;
}

// Ten files in three blocks.
Files version(char seed, int changed)
{
    Files files;
    for (int i = 0; i < 10; ++i) {
        // Files from index `changed` on ignore the seed. version('n', 8) builds f0 from 'n' and f7
        // from 'u', while f8 and f9 come from 'o' as 'w' and 'x'.
        const char c = i < changed ? seed : 'o';
        // The sizes add up to 126000 bytes in lib, 105000 in data and 114000 in docs. Each sum
        // stays below the 131072 set in initTestCase and any two together exceed it, so changing a
        // size or the split can change the number of blocks.
        files << qMakePair(QString("%1/f%2.bin")
                               .arg(i < 4       ? "lib"
                                        : i < 7 ? "data"
                                                : "docs")
                               .arg(i),
                           compressibleBytes(30000 + i * 1000, char(c + i)));
    }
    return files;
}

} // namespace

void tst_InstallTransaction::initTestCase()
{
    // This slot takes the place of the base class's one, which therefore runs only through this
    // call.
    WorkerTestCase::initTestCase();
    PayloadFixture fixture(m_root.path());
    // Stays in scope for both pack() calls, so the two versions are packed with the same block
    // size.
    ScopedEnv cap("MIRVON_SOLID_BLOCK_BYTES", "131072");
    QVERIFY(PayloadFixture::makeProduct(m_root.filePath("old"), version('a', 10)));
    QVERIFY2(fixture.pack(m_root.filePath("old"), &m_oldArchive, &m_oldManifest),
             qPrintable(fixture.errorString()));
    // The new version changes most files and adds a folder.
    m_newFiles = version('n', 8);
    m_newFiles << qMakePair(QString("extra/sub/new.bin"), compressibleBytes(5000, 'x'));
    QVERIFY(PayloadFixture::makeProduct(m_root.filePath("new"), m_newFiles));
    QVERIFY2(fixture.pack(m_root.filePath("new"), &m_newArchive, &m_newManifest),
             qPrintable(fixture.errorString()));
    QVERIFY(PayloadFixture::writeFile(m_root.path(), "new.7z", m_newArchive));
    QVERIFY(m_newListing.load(m_root.filePath("new.7z")));
    // The damage rows of faults_data() use block 0, block 1 and the last one; with fewer than
    // three blocks two of these rows would hit the same block.
    QVERIFY2(m_newListing.blockCount() >= 3,
             qPrintable(QString::number(m_newListing.blockCount())));
}

bool tst_InstallTransaction::installOld()
{
    if (!m_payload->mount(&m_oldArchive, &m_oldManifest)) {
        return false;
    }
    QInstlThread worker;
    // False means either that the mount failed or that the run ended in another event; callers
    // wrap the call in QVERIFY, so a test never goes on with half a starting point.
    return runWorker(worker, m_request).last() == "finished";
}

void tst_InstallTransaction::faults_data()
{
    // -1 stands for the last block or step, whose number is known only after packing and is worked
    // out in faults(). The md5 and folder rows index m_newFiles, so 5 is data/f5.bin and the
    // expected text can name it. The file size row does not use `at`.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("at"); // which block, entry or commit step
    QTest::addColumn<QString>("error"); // the start of the failing entry's text

    QTest::newRow("first block damaged") << "damaged block" << 0 << "资源文件(";
    QTest::newRow("middle block damaged") << "damaged block" << 1 << "资源文件(";
    QTest::newRow("last block damaged") << "damaged block" << -1 << "资源文件(";
    QTest::newRow("an MD5 that does not match") << "md5" << 5 << "资源文件(data/f5.bin)md5不符";
    QTest::newRow("a write past the file size limit") << "file size" << 0 << "释放后的文件(";
    QTest::newRow("a target that cannot be replaced")
        << "folder at a target" << 6 << "释放后的文件(data/f6.bin)创建失败";
    // The empty error text makes faults() skip the message check; such a run only has to end in
    // "failed" and leave the folder as it was.
    QTest::newRow("interrupted between entries") << "interruption" << 6 << QString();
    QTest::newRow("a rename refused at the first commit step") << "rename" << 0 << "释放后的文件(";
    QTest::newRow("a rename refused at a middle commit step") << "rename" << 5 << "释放后的文件(";
    QTest::newRow("a rename refused at the last commit step") << "rename" << -1 << "释放后的文件(";
}

void tst_InstallTransaction::faults()
{
    QFETCH(QString, fault);
    QFETCH(int, at);
    QFETCH(QString, error);
    QVERIFY(installOld());
    const QStringList before = digest(installDir());
    // Ten product files and their three folders already give 13 lines. The check keeps a digest
    // that saw nothing from matching another empty one.
    QVERIFY(before.size() > 10);

    // These share their data with the members until written to; the first change makes a private
    // copy, so the next row starts from intact bytes.
    QByteArray archive = m_newArchive;
    QByteArray manifest = m_newManifest;
    RunRequest request = m_request;
    if (fault == "damaged block") {
        const int block = at < 0 ? m_newListing.blockCount() - 1 : at;
        // Goes 20 bytes into the chosen block. XOR with a value other than 0 is certain to change
        // the byte.
        const int offset = int(m_newListing.blockOffset(block)) + 20;
        archive[offset] = char(archive.at(offset) ^ 0x55);
    } else if (fault == "md5") {
        // The manifest holds the sums as hex text, so the right one is found by hashing the file's
        // own bytes. The replacement has the same length and leaves the JSON valid.
        manifest.replace(
            QCryptographicHash::hash(m_newFiles.at(at).second, QCryptographicHash::Md5).toHex(),
            QByteArray(32, '0'));
    } else if (fault == "folder at a target") {
        const QString target = QDir(installDir()).filePath(m_newFiles.at(at).first);
        // The file makes way for a folder of the same name with a file in it, and a file cannot be
        // renamed over a folder.
        QVERIFY(QFile::remove(target));
        QVERIFY(PayloadFixture::writeFile(target, "x", "x"));
    } else if (fault == "rename") {
        // Files the old version already has in place are not staged, nor committed.
        const QJsonObject before = QJsonDocument::fromJson(m_oldManifest).object();
        const QJsonObject after = QJsonDocument::fromJson(m_newManifest).object();
        int files = 0;
        for (auto it = after.begin(); it != after.end(); ++it) {
            // A key the old manifest lacks gives an undefined value, which differs from any real
            // one, so added files are counted too.
            files += before.value(it.key()) != it.value() ? 1 : 0;
        }
        // Steps count from 0: with 11 files to commit, -1 becomes step 10.
        const int step = at < 0 ? files - 1 : at;
        // `step` is captured by value because it is local to this branch, while the hook runs
        // later, inside runWorker().
        request.prepare = [step](InstallFolder &installFolder) {
            installFolder.setBeforeCommitStep(
                [step](int now, const platform::FolderHandle &folder, const std::wstring &part) {
                    // The part file gone: its rename is refused.
                    if (now == step) {
                        folder.remove(part);
                    }
                });
        };
    }
    // Taken after the fault is set up, so a folder planted at a target is part of what the failed
    // run must leave in place.
    const QStringList prepared = digest(installDir());
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    int entries = 0;
    if (fault == "interruption") {
        // The direct connection runs the lambda in the emitting thread, during the signal itself,
        // so the request is set before the worker goes on to its next entry. A queued call could
        // arrive after the run was over. Testing for equality makes the request once, at the sixth
        // signal.
        connect(
            &worker, &QInstlThread::displayProgress, &worker,
            [&worker, &entries, at](int) {
                if (++entries == at) {
                    worker.requestInterruption();
                }
            },
            Qt::DirectConnection);
    }
    QStringList events;
    {
        // The block ends the limit's life with the run, so neither the setup nor the digest falls
        // under it. With 35000, f0 to f5 just fit (f5 has exactly 35000 bytes) and f6 with 36000
        // is the first that does not.
        std::unique_ptr<FileSizeLimit> limit;
        if (fault == "file size") {
            limit.reset(new FileSizeLimit(35000));
        }
        events = runWorker(worker, request);
    }
    QCOMPARE(events.last(), QString("failed"));
    if (!error.isEmpty()) {
        // The error text is the event just before the closing "failed".
        const QString text = events.at(events.size() - 2);
        QVERIFY2(text.startsWith("error:" + error), qPrintable(text));
    }
    QCOMPARE(digest(installDir()), prepared);
}

// The new version whole, and nothing of the transaction's own left.
void tst_InstallTransaction::upgradeReplacesEverything()
{
    QVERIFY(installOld());
    QVERIFY(m_payload->mount(&m_newArchive, &m_newManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_newFiles) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
    for (const QString &line : digest(installDir())) {
        // A digest line starts with the path, so the part before the first space is the name:
        // "lib/f2.bin 32000 ..." gives f2.bin. This relies on product paths without spaces.
        QVERIFY2(!isInstallerOwnName(QFileInfo(line.section(' ', 0, 0)).fileName()),
                 qPrintable(line));
    }
}

// Files already in place are neither decoded nor staged, and the run looks the same from
// outside: signals, bytes, times.
void tst_InstallTransaction::reinstallDoesOnlyWhatIsMissing()
{
    QVERIFY(m_payload->mount(&m_newArchive, &m_newManifest));
    int staged = 0;
    RunRequest request = m_request;
    // The same request serves all three runs, so the hook keeps counting into `staged`, which must
    // be set back to 0 before each.
    request.prepare
        = [&staged](InstallFolder &folder) { folder.setBeforePartCreate([&staged] { ++staged; }); };
    QInstlThread worker;
    const QStringList first = runWorker(worker, request);
    QCOMPARE(first.last(), QString("finished"));
    QCOMPARE(int(worker.decodedBlocks()), m_newListing.blockCount());
    QVERIFY(staged > 10);
    // What the run writes besides the product is written anew each time.
    const auto productDigest = [this] {
        // The lookahead drops lines that begin with one of the two names and a space; a longer
        // name that merely starts the same way stays in.
        return digest(installDir())
            .filter(QRegularExpression("^(?!(MyAppName\\.txt|user\\.ini) )"));
    };
    const QStringList installed = productDigest();

    staged = 0;
    // Compares the whole event list, not just the outcome: skipping the work must not change the
    // signals a caller sees.
    QCOMPARE(runWorker(worker, request), first);
    QCOMPARE(staged, 0);
    QCOMPARE(worker.decodedBlocks(), 0u);
    QCOMPARE(productDigest(), installed);

    // Other bytes of the same size are written again, a second name makes a file not the
    // installer's to keep, and a time alone is set back without writing.
    const QDir dir(installDir());
    // One flipped bit leaves the size alone, so a check by size would miss it.
    QByteArray tampered = readFile(dir.filePath("lib/f2.bin"));
    tampered[100] = char(tampered.at(100) ^ 1);
    QVERIFY(PayloadFixture::writeFile(installDir(), "lib/f2.bin", tampered));
    QVERIFY(::link(QFile::encodeName(dir.filePath("docs/f8.bin")).constData(),
                   QFile::encodeName(m_dir->filePath("f8-link")).constData())
            == 0);
    QFile timed(dir.filePath("data/f5.bin"));
    QVERIFY(timed.open(QIODevice::ReadWrite));
    QVERIFY(timed.setFileTime(QDateTime::currentDateTime().addDays(-3),
                              QFileDevice::FileModificationTime));
    // Closed before the run so that the test holds no handle on a file the worker is about to
    // examine.
    timed.close();
    staged = 0;
    QCOMPARE(runWorker(worker, request), first);
    // f2 for its bytes and f8 for its second name. f5 is not staged, yet the digest below, which
    // includes times, must match again.
    QCOMPARE(staged, 2);
    QCOMPARE(productDigest(), installed);
    // No exact number, as it depends on whether f2 and f8 share a block.
    QVERIFY(worker.decodedBlocks() >= 1);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir.filePath("docs/f8.bin")).constData(), &st), 0);
    // One link shows that f8 was replaced by a new file; writing into the old one would have kept
    // the count at 2 and changed the other name's contents as well.
    QCOMPARE(st.st_nlink, nlink_t(1));
}

// Packed against the old version, the new one keeps the unchanged files in blocks of their
// own, which an upgrade over the old version does not decode.
void tst_InstallTransaction::upgradeDecodesOnlyWhatChanged()
{
    QByteArray archive;
    QByteArray manifest;
    {
        PayloadFixture fixture(m_root.path());
        ScopedEnv cap("MIRVON_SOLID_BLOCK_BYTES", "131072");
        QVERIFY2(fixture.pack(m_root.filePath("new"), &archive, &manifest,
                              { "--previous", m_root.filePath("old") }),
                 qPrintable(fixture.errorString()));
    }
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "upgrade.7z", archive));
    SevenZipListing listing;
    QVERIFY(listing.load(m_dir->filePath("upgrade.7z")));
    const QJsonObject before = QJsonDocument::fromJson(m_oldManifest).object();
    const QJsonObject after = QJsonDocument::fromJson(manifest).object();
    QSet<int> changedBlocks;
    for (const auto &e : listing.entries) {
        // The listing separates folders with '/' and the manifest keys with '\', so lib/f2.bin has
        // to be looked up as lib\f2.bin.
        const QString key = QString(e.path).replace('/', '\\');
        // Entries with a negative block number belong to no block and cost no decoding. A file new
        // in this version has no old value and so counts as changed.
        if (e.block >= 0 && before.value(key) != after.value(key)) {
            changedBlocks << e.block;
        }
    }
    // Without a block free of changes, the count checked after the run would be the same as for a
    // full decode and prove nothing.
    QVERIFY(changedBlocks.size() < listing.blockCount());

    QVERIFY(installOld());
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    QCOMPARE(int(worker.decodedBlocks()), changedBlocks.size());
    for (const auto &f : m_newFiles) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
}

// A product of more files than the process may have open at once is still found in place
// whole: the files are not all held open while they are hashed.
void tst_InstallTransaction::reinstallOfMoreFilesThanHandles()
{
    Files files;
    for (int i = 0; i < 300; ++i) {
        // The seed wraps at 256, so f256 to f299 repeat the bytes of f0 to f43; only their names
        // tell them apart.
        files << qMakePair(QString("many/f%1.txt").arg(i), compressibleBytes(200, char(i)));
    }
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(product(files), &archive, &manifest),
             qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    int staged = 0;
    RunRequest request = m_request;
    request.prepare
        = [&staged](InstallFolder &folder) { folder.setBeforePartCreate([&staged] { ++staged; }); };
    rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Below the 300 files of the product. Only the soft limit is lowered, so putting it back needs
    // no privilege.
    lowered.rlim_cur = 200;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The outcome is kept and the limit restored before anything is checked: a failing QCOMPARE
    // returns at once and would leave the low limit to the tests that follow.
    const QString last = runWorker(worker, request).last();
    setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(last, QString("finished"));
    QCOMPARE(staged, 0);
    QCOMPARE(worker.decodedBlocks(), 0u);
}

// A product larger than its volume's free space is refused before anything is written,
// and the worker says it was for space.
void tst_InstallTransaction::tooLittleSpace()
{
    const QString small = m_dir->filePath("small");
    QVERIFY(QDir().mkpath(small));
    QProcess mount;
    mount.start("mount", { "-t", "tmpfs", "-o", "size=1m", "tmpfs", small });
    // Also true when mount could not be started at all, so a machine without it skips the test.
    if (!mount.waitForFinished() || mount.exitCode() != 0) {
        QSKIP("no small file system can be mounted here (mount needs root)");
    }
    // Unmounts on every way out, including the early return of a failed QVERIFY. The worker is
    // declared later and so destroyed first, before its target folder goes away.
    struct Unmount {
        QString path;
        ~Unmount() { QProcess::execute("umount", { path }); }
    } unmount { small };
    QByteArray archive;
    QByteArray manifest;
    // 3 << 20 is 3 MiB, against the 1 MiB of the mounted volume.
    QVERIFY2(m_payload->pack(product({ { "big.bin", compressibleBytes(3 << 20, 'b') } }), &archive,
                             &manifest),
             qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    const QStringList events = runWorker(worker, { small, false });
    QCOMPARE(events.last(), QString("failed"));
    QVERIFY2(QRegularExpression("^error:磁盘空间不足：需要\\d+字节，可用\\d+字节$")
                 .match(events.at(events.size() - 2))
                 .hasMatch(),
             qPrintable(events.join('|')));
    QVERIFY(worker.shortOfSpace());
    // Hidden entries are included, since leftovers with a leading dot would otherwise go unseen.
    QCOMPARE(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

namespace {

platform::FileId idOf(const QString &path)
{
    struct stat st;
    // lstat() identifies a link itself, not what it points to. On failure the caller gets a
    // default FileId. Of the mode only the type bits are kept: 0x8000 for a plain file, 0x4000 for
    // a folder, the same values the journal rows spell as 8000 and 4000.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return {};
    }
    return { quint64(st.st_dev), quint64(st.st_ino), quint32(st.st_mode & S_IFMT) };
}

} // namespace

void tst_InstallTransaction::journalParse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    // The closing brace is left off so that a row can append a backup, good or broken, to an
    // otherwise valid entry.
    const QByteArray file = R"({"index":3,"name":"lib/a.bin","part":"803:1a2b:8000")";
    const auto journal = [](const QByteArray &files, const QByteArray &folders = "[]",
                            const QByteArray &version = "2") {
        return R"({"version":)" + version + R"(,"committed":false,"files":[)" + files
            + R"(],"folders":)" + folders + "}";
    };
    QTest::newRow("a file, a backup, a folder")
        << journal(file + R"(,"backup":"803:1a2c:8000"})", R"([{"name":"lib","id":"803:10:4000"}])")
        << true;
    QTest::newRow("empty") << journal("") << true;
    QTest::newRow("the first version, without identities")
        << journal(R"({"index":3,"name":"lib/a.bin"})", R"(["lib"])", "1") << false;
    QTest::newRow("no commit state")
        << QByteArray(R"({"version":2,"files":[],"folders":[]})") << false;
    QTest::newRow("not JSON") << QByteArray("{\"version\":2,") << false;
    QTest::newRow("files not a list")
        << QByteArray(R"({"version":2,"committed":true,"files":{},"folders":[]})") << false;
    QTest::newRow("a name leading out")
        << journal(R"({"index":3,"name":"../a","part":"1:2:3"})") << false;
    QTest::newRow("an absolute name")
        << journal(R"({"index":3,"name":"/etc/a","part":"1:2:3"})") << false;
    // On Unix C:/a is an ordinary relative name, so a test for absolute paths would not catch it.
    QTest::newRow("a drive name") << journal(R"({"index":3,"name":"C:/a","part":"1:2:3"})")
                                  << false;
    QTest::newRow("an index below 0")
        << journal(R"({"index":-1,"name":"a","part":"1:2:3"})") << false;
    QTest::newRow("the own part index")
        << journal(R"({"index":4294967295,"name":"a","part":"1:2:3"})") << false;
    // A plain conversion to an integer would turn 1.5 into 1 and let it through.
    QTest::newRow("a broken index")
        << journal(R"({"index":1.5,"name":"a","part":"1:2:3"})") << false;
    QTest::newRow("no part identity") << journal(R"({"index":1,"name":"a"})") << false;
    QTest::newRow("a short identity") << journal(R"({"index":1,"name":"a","part":"1:2"})") << false;
    QTest::newRow("an identity that is no number")
        << journal(R"({"index":1,"name":"a","part":"x:2:3"})") << false;
    // Identities are written in hex: 100000000 is 2 to the power of 32, the first value that no
    // longer fits.
    QTest::newRow("a type past 32 bits")
        << journal(R"({"index":1,"name":"a","part":"1:2:100000000"})") << false;
    QTest::newRow("a broken backup identity") << journal(file + R"(,"backup":7})") << false;
    QTest::newRow("a folder leading out")
        << journal("", R"([{"name":"..","id":"1:2:4000"}])") << false;
    QTest::newRow("a folder without identity") << journal("", R"([{"name":"lib"}])") << false;
}

// The journal is read back from a folder others may write to: anything but what the
// installer writes is refused whole, and what it writes reads back the same.
void tst_InstallTransaction::journalParse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    InstallTransaction::Journal journal;
    QCOMPARE(InstallTransaction::parseJournal(bytes, &journal), accepted);
    if (accepted) {
        InstallTransaction::Journal again;
        QVERIFY(
            InstallTransaction::parseJournal(InstallTransaction::journalBytes(journal), &again));
        // Comparing written bytes covers each field the writer puts out. The row's own bytes are
        // no yardstick, as their key order and spacing need not be the writer's.
        QCOMPARE(InstallTransaction::journalBytes(again),
                 InstallTransaction::journalBytes(journal));
    }
}

void tst_InstallTransaction::plantedJournals_data()
{
    QTest::addColumn<QString>("journal");
    // The words in the second column choose the setup in plantedJournals(). The first three rows
    // spoil the journal file itself; the last keeps it private and spoils an identity inside it.
    QTest::newRow("a second link to a file of the installer's account") << "hard link";
    QTest::newRow("a file of another account") << "other account";
    QTest::newRow("a file others may write") << "writable";
    QTest::newRow("its own, naming a backup whose identity differs") << "wrong backup";
}

// A journal is acted on only when it is the installer's own private file, and then only
// on the files whose identities it names: a planted one, naming the real identities of
// files that are not the product's, of a folder, of a file listed as a folder, and a
// backup planted to be put over a product file, changes nothing.
void tst_InstallTransaction::plantedJournals()
{
    QFETCH(QString, journal);
    if (journal == "other account" && ::geteuid() != 0) {
        QSKIP("making a file of another account needs root");
    }
    QVERIFY(installOld());
    const QDir inst(installDir());
    // Created after the install, so neither the victims nor the planted backup belongs to the
    // product, though their identities are real.
    QVERIFY(PayloadFixture::writeFile(inst.path(), "victim.txt", "victim"));
    QVERIFY(inst.mkpath("victims"));
    QVERIFY(PayloadFixture::writeFile(inst.path(), "plain", "plain"));
    QVERIFY(PayloadFixture::writeFile(inst.path(), "lib/.mirvon-3.old", "planted"));

    InstallTransaction::Journal planted;
    InstallTransaction::JournalFile victim;
    victim.index = 0;
    victim.name = "victim.txt";
    victim.part = idOf(inst.filePath("victim.txt"));
    InstallTransaction::JournalFile replaced;
    replaced.index = 3;
    replaced.name = "lib/f3.bin";
    replaced.part = idOf(inst.filePath("lib/f3.bin"));
    // One off the real number, so the f3.bin in place is not the part the journal names. The
    // backup identity below is exact, except in the "wrong backup" row.
    replaced.part.file += 1;
    replaced.hasBackup = true;
    replaced.backup = idOf(inst.filePath("lib/.mirvon-3.old"));
    if (journal == "wrong backup") {
        // The installer's own journal: what it names by identity is its own to undo.
        replaced.backup.file += 1;
        planted.files << replaced;
    } else {
        planted.files << victim << replaced;
        planted.folders << InstallFolder::CreatedFolder { "victims",
                                                          idOf(inst.filePath("victims")) }
                        << InstallFolder::CreatedFolder { "plain", idOf(inst.filePath("plain")) };
    }
    const QByteArray bytes = InstallTransaction::journalBytes(planted);

    // Taken before the journal is put in place, so the comparison at the end also proves that
    // recover() removed it.
    const QStringList before = digest(inst.path());
    const QString journalPath = inst.filePath(kJournalName);
    const QString shared = m_dir->filePath("shared");
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "shared", bytes));
    // Mode 0600 leaves the second link as the one thing wrong in the hard link row.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0600) == 0);
    if (journal == "hard link") {
        QVERIFY(::link(QFile::encodeName(shared).constData(),
                       QFile::encodeName(journalPath).constData())
                == 0);
    } else {
        // A copy is a new file with a single link, so the rows taking this branch differ from a
        // good journal only in mode, owner or content.
        QVERIFY(QFile::copy(shared, journalPath));
        QVERIFY(
            ::chmod(QFile::encodeName(journalPath).constData(), journal == "writable" ? 0666 : 0600)
            == 0);
        if (journal == "other account") {
            // The test runs as root here, so another id makes the owner wrong while the mode stays
            // 0600.
            QVERIFY(::chown(QFile::encodeName(journalPath).constData(), 65534, 65534) == 0);
        }
    }

    InstallFolder folder;
    FolderRefusal refusal = FolderRefusal::None;
    QString error;
    QVERIFY2(folder.open(inst.path(), &refusal, &error), qPrintable(error));
    const QStringList log = InstallTransaction::recover(folder);
    QCOMPARE(log.size(), 1);
    if (journal == "wrong backup") {
        // This journal is accepted, so the message is the one for an undone install, with the
        // single listed file as its count; the digest below still has to match.
        QCOMPARE(log.first(), QString("上次安装未完成，已还原安装前的文件（1个）"));
    } else {
        QCOMPARE(log.first(),
                 QString("安装日志文件不是本安装程序的私有文件，未据此改动任何文件，已删除"));
    }
    QCOMPARE(digest(inst.path()), before);
    // In the hard link row this is the same file as the journal: removing the journal must take
    // away the name alone and leave the contents.
    QCOMPARE(readFile(shared), bytes);
}

// Sets up a QCoreApplication, which gives the tests an event loop without needing a display.
QTEST_GUILESS_MAIN(tst_InstallTransaction)
#include "tst_installtransaction.moc"
