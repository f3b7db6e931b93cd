#include "entryname.h"
#include "installerinfo.h"
#include "payloadfixture.h"
#include "platform.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "sevenziplisting.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";

using Files = QList<QPair<QString, QByteArray>>;

QByteArray compressibleBytes(int size, char seed)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; bytes.size() < size; ++i) {
        bytes += QByteArray::number(i * 31 + seed) + ' ';
    }
    bytes.truncate(size);
    return bytes;
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Every signal of one run of `request`, in emission order.
QStringList runWorker(QInstlThread &worker, const InstallRequest &request)
{
    QStringList events;
    QList<QMetaObject::Connection> connections {
        QObject::connect(
            &worker, &QInstlThread::displayProgress, &worker,
            [&](int p) { events << QString::number(p); }, Qt::DirectConnection),
        QObject::connect(
            &worker, &QInstlThread::errorInstlNotify, &worker,
            [&](const QString &t) { events << "error:" + t; }, Qt::DirectConnection),
        QObject::connect(
            &worker, &QInstlThread::instlFinished, &worker, [&] { events << "finished"; },
            Qt::DirectConnection),
        QObject::connect(
            &worker, &QInstlThread::instlFailed, &worker, [&] { events << "failed"; },
            Qt::DirectConnection)
    };
    worker.setRequest(request);
    worker.start();
    worker.wait();
    for (const auto &c : connections) {
        QObject::disconnect(c);
    }
    return events;
}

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

// Threads of the process as the system sees them; one whose wait() returned may take
// a moment more to leave.
int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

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

} // namespace

class tst_QInstlThread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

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
    void blocksInArchiveOrder_data();
    void blocksInArchiveOrder();
    void interruptionWhileDecodingAhead();
    void blockBufferOutOfMemory();
    void longNames_data();
    void longNames();
    void staleParts();
    void partNameTaken_data();
    void partNameTaken();
    void linksInside_data();
    void linksInside();
    void installFolderThroughLink();
    void modeBits_data();
    void modeBits();
    void registrationFails_data();
    void registrationFails();

private:
    QString installDir() const { return m_dir->filePath("inst"); }
    QString product(const Files &files);
    bool packStandard(QByteArray *archive, QByteArray *manifest);
    bool registered() const;
    bool packLarge();

    QTemporaryDir m_root;
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<PayloadFixture> m_payload;
    QString m_startDir;
    // What each run is asked: the install folder, no autostart, unless a case says else.
    InstallRequest m_request;
    Files m_standard;
    QByteArray m_standardArchive;
    QByteArray m_standardManifest;
    // Zeros: a file of 100 MiB, a block of its own, and three of 40 MiB. Packed on first use.
    QString m_largeDir;
    QByteArray m_largeArchive;
    QByteArray m_largeManifest;
};

