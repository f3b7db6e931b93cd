/*
 * Checks the pictures built into the resources at three levels: how each entry is stored, whether
 * chosen pixels have the expected colours, and whether the page backgrounds match their source
 * files byte for byte. The resources are initialised once, before any test opens a ":/res" path.
 * The entry and pixel checks are driven by tables, so a new picture needs a row rather than new
 * code. The window icon is examined twice, first by parsing its directory by hand and then by
 * decoding each image with Qt, and the second pass relies on the sizes the first one collected.
 */
#include "chromeresources.h"

#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QtTest>

class tst_Pictures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void entries_data();
    void entries();
    void looks_data();
    void looks();
    void pagePicturesAsDrawn();
    void windowIcon();
};

void tst_Pictures::initTestCase()
{
    initChromeResources();
}

void tst_Pictures::entries_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("compressed");
    for (const char *name : { "background1", "background2", "background3" }) {
        QTest::newRow(name) << QStringLiteral(":/res/images/%1.png").arg(QLatin1String(name))
                            << QSize(1340, 880) << false;
    }
    // The plain literals go into a QString column: QtTest's operator<< for const char * makes a
    // QString of them.
    QTest::newRow("cb_check") << ":/res/images/cb_check.png" << QSize(28, 56) << false;
    for (const char *name : { "close_normal", "close_hover", "min_normal", "min_hover" }) {
        QTest::newRow(name) << QStringLiteral(":/res/images/%1.png").arg(QLatin1String(name))
                            << QSize(64, 64) << false;
    }
    for (const char *name : { "folder_normal", "folder_hover" }) {
        QTest::newRow(name) << QStringLiteral(":/res/images/%1.png").arg(QLatin1String(name))
                            << QSize(116, 68) << false;
    }
    // The one picture in this table that is expected to be compressed.
    QTest::newRow("toast") << ":/res/images/toast.png" << QSize(800, 496) << true;
    QTest::newRow("exitDialogIco") << ":/res/images/exitDialogIco.png" << QSize(80, 80) << false;
}

void tst_Pictures::entries()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(bool, compressed);

    const QResource resource(path);
    QVERIFY2(resource.isValid(), qPrintable(path));
    // Compressed entries must use zlib, which every Qt build can read.
    QCOMPARE(resource.compressionAlgorithm(),
             compressed ? QResource::ZlibCompression : QResource::NoCompression);
    // For a PNG the size comes from the header, so the picture is not decoded here; looks() does
    // that for the ones it samples.
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    QCOMPARE(reader.size(), size);
}

// A few pixels that say the picture is the one the forms expect.
void tst_Pictures::looks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QColor>("colour"); // alpha 0: only transparency is checked
    const QColor clear(0, 0, 0, 0);
    QTest::newRow("toast corner") << ":/res/images/toast.png" << QPoint(0, 0) << clear;
    // The last pixel of an 800 by 496 picture.
    QTest::newRow("toast far corner") << ":/res/images/toast.png" << QPoint(799, 495) << clear;
    QTest::newRow("toast card") << ":/res/images/toast.png" << QPoint(400, 248)
                                << QColor(0x33, 0x33, 0x33);
    // Halfway down the left edge the card is already opaque, so only the corners are cut away.
    QTest::newRow("toast edge") << ":/res/images/toast.png" << QPoint(0, 248)
                                << QColor(0x33, 0x33, 0x33);
    QTest::newRow("notice disc") << ":/res/images/exitDialogIco.png" << QPoint(20, 40)
                                 << QColor(0xEF, 0x5C, 0x48);
    QTest::newRow("notice mark") << ":/res/images/exitDialogIco.png" << QPoint(40, 30)
                                 << QColor(Qt::white);
    QTest::newRow("notice corner") << ":/res/images/exitDialogIco.png" << QPoint(1, 1) << clear;
    QTest::newRow("close cross") << ":/res/images/close_normal.png" << QPoint(32, 32)
                                 << QColor(0xB2, 0xB2, 0xB2);
    QTest::newRow("close background") << ":/res/images/close_normal.png" << QPoint(10, 10) << clear;
    QTest::newRow("close hover cross")
        << ":/res/images/close_hover.png" << QPoint(32, 32) << QColor(0xE0, 0xE0, 0xE0);
    // cb_check.png is 28 by 56, so row 33 lies in its lower half, five rows below the middle.
    QTest::newRow("check box, checked fill")
        << ":/res/images/cb_check.png" << QPoint(5, 33) << QColor(0x58, 0x65, 0xF2);
}

