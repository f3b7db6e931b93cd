/*
 * Checks the LZMA SDK's file calls (CSzFile and CFileInStream) when a QIODevice stands behind
 * them. Each test hands over a closed device, lets InFile_Open or OutFile_Open open it, and then
 * looks at both the returned code and the state the device is left in. Transfers run against an
 * in-memory device that logs request sizes, seeks against a QBuffer, opening and closing against
 * files in a temporary folder. The last test reads through a stream whose bytes lie in a file
 * mapping, and checks that the mapping still shows the same bytes afterwards.
 */
#include "szfile.h"

#include "platform.h"

#include <QtTest>

namespace {

// A device that records the size of every transfer asked of it and can fail.
class RecordingDevice : public QIODevice {
public:
    explicit RecordingDevice(qint64 size)
        : m_size(size)
    {
    }

    QList<qint64> requests;
    bool failing = false;

    qint64 size() const override { return m_size; }
    // Random access makes QIODevice keep a position, and readData works out what is left from
    // pos(). A sequential device would report 0 there and never reach its end.
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Logged before the failure check, so a refused request counts too: the "read error" row
        // expects one full piece although no byte arrives.
        requests << maxSize;
        if (failing) {
            return -1;
        }
        // Gives what is left when less than asked for remains, and 0 at the end. With 100000 bytes
        // and 300000 wanted, the first 100000 come through and the read then stops without an
        // error.
        const qint64 n = qMin(maxSize, m_size - pos());
        memset(data, 'r', size_t(n));
        return n;
    }
    // The bytes are dropped and m_size stays as it was; a write leaves nothing but its size in the
    // log.
    qint64 writeData(const char *, qint64 maxSize) override
    {
        requests << maxSize;
        return failing ? -1 : maxSize;
    }

private:
    qint64 m_size;
};

// The largest single request a transfer may make of its device.
const qint64 kPiece = 4 * 1024 * 1024;

} // namespace

class tst_SzFile : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name: transfers() runs once for each row that transfers_data()
    // adds, and seek() likewise.
    void transfers_data();
    void transfers();
    void seek_data();
    void seek();
    void openAndClose();
    void readingKeepsMappedBytes();
};

void tst_SzFile::transfers_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<qint64>("deviceSize");
    QTest::addColumn<qint64>("wanted");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<int>("fullPieces"); // device requests of exactly 4 MiB

    // Two full pieces and a rest of 10 bytes, 8388618 in all, so that both the splitting and the
    // shorter last request are exercised.
    const qint64 big = 2 * kPiece + 10;
    QTest::newRow("read in 4 MiB pieces") << false << big << big << false << 0 << big << 2;
    QTest::newRow("read ends early at the end")
        << false << qint64(100000) << qint64(300000) << false << 0 << qint64(100000) << 0;
    QTest::newRow("read error") << false << big << big << true << 1 << qint64(0) << 1;
    QTest::newRow("write in 4 MiB pieces") << true << qint64(0) << big << false << 0 << big << 2;
    // Five bytes fail in their first, short request, hence no full piece. In both error rows the
    // "done" value is a filler that transfers() does not compare.
    QTest::newRow("write error") << true << qint64(0) << qint64(5) << true << 1 << qint64(0) << 0;
}

void tst_SzFile::transfers()
{
    QFETCH(bool, write);
    QFETCH(qint64, deviceSize);
    QFETCH(qint64, wanted);
    QFETCH(bool, failing);
    QFETCH(int, result);
    QFETCH(qint64, done);
    QFETCH(int, fullPieces);

    RecordingDevice device(deviceSize);
    CSzFile file;
    QCOMPARE(write ? OutFile_Open(&file, &device) : InFile_Open(&file, &device), WRes(0));
    // Switched on after opening, so that the failure belongs to the transfer alone.
    device.failing = failing;
    QByteArray buffer(int(wanted), '\0');
    // Goes in as the number of bytes wanted and comes back as the number transferred.
    size_t size = size_t(wanted);
    const WRes r = write ? File_Write(&file, buffer.constData(), &size)
                         : File_Read(&file, buffer.data(), &size);
    QCOMPARE(int(r), result);
    if (result == 0) {
        QCOMPARE(qint64(size), done);
    }
    QCOMPARE(int(device.requests.count(kPiece)), fullPieces);
    // Dereferencing the maximum needs a log that is not empty; the rows all want at least one
    // byte.
    QVERIFY(*std::max_element(device.requests.begin(), device.requests.end()) <= kPiece);
}

