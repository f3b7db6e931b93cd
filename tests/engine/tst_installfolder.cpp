#include "installfolder.h"
#include "payloadfixture.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "workertestcase.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Where the worker's writes may go below the install folder: part files' names, stale
// part files, and links on the way to a target.
class tst_InstallFolder : public WorkerTestCase {
    Q_OBJECT

private slots:
    void longNames_data();
    void longNames();
    void staleParts();
    void partNameTaken_data();
    void partNameTaken();
    void linksInside_data();
    void linksInside();
    void installFolderThroughLink();
    void linksRaceThePartFiles_data();
    void linksRaceThePartFiles();
    void folderSwappedForALink();
    void targetLinkedToAPipe();
    void folderAtAPartName_data();
    void folderAtAPartName();
};

void tst_InstallFolder::longNames_data()
{
    QTest::addColumn<int>("bytes");
    QTest::newRow("242 bytes") << 242;
    QTest::newRow("250 bytes") << 250;
    QTest::newRow("255 bytes, the most a Linux folder holds") << 255;
}

// The part file's name does not grow with its target's: every name the packer accepts
// installs.
void tst_InstallFolder::longNames()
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

// What runs cut short left behind is removed by its names wherever it is, and nothing
// else is; a folder that held nothing but that goes with it.
void tst_InstallFolder::staleParts()
{
    const QDir inst(installDir());
    const QStringList stale { ".mirvon-0.part",           "data/.mirvon-1.part",
                              "data/.mirvon-4000.part",   "docs/.mirvon-77.part",
                              "docs/.mirvon-5.old",       ".mirvon-journal.part",
                              "elsewhere/.mirvon-3.part", "data/sub/.mirvon-2.part",
                              ".mirvon-4294967295.part" };
    // Only names of this installer's own form.
    const QStringList kept { "data/notes.part", "data/a.bin.66af8750.part", "kept/.mirvon-x.part" };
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
    QVERIFY(!inst.exists("elsewhere"));
    QVERIFY(!inst.exists("data/sub"));
}

void tst_InstallFolder::partNameTaken_data()
{
    // At every part name the run will use: a link to this, below the test folder, or,
    // where it is empty, a file of a killed run.
    QTest::addColumn<QString>("linkTo");
    QTest::newRow("a file of a killed run") << "";
    QTest::newRow("a link to a victim") << "victim";
    QTest::newRow("a link to nowhere") << "nowhere";
}

// A part name already taken is written anew: never through a link.
void tst_InstallFolder::partNameTaken()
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

void tst_InstallFolder::linksInside_data()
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
void tst_InstallFolder::linksInside()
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
void tst_InstallFolder::installFolderThroughLink()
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

QTEST_GUILESS_MAIN(tst_InstallFolder)
#include "tst_installfolder.moc"

namespace {

// The folders of the standard product that get files, and its part names there.
QStringList standardPartPaths(const QString &inst)
{
    QStringList paths;
    for (const QString folder : { ".", "data", "docs" }) {
        for (int index = 0; index < 10; ++index) {
            paths << QDir(inst).filePath(folder + "/.mirvon-" + QString::number(index) + ".part");
        }
    }
    return paths;
}

// Another thread that does one thing over and over until told to stop.
class Attacker {
public:
    template<typename Body>
    explicit Attacker(Body body)
        : m_thread([this, body] {
            while (!m_stop.load()) {
                body();
            }
        })
    {
    }
    ~Attacker()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

void tst_InstallFolder::linksRaceThePartFiles_data()
{
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("slowMs"); // the writer's pause between removing and creating
    QTest::newRow("as fast as the writer goes") << 100 << 0;
    QTest::newRow("the writer slowed where it is weakest") << 5 << 20;
}

// Links re-planted at every part name, as fast as another process can, never make the
// writer write through them: the file they point to keeps its bytes, and what is
// installed are files of the run's own, whole.
void tst_InstallFolder::linksRaceThePartFiles()
{
    QFETCH(int, runs);
    QFETCH(int, slowMs);
    const QString victim = m_dir->filePath("victim");
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "victim", "untouched"));
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    RunRequest request = m_request;
    if (slowMs > 0) {
        request.prepare = [slowMs](InstallFolder &folder) {
            folder.setBeforePartCreate(
                [slowMs] { std::this_thread::sleep_for(std::chrono::milliseconds(slowMs)); });
        };
    }
    const QByteArray target = QFile::encodeName(victim);
    int finished = 0;
    for (int run = 0; run < runs; ++run) {
        const QString inst = installDir() + QString::number(run);
        QVERIFY(QDir().mkpath(inst));
        std::vector<QByteArray> parts;
        for (const QString &path : standardPartPaths(inst)) {
            parts.push_back(QFile::encodeName(path));
        }
        QStringList events;
        {
            Attacker attacker([&] {
                for (const QByteArray &part : parts) {
                    ::unlink(part.constData());
                    ::symlink(target.constData(), part.constData());
                }
            });
            QInstlThread worker;
            request.folder = inst;
            events = runWorker(worker, request);
        }
        // A part name taken again between its removal and its creation, or the part file
        // replaced before its rename, fails the entry.
        if (events.last() == "finished") {
            ++finished;
            for (const auto &f : m_standard) {
                const QString path = QDir(inst).filePath(f.first);
                QVERIFY2(!QFileInfo(path).isSymLink(), qPrintable(path));
                QCOMPARE(readFile(path), f.second);
            }
        } else {
            const QString error = events.at(events.size() - 2);
            QVERIFY2(error.contains(")创建失败: ") || error.contains(")写入失败: "),
                     qPrintable(error));
        }
        QCOMPARE(readFile(victim), QByteArray("untouched"));
    }
    qInfo("%d of %d runs finished under attack", finished, runs);
}

