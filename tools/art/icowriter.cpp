/*
 * Packs the collected images into one ICO file. write() checks their sizes, encodes each as PNG or
 * DIB, builds the directory and data in memory and then saves the whole. Encoding comes first
 * because the directory stores the length and offset of each entry. On failure write() returns
 * false and leaves the reason for errorString().
 */
#include "icowriter.h"

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QSaveFile>

namespace {

// The 256 pixel image as PNG: what Windows expects at that size (as a DIB it would
// take a quarter of a megabyte).
const int kPngFromSize = 256;

QByteArray pngEntry(const QImage &image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG", 9);
    return out;
}

// A bottom-up 32-bit DIB followed by its 1-bit AND mask, as an icon entry wants it.
// Below 256 pixels uncompressed DIBs are read by every Windows version and by Qt's
// ICO reader alike.
QByteArray dibEntry(const QImage &source)
{
    // Turns premultiplied colours back into plain ones and guarantees the 32-bit pixels that the
    // QRgb casts below rely on.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    // Mask rows are padded to whole 32-bit words: 20 pixels take 4 bytes, 48 take 8.
    const int maskStride = ((w + 31) / 32) * 4;

    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    // The height is doubled because it counts the colour and the mask rows. For 16 x 16 it is 32,
    // with 1024 + 64 = 1088 bytes of data after the 40 byte header.
    stream << quint32(40) << qint32(w) << qint32(h * 2) << quint16(1) << quint16(32) << quint32(0)
           << quint32(w * h * 4 + maskStride * h) << qint32(0) << qint32(0) << quint32(0)
           << quint32(0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            stream << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
                   << quint8(qAlpha(line[x]));
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QByteArray mask(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                mask[x / 8] = char(mask.at(x / 8) | (0x80 >> (x % 8)));
            }
        }
        // Written raw, as the stream operator would put a length before the bytes.
        stream.writeRawData(mask.constData(), mask.size());
    }
    return out;
}

} // namespace

void IcoWriter::addImage(const QImage &image)
{
    m_images.append(image);
}

bool IcoWriter::write(const QString &path)
{
    for (const QImage &image : qAsConst(m_images)) {
        if (image.width() > 256 || image.height() > 256 || image.isNull()) {
            m_errorString = QStringLiteral("icon images must be 1 to 256 pixels square");
            return false;
        }
    }

    QVector<QByteArray> entries;
    for (const QImage &image : qAsConst(m_images)) {
        entries.append(image.width() >= kPngFromSize ? pngEntry(image) : dibEntry(image));
        if (entries.last().isEmpty()) {
            m_errorString = QStringLiteral("cannot encode the %1 pixel image").arg(image.width());
            return false;
        }
    }

    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << quint16(0) << quint16(1) << quint16(m_images.size());
    // Data begins after the 6 byte header and 16 bytes per entry: 182 for 11 images. The entries
    // must follow in directory order.
    quint32 offset = 6 + 16 * quint32(m_images.size());
    for (int i = 0; i < m_images.size(); ++i) {
        const QImage &image = m_images.at(i);
        // A dimension of 256 is written as 0 in the one-byte fields.
        stream << quint8(image.width() & 0xFF) << quint8(image.height() & 0xFF) << quint8(0)
               << quint8(0) << quint16(1) << quint16(32) << quint32(entries.at(i).size()) << offset;
        offset += quint32(entries.at(i).size());
    }
    for (const QByteArray &entry : qAsConst(entries)) {
        stream.writeRawData(entry.constData(), entry.size());
    }

    // QSaveFile replaces the target only on commit(), so a failed write leaves an existing icon
    // intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        m_errorString = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
