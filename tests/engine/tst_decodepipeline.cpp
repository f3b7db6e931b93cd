#include "entryname.h"
#include "payloadfixture.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "scopedstate.h"
#include "sevenziplisting.h"
#include "workertestcase.h"

#include <QtTest>

namespace {

// Threads of the process as the system sees them; one whose wait() returned may take
// a moment more to leave.
int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

// The worker's decoding of solid blocks ahead of the writes, on threads of its own.
class tst_DecodePipeline : public WorkerTestCase {
    Q_OBJECT

private slots:
    void blocksInArchiveOrder_data();
    void blocksInArchiveOrder();
    void interruptionWhileDecodingAhead();
    void blockBufferOutOfMemory();
    void largeFileInPieces_data();
    void largeFileInPieces();

private:
    bool packLarge();

    // Zeros: a file of 100 MiB, a block of its own, and three of 40 MiB. Packed on first use.
    QString m_largeDir;
    QByteArray m_largeArchive;
    QByteArray m_largeManifest;
};

bool tst_DecodePipeline::packLarge()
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

void tst_DecodePipeline::blocksInArchiveOrder_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::newRow("on the worker's thread") << QByteArray("0");
    QTest::newRow("one decoder") << QByteArray("1");
    QTest::newRow("four decoders") << QByteArray("4");
}

void tst_DecodePipeline::blocksInArchiveOrder()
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

    // At each progress signal (one per entry here), exactly the entries before it are
    // staged (their folders made, their files in part files), and nothing is in place yet.
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    QInstlThread worker;
    QStringList outOfOrder;
    int done = 0;
    connect(
        &worker, &QInstlThread::displayProgress, &worker,
        [&](int) {
            ++done;
            const QDir inst(installDir());
            for (int i = 0; i < listing.entries.size(); ++i) {
                const QString path = listing.entries[i].path;
                const bool folder = QFileInfo(inst.filePath(path)).isDir();
                const QString staged
                    = folder ? path : parentPrefix(path) + partFileName(quint32(i));
                if (QFileInfo::exists(inst.filePath(staged)) != (i < done)
                    || (!folder && QFileInfo::exists(inst.filePath(path)))) {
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

void tst_DecodePipeline::interruptionWhileDecodingAhead()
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

void tst_DecodePipeline::blockBufferOutOfMemory()
{
    if (qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QSKIP("a sanitizer's shadow memory does not fit under an address space limit");
    }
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
    // Nothing of the run is left: not the blocks before it, nor part files or folders.
    QCOMPARE(QDir(installDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void tst_DecodePipeline::largeFileInPieces_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<bool>("code");
    for (const char *threads : { "0", "1", "2", "4" }) {
        QTest::addRow("machine code, %s decoders", threads) << QByteArray(threads) << true;
        QTest::addRow("data, %s decoders", threads) << QByteArray(threads) << false;
    }
}

// One large file packed in pieces of 256 KiB, which the decoders share.
void tst_DecodePipeline::largeFileInPieces()
{
    QFETCH(QByteArray, threads);
    QFETCH(bool, code);
    QByteArray big;
    if (code) {
        // Machine code, for 7zz to give it the executable filter: this test's own.
        QFile self(QCoreApplication::applicationFilePath());
        QVERIFY(self.open(QIODevice::ReadOnly));
        big = self.read(1536 * 1024);
    }
    big += compressibleBytes(3 * 1024 * 1024 - big.size(), 'p');
    const Files files { { "app/big.exe", big }, { "app/small.txt", compressibleBytes(5000, 's') } };
    QByteArray archive;
    QByteArray manifest;
    {
        ScopedEnv pieces("MIRVON_PIECE_BYTES", "262144");
        QVERIFY2(m_payload->pack(product(files), &archive, &manifest),
                 qPrintable(m_payload->errorString()));
    }
    QVERIFY(PayloadFixture::writeFile(m_dir->path(), "pieces.7z", archive));
    SevenZipListing listing;
    QVERIFY(listing.load(m_dir->filePath("pieces.7z")));
    int block = -1;
    for (const auto &e : listing.entries) {
        if (e.path == "app/big.exe") {
            block = e.block;
            QCOMPARE(e.method.contains("BCJ2"), code);
        }
    }
    QVERIFY(block >= 0);

    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    QVERIFY(m_payload->mount(&archive, &manifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    for (const auto &f : files) {
        QCOMPARE(readFile(QDir(installDir()).filePath(f.first)), f.second);
    }

    // A piece damaged fails as a damaged block always has, and leaves the folder as it was.
    const QString fresh = installDir() + "-damaged";
    QVERIFY(QDir().mkpath(fresh));
    qint64 packed = 0;
    for (const auto &e : listing.entries) {
        packed = e.block == block && !e.packedSize.isEmpty() ? e.packedSize.toLongLong() : packed;
    }
    const int offset = int(listing.blockOffset(block) + packed / 2);
    archive[offset] = char(archive.at(offset) ^ 0x55);
    QVERIFY(m_payload->mount(&archive, &manifest));
    RunRequest request = m_request;
    request.folder = fresh;
    const QStringList events = runWorker(worker, request);
    QCOMPARE(events.mid(events.size() - 2),
             QStringList({ "error:资源文件(" + listing.pathsInBlock(block).first() + ")释放失败",
                           "failed" }));
    QCOMPARE(QDir(fresh).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_GUILESS_MAIN(tst_DecodePipeline)
#include "tst_decodepipeline.moc"