void tst_QInstlThread::initTestCase()
{
    QVERIFY2(m_root.isValid(), qPrintable(m_root.errorString()));
    qputenv("MIRVON_REGISTRY_DIR", m_root.filePath("registry").toUtf8());
    qputenv("HOME", m_root.filePath("home").toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    QDir().mkpath(m_root.filePath("registry"));
    QCoreApplication::setApplicationName("MirVon");
    // Made on the main thread before any run, as start-up makes it.
    InstallerInfo::instance();
    m_startDir = QDir::currentPath();
    m_standard = { { "docs/readme.txt", "read me\n" },
                   { "data/a.bin", compressibleBytes(200000, 'a') },
                   { "data/b.bin", compressibleBytes(3000, 'b') } };
    PayloadFixture fixture(m_root.path());
    QVERIFY(PayloadFixture::makeProduct(m_root.filePath("standard"), m_standard));
    QVERIFY2(fixture.pack(m_root.filePath("standard"), &m_standardArchive, &m_standardManifest),
             qPrintable(fixture.errorString()));
    m_standard << qMakePair(QString("tolva.exe"), QByteArray("product"))
               << qMakePair(QString("Uninstall.exe"), QByteArray("un"));
}

void tst_QInstlThread::init()
{
    m_dir.reset(new QTemporaryDir(m_root.filePath("test-XXXXXX")));
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QVERIFY(QDir().mkpath(installDir()));
    m_request = { installDir(), false };
    for (const char *view : { "HKLM-32.reg", "HKLM-64.reg" }) {
        QFile::remove(m_root.filePath(QString("registry/") + view));
    }
    m_payload.reset(new PayloadFixture(m_dir->path()));
}

void tst_QInstlThread::cleanup()
{
    // Whatever a run did, the process's current directory must be the one it found.
    QCOMPARE(QDir::currentPath(), m_startDir);
    m_payload.reset();
}

QString tst_QInstlThread::product(const Files &files)
{
    const QString root = m_dir->filePath("product");
    return PayloadFixture::makeProduct(root, files) ? root : QString();
}

bool tst_QInstlThread::registered() const
{
    return platform::registryValueExists(platform::RegistryView::Bits64, kUninstallKey,
                                         L"InstallLocation");
}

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
    std::uint32_t kib = 0;
    QVERIFY(platform::registryReadDword(platform::RegistryView::Bits64, kUninstallKey,
                                        L"EstimatedSize", &kib));
    QCOMPARE(quint64(kib), total / 1024);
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
    QVERIFY(!platform::registryValueExists(platform::RegistryView::Bits64, runKey,
                                           L"electron.app.brisel"));
}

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
        archive[32 + 200] = char(archive.at(32 + 200) ^ 0x55);
    } else if (change == "truncate") {
        archive.chop(40);
    } else if (change == "not7z") {
        archive = "PK\x03\x04 this is no 7z archive";
    } else if (change == "noArchive") {
        withArchive = false;
    } else if (change == "digest") {
        manifest.insert("data\\b.bin", QString(32, '0'));
        digestOf = "data/b.bin";
    } else if (change == "noMember") {
        manifest.remove("data\\b.bin");
        digestOf = "data/b.bin";
    } else if (change == "upper") {
        for (const QString &key : manifest.keys()) {
            manifest.insert(key, manifest.value(key).toString().toUpper());
        }
        digestOf = "Uninstall.exe";
    } else if (change == "array") {
        manifestBytes = "[\"tolva.exe\"]";
    } else if (change == "noManifest") {
        withManifest = false;
    } else if (change == "noFolder") {
        m_request.folder = m_dir->filePath("missing");
        text.replace("@", m_dir->filePath("missing"));
    } else if (change == "dotdot") {
        const QString work = m_dir->filePath("work/in");
        QVERIFY(PayloadFixture::writeFile(work, "../escape", "out"));
        QVERIFY(PayloadFixture::writeFile(work, "tolva.exe", "product"));
        QVERIFY2(m_payload->sevenZip(
                     work, { "a", "-spf", "-bso0", "-bsp0", "x.7z", "tolva.exe", "../escape" },
                     "x.7z", &archive),
                 qPrintable(m_payload->errorString()));
        manifest
            = QJsonObject { { "tolva.exe", md5Hex("product") }, { "..\\escape", md5Hex("out") } };
    }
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
    QCOMPARE(events.mid(events.size() - 2), QStringList({ "error:" + text, "failed" }));
    QVERIFY(!events.contains("finished"));
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath(notWritten)));
    QVERIFY(!registered());
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath("user.ini")));
}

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
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&](int) {
            if (filesAtFirstProgress < 0) {
                filesAtFirstProgress = QDir(installDir()).entryList(QDir::Files).size();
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
        QCOMPARE(values.size(), 100);
        QCOMPARE(values.first(), 1);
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
    running.kill();
    running.waitForFinished();
    if (identical) {
        QCOMPARE(events.last(), QString("finished"));
        std::uint32_t kib = 0;
        QVERIFY(platform::registryReadDword(platform::RegistryView::Bits64, kUninstallKey,
                                            L"EstimatedSize", &kib));
        // The accepted file counts: the estimate is the installed size.
        QCOMPARE(quint64(kib), quint64(program.size() + 5000 + 2) / 1024);
    } else {
        QCOMPARE(
            events.mid(events.size() - 2),
            QStringList({ "error:释放后的文件(tolva.exe)创建失败: Text file busy", "failed" }));
    }
    QCOMPARE(readFile(QDir(installDir()).filePath("tolva.exe")), program);
}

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
        FileSizeLimit limit(64 * 1024);
        events = runWorker(worker, m_request);
    }
    QCOMPARE(events.mid(events.size() - 2),
             QStringList({ "error:释放后的文件(data/big.bin)写入失败: File too large", "failed" }));
    QCOMPARE(readFile(QDir(installDir()).filePath("data/big.bin")), previous);
    // No temporary file is left beside it.
    QCOMPARE(QDir(QDir(installDir()).filePath("data")).entryList(QDir::Files | QDir::Hidden),
             QStringList({ "big.bin" }));
}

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
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&worker](int) { worker.requestInterruption(); }, Qt::DirectConnection);
    // Ends like a failed entry, without a text: the owner asked for it.
    QCOMPARE(runWorker(worker, m_request), QStringList({ "14", "failed" }));
    QVERIFY(!registered());
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath("user.ini")));
}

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

