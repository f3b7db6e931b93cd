#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

class QIODevice;

// What the archive says about one entry.
struct SevenZipEntry {
    QString name; // as stored, with "/" separators
    bool isDirectory = false;
    quint64 size = 0;
    qint64 birthTime = -1; // seconds since 1970 UTC; -1 when not recorded
    qint64 modificationTime = -1;
    bool hasAttributes = false;
    quint32 attributes = 0; // the Windows attribute word, POSIX bits included
    quint32 block = 0xFFFFFFFF; // the solid block holding its bytes; all ones for none
};

// A 7z archive read with the LZMA SDK's C decoder over a QIODevice. Everything one
// archive needs lives in the object, so several can be open at once. Entries are read
// in archive order: each solid block is unpacked once, whole, into a buffer of its own,
// and while the caller reads one block the next ones are unpacked on decoder threads
// (one per core, each reading through its own device over the same bytes), their
// files' CRCs checked and MD5 digests computed. At most the block being read plus one
// per decoder are held in memory (two in a 32-bit process).
//
// Within a block, entries may be read in any order, and blocks may be skipped. An
// entry of a block the caller has already left is refused (OrderError): going back
// would mean unpacking the archive again from its start, which the installer never
// needs. When a decoder thread cannot get the memory for a block it unpacks ahead, the
// decoder threads end and the caller unpacks that block and every later one itself, one
// at a time, with every other block released first and nothing of the decoder threads
// left (stacks, readers, kept buffers), so memory pressure never fails a read that a
// one-thread decode would complete.
//
// A block whose LZMA2 stream was packed in independent pieces is decoded by several
// threads at once, each piece into its place in the block's buffer: one large file is
// then not left to one core. No piece needs memory beyond the block's buffer.
class SevenZipArchive {
public:
    enum Error {
        NoError,
        DeviceError, // the device does not open
        MemoryError, // a buffer of the reader or a name cannot be allocated
        FormatError, // the decoder cannot read the archive's database
        DecodeError, // the decoder cannot unpack an entry (data, CRC, memory, method)
        OrderError, // an entry of a block already left
    };

    SevenZipArchive();
    ~SevenZipArchive();
    SevenZipArchive(const SevenZipArchive &) = delete;
    SevenZipArchive &operator=(const SevenZipArchive &) = delete;

    // Opens `device`, not yet open, read-only; it must outlive close(). On failure
    // everything taken so far is released and the device closed again.
    bool open(QIODevice *device);
    // Releases the decoder's state and closes the device.
    void close();
    bool isOpen() const;

    quint32 entryCount() const;
    // Starts decoding, only the blocks that hold an entry `wanted` marks (by entry index),
    // or every block when it is empty: a block of files already in place is never
    // decoded. The entries of a block left out cannot be extracted. Without this call
    // the first extract() starts every block.
    void startDecoding(const std::vector<bool> &wanted = std::vector<bool>());
    // Starts the decoders while the caller still works out which entries it needs: a
    // block is decoded once want() marks one of its entries wanted, and left out once it
    // marks them all unwanted. startDecoding() then settles every block still open.
    void startDecodingUndecided();
    void want(quint32 index, bool wanted);
    // What was decoded so far: blocks, and pieces of blocks decoded in pieces.
    quint32 blocksDecoded() const;
    quint32 piecesDecoded() const;
    // False (MemoryError) when the name cannot be allocated.
    bool entry(quint32 index, SevenZipEntry *entry);
    // The entry's bytes, unpacked and checked against the archive's CRC, and their raw
    // MD5 digest. The bytes stay valid until an entry of a later block is extracted or
    // the archive closes. Directories and empty files give no bytes.
    bool extract(quint32 index, const char **data, QByteArray *md5);

    Error error() const;
    // The SDK's result code of the last failure (SZ_OK when it was not the decoder's).
    int result() const;
    QString errorString() const;
    // Decoder threads an archive opened now uses: one per core, at most 8 (2 in a 32-bit
    // process). MIRVON_DECODE_THREADS sets another count for tests and benchmarks; 0
    // decodes on the caller's thread.
    static int defaultDecoderCount();
    // "SZ_ERROR_DATA" and so on: the SDK's name of a result code.
    static QString resultName(int result);

private:
    class Private;
    std::unique_ptr<Private> d;
};
