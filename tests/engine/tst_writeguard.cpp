#include "payloadfixture.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "workertestcase.h"

#include <QtTest>

// Where the worker's writes may go below the install folder: part files' names, stale
// part files, and links on the way to a target.
class tst_WriteGuard : public WorkerTestCase {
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
};

void tst_WriteGuard::longNames_data()
{
    QTest::addColumn<int>("bytes");
    QTest::newRow("242 bytes") << 242;
    QTest::newRow("250 bytes") << 250;
    QTest::newRow("255 bytes, the most a Linux folder holds") << 255;
}

// The part file's name does not grow with its target's: every name the packer accepts
// installs.
void tst_WriteGuard::longNames()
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
void tst_WriteGuard::staleParts()
{
    const QDir inst(installDir());
    const QStringList stale { ".mirvon-0.part", "data/.mirvon-1.part", "data/.mirvon-4000.part",
                              "docs/.mirvon-77.part" };
    // Only the part files of this installer's own form, and only where the archive writes.
    const QStringList kept { "data/notes.part", "data/a.bin.66af8750.part",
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

void tst_WriteGuard::partNameTaken_data()
{
    // At every part name the run will use: a link to this, below the test folder, or,
    // where it is empty, a file of a killed run.
    QTest::addColumn<QString>("linkTo");
    QTest::newRow("a file of a killed run") << "";
    QTest::newRow("a link to a victim") << "victim";
    QTest::newRow("a link to nowhere") << "nowhere";
}

// A part name already taken is written anew: never through a link.
void tst_WriteGuard::partNameTaken()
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

void tst_WriteGuard::linksInside_data()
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
void tst_WriteGuard::linksInside()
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
void tst_WriteGuard::installFolderThroughLink()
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

QTEST_GUILESS_MAIN(tst_WriteGuard)
#include "tst_writeguard.moc"
