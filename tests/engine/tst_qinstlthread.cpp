/*
 * Runs the installer's worker thread on small payloads and judges it by its events and by what it
 * leaves behind. A test mounts an archive and a manifest, and runWorker() returns the run's
 * signals as strings: percentages, an error text, and finished or failed at the end. After that
 * the test looks at the install folder and the registry; a run that fails must leave neither a
 * registration nor user.ini. The tests of entry names and of the space needed call their functions
 * directly, without a run.
 */
#include "entryname.h"
#include "platform.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "registryvalues.h"
#include "scopedstate.h"
#include "workertestcase.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

// Gives lower-case hex, the form the worker compares with: the row with upper-case digests in
// failures() has to fail.
QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

// The worker's own run: extraction, verification, progress and how a run ends.
class tst_QInstlThread : public WorkerTestCase {
    Q_OBJECT

private slots:
    void installs();
    void autostart();
    void failures_data();
    void failures();
    void progress_data();
    void progress();
    void targetInUse_data();
    void targetInUse();
    void diskFull();
    void retryInSameProcess();
    void interruption();
    void entryNames_data();
    void entryNames();
    void modeBits_data();
    void modeBits();
    void spaceNeeded_data();
    void spaceNeeded();
};

// With seven entries each event is the share done, rounded down: 1 of 7 is 14 percent, 2 of 7 is
// 28, and 7 of 7 is 100.
void tst_QInstlThread::installs()
{
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    // 2 folders and 5 files.
    QCOMPARE(runWorker(worker, m_request),
             QStringList({ "14", "28", "42", "57", "71", "85", "100", "finished" }));
    quint64 total = 0;
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
        total += f.second.size();
    }
    QCOMPARE(registryDword(platform::RegistryView::Bits64, kUninstallKey, L"EstimatedSize"),
             qint64(total / 1024));
    QCOMPARE(readFile(QDir(installDir()).filePath("user.ini")),
             QByteArray("[set]\r\nsrc_channel=guanwang"));
}

void tst_QInstlThread::autostart()
{
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    const std::wstring runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    QInstlThread worker;
    m_request.startUp = true;
    const QStringList events = runWorker(worker, m_request);
    QCOMPARE(events.last(), QString("finished"));
    // Quoted, so that a folder with blanks cannot start another program.
    std::wstring value;
    QVERIFY(platform::registryReadString(platform::RegistryView::Bits32, runKey,
                                         L"electron.app.brisel", &value));
    QCOMPARE(QString::fromStdWString(value),
             "\"" + QDir::toNativeSeparators(installDir() + "/tolva.exe") + "\" --autoLaunch");
    // Only the 32-bit view may hold the value. The checks above would pass just as well if it were
    // written to both.
    QVERIFY(!registryHasValue(platform::RegistryView::Bits64, runKey, L"electron.app.brisel"));
}

// Texts are compared whole, so what varies is marked: # stands for the real digest of the row's
// file and $ for the same in capitals. Rows with tolva.exe in the last column fail on the archive,
// the manifest or the folder as a whole; the others fail at one entry and name it.
void tst_QInstlThread::failures_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("text"); // "@" stands for the install folder
    QTest::addColumn<QString>("notWritten"); // a file the failed run must not have written

    QTest::newRow("damaged block") << "damage"
                                   << "资源文件(Uninstall.exe)释放失败"
                                   << "Uninstall.exe";
    QTest::newRow("truncated archive") << "truncate"
                                       << "文件档案库无法打开"
                                       << "tolva.exe";
    QTest::newRow("not 7z") << "not7z"
                            << "文件档案库无法打开"
                            << "tolva.exe";
    QTest::newRow("no archive") << "noArchive"
                                << "资源文件无法打开"
                                << "tolva.exe";
    QTest::newRow("digest differs")
        << "digest"
        << "资源文件(data/b.bin)md5不符:\n1.资源md5:00000000000000000000000000000000\n2.实际md5:#\n"
        << "data/b.bin";
    QTest::newRow("member missing") << "noMember"
                                    << "资源文件(data/b.bin)md5不符:\n1.资源md5:\n2.实际md5:#\n"
                                    << "data/b.bin";
    QTest::newRow("upper-case digests")
        << "upper"
        << "资源文件(Uninstall.exe)md5不符:\n1.资源md5:$\n2.实际md5:#\n"
        << "Uninstall.exe";
    QTest::newRow("manifest is an array") << "array"
                                          << "资源文件json初始化失败"
                                          << "tolva.exe";
    QTest::newRow("a nested value") << "nested"
                                    << "资源文件json初始化失败"
                                    << "tolva.exe";
    QTest::newRow("names told apart by a zero") << "zero"
                                                << "资源文件json初始化失败"
                                                << "tolva.exe";
    QTest::newRow("no manifest") << "noManifest"
                                 << "资源文件json初始化失败"
                                 << "tolva.exe";
    QTest::newRow("install folder missing") << "noFolder"
                                            << "当前路径设置失败（@）"
                                            << "tolva.exe";
    QTest::newRow("entry named with ..") << "dotdot"
                                         << "资源文件(../escape)释放失败"
                                         << "../escape";
}