bool tst_QInstlThread::packLarge()
{
    if (!m_largeArchive.isEmpty()) {
        return true;
    }
    // Zeros pack in seconds, and a block of them still takes a while to unpack and hash.
    m_largeDir = m_root.filePath("large");
    Files files;
    for (int i = 0; i < 4; ++i) {
        files << qMakePair(QString("big/%1.bin").arg(i), QByteArray((i ? 40 : 100) << 20, '\0'));
    }
    PayloadFixture fixture(m_root.path());
    return PayloadFixture::makeProduct(m_largeDir, files)
        && fixture.pack(m_largeDir, &m_largeArchive, &m_largeManifest);
}

void tst_QInstlThread::blocksInArchiveOrder_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::newRow("on the worker's thread") << QByteArray("0");
    QTest::newRow("one decoder") << QByteArray("1");
    QTest::newRow("four decoders") << QByteArray("4");
}

void tst_QInstlThread::blocksInArchiveOrder()
{
    QFETCH(QByteArray, threads);

    // Blocks of at most 64 KiB: twelve files of 20,000 bytes in folders give several.
    Files files;
    for (int i = 0; i < 12; ++i) {
        files << qMakePair(QString("d%1/f%2.txt").arg(i / 5).arg(i),
                           compressibleBytes(20000, char('a' + i)));
    }
    QByteArray archive;
    QByteArray manifest;
    {
        ScopedEnv cap("MIRVON_SOLID_BLOCK_BYTES", "65536");
        QVERIFY2(m_payload->pack(product(files), &archive, &manifest),
                 qPrintable(m_payload->errorString()));
    }
    PayloadFixture::writeFile(m_dir->path(), "blocks.7z", archive);
    SevenZipListing listing;
    QVERIFY(listing.load(m_dir->filePath("blocks.7z")));
    QVERIFY2(listing.blockCount() >= 4, qPrintable(QString::number(listing.blockCount())));
    QVERIFY(m_payload->mount(&archive, &manifest));

    // At each progress signal (one per entry here), exactly the entries before it exist.
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    QInstlThread worker;
    QStringList outOfOrder;
    int done = 0;
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&](int) {
            ++done;
            for (int i = 0; i < listing.entries.size(); ++i) {
                const QString path = listing.entries[i].path;
                if (QFileInfo::exists(QDir(installDir()).filePath(path)) != (i < done)) {
                    outOfOrder << QString("%1 after %2 entries").arg(path).arg(done);
                }
            }
        },
        Qt::DirectConnection);
    const QStringList events = runWorker(worker, m_request);
    QCOMPARE(events.last(), QString("finished"));
    QCOMPARE(done, listing.entries.size());
    QVERIFY2(outOfOrder.isEmpty(), qPrintable(outOfOrder.join(", ")));
    for (const auto &f : files) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
}

void tst_QInstlThread::interruptionWhileDecodingAhead()
{
    QVERIFY2(packLarge(), "cannot pack the large product");
    QVERIFY(m_payload->mount(&m_largeArchive, &m_largeManifest));
    ScopedEnv decoders("MIRVON_DECODE_THREADS", "2");
    const int threadsBefore = threadCount();

    // The first entry is the folder: the decoders are then still on the first blocks.
    QInstlThread worker;
    QMetaObject::Connection interrupt = connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&worker](int) { worker.requestInterruption(); }, Qt::DirectConnection);
    QCOMPARE(runWorker(worker, m_request), QStringList({ "14", "failed" }));
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 1000);
    QStringList parts;
    QDirIterator it(installDir(), { "*.part" }, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        parts << it.next();
    }
    QVERIFY2(parts.isEmpty(), qPrintable(parts.join(", ")));
    QCOMPARE(QDir::currentPath(), m_startDir);
    QVERIFY(!registered());

    // The same worker runs again to the end.
    disconnect(interrupt);
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsBefore, 1000);
    QCOMPARE(QFileInfo(QDir(installDir()).filePath("big/3.bin")).size(), qint64(40 << 20));
}