void tst_Pictures::looks()
{
    QFETCH(QString, path);
    QFETCH(QPoint, pixel);
    QFETCH(QColor, colour);
    const QImage image(path);
    QVERIFY(!image.isNull());
    const QColor actual = image.pixelColor(pixel);
    // A transparent pixel may hold any red, green and blue, so only its alpha counts. Other
    // colours have to match exactly, alpha included: a QColor made from three numbers has alpha
    // 255, so the pixel has to be opaque.
    if (colour.alpha() == 0) {
        QCOMPARE(actual.alpha(), 0);
    } else {
        QCOMPARE(actual.rgba(), colour.rgba());
    }
}

// The pages' pictures hold the bytes of their files, whether a picture shared by two pages
// is stored once or not.
void tst_Pictures::pagePicturesAsDrawn()
{
    for (const char *name : { "background1", "background2", "background3" }) {
        // MIRVON_IMAGES_DIR has to be defined as a string literal, since it is joined to the next
        // one at compile time. The file is opened without the Text flag, which could change its
        // bytes.
        QFile file(QStringLiteral(MIRVON_IMAGES_DIR "/%1.png").arg(QLatin1String(name)));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QResource resource(QStringLiteral(":/res/images/%1.png").arg(QLatin1String(name)));
        QVERIFY2(resource.uncompressedData() == file.readAll(), name);
    }
}

void tst_Pictures::windowIcon()
{
    const QResource resource(QStringLiteral(":/res/QMirvonInstaller.ico"));
    QVERIFY(resource.isValid());
    QCOMPARE(resource.compressionAlgorithm(), QResource::ZlibCompression);

    // The directory as Windows reads it: one entry per size, 256 written as 0, and
    // each entry's data a DIB header (40) or, at 256, a PNG stream.
    const QByteArray ico = resource.uncompressedData();
    QDataStream stream(ico);
    // QDataStream reads big-endian by default, while an .ico file is little-endian.
    stream.setByteOrder(QDataStream::LittleEndian);
    quint16 reserved = 0, type = 0, count = 0;
    stream >> reserved >> type >> count;
    QCOMPARE(type, quint16(1));
    QList<int> sizes;
    for (int i = 0; i < count; ++i) {
        quint8 width = 0, height = 0, colours = 0, zero = 0;
        quint16 planes = 0, bits = 0;
        quint32 bytes = 0, offset = 0;
        // The order and widths of these fields are the layout of a 16-byte directory entry. After
        // the 6-byte header, eleven entries end at byte 182.
        stream >> width >> height >> colours >> zero >> planes >> bits >> bytes >> offset;
        const int size = width == 0 ? 256 : width;
        QCOMPARE(height, width);
        QCOMPARE(bits, quint16(32));
        // The sum is taken in 64 bits so that a large offset cannot wrap round and pass. It also
        // has to hold before the casts to int below.
        QVERIFY(qint64(offset) + bytes <= ico.size());
        const QByteArray data = ico.mid(int(offset), int(bytes));
        if (size == 256) {
            QVERIFY(data.startsWith("\x89PNG\r\n\x1a\n"));
        } else {
            // The header size 40 is 0x28 followed by three zero bytes. The explicit length keeps
            // the zeros, at which a plain C string would end.
            QVERIFY2(data.startsWith(QByteArray("\x28\0\0\0", 4)),
                     qPrintable(QString::number(size)));
        }
        sizes.append(size);
    }
    // The order counts as well as the set: the loop below expects image i of the reader to have
    // the size sizes.at(i).
    QCOMPARE(sizes, (QList<int> { 16, 20, 24, 32, 40, 48, 64, 72, 96, 128, 256 }));

    QImageReader reader(QStringLiteral(":/res/QMirvonInstaller.ico"));
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), sizes.size());
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(sizes.at(i), sizes.at(i)));
        // Transparent corners, opaque middle: a real icon, not a filled square.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    }
}

QTEST_MAIN(tst_Pictures)
#include "tst_pictures.moc"
