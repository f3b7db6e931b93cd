#pragma once

// The LZMA SDK's file layer (what its 7zFile.c offers over OS handles), over Qt
// devices instead: the archive is read from a resource and files are written through
// Qt file objects. Results follow the SDK: 0 for success, non-zero for failure.

#include <7zTypes.h>

class QIODevice;

struct CSzFile {
    QIODevice *device = nullptr; // set by a successful open
};

struct CFileInStream {
    ISeekInStream vt;
    CSzFile file;
    WRes wres; // the last device result: 0, -1, or 87 for an unknown seek origin
    // The device's bytes when they lie in a read-only file mapping (an uncompressed
    // resource in the executable): what has been read of them is handed back to the
    // system. Null otherwise.
    const unsigned char *mapped;
};

// Device reads and writes go in pieces of at most this many bytes.
constexpr size_t kSzFilePieceSize = 4 * 1024 * 1024;

WRes InFile_Open(CSzFile *file, QIODevice *device);
// Opens for reading and writing, emptying the device.
WRes OutFile_Open(CSzFile *file, QIODevice *device);
// Reads or writes up to *size bytes; *size receives the count done. A read of 0
// bytes ends early with success; a device error returns 1.
WRes File_Read(CSzFile *file, void *data, size_t *size);
WRes File_Write(CSzFile *file, const void *data, size_t *size);
// Closes the device if it is open; always 0. The device stays stored.
WRes File_Close(CSzFile *file);

// Sets the read and seek entries, and no mapping.
void FileInStream_CreateVTable(CFileInStream *stream);