// Spoils one thing in a payload that otherwise installs, or in the request, then checks how the
// run ends and that it registered nothing.
void tst_QInstlThread::failures()
{
    QFETCH(QString, change);
    QFETCH(QString, text);
    QFETCH(QString, notWritten);

    QByteArray archive = m_standardArchive;
    QJsonObject manifest = QJsonDocument::fromJson(m_standardManifest).object();
    QByteArray manifestBytes;
    bool withArchive = true;
    bool withManifest = true;
    QString digestOf; // the file whose digests "#" and "$" stand for

    if (change == "damage") {
        // A 7z file starts with a signature header of 32 bytes, and the packed data follows.
        // Flipping bits 200 bytes into that data leaves the archive's headers whole, so it still
        // opens and the damage shows only when an entry is unpacked.
        archive[32 + 200] = char(archive.at(32 + 200) ^ 0x55);
    } else if (change == "truncate") {
        // The 7z header that lists the entries stands at the end of the file, so without its last
        // 40 bytes the archive cannot even be opened.
        archive.chop(40);
    } else if (change == "not7z") {
        archive = "PK\x03\x04 this is no 7z archive";
    } else if (change == "noArchive") {
        withArchive = false;
    } else if (change == "digest") {
        manifest.insert("data\\b.bin", QString(32, '0'));
        digestOf = "data/b.bin";
    } else if (change == "noMember") {
        // With no member for the file the expected digest prints as empty, and the run fails as
        // for a wrong digest: an unlisted file is not let through.
        manifest.remove("data\\b.bin");
        digestOf = "data/b.bin";
    } else if (change == "upper") {
        // The list of keys is a copy, so the object may be changed inside the loop.
        for (const QString &key : manifest.keys()) {
            manifest.insert(key, manifest.value(key).toString().toUpper());
        }
        digestOf = "Uninstall.exe";
    } else if (change == "array") {
        manifestBytes = "[\"tolva.exe\"]";
    } else if (change == "nested") {
        // Brackets inside a quoted name, escaped quote included, are not nesting.
        manifestBytes = QJsonDocument(manifest).toJson();
        // The indented text of a flat object has one brace followed by a line break, its opening
        // one. The new member goes in there: a name made of brackets and a quote, with a real
        // array as its value.
        manifestBytes.replace("{\n", "{\n\"[{\\\"\": [\"x\"],\n");
    } else if (change == "zero") {
        // Found by fuzzing: raw zeros in names and a repeated name leave Qt's object with
        // names its own lookup does not find, so those files would match no digest.
        static const char kZeros[] = "{\"tolva.exe\":\"1\",\"r\":\"2\",\"Un\x01\0\0va.exe\":\"3\","
                                     "\"r\":\"2\",\"Un\x01\0\0\0\0\0\0\0exe\":\"4\"}";
        // The length is given because the text holds zero bytes, at the first of which a plain C
        // string would end.
        manifestBytes = QByteArray(kZeros, sizeof(kZeros) - 1);
    } else if (change == "noManifest") {
        withManifest = false;
    } else if (change == "noFolder") {
        m_request.folder = m_dir->filePath("missing");
        text.replace("@", m_dir->filePath("missing"));
    } else if (change == "dotdot") {
        const QString work = m_dir->filePath("work/in");
        QVERIFY(PayloadFixture::writeFile(work, "../escape", "out"));
        QVERIFY(PayloadFixture::writeFile(work, "tolva.exe", "product"));
        // With -spf the paths are stored as given, so the entry keeps the leading ../ that this
        // row is about.
        QVERIFY2(m_payload->sevenZip(
                     work, { "a", "-spf", "-bso0", "-bsp0", "x.7z", "tolva.exe", "../escape" },
                     "x.7z", &archive),
                 qPrintable(m_payload->errorString()));
        manifest
            = QJsonObject { { "tolva.exe", md5Hex("product") }, { "..\\escape", md5Hex("out") } };
    }
    // Hex digits contain neither mark, so one replacement cannot disturb the other.
    if (!digestOf.isEmpty()) {
        for (const auto &f : m_standard) {
            if (f.first == digestOf) {
                text.replace("#", md5Hex(f.second)).replace("$", md5Hex(f.second).toUpper());
            }
        }
    }
    if (manifestBytes.isEmpty()) {
        manifestBytes = QJsonDocument(manifest).toJson();
    }
    QVERIFY2(
        m_payload->mount(withArchive ? &archive : nullptr, withManifest ? &manifestBytes : nullptr),
        qPrintable(m_payload->errorString()));

    QInstlThread worker;
    const QStringList events = runWorker(worker, m_request);
    QVERIFY2(events.size() >= 2, qPrintable(events.join('|')));
    // Entries that succeeded before the fault may have reported progress, so only the last two
    // events are fixed.
    QCOMPARE(events.mid(events.size() - 2), QStringList({ "error:" + text, "failed" }));
    QVERIFY(!events.contains("finished"));
    // In the row with .. this path leads out of the install folder, which shows that nothing was
    // written beside it.
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath(notWritten)));
    QVERIFY(!registered());
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath("user.ini")));
}

