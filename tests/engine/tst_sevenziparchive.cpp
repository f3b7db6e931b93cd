#include "payloadfixture.h"
#include "scopedstate.h"
#include "sevenziparchive.h"
#include "sevenziplisting.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

namespace {

using Files = QList<QPair<QString, QByteArray>>;

QByteArray patterned(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        bytes[i] = char((i * 7 + seed * 131 + (i >> 9)) & 0xff);
    }
    return bytes;
}

// Runs `body` on a thread of its own and ends the whole test when it does not return in
// time: a reader that waits for ever must fail the run, not hang it.
template<typename Body> auto withinSeconds(int seconds, Body body) -> decltype(body())
{
    auto result = std::async(std::launch::async, body);
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        qFatal("the reader did not return within %d s", seconds);
    }
    return result.get();
}

// An archive of `files` over a QBuffer, read with the decoder thread count the
// environment sets at construction.
struct OpenArchive {
    explicit OpenArchive(const QByteArray &bytes)
    {
        buffer.setData(bytes);
        opened = archive.open(&buffer);
    }
    QBuffer buffer;
    SevenZipArchive archive;
    bool opened = false;
};

// Entry index by name, and the bytes a read of it gives.
int indexOf(SevenZipArchive &archive, const QString &name)
{
    for (quint32 i = 0; i < archive.entryCount(); ++i) {
        SevenZipEntry entry;
        if (archive.entry(i, &entry) && entry.name == name) {
            return int(i);
        }
    }
    return -1;
}

QString readAs(SevenZipArchive &archive, const QString &name, const QByteArray &expected)
{
    const int index = indexOf(archive, name);
    if (index < 0) {
        return name + ": not in the archive";
    }
    const char *data = nullptr;
    QByteArray md5;
    if (!archive.extract(quint32(index), &data, &md5)) {
        return name + ": " + archive.errorString();
    }
    // Compared in place: a copy of a large block may not fit under a lowered limit.
    if (!expected.isEmpty()
        && std::memcmp(data, expected.constData(), size_t(expected.size())) != 0) {
        return name + ": other bytes";
    }
    if (md5 != QCryptographicHash::hash(expected, QCryptographicHash::Md5)) {
        return name + ": other MD5";
    }
    return QString();
}

int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

class tst_SevenZipArchive : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readsInOrder_data();
    void readsInOrder();
    void skipsAhead_data();
    void skipsAhead();
    void refusesGoingBack_data();
    void refusesGoingBack();
    void closesWhileDecodingAhead();
    void twoArchivesOnTwoThreads();
    void decodesAgainWhenMemoryRunsShort_data();
    void decodesAgainWhenMemoryRunsShort();
    void decodesInPieces_data();
    void decodesInPieces();
    void decodesOnlyTheBlocksAskedFor_data();
    void decodesOnlyTheBlocksAskedFor();

private:
    // Packs `files` with 7zz; `solid` is its -ms switch, `methods` more switches.
    QByteArray pack(const Files &files, const QString &solid,
                    const QStringList &methods = QStringList());
    QByteArray oneFileBlocks() { return pack(m_oneFileBlocks, QStringLiteral("-ms=1f")); }
    static Files memoryFiles();

    static const int kBigBlock = 96 << 20;
    static const int kSmallBlock = 16 << 20;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PayloadFixture> m_fixture;
    int m_packed = 0;
    Files m_oneFileBlocks; // b0 .. b4, one block each
    QString m_memoryArchive; // memoryFiles(), packed once for every memory case
};

void tst_SevenZipArchive::initTestCase()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    m_fixture.reset(new PayloadFixture(m_dir->path()));
    for (int i = 0; i < 5; ++i) {
        m_oneFileBlocks << qMakePair(QString("b%1.bin").arg(i), patterned(300000 + i, i));
    }
}

void tst_SevenZipArchive::init()
{
    qunsetenv("MIRVON_DECODE_THREADS");
}

QByteArray tst_SevenZipArchive::pack(const Files &files, const QString &solid,
                                     const QStringList &methods)
{
    const QString dir = m_dir->filePath(QString("p%1").arg(++m_packed));
    QStringList args { "a", "-t7z", "-mx=1", "-mmt=1", solid, "-bd", "-bso0", "-bsp0" };
    args << methods << "a.7z";
    for (const auto &f : files) {
        if (!PayloadFixture::writeFile(dir + "/in", f.first, f.second)) {
            return QByteArray();
        }
        args << "in/" + f.first;
    }
    QByteArray archive;
    if (!m_fixture->sevenZip(dir, args, "a.7z", &archive)) {
        qWarning("%s", qPrintable(m_fixture->errorString()));
    }
    return archive;
}