void tst_SzFile::seek_data()
{
    QTest::addColumn<int>("origin");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("wres");

    // The device starts at 10 and holds 100 bytes.
    QTest::newRow("set") << int(SZ_SEEK_SET) << qint64(40) << int(SZ_OK) << qint64(40) << 0;
    QTest::newRow("current") << int(SZ_SEEK_CUR) << qint64(5) << int(SZ_OK) << qint64(15) << 0;
    QTest::newRow("end") << int(SZ_SEEK_END) << qint64(-1) << int(SZ_OK) << qint64(99) << 0;
    // A refused seek must leave the position at 10, where the device already stood.
    QTest::newRow("before the start")
        << int(SZ_SEEK_SET) << qint64(-5) << int(SZ_ERROR_READ) << qint64(10) << -1;
    QTest::newRow("unknown origin") << 7 << qint64(0) << int(SZ_ERROR_READ) << qint64(0) << 87;
}

void tst_SzFile::seek()
{
    QFETCH(int, origin);
    QFETCH(qint64, offset);
    QFETCH(int, result);
    QFETCH(qint64, position);
    QFETCH(int, wres);

    QByteArray bytes(100, 'x');
    QBuffer buffer(&bytes);
    CFileInStream stream;
    FileInStream_CreateVTable(&stream);
    // The stream is a plain local struct, so the error field needs a start value for the rows that
    // expect it to remain 0.
    stream.wres = 0;
    QCOMPARE(InFile_Open(&stream.file, &buffer), WRes(0));
    // Must follow the opening, which puts the position back to 0. From 10, the "current" row's
    // offset of 5 leads to 15.
    buffer.seek(10);
    // Carries the offset in and the resulting position out.
    Int64 pos = offset;
    QCOMPARE(int(ISeekInStream_Seek(&stream.vt, &pos, ESzSeek(origin))), result);
    // For an unknown origin the position is left unchecked; that row's 0 is a filler.
    if (wres != 87) {
        QCOMPARE(qint64(pos), position);
    }
    QCOMPARE(int(stream.wres), wres);
}

void tst_SzFile::openAndClose()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QFile target(dir.filePath("out.bin"));
    // Content written beforehand makes the truncation visible: the size must drop to 0 on opening.
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("old content");
    target.close();

    CSzFile file;
    QCOMPARE(OutFile_Open(&file, &target), WRes(0));
    QCOMPARE(target.openMode(), QIODevice::ReadWrite | QIODevice::Truncate);
    QCOMPARE(target.size(), qint64(0));
    QCOMPARE(File_Close(&file), WRes(0));
    QVERIFY(!target.isOpen());
    // Closing keeps the pointer to the device, and closing a second time succeeds as well.
    QCOMPARE(file.device, static_cast<QIODevice *>(&target));
    QCOMPARE(File_Close(&file), WRes(0));

    QFile missing(dir.filePath("missing"));
    CSzFile in;
    QVERIFY(InFile_Open(&in, &missing) != 0);
    // After a failed opening the handle must not hold on to the device.
    QCOMPARE(in.device, static_cast<QIODevice *>(nullptr));
}

void tst_SzFile::readingKeepsMappedBytes()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QByteArray bytes(3 * 1024 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i) {
        // Starts 1, 8, 15 and wraps at 256 (i = 37 gives 260, stored as 4), so pages that came
        // back as zeros would not compare equal.
        bytes[i] = char(i * 7 + 1);
    }
    QFile file(dir.filePath("archive"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    // Bytes still in QFile's write buffer would be missing from the mapping.
    QVERIFY(file.flush());

    // Pages are only handed back where they can be read again from the file.
    QVERIFY(!platform::isReadOnlyFileMapping(bytes.constData(), size_t(bytes.size())));
    // The open mode decides the protection: ReadWrite gives a writable mapping, which must be
    // refused though a file backs it. Reopening as ReadOnly below gives the accepted kind.
    uchar *writable = file.map(0, bytes.size());
    QVERIFY(writable);
    QVERIFY(!platform::isReadOnlyFileMapping(writable, size_t(bytes.size())));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    const uchar *mapped = file.map(0, bytes.size());
    QVERIFY(mapped);
    QVERIFY(platform::isReadOnlyFileMapping(mapped, size_t(bytes.size())));

    // Wraps the mapping without copying, so the buffer reads the mapped pages themselves. The file
    // object must outlive this view, since destroying it unmaps them.
    const QByteArray view
        = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), bytes.size());
    QBuffer buffer;
    buffer.setData(view);
    CFileInStream stream;
    FileInStream_CreateVTable(&stream);
    stream.wres = 0;
    QCOMPARE(InFile_Open(&stream.file, &buffer), WRes(0));
    // The address where the buffer's data begins, so stream position 0 and the first mapped byte
    // are the same.
    stream.mapped = mapped;
    QByteArray read(bytes.size(), '\0');
    size_t size = size_t(read.size());
    QCOMPARE(int(ISeekInStream_Read(&stream.vt, read.data(), &size)), int(SZ_OK));
    QCOMPARE(size, size_t(bytes.size()));
    QVERIFY(read == bytes);
    // Touched again after being handed back: the same bytes, from the file.
    QVERIFY(QByteArray(reinterpret_cast<const char *>(mapped), bytes.size()) == bytes);
}

QTEST_GUILESS_MAIN(tst_SzFile)
#include "tst_szfile.moc"
