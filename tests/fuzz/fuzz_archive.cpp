// The archive reader over a buffer: opened, then every entry read in order as the install
// reads it, with blocks unpacked ahead on decoder threads. Each entry's bytes must be
// readable to its end and match the digest the reader gives.
#include "sevenziparchive.h"

#include <QBuffer>
#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("MIRVON_DECODE_THREADS", "2");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer device;
    device.setData(reinterpret_cast<const char *>(data), int(size));
    SevenZipArchive archive;
    if (!archive.open(&device)) {
        return 0;
    }
    for (quint32 index = 0; index < archive.entryCount(); ++index) {
        SevenZipEntry entry;
        if (!archive.entry(index, &entry)) {
            continue;
        }
        const char *bytes = nullptr;
        QByteArray md5;
        // A failed entry does not end the reading: the entries after it are still read,
        // which takes the reader through its recovery paths.
        if (!archive.extract(index, &bytes, &md5) || entry.isDirectory || entry.size == 0) {
            continue;
        }
        const QByteArray whole = QByteArray::fromRawData(bytes, int(entry.size));
        if (QCryptographicHash::hash(whole, QCryptographicHash::Md5) != md5) {
            __builtin_trap();
        }
    }
    return 0;
}