void tst_SevenZipArchive::readsInOrder_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<QString>("solid");
    for (const char *threads : { "0", "1", "3" }) {
        QTest::addRow("one-file blocks, %s decoders", threads) << QByteArray(threads) << "-ms=1f";
        QTest::addRow("three-file blocks, %s decoders", threads) << QByteArray(threads) << "-ms=3f";
    }
}

void tst_SevenZipArchive::readsInOrder()
{
    QFETCH(QByteArray, threads);
    QFETCH(QString, solid);
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    Files files = m_oneFileBlocks;
    files << qMakePair(QString("empty.txt"), QByteArray());
    const QByteArray bytes = pack(files, solid);
    QVERIFY(!bytes.isEmpty());
    OpenArchive a(bytes);
    QVERIFY2(a.opened, qPrintable(a.archive.errorString()));
    QCOMPARE(int(a.archive.entryCount()), files.size());
    for (quint32 i = 0; i < a.archive.entryCount(); ++i) {
        SevenZipEntry entry;
        QVERIFY(a.archive.entry(i, &entry));
        for (const auto &f : files) {
            if ("in/" + f.first == entry.name) {
                const QString failed = readAs(a.archive, entry.name, f.second);
                QVERIFY2(failed.isEmpty(), qPrintable(failed));
            }
        }
    }
}

void tst_SevenZipArchive::skipsAhead_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::newRow("caller decodes") << QByteArray("0");
    QTest::newRow("one decoder") << QByteArray("1");
    QTest::newRow("three decoders") << QByteArray("3");
}

void tst_SevenZipArchive::skipsAhead()
{
    QFETCH(QByteArray, threads);
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    const QByteArray bytes = oneFileBlocks();
    const int before = threadCount();
    {
        OpenArchive a(bytes);
        QVERIFY2(a.opened, qPrintable(a.archive.errorString()));
        for (int b : { 0, 3, 4 }) {
            const auto &f = m_oneFileBlocks.at(b);
            const QString failed
                = withinSeconds(60, [&] { return readAs(a.archive, "in/" + f.first, f.second); });
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), before, 2000);
}

void tst_SevenZipArchive::refusesGoingBack_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::newRow("caller decodes") << QByteArray("0");
    QTest::newRow("one decoder") << QByteArray("1");
    QTest::newRow("two decoders") << QByteArray("2");
    QTest::newRow("three decoders") << QByteArray("3");
}

void tst_SevenZipArchive::refusesGoingBack()
{
    QFETCH(QByteArray, threads);
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    // Block 1 is large, so that it is still being decoded ahead when the caller skips it
    // for block 2 and then comes back.
    Files files = m_oneFileBlocks;
    files[1].second = patterned(40 << 20, 1);
    const QByteArray bytes = pack(files, QStringLiteral("-ms=1f"));
    QVERIFY(!bytes.isEmpty());
    for (int round = 0; round < 3; ++round) {
        OpenArchive a(bytes);
        QVERIFY2(a.opened, qPrintable(a.archive.errorString()));
        QCOMPARE(readAs(a.archive, "in/" + files[0].first, files[0].second), QString());
        QCOMPARE(readAs(a.archive, "in/" + files[2].first, files[2].second), QString());
        const QString back = withinSeconds(
            60, [&] { return readAs(a.archive, "in/" + files[1].first, files[1].second); });
        QVERIFY2(back.contains("archive order"), qPrintable(back));
        QCOMPARE(a.archive.error(), SevenZipArchive::OrderError);
        QVERIFY(
            readAs(a.archive, "in/" + files[0].first, files[0].second).contains("archive order"));
        // The reader goes on from where it is.
        QCOMPARE(readAs(a.archive, "in/" + files[2].first, files[2].second), QString());
        QCOMPARE(readAs(a.archive, "in/" + files[4].first, files[4].second), QString());
    }

    // Within one block any order reads.
    const QByteArray shared = pack(m_oneFileBlocks.mid(0, 3), QStringLiteral("-ms=on"));
    OpenArchive b(shared);
    QVERIFY(b.opened);
    for (int i : { 2, 0, 1 }) {
        const auto &f = m_oneFileBlocks.at(i);
        QCOMPARE(readAs(b.archive, "in/" + f.first, f.second), QString());
    }
}