// Two required files come on top of the number given, so 332 makes 334 entries, more than there
// are percentages to report.
void tst_QInstlThread::progress_data()
{
    QTest::addColumn<int>("extraFiles"); // besides the two required ones; -1: no entries

    QTest::newRow("3 entries") << 1;
    QTest::newRow("334 entries") << 332;
    QTest::newRow("no entries") << -1;
}

void tst_QInstlThread::progress()
{
    QFETCH(int, extraFiles);

    QByteArray archive;
    QByteArray manifest = "{}";
    if (extraFiles < 0) {
        const QString work = m_dir->filePath("work");
        QVERIFY(PayloadFixture::writeFile(work, "q.txt", "q"));
        QVERIFY(m_payload->sevenZip(work, { "a", "-bso0", "-bsp0", "e.7z", "q.txt" }, "e.7z",
                                    &archive));
        // Deleting the only file again leaves an archive that is valid but has no entries.
        QVERIFY(m_payload->sevenZip(work, { "d", "-bso0", "-bsp0", "e.7z", "q.txt" }, "e.7z",
                                    &archive));
    } else {
        Files files;
        for (int i = 0; i < extraFiles; ++i) {
            files << qMakePair(QString("f%1.txt").arg(i, 3, 10, QChar('0')), QByteArray::number(i));
        }
        QVERIFY2(m_payload->pack(product(files), &archive, &manifest),
                 qPrintable(m_payload->errorString()));
    }
    QVERIFY(m_payload->mount(&archive, &manifest));

    QInstlThread worker;
    int filesAtFirstProgress = -1;
    // A direct connection runs the lambda in the worker's thread, inside the signal, so the folder
    // is seen as it is at that moment. Queued, it would run later, when the files might already be
    // in place.
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&](int) {
            if (filesAtFirstProgress < 0) {
                // Staged, not yet in place: every file goes in place at the end.
                filesAtFirstProgress
                    = QDir(installDir()).entryList({ "*.part" }, QDir::Files | QDir::Hidden).size();
                // A failed check here returns from the lambda only. The run goes on, but the test
                // still counts as failed.
                QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath("f000.txt")));
            }
        },
        Qt::DirectConnection);
    QStringList events = runWorker(worker, m_request);
    QCOMPARE(events.takeLast(), QString("finished"));
    QList<int> values;
    for (const QString &e : events) {
        values << e.toInt();
    }
    if (extraFiles == 1) {
        QCOMPARE(values, QList<int>({ 33, 66, 100 }));
    } else if (extraFiles == 332) {
        // There are 100 values for 334 entries, so an entry that does not change the percentage
        // reports nothing.
        QCOMPARE(values.size(), 100);
        QCOMPARE(values.first(), 1);
        // After 3 entries the share is 300 / 334, which rounds down to 0; after 4 it is 400 / 334,
        // which gives 1. So four files are staged when the first event comes.
        QCOMPARE(filesAtFirstProgress, 4);
        QCOMPARE(values.last(), 100);
        QVERIFY(std::is_sorted(values.begin(), values.end()));
    } else {
        QVERIFY(values.isEmpty());
        // Registration still runs.
        QVERIFY(registered());
        QVERIFY(QFileInfo::exists(QDir(installDir()).filePath("user.ini")));
    }
}

void tst_QInstlThread::targetInUse_data()
{
    QTest::addColumn<bool>("identical");
    QTest::newRow("identical content") << true;
    QTest::newRow("different content") << false;
}

