/*
 * Runs the install worker to its end and turns its signals into a list of strings, and prepares
 * the surroundings such runs need. State common to a whole test case, such as the environment
 * variables and the packed standard product, is made once under m_root; init() then gives each
 * test a new folder, request and payload fixture and clears the registry files. runWorker() blocks
 * the calling thread until the worker is done, so a test reads the list only after the last
 * signal.
 */
#include "workertestcase.h"

#include "installerinfo.h"
#include "platform.h"
#include "registryvalues.h"

#include <QtTest>

#include <atomic>

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file.
const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";

// Builds text from rising numbers, 31 apart and starting at the seed's character code: 'a' gives
// "97 128 159 ...". The last number is cut where needed to make the length exactly `size`.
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

QStringList runWorker(QInstlThread &worker, const RunRequest &request)
{
    auto folder = std::make_shared<InstallFolder>();
    FolderRefusal refusal = FolderRefusal::None;
    QString error;
    // A folder its owner did not make stays missing: the run is to report it.
    const bool missing = !QFileInfo::exists(request.folder);
    folder->open(request.folder, &refusal, &error);
    if (missing) {
        QDir().rmdir(request.folder);
    }
    // The hooks go in after opening and before the thread starts, so the worker sees them from its
    // first step.
    if (request.prepare) {
        request.prepare(*folder);
    }
    QStringList events;
    std::atomic<bool> ended { false };
    // Direct connections run the handlers on the emitting thread. Queued ones would wait for this
    // thread's event loop, which stands still in wait(), and the list would come back empty. The
    // list needs no lock because this thread leaves it alone until the worker has ended.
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
            Qt::DirectConnection),
        // The worker's last step on its own thread, published through an atomic:
        // QThread::wait synchronises through Qt's futexes, which ThreadSanitizer
        // cannot see, so without it everything the worker wrote looks like a race.
        QObject::connect(
            &worker, &QThread::finished, &worker,
            [&] { ended.store(true, std::memory_order_release); }, Qt::DirectConnection)
    };
    worker.setRequest({ folder, request.startUp });
    worker.start();
    worker.wait();
    // Pairs with the release store above. The extra entry also spoils any test that expects
    // "finished" or "failed" last.
    if (!ended.load(std::memory_order_acquire)) {
        events << "not ended";
    }
    // The handlers refer to locals of this function, while the worker belongs to the caller and
    // may be run again.
    for (const auto &c : connections) {
        QObject::disconnect(c);
    }
    return events;
}

void WorkerTestCase::initTestCase()
{
    QVERIFY2(m_root.isValid(), qPrintable(m_root.errorString()));
    // Set before InstallerInfo is created and before any worker thread exists, as changing the
    // environment beside running threads is a race.
    qputenv("MIRVON_REGISTRY_DIR", m_root.filePath("registry").toUtf8());
    qputenv("HOME", m_root.filePath("home").toUtf8());
    // These two would take precedence over HOME and lead out of the temporary folder.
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
    // Added once the product is packed: makeProduct() is not given these two, yet tests that
    // compare an install with m_standard expect them with these contents.
    m_standard << qMakePair(QString("tolva.exe"), QByteArray("product"))
               << qMakePair(QString("Uninstall.exe"), QByteArray("un"));
}

void WorkerTestCase::init()
{
    // Also deletes the previous test's folder, which stays on disk until then.
    m_dir.reset(new QTemporaryDir(m_root.filePath("test-XXXXXX")));
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QVERIFY(QDir().mkpath(installDir()));
    // Replaces the whole request, so a `prepare` hook set by an earlier test does not carry over.
    m_request = { installDir(), false };
    // These files live in m_root and outlast a test; a leftover entry would make registered() true
    // for a run that wrote none.
    for (const char *view : { "HKLM-32.reg", "HKLM-64.reg" }) {
        QFile::remove(m_root.filePath(QString("registry/") + view));
    }
    m_payload.reset(new PayloadFixture(m_dir->path()));
}

void WorkerTestCase::cleanup()
{
    // Whatever a run did, the process's current directory must be the one it found.
    QCOMPARE(QDir::currentPath(), m_startDir);
    // Drops the fixture while the folder it was given still exists; init() replaces the folder
    // first and the fixture last.
    m_payload.reset();
}

// Gives a null string when the files cannot be written. The folder is the same for all calls
// within a test.
QString WorkerTestCase::product(const Files &files)
{
    const QString root = m_dir->filePath("product");
    return PayloadFixture::makeProduct(root, files) ? root : QString();
}

bool WorkerTestCase::registered() const
{
    // Looks for the presence of the value in the 64-bit view, whatever it holds.
    return registryHasValue(platform::RegistryView::Bits64, kUninstallKey, L"InstallLocation");
}