void tst_SevenZipArchive::closesWhileDecodingAhead()
{
    // Blocks large enough that the decoders are still at work when the caller goes.
    Files files;
    for (int i = 0; i < 4; ++i) {
        files << qMakePair(QString("big%1.bin").arg(i), patterned(12 << 20, i));
    }
    const QByteArray bytes = pack(files, QStringLiteral("-ms=1f"));
    QVERIFY(!bytes.isEmpty());
    ScopedEnv decoders("MIRVON_DECODE_THREADS", "3");
    const int before = threadCount();
    for (int round = 0; round < 3; ++round) {
        OpenArchive a(bytes);
        QVERIFY(a.opened);
        if (round > 0) {
            QCOMPARE(readAs(a.archive, "in/" + files[0].first, files[0].second), QString());
        }
        if (round == 2) {
            a.archive.close();
            QVERIFY(!a.archive.isOpen());
        }
        // Otherwise the destructor closes it.
    }
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), before, 2000);
}

void tst_SevenZipArchive::twoArchivesOnTwoThreads()
{
    ScopedEnv decoders("MIRVON_DECODE_THREADS", "2");
    const QByteArray first = oneFileBlocks();
    const QByteArray second = pack(m_oneFileBlocks, QStringLiteral("-ms=2f"));
    QStringList failures[2];
    auto readAll = [this](const QByteArray &bytes, QStringList *failed) {
        for (int round = 0; round < 3; ++round) {
            OpenArchive a(bytes);
            if (!a.opened) {
                *failed << a.archive.errorString();
                return;
            }
            for (const auto &f : m_oneFileBlocks) {
                const QString text = readAs(a.archive, "in/" + f.first, f.second);
                if (!text.isEmpty()) {
                    *failed << text;
                }
            }
        }
    };
    std::thread one(readAll, first, &failures[0]);
    std::thread two(readAll, second, &failures[1]);
    one.join();
    two.join();
    QVERIFY2(failures[0].isEmpty(), qPrintable(failures[0].join(", ")));
    QVERIFY2(failures[1].isEmpty(), qPrintable(failures[1].join(", ")));
}

// The product of the memory cases: a block larger than glibc's per-thread malloc arena
// (64 MiB of address space on 64-bit), then two small ones that decoders take ahead.
Files tst_SevenZipArchive::memoryFiles()
{
    Files files;
    files << qMakePair(QString("m0.bin"), patterned(kBigBlock, 0));
    for (int i = 1; i < 3; ++i) {
        files << qMakePair(QString("m%1.bin").arg(i), patterned(kSmallBlock, i));
    }
    return files;
}

void tst_SevenZipArchive::decodesAgainWhenMemoryRunsShort_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<int>("headroom"); // MiB the process may map beyond the big block
    // Little more than the big block's buffer (2 MiB over for its alignment): what a
    // decode on the caller's thread needs. Decoder threads cannot all get a block; once
    // the caller decodes alone, nothing of theirs may be left.
    for (const char *threads : { "0", "1", "3" }) {
        QTest::addRow("%s decoders, little room", threads) << QByteArray(threads) << 3;
    }
    // Room for a decoder thread to make a malloc arena of its own (glibc maps 128 MiB to
    // make one and keeps 64), not for that arena and the big block together.
    for (const char *threads : { "0", "3" }) {
        QTest::addRow("%s decoders, room for an arena", threads) << QByteArray(threads) << 48;
    }
}

void tst_SevenZipArchive::decodesAgainWhenMemoryRunsShort()
{
    QFETCH(QByteArray, threads);
    QFETCH(int, headroom);
    if (qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QSKIP("a sanitizer's shadow memory does not fit under an address space limit");
    }
    // In a process of its own: memory that earlier cases freed but the C library kept
    // would otherwise give the decoders room the limit means to take away.
    const QByteArray archivePath = qgetenv("MIRVON_MEMORY_CASE");
    if (archivePath.isEmpty()) {
        if (m_memoryArchive.isEmpty()) {
            const QByteArray bytes = pack(memoryFiles(), QStringLiteral("-ms=1f"));
            QVERIFY(!bytes.isEmpty());
            m_memoryArchive = m_dir->filePath("memory.7z");
            QVERIFY(PayloadFixture::writeFile(m_dir->path(), "memory.7z", bytes));
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MIRVON_MEMORY_CASE", m_memoryArchive);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(
            QCoreApplication::applicationFilePath(),
            { QString("%1:%2").arg(QTest::currentTestFunction(), QTest::currentDataTag()) });
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        return;
    }
    const Files files = memoryFiles();
    QStringList failed;
    {
        ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
        AddressSpaceLimit limit(rlim_t(kBigBlock) + (rlim_t(headroom) << 20));
        QFile device(QString::fromLocal8Bit(archivePath));
        SevenZipArchive archive;
        if (!archive.open(&device)) {
            failed << archive.errorString();
        }
        for (const auto &f : files) {
            const QString text
                = archive.isOpen() ? readAs(archive, "in/" + f.first, f.second) : QString();
            if (!text.isEmpty()) {
                failed << text;
            }
        }
    }
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(", ")));
}