// Installs over a program that is running. If the new bytes are the same, the file in place is
// accepted as it is; if they differ, here by one byte added, the run fails and names it.
void tst_QInstlThread::targetInUse()
{
    QFETCH(bool, identical);

    // A running program cannot be opened for writing (ETXTBSY on Linux, a sharing
    // violation on Windows), even by root.
    const QByteArray program = readFile(DEMO_TOLVA_PATH);
    QVERIFY(PayloadFixture::writeFile(installDir(), "tolva.exe", program));
    QFile::setPermissions(QDir(installDir()).filePath("tolva.exe"),
                          QFile::permissions(DEMO_TOLVA_PATH));
    const QString records = m_dir->filePath("records");
    QDir().mkpath(records);
    QProcess running;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MIRVON_DEMO_RECORD_DIR", records);
    env.insert("MIRVON_DEMO_STAY_SECONDS", "60");
    running.setProcessEnvironment(env);
    running.start(QDir(installDir()).filePath("tolva.exe"), QStringList());
    QVERIFY(running.waitForStarted());
    // Being started does not yet mean that the program has got to its own code. The record file
    // shows that it has, so the file is surely in use when the worker runs.
    QTRY_COMPARE(QDir(records).entryList(QDir::Files).size(), 1);

    Files files { { "data/c.bin", compressibleBytes(5000, 'c') } };
    const QString root = product(files);
    QVERIFY(PayloadFixture::writeFile(root, "tolva.exe", identical ? program : program + "x"));
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(root, &archive, &manifest), qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));

    QInstlThread worker;
    const QStringList events = runWorker(worker, m_request);
    // The program has to outlive the run, and it is stopped before the checks, since a failed one
    // returns from the test at once.
    running.kill();
    running.waitForFinished();
    if (identical) {
        QCOMPARE(events.last(), QString("finished"));
        // The accepted file counts: the estimate is the installed size.
        QCOMPARE(registryDword(platform::RegistryView::Bits64, kUninstallKey, L"EstimatedSize"),
                 qint64(program.size() + 5000 + 2) / 1024);
    } else {
        QCOMPARE(
            events.mid(events.size() - 2),
            QStringList(
                { "error:释放后的文件(tolva.exe)创建失败: cannot open tolva.exe: Text file busy",
                  "failed" }));
    }
    QCOMPARE(readFile(QDir(installDir()).filePath("tolva.exe")), program);
}

// A cap on file size stands in for a full disk: the 256 KiB file hits it at 64 KiB, with part of
// its data already written.
void tst_QInstlThread::diskFull()
{
    const QByteArray previous = "the previous content";
    QVERIFY(PayloadFixture::writeFile(installDir(), "data/big.bin", previous));
    const QString root = product({ { "data/big.bin", QByteArray(256 * 1024, 'z') } });
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(root, &archive, &manifest), qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));

    QInstlThread worker;
    QStringList events;
    {
        // Limits the run alone: packing is done before it, and the scope ends before the checks.
        FileSizeLimit limit(64 * 1024);
        events = runWorker(worker, m_request);
    }
    QCOMPARE(events.mid(events.size() - 2),
             QStringList({ "error:释放后的文件(data/big.bin)写入失败: cannot write: File too large",
                           "failed" }));
    // The earlier file survives because the new one is staged under a name of its own and takes
    // its place only once complete.
    QCOMPARE(readFile(QDir(installDir()).filePath("data/big.bin")), previous);
    // No temporary file is left beside it.
    QCOMPARE(QDir(QDir(installDir()).filePath("data")).entryList(QDir::Files | QDir::Hidden),
             QStringList({ "big.bin" }));
}

// One worker runs three times: without a payload, with a damaged archive and with a good one.
// Nothing that a failed run leaves in the object may spoil the next, so the manifest has to be
// read again and the archive opened anew.
void tst_QInstlThread::retryInSameProcess()
{
    // No payload yet: the manifest fails at construction and again in the first run.
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request),
             QStringList({ "error:资源文件json初始化失败", "failed" }));

    QByteArray damaged = m_standardArchive;
    damaged[32 + 200] = char(damaged.at(32 + 200) ^ 0x55);
    QVERIFY(m_payload->mount(&damaged, &m_standardManifest));
    QCOMPARE(runWorker(worker, m_request).last(), QString("failed"));

    // The failed run closed the archive: a new one starts from an empty cache.
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
}

