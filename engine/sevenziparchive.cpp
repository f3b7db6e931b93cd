#include "sevenziparchive.h"

#include "blockalloc.h"
#include "digestahead.h"
#include "platform.h"
#include "szfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QResource>
#include <QThread>

#include <7z.h>
#include <7zAlloc.h>
#include <7zCrc.h>

#include <cstdlib>
#include <memory>

namespace {

const size_t kReaderBufferSize = size_t(1) << 18;
const UInt32 kNoBlock = 0xFFFFFFFF;

struct CFree
{
    void operator()(void *p) const { std::free(p); }
};

// Windows FILETIME (100 ns steps since 1601, UTC) to local time, whole seconds.
QDateTime fileTimeToLocal(const CNtfsFileTime &time)
{
    const quint64 ticks = (quint64(time.High) << 32) | time.Low;
    if (ticks >= 0x8000000000000000ull) {
        return QDateTime();
    }
    const qint64 kSecondsFrom1601To1970 = 11644473600LL;
    const qint64 seconds = qint64(ticks / 10000000ull) - kSecondsFrom1601To1970;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toLocalTime();
}

QDateTime entryTime(const CSzBitUi64s &times, quint32 index)
{
    return SzBitWithVals_Check(&times, index) ? fileTimeToLocal(times.Vals[index]) : QDateTime();
}

} // namespace

class SevenZipArchive::Private
{
public:
    void fail(Error kind, SRes code, const QString &text)
    {
        error = kind;
        result = code;
        errorString = text;
    }
    void freeReaderBuffer()
    {
        ISzAlloc_Free(&heap, look.buf);
        look.buf = nullptr;
    }

    QIODevice *device = nullptr;
    bool isOpen = false;
    CFileInStream stream;
    CLookToRead2 look;
    // The database and the decoder's small tables come from the heap; block buffers
    // from their own allocator.
    const ISzAlloc heap{SzAlloc, SzFree};
    BlockAllocator blocks;
    CSzArEx db;
    // The decoder's block cache: the solid block in the buffer, so that it is unpacked
    // once and all its files are served from there.
    UInt32 blockIndex = kNoBlock;
    Byte *outBuffer = nullptr;
    size_t outBufferSize = 0;
    DigestAhead digests;

    Error error = NoError;
    SRes result = SZ_OK;
    QString errorString;
};

SevenZipArchive::SevenZipArchive()
    : d(new Private)
{
}

SevenZipArchive::~SevenZipArchive()
{
    close();
}

bool SevenZipArchive::open(QIODevice *device)
{
    close();
    d->fail(NoError, SZ_OK, QString());
    d->stream.file.device = nullptr;
    if (InFile_Open(&d->stream.file, device) != 0) {
        d->fail(DeviceError, SZ_OK,
                QStringLiteral("Cannot open the archive: %1")
                    .arg(device ? device->errorString() : QStringLiteral("no device")));
        return false;
    }
    d->device = device;
    FileInStream_CreateVTable(&d->stream);
    d->stream.wres = 0;
    // An embedded archive lies in the executable's image: what the decoder has read of
    // it need not stay in memory beside the block being unpacked.
    if (auto *file = qobject_cast<QFile *>(device)) {
        const QResource resource(file->fileName());
        if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression
            && platform::isReadOnlyFileMapping(resource.data(), size_t(resource.size()))) {
            d->stream.mapped = resource.data();
        }
    }
    LookToRead2_CreateVTable(&d->look, False);
    d->look.buf = static_cast<Byte *>(ISzAlloc_Alloc(&d->heap, kReaderBufferSize));
    if (!d->look.buf) {
        File_Close(&d->stream.file);
        d->device = nullptr;
        d->fail(MemoryError, SZ_ERROR_MEM, QStringLiteral("Out of memory for the reader"));
        return false;
    }
    d->look.bufSize = kReaderBufferSize;
    d->look.realStream = &d->stream.vt;
    LookToRead2_INIT(&d->look);

    CrcGenerateTable();
    SzArEx_Init(&d->db);
    const SRes result = SzArEx_Open(&d->db, &d->look.vt, &d->heap, &d->heap);
    if (result != SZ_OK) {
        // Released here, so that a retry starts clean.
        SzArEx_Free(&d->db, &d->heap);
        d->freeReaderBuffer();
        File_Close(&d->stream.file);
        d->device = nullptr;
        d->fail(FormatError, result,
                QStringLiteral("Not a readable 7z archive (%1)").arg(resultName(result)));
        return false;
    }
    d->isOpen = true;
    return true;
}

void SevenZipArchive::close()
{
    if (!d->isOpen) {
        return;
    }
    d->digests.stop();
    ISzAlloc_Free(d->blocks.alloc(), d->outBuffer);
    d->blockIndex = kNoBlock;
    d->outBufferSize = 0;
    d->outBuffer = nullptr;
    d->blocks.releaseKept();
    SzArEx_Free(&d->db, &d->heap);
    d->freeReaderBuffer();
    File_Close(&d->stream.file);
    d->device = nullptr;
    d->isOpen = false;
}