void tst_SevenZipArchive::decodesInPieces_data()
{
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<QString>("filter");
    for (const char *threads : { "0", "1", "2", "4" }) {
        for (const char *filter : { "off", "BCJ2", "BCJ" }) {
            QTest::addRow("%s decoders, filter %s", threads, filter)
                << QByteArray(threads) << QString(filter);
        }
    }
}

void tst_SevenZipArchive::decodesInPieces()
{
    QFETCH(QByteArray, threads);
    QFETCH(QString, filter);
    ScopedEnv decoders("MIRVON_DECODE_THREADS", threads);
    // Machine code for the filters to work on (this test's own), in 256 KiB pieces, in one
    // block with a small file before and after it. BCJ2's gets more than two of the steps
    // its filter runs in (4 MiB), which a hashing thread follows.
    const int codeSize = filter == "BCJ2" ? 9 * 1024 * 1024 : 1536 * 1024;
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    QByteArray code = self.read(codeSize);
    code += patterned(codeSize - code.size(), 9);
    const Files files { { "a.txt", patterned(1000, 1) },
                        { "code.exe", code },
                        { "z.txt", patterned(70000, 2) } };
    const QByteArray bytes
        = pack(files, QStringLiteral("-ms=on"), { "-m0=LZMA2:d=1m:c=256k", "-mf=" + filter });
    QVERIFY(!bytes.isEmpty());
    {
        OpenArchive a(bytes);
        QVERIFY2(a.opened, qPrintable(a.archive.errorString()));
        for (const auto &f : files) {
            const QString failed
                = withinSeconds(60, [&] { return readAs(a.archive, "in/" + f.first, f.second); });
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        }
        QCOMPARE(a.archive.blocksDecoded(), 1u);
        QVERIFY2(a.archive.piecesDecoded() >= 6,
                 qPrintable(QString::number(a.archive.piecesDecoded())));
    }

    // A damaged piece fails the block as a whole decode would: no file of it is given. The
    // packed streams follow the 32 bytes of the signature header; the database ends the file.
    QByteArray damaged = bytes;
    const int middle = 32 + (bytes.size() - 32) / 3;
    damaged[middle] = char(damaged.at(middle) ^ 0x5a);
    OpenArchive a(damaged);
    QVERIFY2(a.opened, qPrintable(a.archive.errorString()));
    for (const auto &f : files) {
        const QString failed
            = withinSeconds(60, [&] { return readAs(a.archive, "in/" + f.first, f.second); });
        QVERIFY2(failed.contains("Cannot unpack"), qPrintable(failed));
        QCOMPARE(a.archive.error(), SevenZipArchive::DecodeError);
    }
}

void tst_SevenZipArchive::decodesOnlyTheBlocksAskedFor_data()
{
    // How the wanted entry (b3) and the others are told: all at once before the start;
    // entry by entry after an undecided start, the last first; or only the wanted one
    // told, the rest settled by startDecoding(). Blocks not yet told are never taken.
    QTest::addColumn<QString>("told");
    QTest::newRow("at once") << "at once";
    QTest::newRow("one by one, the last first") << "one by one";
    QTest::newRow("the wanted one, then settled") << "settled";
}

void tst_SevenZipArchive::decodesOnlyTheBlocksAskedFor()
{
    QFETCH(QString, told);
    ScopedEnv decoders("MIRVON_DECODE_THREADS", "2");
    const QByteArray bytes = oneFileBlocks();
    OpenArchive a(bytes);
    QVERIFY(a.opened);
    std::vector<bool> wanted(a.archive.entryCount(), false);
    const int third = indexOf(a.archive, "in/b3.bin");
    wanted[size_t(third)] = true;
    if (told != "at once") {
        a.archive.startDecodingUndecided();
        QThread::msleep(50); // time enough for a decoder to take a block it must not
        for (quint32 i = a.archive.entryCount(); i-- > 0;) {
            if (told == "one by one" || int(i) == third) {
                a.archive.want(i, wanted[i]);
            }
        }
    }
    a.archive.startDecoding(wanted);
    QCOMPARE(readAs(a.archive, "in/b3.bin", m_oneFileBlocks.at(3).second), QString());
    QVERIFY(readAs(a.archive, "in/b4.bin", m_oneFileBlocks.at(4).second).contains("not asked"));
    QCOMPARE(a.archive.blocksDecoded(), 1u);
}

QTEST_GUILESS_MAIN(tst_SevenZipArchive)
#include "tst_sevenziparchive.moc"
