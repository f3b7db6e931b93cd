#include "szfile.h"

#include "platform.h"

#include <QIODevice>

#include <algorithm>

namespace {

const WRes kInvalidOrigin = 87; // ERROR_INVALID_PARAMETER, as the SDK reports it

template<typename Buffer, typename Op>
WRes transfer(CSzFile *file, Buffer data, size_t *size, Op op)
{
    const size_t wanted = *size;
    *size = 0;
    if (!file->device) {
        return 1;
    }
    while (*size < wanted) {
        const qint64 piece = qint64(std::min(wanted - *size, kSzFilePieceSize));
        const qint64 done = op(file->device, data + *size, piece);
        if (done < 0) {
            return 1;
        }
        if (done == 0) {
            break;
        }
        *size += size_t(done);
    }
    return 0;
}

SRes streamRead(ISeekInStreamPtr pp, void *buf, size_t *size)
{
    auto *p = Z7_CONTAINER_FROM_VTBL(pp, CFileInStream, vt);
    const qint64 start = p->file.device ? p->file.device->pos() : 0;
    p->wres = File_Read(&p->file, buf, size);
    if (p->wres == 0 && p->mapped && *size > 0) {
        // Copied into the reader's buffer: the mapped pages are not needed any more.
        platform::releaseMappedPages(p->mapped + start, *size);
    }
    return p->wres == 0 ? SZ_OK : SZ_ERROR_READ;
}

SRes streamSeek(ISeekInStreamPtr pp, Int64 *pos, ESzSeek origin)
{
    auto *p = Z7_CONTAINER_FROM_VTBL(pp, CFileInStream, vt);
    QIODevice *device = p->file.device;
    if (!device) {
        p->wres = -1;
        return SZ_ERROR_READ;
    }
    qint64 target = 0;
    switch (origin) {
    case SZ_SEEK_SET:
        target = *pos;
        break;
    case SZ_SEEK_CUR:
        target = device->pos() + *pos;
        break;
    case SZ_SEEK_END:
        target = device->size() + *pos;
        break;
    default:
        p->wres = kInvalidOrigin;
        return SZ_ERROR_READ;
    }
    const bool ok = device->seek(target);
    *pos = device->pos();
    p->wres = ok ? 0 : -1;
    return ok ? SZ_OK : SZ_ERROR_READ;
}

} // namespace

WRes InFile_Open(CSzFile *file, QIODevice *device)
{
    if (!device || !device->open(QIODevice::ReadOnly)) {
        return 1;
    }
    file->device = device;
    return 0;
}

WRes OutFile_Open(CSzFile *file, QIODevice *device)
{
    if (!device) {
        return 1;
    }
    if (!device->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        return 1;
    }
    file->device = device;
    return 0;
}

WRes File_Read(CSzFile *file, void *data, size_t *size)
{
    return transfer(file, static_cast<char *>(data), size,
                    [](QIODevice *d, char *at, qint64 n) { return d->read(at, n); });
}

WRes File_Write(CSzFile *file, const void *data, size_t *size)
{
    return transfer(file, static_cast<const char *>(data), size,
                    [](QIODevice *d, const char *at, qint64 n) { return d->write(at, n); });
}

WRes File_Close(CSzFile *file)
{
    if (file->device && file->device->isOpen()) {
        file->device->close();
    }
    return 0;
}

void FileInStream_CreateVTable(CFileInStream *stream)
{
    stream->vt.Read = streamRead;
    stream->vt.Seek = streamSeek;
    stream->mapped = nullptr;
}