void tst_QInstlThread::interruption()
{
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    // The request has to come during the run, as Qt ignores it for a thread that is not running.
    // The direct connection places it inside the first progress signal, so the run stops after
    // exactly one of the seven entries, at 14 percent.
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&worker](int) { worker.requestInterruption(); }, Qt::DirectConnection);
    // Ends like a failed entry, without a text: the owner asked for it.
    QCOMPARE(runWorker(worker, m_request), QStringList({ "14", "failed" }));
    QVERIFY(!registered());
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath("user.ini")));
}

// A name is accepted only if it stays below the install folder on Linux and Windows alike. Both
// slashes count as separators, and a drive letter, a leading separator or a component that is
// empty, . or .. rules the name out. Dots within a longer component do no harm, as in a..b or d..
// here.
void tst_QInstlThread::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain") << "tolva.exe" << true;
    QTest::newRow("nested") << "resources/tolvaSdk/tolvaSdk.exe" << true;
    QTest::newRow("dots inside a name") << "a..b/..c/d.." << true;
    QTest::newRow("parent") << "../escape" << false;
    QTest::newRow("parent inside") << "a/../../escape" << false;
    QTest::newRow("parent with backslash") << "a\\..\\..\\escape" << false;
    QTest::newRow("current") << "./a" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("absolute backslash") << "\\Windows\\x" << false;
    QTest::newRow("drive letter") << "C:/Windows/x" << false;
    QTest::newRow("drive-relative") << "C:x" << false;
    QTest::newRow("empty component") << "a//b" << false;
    QTest::newRow("trailing separator") << "a/" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_QInstlThread::entryNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(isSafeEntryName(name), safe);
}

// The installed mode is the packed one masked with 0755: 06777 and 01775 lose their special bits
// and the write bits of group and others, 0666 becomes 0644, and 0700 and 0444 gain nothing.
void tst_QInstlThread::modeBits_data()
{
    QTest::addColumn<int>("packed");
    QTest::addColumn<int>("installed");

    QTest::newRow("set-user-id, set-group-id, world-writable") << 06777 << 0755;
    QTest::newRow("sticky, group-writable") << 01775 << 0755;
    QTest::newRow("world-writable") << 0666 << 0644;
    QTest::newRow("executable") << 0755 << 0755;
    QTest::newRow("owner only") << 0700 << 0700;
    QTest::newRow("read-only") << 0444 << 0444;
}

// The Linux backend takes permissions from the archive, never more than 0755.
void tst_QInstlThread::modeBits()
{
    QFETCH(int, packed);
    QFETCH(int, installed);
    const QString root = product({ { "bin/tool", "#!/bin/sh\n" } });
    // QFile's permissions have no set-id or sticky bits, hence the system call. It comes after
    // product(), which must first write the file.
    QVERIFY(::chmod(QFile::encodeName(root + "/bin/tool").constData(), mode_t(packed)) == 0);
    // The packer's 7zz keeps the mode as it is; 7zz stores it in the attribute word.
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(root, &archive, &manifest), qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(QDir(installDir()).filePath("bin/tool")).constData(), &st)
            == 0);
    // The mask drops the file type but keeps the special bits, so one that came through would
    // show.
    QCOMPARE(int(st.st_mode & 07777), installed);
}

// The space needed is the sum, 1 % of it and 16 MiB, held at the largest 64-bit value if it goes
// past that. For 600 and 400 this is 1000 + 10 + 16777216 = 16778226 bytes.
void tst_QInstlThread::spaceNeeded_data()
{
    const quint64 max = ~quint64(0);
    const quint64 margin = 16 << 20;
    QTest::addColumn<QVector<quint64>>("sizes");
    QTest::addColumn<quint64>("needed");
    QTest::newRow("nothing") << QVector<quint64>() << margin;
    QTest::newRow("1 % on top") << QVector<quint64> { 600, 400 } << 1000 + margin + 10;
    // Sizes an archive declares, which wrap to 9 bytes when added plainly.
    QTest::newRow("a sum past 64 bits") << QVector<quint64> { max - 5, 15 } << max;
    // Sum and margin alone come to exactly max; the 1 % takes the total past it.
    QTest::newRow("the margin past 64 bits") << QVector<quint64> { max - margin } << max;
}

// Declared sizes are summed without wrapping: a sum past the range is more than any disk.
void tst_QInstlThread::spaceNeeded()
{
    QFETCH(QVector<quint64>, sizes);
    QFETCH(quint64, needed);
    QCOMPARE(QInstlThread::spaceNeeded(sizes), needed);
}

QTEST_GUILESS_MAIN(tst_QInstlThread)
#include "tst_qinstlthread.moc"