void tst_QInstlThread::blockBufferOutOfMemory()
{
    QVERIFY2(packLarge(), "cannot pack the large product");
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "large.7z", m_largeArchive));
    SevenZipListing listing;
    QVERIFY(listing.load(m_dir->filePath("large.7z")));
    int hugeBlock = -1;
    for (const auto &e : listing.entries) {
        hugeBlock = e.path == "big/0.bin" ? e.block : hugeBlock;
    }
    QVERIFY(hugeBlock >= 0);
    QVERIFY(m_payload->mount(&m_largeArchive, &m_largeManifest));

    QInstlThread worker;
    QStringList events;
    {
        // Room for threads and small buffers, not for a block of 100 MiB (more than
        // the C library's per-thread heaps can serve without new address space).
        AddressSpaceLimit limit(24 << 20);
        events = runWorker(worker, m_request);
    }
    const QStringList failed = listing.pathsInBlock(hugeBlock);
    QCOMPARE(events.mid(events.size() - 2),
             QStringList({ "error:资源文件(" + failed.first() + ")释放失败", "failed" }));
    // The blocks before it are written, nothing of it.
    for (const auto &e : listing.entries) {
        const bool exists = QFileInfo::exists(QDir(installDir()).filePath(e.path));
        if (e.block >= 0) {
            QVERIFY2(exists == (e.block < hugeBlock), qPrintable(e.path));
        }
    }
}

void tst_QInstlThread::longNames_data()
{
    QTest::addColumn<int>("bytes");
    QTest::newRow("242 bytes") << 242;
    QTest::newRow("250 bytes") << 250;
    QTest::newRow("255 bytes, the most a Linux folder holds") << 255;
}

// The part file's name does not grow with its target's: every name the packer accepts
// installs.
void tst_QInstlThread::longNames()
{
    QFETCH(int, bytes);
    const QString name = "locales/" + QString(bytes - 4, 'n') + ".pak";
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(product({ { name, "long" } }), &archive, &manifest),
             qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    const QStringList events = runWorker(worker, m_request);
    QCOMPARE(events.last(), QString("finished"));
    QCOMPARE(readFile(QDir(installDir()).filePath(name)), QByteArray("long"));
    QCOMPARE(QDir(QDir(installDir()).filePath("locales")).entryList(QDir::Files | QDir::Hidden),
             QStringList({ QString(bytes - 4, 'n') + ".pak" }));
}

namespace {

// Every file below `root`, relative, sorted; hidden ones and links included.
QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(root).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

} // namespace

// What runs killed between a part file's write and its rename left behind is removed
// from the folders the archive writes to, and nothing else is.
void tst_QInstlThread::staleParts()
{
    const QDir inst(installDir());
    const QStringList stale { ".mirvon-0.part",           "data/.mirvon-1.part",
                              "data/.mirvon-4000.part",   "docs/.mirvon-77.part",
                              "data/a.bin.66af8750.part", "docs/readme.txt.0123abcd.part" };
    const QStringList kept { "data/notes.part",          "data/other.bin.66af8750.part",
                             "data/a.bin.66AF8750.part", "data/a.bin.1234.part",
                             "elsewhere/.mirvon-3.part", "data/sub/.mirvon-2.part" };
    for (const QString &name : stale + kept) {
        QVERIFY(PayloadFixture::writeFile(inst.path(), name, "debris"));
    }
    // A link at a part file's place goes as a link; what it points to stays.
    const QString victim = m_dir->filePath("victim");
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "victim", "untouched"));
    QVERIFY(QFile::link(victim, inst.filePath("data/.mirvon-4001.part")));

    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    QStringList expected = kept;
    for (const auto &f : m_standard) {
        expected << f.first;
    }
    expected << "MyAppName.txt"
             << "user.ini";
    expected.sort();
    QCOMPARE(filesBelow(inst.path()), expected);
    QCOMPARE(readFile(victim), QByteArray("untouched"));
}

void tst_QInstlThread::partNameTaken_data()
{
    // At every part name the run will use: a link to this, below the test folder, or,
    // where it is empty, a file of a killed run.
    QTest::addColumn<QString>("linkTo");
    QTest::newRow("a file of a killed run") << "";
    QTest::newRow("a link to a victim") << "victim";
    QTest::newRow("a link to nowhere") << "nowhere";
}

