#include "chromeresources.h"

#include <QByteArray>
#include <QLocale>
#include <QResource>
#include <QStringList>
#include <QtEndian>
#include <QtGlobal>

namespace {

#ifdef MIRVON_FINISH_PICTURE_SHARED
template<typename T> void appendBigEndian(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// A resource tree in rcc's binary format (version 1) holding one file, `bytes`, at `path`
// ("res/images/name.png"): a folder node for each segment but the last, which names the
// file. Every number is big-endian; each name is its length, its hash and UTF-16 units.
QByteArray resourceTreeOfOneFile(const QString &path, const QByteArray &bytes)
{
    constexpr qint16 folderFlag = 0x02;
    constexpr qint32 headerSize = 20;
    constexpr qint32 nodeSize = 14;
    const QStringList segments = path.split(QLatin1Char('/'));

    QByteArray tree;
    QByteArray names;
    // The root: nameless, holding the first segment, node 1.
    appendBigEndian<qint32>(tree, 0);
    appendBigEndian<qint16>(tree, folderFlag);
    appendBigEndian<qint32>(tree, 1);
    appendBigEndian<qint32>(tree, 1);
    for (int i = 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        appendBigEndian<qint32>(tree, names.size());
        appendBigEndian<quint16>(names, quint16(segment.size()));
        appendBigEndian<quint32>(names, qt_hash(segment));
        for (const QChar c : segment)
            appendBigEndian<quint16>(names, c.unicode());
        if (i + 1 < segments.size()) {
            appendBigEndian<qint16>(tree, folderFlag);
            appendBigEndian<qint32>(tree, 1);
            appendBigEndian<qint32>(tree, i + 2);
        } else {
            appendBigEndian<qint16>(tree, 0); // uncompressed
            appendBigEndian<qint16>(tree, qint16(QLocale::AnyCountry));
            appendBigEndian<qint16>(tree, qint16(QLocale::C));
            appendBigEndian<qint32>(tree, 0); // the only entry of the data
        }
    }
    Q_ASSERT(tree.size() == nodeSize * (segments.size() + 1));

    QByteArray out("qres");
    appendBigEndian<qint32>(out, 1);
    appendBigEndian<qint32>(out, headerSize);
    appendBigEndian<qint32>(out, headerSize + tree.size() + names.size());
    appendBigEndian<qint32>(out, headerSize + tree.size());
    out += tree;
    out += names;
    appendBigEndian<qint32>(out, bytes.size());
    out += bytes;
    return out;
}
#endif

} // namespace

// Q_INIT_RESOURCE declares its function where it is used, so it must stand outside any
// namespace.
static bool registerImages()
{
    Q_INIT_RESOURCE(images);
#ifdef MIRVON_FINISH_PICTURE_SHARED
    // The finish page's picture is the progress page's, stored once in the executable.
    static const QByteArray finishPicture = resourceTreeOfOneFile(
        QStringLiteral("res/images/background3.png"),
        QResource(QStringLiteral(":/res/images/background2.png")).uncompressedData());
    if (!QResource::registerResource(reinterpret_cast<const uchar *>(finishPicture.constData())))
        qWarning("The finish page's picture could not be registered");
#else
    Q_INIT_RESOURCE(finishpicture);
#endif
    return true;
}

void initChromeResources()
{
    static const bool registered = registerImages();
    Q_UNUSED(registered);
}