bool SevenZipArchive::isOpen() const
{
    return d->isOpen;
}

quint32 SevenZipArchive::entryCount() const
{
    return d->isOpen ? d->db.NumFiles : 0;
}

bool SevenZipArchive::entry(quint32 index, SevenZipEntry *entry)
{
    const CSzArEx *db = &d->db;
    const size_t length = SzArEx_GetFileNameUtf16(db, index, nullptr);
    std::unique_ptr<UInt16, CFree> name(
        static_cast<UInt16 *>(std::malloc(length * sizeof(UInt16))));
    if (!name) {
        d->fail(MemoryError, SZ_ERROR_MEM, QStringLiteral("Out of memory for an entry's name"));
        return false;
    }
    SzArEx_GetFileNameUtf16(db, index, name.get());
    entry->name =
        QString::fromUtf16(reinterpret_cast<const char16_t *>(name.get()), int(length) - 1);
    entry->isDirectory = SzArEx_IsDir(db, index);
    entry->size = SzArEx_GetFileSize(db, index);
    entry->birthTime = entryTime(db->CTime, index);
    entry->modificationTime = entryTime(db->MTime, index);
    entry->hasAttributes = SzBitWithVals_Check(&db->Attribs, index);
    entry->attributes = entry->hasAttributes ? db->Attribs.Vals[index] : 0;
    return true;
}

bool SevenZipArchive::extract(quint32 index, const char **data, QByteArray *md5)
{
    const CSzArEx *db = &d->db;
    *data = nullptr;
    // An empty file is not handed to the decoder: it would drop the cached block.
    if (SzArEx_IsDir(db, index) || SzArEx_GetFileSize(db, index) == 0) {
        *md5 = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
        return true;
    }
    const UInt32 block = db->FileToFolder[index];
    if (block != d->blockIndex) {
        // The decoder is about to replace the buffer the digests are read from.
        d->digests.stop();
    }
    size_t offset = 0;
    size_t size = 0;
    const SRes result = SzArEx_Extract(db, &d->look.vt, index, &d->blockIndex, &d->outBuffer,
                                       &d->outBufferSize, &offset, &size, d->blocks.alloc(),
                                       &d->heap);
    if (result != SZ_OK) {
        d->fail(DecodeError, result,
                QStringLiteral("Cannot unpack entry %1 (%2)").arg(index).arg(resultName(result)));
        return false;
    }
    *data = reinterpret_cast<const char *>(d->outBuffer + offset);
    if (!d->digests.covers(block, index)) {
        d->digests.start(db, block, index, d->outBuffer);
    }
    *md5 = d->digests.digest(index);
    return true;
}

SevenZipArchive::Error SevenZipArchive::error() const
{
    return d->error;
}

int SevenZipArchive::result() const
{
    return d->result;
}

QString SevenZipArchive::errorString() const
{
    return d->errorString;
}

QString SevenZipArchive::resultName(int result)
{
    switch (result) {
    case SZ_OK:
        return QStringLiteral("SZ_OK");
    case SZ_ERROR_DATA:
        return QStringLiteral("SZ_ERROR_DATA");
    case SZ_ERROR_MEM:
        return QStringLiteral("SZ_ERROR_MEM");
    case SZ_ERROR_CRC:
        return QStringLiteral("SZ_ERROR_CRC");
    case SZ_ERROR_UNSUPPORTED:
        return QStringLiteral("SZ_ERROR_UNSUPPORTED");
    case SZ_ERROR_PARAM:
        return QStringLiteral("SZ_ERROR_PARAM");
    case SZ_ERROR_INPUT_EOF:
        return QStringLiteral("SZ_ERROR_INPUT_EOF");
    case SZ_ERROR_OUTPUT_EOF:
        return QStringLiteral("SZ_ERROR_OUTPUT_EOF");
    case SZ_ERROR_READ:
        return QStringLiteral("SZ_ERROR_READ");
    case SZ_ERROR_WRITE:
        return QStringLiteral("SZ_ERROR_WRITE");
    case SZ_ERROR_PROGRESS:
        return QStringLiteral("SZ_ERROR_PROGRESS");
    case SZ_ERROR_FAIL:
        return QStringLiteral("SZ_ERROR_FAIL");
    case SZ_ERROR_THREAD:
        return QStringLiteral("SZ_ERROR_THREAD");
    case SZ_ERROR_ARCHIVE:
        return QStringLiteral("SZ_ERROR_ARCHIVE");
    case SZ_ERROR_NO_ARCHIVE:
        return QStringLiteral("SZ_ERROR_NO_ARCHIVE");
    default:
        return QStringLiteral("SZ_ERROR %1").arg(result);
    }
}