// A part name already taken is written anew: never through a link.
void tst_QInstlThread::partNameTaken()
{
    QFETCH(QString, linkTo);
    const QDir inst(installDir());
    const QString victim = m_dir->filePath("victim");
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "victim", "untouched"));
    for (const QString &folder : { QString(), QString("data/"), QString("docs/") }) {
        QVERIFY(QDir().mkpath(inst.filePath(folder.isEmpty() ? "." : folder)));
        for (int index = 0; index < 8; ++index) {
            const QString part = folder + ".mirvon-" + QString::number(index) + ".part";
            if (linkTo.isEmpty()) {
                QVERIFY(PayloadFixture::writeFile(inst.path(), part, QByteArray(300000, 'k')));
            } else {
                QVERIFY(QFile::link(m_dir->filePath(linkTo), inst.filePath(part)));
            }
        }
    }
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(inst.filePath(f.first)), f.second);
    }
    QCOMPARE(readFile(victim), QByteArray("untouched"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("nowhere")));
    QVERIFY2(filesBelow(inst.path()).filter(".part").isEmpty(),
             qPrintable(filesBelow(inst.path()).join(' ')));
}

void tst_QInstlThread::linksInside_data()
{
    QTest::addColumn<QString>("path"); // below the install folder
    // What stands at `path`: a link to this, below the test folder, or, where it is
    // empty, a file.
    QTest::addColumn<QString>("linkTo");
    QTest::addColumn<QString>("failing"); // the entry that fails

    QTest::newRow("a folder linked elsewhere") << "resources"
                                               << "elsewhere"
                                               << "resources";
    QTest::newRow("a deeper folder linked elsewhere") << "resources/app"
                                                      << "elsewhere"
                                                      << "resources/app";
    QTest::newRow("a link to nowhere") << "resources"
                                       << "nowhere"
                                       << "resources";
    QTest::newRow("a file where a folder goes") << "resources"
                                                << ""
                                                << "resources";
}

// Nothing is written or created through a link below the install folder: the entry
// fails with the extraction text and nothing appears where the link points.
void tst_QInstlThread::linksInside()
{
    QFETCH(QString, path);
    QFETCH(QString, linkTo);
    QFETCH(QString, failing);

    const QDir inst(installDir());
    const QString elsewhere = m_dir->filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(QFileInfo(inst.filePath(path)).path()));
    if (linkTo.isEmpty()) {
        QVERIFY(PayloadFixture::writeFile(inst.path(), path, "a file"));
    } else {
        QVERIFY(QFile::link(m_dir->filePath(linkTo), inst.filePath(path)));
    }
    // Listed folders and a file below them: whichever comes first fails.
    QByteArray archive;
    QByteArray manifest;
    QVERIFY2(m_payload->pack(
                 product({ { "resources/app/main.js", "js" }, { "resources/app/sub/x.bin", "x" } }),
                 &archive, &manifest),
             qPrintable(m_payload->errorString()));
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    const QStringList events = runWorker(worker, m_request);
    QCOMPARE(events.last(), QString("failed"));
    const QString error = events.at(events.size() - 2);
    QVERIFY2(error.startsWith("error:资源文件(" + failing) && error.endsWith(")释放失败"),
             qPrintable(error));
    QVERIFY2(QDir(elsewhere).isEmpty(), qPrintable(filesBelow(elsewhere).join(' ')));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("nowhere")));
    QVERIFY(!registered());
}

// The install folder itself may be reached through a link: users do that on purpose.
void tst_QInstlThread::installFolderThroughLink()
{
    const QString link = m_dir->filePath("linked");
    QVERIFY(QFile::link(installDir(), link));
    m_request.folder = link;
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
}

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
    QCOMPARE(int(st.st_mode & 07777), installed);
}

void tst_QInstlThread::registrationFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("damaged registry store") << "registry";
    QTest::newRow("user.ini cannot be written") << "user.ini";
    QTest::newRow("MyAppName.txt cannot be written") << "MyAppName.txt";
    QTest::newRow("none") << "none";
}

// The files are in place, so the run finishes; the worker tells that registration did
// not (the silent road turns that into exit code 4, see tst_silentinstall).
void tst_QInstlThread::registrationFails()
{
    QFETCH(QString, fault);
    if (fault == "registry") {
        QVERIFY(PayloadFixture::writeFile(m_root.filePath("registry"), "HKLM-64.reg",
                                          "Windows Registry Editor Version 5.00\n\n[HKEY_LOC"));
    } else if (fault != "none") {
        QVERIFY(QDir().mkpath(QDir(installDir()).filePath(fault + "/inside")));
    }
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    QCOMPARE(worker.registrationSucceeded(), fault == "none");
    if (fault != "user.ini") {
        QCOMPARE(readFile(QDir(installDir()).filePath("user.ini")),
                 QByteArray("[set]\r\nsrc_channel=guanwang"));
    }
    QFile::remove(m_root.filePath("registry/HKLM-64.reg"));
}

QTEST_GUILESS_MAIN(tst_QInstlThread)
#include "tst_qinstlthread.moc"