// A folder swapped for a link to another folder the moment its first part file appears:
// the writer keeps writing into the folder it holds, and nothing lands outside.
void tst_InstallFolder::folderSwappedForALink()
{
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    const QString outside = m_dir->filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    PayloadFixture::writeFile(outside, "a.bin", "outside's own");
    // A hundred runs, and more while none was swapped in time: a slow machine may be late.
    int swapped = 0;
    for (int run = 0; run < 100 || (swapped == 0 && run < 400); ++run) {
        const QString inst = installDir() + QString::number(run);
        QVERIFY(QDir().mkpath(inst + "/data"));
        const QByteArray data = QFile::encodeName(inst + "/data");
        const QByteArray link = QFile::encodeName(inst + "/swap");
        QVERIFY(::symlink(QFile::encodeName(outside).constData(), link.constData()) == 0);
        std::atomic<bool> done { false };
        QStringList events;
        {
            Attacker attacker([&] {
                if (done.load()) {
                    return;
                }
                for (const QString &part : standardPartPaths(inst).filter("/data/")) {
                    struct stat st;
                    if (::lstat(QFile::encodeName(part).constData(), &st) == 0) {
                        if (::renameat2(AT_FDCWD, data.constData(), AT_FDCWD, link.constData(),
                                        RENAME_EXCHANGE)
                            == 0) {
                            done = true;
                        }
                        return;
                    }
                }
            });
            QInstlThread worker;
            RunRequest request = m_request;
            request.folder = inst;
            events = runWorker(worker, request);
        }
        swapped += done ? 1 : 0;
        QCOMPARE(QDir(outside).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({ "a.bin" }));
        QCOMPARE(readFile(outside + "/a.bin"), QByteArray("outside's own"));
    }
    qInfo("swapped in %d runs", swapped);
    QVERIFY(swapped > 0);
}

// A link at a target's name to a pipe is replaced, never opened: nothing waits on it.
void tst_InstallFolder::targetLinkedToAPipe()
{
    const QString pipe = m_dir->filePath("pipe");
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    QVERIFY(QDir().mkpath(installDir() + "/data"));
    QVERIFY(QFile::link(pipe, installDir() + "/data/a.bin"));
    QVERIFY(::mkfifo(QFile::encodeName(installDir() + "/data/b.bin").constData(), 0600) == 0);
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
    QVERIFY(QFileInfo(pipe).exists());
}

void tst_InstallFolder::folderAtAPartName_data()
{
    QTest::addColumn<bool>("empty");
    QTest::newRow("an empty folder") << true;
    QTest::newRow("a folder with something in it") << false;
}

// A folder at a part file's name is the installer's to clear, whatever it holds.
void tst_InstallFolder::folderAtAPartName()
{
    QFETCH(bool, empty);
    const QStringList parts = standardPartPaths(installDir()).filter("/data/");
    for (const QString &part : parts) {
        QVERIFY(QDir().mkpath(part + "/deeper"));
        if (!empty) {
            QVERIFY(PayloadFixture::writeFile(part, "deeper/inside", "debris"));
        }
    }
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : m_standard) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }
    for (const QString &part : parts) {
        QVERIFY(!QFileInfo::exists(part));
    }
}
