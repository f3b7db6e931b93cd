#include "sevenziparchive.h"

#include "blockalloc.h"
#include "followinghasher.h"
#include "ownstackthread.h"
#include "piecedblock.h"
#include "platform.h"
#include "szfile.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QResource>
#include <QThread>

#include <7z.h>
#include <7zAlloc.h>
#include <7zCrc.h>

#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const size_t kReaderBufferSize = size_t(1) << 18;
const UInt32 kNoBlock = 0xFFFFFFFF;
// Decoder threads at most: past this many, a large machine would hold many blocks in
// memory for little gain.
const int kMaxDecoders = 8;
// A 32-bit process keeps the block being written and one decoded ahead, whatever the
// core count: its address space has room for two block buffers, not for many.
const bool kSmallAddressSpace = sizeof(void *) < 8;

struct CFree {
    void operator()(void *p) const { std::free(p); }
};

// A Windows FILETIME (100 ns steps since 1601, UTC) as whole seconds since 1970; -1 when
// not recorded. No time zone is involved: the files get the same instant.
qint64 entryTime(const CSzBitUi64s &times, quint32 index)
{
    if (!SzBitWithVals_Check(&times, index)) {
        return -1;
    }
    const CNtfsFileTime &time = times.Vals[index];
    const quint64 ticks = (quint64(time.High) << 32) | time.Low;
    if (ticks >= 0x8000000000000000ull) {
        return -1;
    }
    const qint64 kSecondsFrom1601To1970 = 11644473600LL;
    return qint64(ticks / 10000000ull) - kSecondsFrom1601To1970;
}

} // namespace

int SevenZipArchive::defaultDecoderCount()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("MIRVON_DECODE_THREADS", &ok);
    const int count = ok && wanted >= 0 ? wanted : QThread::idealThreadCount();
    return std::min(std::max(count, ok ? 0 : 1), kSmallAddressSpace ? 2 : kMaxDecoders);
}

namespace {

// Another device over the same bytes, so that each decoder reads at its own offset;
// null when the device cannot be told how to do that.
std::unique_ptr<QIODevice> sameBytes(QIODevice *device)
{
    if (auto *file = qobject_cast<QFile *>(device)) {
        if (!file->fileName().isEmpty()) {
            return std::make_unique<QFile>(file->fileName());
        }
    }
    if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        auto copy = std::make_unique<QBuffer>();
        copy->setData(buffer->data()); // shared, not copied
        return copy;
    }
    return nullptr;
}

// An embedded archive lies in the executable's image: what a decoder has read of it
// need not stay in memory beside the blocks being unpacked.
const unsigned char *readOnlyMapping(QIODevice *device)
{
    auto *file = qobject_cast<QFile *>(device);
    if (!file) {
        return nullptr;
    }
    const QResource resource(file->fileName());
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression
        && platform::isReadOnlyFileMapping(resource.data(), size_t(resource.size()))) {
        return resource.data();
    }
    return nullptr;
}

// The SDK's view of one device: the file layer, a stream that stops when the archive
// closes, and the look-ahead reader over it.
struct Reader {
    struct Stoppable {
        ISeekInStream vt;
        ISeekInStreamPtr inner;
        const std::atomic<bool> *stop;
    };

    static SRes read(ISeekInStreamPtr pp, void *buf, size_t *size)
    {
        auto *p = Z7_CONTAINER_FROM_VTBL(pp, Stoppable, vt);
        if (p->stop->load(std::memory_order_relaxed)) {
            *size = 0;
            return SZ_ERROR_PROGRESS;
        }
        return p->inner->Read(p->inner, buf, size);
    }
    static SRes seek(ISeekInStreamPtr pp, Int64 *pos, ESzSeek origin)
    {
        auto *p = Z7_CONTAINER_FROM_VTBL(pp, Stoppable, vt);
        return p->inner->Seek(p->inner, pos, origin);
    }

    // False with the device error or out of memory; nothing is left open then.
    SevenZipArchive::Error open(QIODevice *device, const unsigned char *mapped, ISzAllocPtr alloc,
                                const std::atomic<bool> *stopFlag)
    {
        file.file.device = nullptr;
        if (InFile_Open(&file.file, device) != 0) {
            return SevenZipArchive::DeviceError;
        }
        FileInStream_CreateVTable(&file);
        file.wres = 0;
        file.mapped = mapped;
        stoppable = Stoppable { { read, seek }, &file.vt, stopFlag };
        LookToRead2_CreateVTable(&look, False);
        look.buf = static_cast<Byte *>(ISzAlloc_Alloc(alloc, kReaderBufferSize));
        if (!look.buf) {
            File_Close(&file.file);
            return SevenZipArchive::MemoryError;
        }
        look.bufSize = kReaderBufferSize;
        look.realStream = &stoppable.vt;
        LookToRead2_INIT(&look);
        return SevenZipArchive::NoError;
    }
    void close(ISzAllocPtr alloc)
    {
        ISzAlloc_Free(alloc, look.buf);
        look.buf = nullptr;
        File_Close(&file.file);
    }

    std::unique_ptr<QIODevice> ownDevice; // for all but the first reader
    CFileInStream file;
    Stoppable stoppable;
    CLookToRead2 look;
};

// What a decoder found for one file of its block.
struct FileResult {
    SRes result = SZ_OK;
    size_t offset = 0;
    QByteArray md5;
};

// One solid block on its way through the pipeline, all fields under the mutex.
//   Waiting:  not taken yet. A decoder thread takes it in order (or the caller does,
//             when no decoder runs or memory is short), counting it in `held`.
//   Decoding: its taker owns `buffer` and publishes the files one after another. A
//             decoder thread that cannot get memory for it frees what it took and puts
//             it back to Waiting, `deferred`, for the caller to decode.
//   Decoded:  every file published; `buffer` belongs to the block, read by the caller.
//   Released: the caller has left it; `buffer` is freed and `held` counts it no more.
//             Final. A block left while still Decoding is marked `left` and its decoder
//             releases it when it stops, after its current file.
//
// A block whose main stream is in independent pieces is decoded by its taker with the
// help of every decoder thread that has nothing else to do, and of the caller waiting for
// it: each takes the next piece, decodes it into its place in `pieceBuffer` and counts it
// done; the taker, once every piece taken is done, finishes the block (filter, CRC).
struct Block {
    enum State { Waiting, Decoding, Decoded, Released };

    UInt32 firstFile = 0; // the files of the block lie in [firstFile, endFile), among
    UInt32 endFile = 0; // directories and empty files, which belong to no block
    State state = Waiting;
    bool deferred = false;
    // While the caller still works out what it needs: no decoder takes the block before
    // one of its files is wanted or all are known not to be.
    bool undecided = false;
    UInt32 unmarked = 0; // files not marked yet while undecided
    bool left = false;
    Byte *buffer = nullptr;
    std::vector<FileResult> files; // by file index - firstFile
    UInt32 published = 0; // files before firstFile + published have a result

    std::shared_ptr<const PiecedBlock> pieced; // while its pieces are being decoded
    Byte *pieceBuffer = nullptr;
    size_t piecesTaken = 0;
    size_t piecesDone = 0;
    SRes piecesResult = SZ_OK; // the first piece that failed; no piece is taken after it
    bool hasPieceToTake() const
    {
        return pieced && piecesResult == SZ_OK && piecesTaken < pieced->pieceCount();
    }
};

#ifdef __GLIBC__
// glibc gives every thread that allocates an arena of its own, which on 64-bit takes 64 MiB
// of address space for the life of the process, made only where 128 MiB are free at that
// moment. Under a tight limit that is a block's room lost, or not, by chance: to each
// decoder thread and to the thread that installs. Every thread shares the main arena
// instead, set as the program loads, before any thread allocates.
[[maybe_unused]] const int kOneMallocArena = mallopt(M_ARENA_MAX, 1);
#endif

// The SDK's CRC table is process-wide: made once, before any decoder reads it.
void generateCrcTableOnce()
{
    static const bool generated = [] {
        CrcGenerateTable();
        return true;
    }();
    Q_UNUSED(generated);
}

} // namespace

class SevenZipArchive::Private {
public:
    void fail(Error kind, SRes code, const QString &text)
    {
        error = kind;
        result = code;
        errorString = text;
    }

    void startDecoders();
    void stopDecoders();
    void decoderLoop(Reader *reader);
    // Decodes `folder`, taken by the calling thread; false when a decoder thread gave
    // it back for want of memory.
    bool decodeBlock(Reader *reader, UInt32 folder, bool onCaller);
    // Decodes `folder` in its pieces into `buffer`, with whoever helps; the block's result.
    SRes decodeInPieces(Reader *reader, UInt32 folder,
                        const std::shared_ptr<const PiecedBlock> &pieced, Byte *buffer,
                        FollowingHasher *follower);
    // With `lock` held: takes and decodes pieces of `folder` while there are any left to
    // take and `keepGoing` holds.
    void takePieces(Reader *reader, UInt32 folder, std::unique_lock<std::mutex> &lock,
                    const std::function<bool()> &keepGoing);
    // With `lock` held: takes the next piece of `folder` and decodes it.
    void takePiece(Reader *reader, UInt32 folder, std::unique_lock<std::mutex> &lock);
    // With the mutex held: whether a decoder thread may take the next block.
    bool mayTakeNext() const
    {
        return next < blocks.size() && held < maxHeld && !blocks[next].undecided;
    }
    // With the mutex held: the block whose next piece costs most, or kNoBlock.
    UInt32 blockWithPieceToTake() const;
    // With the mutex held: the caller leaves the block.
    void leave(UInt32 folder);
    // With the mutex held: frees a decoded block's buffer.
    void freeBuffer(Block &block);
    // With `lock` held: memory is short, so the caller decodes `folder` itself with
    // nothing else held. Waits for the decoder threads to stop, gives back every block
    // they decoded ahead, ends them and frees their stacks, readers and kept buffers.
    void makeRoomFor(UInt32 folder, std::unique_lock<std::mutex> &lock);
    // Without the mutex, once no decoder thread takes another block: joins them and
    // closes their readers.
    void joinDecoders();

    QIODevice *device = nullptr;
    bool isOpen = false;
    // The database and the decoders' small tables come from the heap; block buffers
    // from their own allocator.
    const ISzAlloc heap { SzAlloc, SzFree };
    BlockAllocator blockAlloc;
    CSzArEx db;
    // readers[0] reads the database and decodes on the caller's thread; each decoder
    // thread has one of the others.
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::unique_ptr<OwnStackThread>> decoders;
    int decoderCount = SevenZipArchive::defaultDecoderCount();

    // Standard locks rather than Qt's, so that ThreadSanitizer sees them.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop { false };
    std::vector<Block> blocks; // by folder index
    UInt32 next = 0; // the next block a decoder thread takes
    int held = 0; // blocks taken and not yet released
    int maxHeld = 2;
    int busyDecoders = 0; // decoder threads inside decodeBlock
    bool takeBlocksFirst = false; // a free decoder takes a block before it helps with pieces
    bool lowMemory = false; // a decoder thread went short: the rest is decoded by the caller
    UInt32 current = kNoBlock; // the block the caller reads from
    bool started = false; // the decoders were told which blocks to decode
    bool deciding = false; // started undecided, told file by file until startDecoding()
    std::vector<bool> marked; // by file index, while deciding
    quint32 blocksDecoded = 0;
    quint32 piecesDecoded = 0;

    Error error = NoError;
    SRes result = SZ_OK;
    QString errorString;
};

void SevenZipArchive::Private::startDecoders()
{
    // The block being read plus one ahead per decoder.
    maxHeld = kSmallAddressSpace ? 2 : int(readers.size());
    // Two decoders are kept busy by the pieces of the blocks held, and helping them first
    // holds the least memory. With more, the costliest pieces often lie in blocks not
    // taken yet: each thread takes a block while it may, so that every piece there is
    // can be chosen from, the costliest first, and none is left alone at the end.
    takeBlocksFirst = readers.size() > 3;
    for (size_t i = 1; i < readers.size(); ++i) {
        Reader *reader = readers[i].get();
        auto thread = std::make_unique<OwnStackThread>([this, reader] { decoderLoop(reader); });
        if (!thread->start(kOwnThreadStackSize)) {
            break;
        }
        decoders.push_back(std::move(thread));
    }
    if (readers.size() > decoders.size() + 1) {
        // A reader without its thread would only hold memory.
        while (readers.size() > decoders.size() + 1) {
            readers.back()->close(&heap);
            readers.pop_back();
        }
        std::lock_guard<std::mutex> locker(mutex);
        maxHeld = std::min(maxHeld, int(readers.size()));
    }
}

void SevenZipArchive::Private::stopDecoders()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        stop = true;
        changed.notify_all();
    }
    joinDecoders();
}

void SevenZipArchive::Private::decoderLoop(Reader *reader)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Done once every block is taken and no taker may still offer pieces.
    const auto done = [this] { return next >= blocks.size() && busyDecoders == 0; };
    for (;;) {
        changed.wait(lock, [this, &done] {
            return stop || lowMemory || blockWithPieceToTake() != kNoBlock || done()
                || mayTakeNext();
        });
        if (stop || lowMemory) {
            return;
        }
        const bool mayTake = mayTakeNext();
        const UInt32 helped = takeBlocksFirst && mayTake ? kNoBlock : blockWithPieceToTake();
        if (helped != kNoBlock) {
            takePiece(reader, helped, lock);
            continue;
        }
        if (!mayTake) {
            if (done()) {
                return;
            }
            continue;
        }
        const UInt32 folder = next++;
        Block &block = blocks[folder];
        if (block.firstFile == block.endFile || block.state == Block::Released) {
            block.state = Block::Released; // no file of the archive is in it, or none needed
            continue;
        }
        block.state = Block::Decoding;
        ++held;
        ++busyDecoders;
        lock.unlock();
        decodeBlock(reader, folder, false);
        lock.lock();
        --busyDecoders;
        changed.notify_all();
    }
}

bool SevenZipArchive::Private::decodeBlock(Reader *reader, UInt32 folder, bool onCaller)
{
    Block &block = blocks[folder];
    // The SDK's block cache: the first file unpacks the whole block into the buffer,
    // each further one only checks its CRC there.
    UInt32 cached = kNoBlock;
    Byte *buffer = nullptr;
    size_t bufferSize = 0;
    SRes failed = SZ_OK;
    // A block in pieces is decoded here, into the buffer the SDK's cache then holds.
    auto pieced = std::make_shared<PiecedBlock>();
    // A decoder thread's block in pieces is hashed on a thread of its own as its filter
    // goes, while this one then checks the CRCs: the last large file's MD5 does not run
    // alone at the end. The install thread, decoding on its own, hashes as before.
    std::unique_ptr<FollowingHasher> follower;
    std::vector<FollowingHasher::Range> ranges; // the files' places, as the SDK's cache has them
    if (!stop && pieced->plan(db, folder, &reader->look.vt)) {
        buffer = static_cast<Byte *>(ISzAlloc_Alloc(blockAlloc.alloc(), pieced->size()));
        if (buffer && !onCaller) {
            size_t offset = 0;
            for (UInt32 file = block.firstFile; file < block.endFile; ++file) {
                const size_t size = size_t(SzArEx_GetFileSize(&db, file));
                if (db.FileToFolder[file] == folder) {
                    ranges.push_back(FollowingHasher::Range { offset, size });
                }
                offset += size;
            }
            follower = std::make_unique<FollowingHasher>();
            if (!follower->start(buffer, ranges)) {
                follower.reset();
            }
        }
        failed = buffer ? decodeInPieces(reader, folder, pieced, buffer, follower.get())
                        : SZ_ERROR_MEM;
        if (failed != SZ_OK && follower) {
            follower->abandon();
        }
        if (failed == SZ_OK) {
            cached = folder;
            bufferSize = pieced->size();
        }
    } else {
        std::lock_guard<std::mutex> locker(mutex);
        ++blocksDecoded;
    }
    size_t ordinals = 0; // files of the block met so far
    for (UInt32 file = block.firstFile; file < block.endFile; ++file) {
        FileResult found;
        if (db.FileToFolder[file] == folder) {
            if (failed == SZ_OK && stop) {
                failed = SZ_ERROR_PROGRESS;
            }
            size_t size = 0;
            found.result = failed != SZ_OK
                ? failed
                : SzArEx_Extract(&db, &reader->look.vt, file, &cached, &buffer, &bufferSize,
                                 &found.offset, &size, blockAlloc.alloc(), &heap);
            if (found.result == SZ_ERROR_MEM && !onCaller && file == block.firstFile) {
                // Given back whole: the caller decodes it when it gets there.
                follower.reset();
                ISzAlloc_Free(blockAlloc.alloc(), buffer);
                std::lock_guard<std::mutex> locker(mutex);
                block.state = block.left ? Block::Released : Block::Waiting;
                block.deferred = !block.left;
                --held;
                lowMemory = true;
                changed.notify_all();
                return false;
            }
            const size_t ordinal = ordinals++;
            const bool followed = found.result == SZ_OK && follower
                && ranges[ordinal].offset == found.offset && ranges[ordinal].size == size
                && follower->digest(ordinal, &found.md5);
            if (found.result == SZ_OK && !followed) {
                QCryptographicHash hash(QCryptographicHash::Md5);
                const int kPiece = 1 << 30; // addData takes an int
                for (size_t done = 0; done < size;) {
                    const int n = int(std::min(size - done, size_t(kPiece)));
                    hash.addData(reinterpret_cast<const char *>(buffer + found.offset + done), n);
                    done += size_t(n);
                }
                found.md5 = hash.result();
            } else if (found.result != SZ_OK) {
                // The rest of the block is not to be trusted: the pass ends at this file.
                failed = found.result;
            }
        }
        std::lock_guard<std::mutex> locker(mutex);
        block.buffer = buffer;
        block.files[file - block.firstFile] = found;
        block.published = file - block.firstFile + 1;
        if (file + 1 == block.endFile || block.left) {
            // Its thread reads the buffer no more once the block is out of this thread's
            // hands.
            follower.reset();
            block.state = Block::Decoded;
            if (block.left) {
                freeBuffer(block);
            }
            changed.notify_all();
            return true;
        }
        changed.notify_all();
    }
    return true; // a block of no file
}

SRes SevenZipArchive::Private::decodeInPieces(Reader *reader, UInt32 folder,
                                              const std::shared_ptr<const PiecedBlock> &pieced,
                                              Byte *buffer, FollowingHasher *follower)
{
    std::unique_lock<std::mutex> lock(mutex);
    Block &block = blocks[folder];
    ++blocksDecoded;
    block.pieced = pieced;
    block.pieceBuffer = buffer;
    block.piecesTaken = 0;
    block.piecesDone = 0;
    block.piecesResult = SZ_OK;
    changed.notify_all();
    // The taker decodes pieces to the last, whatever else happens: others only help.
    takePieces(reader, folder, lock, [] { return true; });
    // The last pieces are someone else's: meanwhile this thread helps another block.
    while (block.piecesDone != block.piecesTaken) {
        const UInt32 other = stop || lowMemory ? kNoBlock : blockWithPieceToTake();
        if (other != kNoBlock) {
            takePiece(reader, other, lock);
        } else {
            changed.wait(lock);
        }
    }
    SRes result = block.piecesResult;
    block.pieced.reset();
    block.pieceBuffer = nullptr;
    lock.unlock();
    if (result == SZ_OK) {
        const auto onFinal = [follower](size_t finalBytes) { follower->advance(finalBytes); };
        result = stop ? SZ_ERROR_PROGRESS
                      : pieced->finish(&reader->look.vt, buffer, &heap,
                                       follower ? onFinal : std::function<void(size_t)>());
    }
    return result;
}

void SevenZipArchive::Private::takePieces(Reader *reader, UInt32 folder,
                                          std::unique_lock<std::mutex> &lock,
                                          const std::function<bool()> &keepGoing)
{
    while (blocks[folder].hasPieceToTake() && keepGoing()) {
        takePiece(reader, folder, lock);
    }
}

void SevenZipArchive::Private::takePiece(Reader *reader, UInt32 folder,
                                         std::unique_lock<std::mutex> &lock)
{
    Block &block = blocks[folder];
    const std::shared_ptr<const PiecedBlock> pieced = block.pieced;
    const size_t piece = pieced->pieceInTurn(block.piecesTaken++);
    Byte *buffer = block.pieceBuffer;
    lock.unlock();
    const SRes result = pieced->decodePiece(piece, &reader->look.vt, buffer, &heap);
    lock.lock();
    ++block.piecesDone;
    ++piecesDecoded;
    if (result != SZ_OK && block.piecesResult == SZ_OK) {
        block.piecesResult = result; // the rest is not worth decoding
    }
    changed.notify_all();
}

UInt32 SevenZipArchive::Private::blockWithPieceToTake() const
{
    UInt32 found = kNoBlock;
    UInt64 foundCost = 0;
    for (UInt32 b = current == kNoBlock ? 0 : current; b < next && b < blocks.size(); ++b) {
        const Block &block = blocks[b];
        if (!block.hasPieceToTake()) {
            continue;
        }
        const UInt64 cost = block.pieced->pieceCost(block.pieced->pieceInTurn(block.piecesTaken));
        if (found == kNoBlock || cost > foundCost) {
            found = b;
            foundCost = cost;
        }
    }
    return found;
}

void SevenZipArchive::Private::freeBuffer(Block &block)
{
    ISzAlloc_Free(blockAlloc.alloc(), block.buffer);
    block.buffer = nullptr;
    block.files.assign(block.files.size(), FileResult());
    block.published = 0;
    block.state = Block::Released;
    --held;
    changed.notify_all();
}

void SevenZipArchive::Private::leave(UInt32 folder)
{
    Block &block = blocks[folder];
    switch (block.state) {
    case Block::Waiting:
        block.state = Block::Released;
        break;
    case Block::Decoding:
        block.left = true;
        break;
    case Block::Decoded:
        freeBuffer(block);
        break;
    case Block::Released:
        break;
    }
}

void SevenZipArchive::Private::makeRoomFor(UInt32 folder, std::unique_lock<std::mutex> &lock)
{
    changed.wait(lock, [this] { return busyDecoders == 0; });
    for (UInt32 b = folder + 1; b < blocks.size(); ++b) {
        Block &block = blocks[b];
        if (block.state == Block::Decoded) {
            freeBuffer(block);
            block.state = Block::Waiting; // decoded again when the caller gets there
        }
    }
    lock.unlock();
    // The decoder threads take no block any more: what they hold goes too, so that the
    // caller decodes with no more memory in use than a one-thread decode has.
    joinDecoders();
    blockAlloc.releaseKept();
    lock.lock();
}

void SevenZipArchive::Private::joinDecoders()
{
    for (auto &thread : decoders) {
        thread->join();
    }
    decoders.clear();
    while (readers.size() > 1) {
        readers.back()->close(&heap);
        readers.pop_back();
    }
}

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
    d->stop = false;
    const unsigned char *mapped = readOnlyMapping(device);
    auto first = std::make_unique<Reader>();
    const Error opened = first->open(device, mapped, &d->heap, &d->stop);
    if (opened == DeviceError) {
        d->fail(DeviceError, SZ_OK,
                QStringLiteral("Cannot open the archive: %1")
                    .arg(device ? device->errorString() : QStringLiteral("no device")));
        return false;
    }
    if (opened == MemoryError) {
        d->fail(MemoryError, SZ_ERROR_MEM, QStringLiteral("Out of memory for the reader"));
        return false;
    }

    generateCrcTableOnce();
    SzArEx_Init(&d->db);
    const SRes result = SzArEx_Open(&d->db, &first->look.vt, &d->heap, &d->heap);
    if (result != SZ_OK) {
        // Released here, so that a retry starts clean.
        SzArEx_Free(&d->db, &d->heap);
        first->close(&d->heap);
        d->fail(FormatError, result,
                QStringLiteral("Not a readable 7z archive (%1)").arg(resultName(result)));
        return false;
    }
    d->device = device;
    d->readers.push_back(std::move(first));
    d->isOpen = true;

    // One device and reader per decoder thread; the threads start on the first blocks
    // at once. Without them, blocks are decoded on the caller's thread.
    for (int i = 0; i < d->decoderCount; ++i) {
        auto reader = std::make_unique<Reader>();
        reader->ownDevice = sameBytes(device);
        if (!reader->ownDevice
            || reader->open(reader->ownDevice.get(), mapped, &d->heap, &d->stop) != NoError) {
            break;
        }
        d->readers.push_back(std::move(reader));
    }
    d->blocks.assign(d->db.db.NumFolders, Block());
    for (UInt32 folder = 0; folder < d->db.db.NumFolders; ++folder) {
        Block &block = d->blocks[folder];
        block.firstFile = d->db.FolderToFile[folder];
        block.endFile = std::min(d->db.FolderToFile[folder + 1], d->db.NumFiles);
        block.firstFile = std::min(block.firstFile, block.endFile);
        block.files.resize(block.endFile - block.firstFile);
    }
    d->next = 0;
    d->held = 0;
    d->busyDecoders = 0;
    d->lowMemory = false;
    d->current = kNoBlock;
    d->stop = false;
    d->started = false;
    d->deciding = false;
    d->marked.clear();
    d->blocksDecoded = 0;
    d->piecesDecoded = 0;
    return true;
}

void SevenZipArchive::startDecoding(const std::vector<bool> &wanted)
{
    if (!d->isOpen || (d->started && !d->deciding)) {
        return;
    }
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        for (UInt32 folder = 0; folder < d->blocks.size(); ++folder) {
            Block &block = d->blocks[folder];
            bool needed = wanted.empty();
            for (UInt32 file = block.firstFile; file < block.endFile && !needed; ++file) {
                needed = d->db.FileToFolder[file] == folder && file < wanted.size() && wanted[file];
            }
            if (!needed && block.state == Block::Waiting) {
                block.state = Block::Released;
            }
            block.undecided = false;
        }
        d->deciding = false;
        d->changed.notify_all();
    }
    if (!d->started) {
        d->started = true;
        d->startDecoders();
    }
}

void SevenZipArchive::startDecodingUndecided()
{
    if (!d->isOpen || d->started) {
        return;
    }
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        for (UInt32 folder = 0; folder < d->blocks.size(); ++folder) {
            Block &block = d->blocks[folder];
            block.unmarked = 0;
            for (UInt32 file = block.firstFile; file < block.endFile; ++file) {
                block.unmarked += d->db.FileToFolder[file] == folder ? 1 : 0;
            }
            block.undecided = block.unmarked > 0;
        }
        d->marked.assign(d->db.NumFiles, false);
        d->deciding = true;
        d->started = true;
    }
    d->startDecoders();
}

void SevenZipArchive::want(quint32 index, bool wanted)
{
    std::lock_guard<std::mutex> locker(d->mutex);
    if (!d->deciding || index >= d->marked.size() || d->marked[index]) {
        return;
    }
    d->marked[index] = true;
    const UInt32 folder = d->db.FileToFolder[index];
    if (folder == kNoBlock) {
        return;
    }
    Block &block = d->blocks[folder];
    if (!block.undecided) {
        return;
    }
    --block.unmarked;
    if (wanted || block.unmarked == 0) {
        block.undecided = false;
        if (!wanted && block.state == Block::Waiting) {
            block.state = Block::Released;
        }
        d->changed.notify_all();
    }
}

quint32 SevenZipArchive::blocksDecoded() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->blocksDecoded;
}

quint32 SevenZipArchive::piecesDecoded() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->piecesDecoded;
}

void SevenZipArchive::close()
{
    if (!d->isOpen) {
        return;
    }
    d->stopDecoders();
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        for (UInt32 b = 0; b < d->blocks.size(); ++b) {
            d->leave(b);
        }
    }
    d->blocks.clear();
    d->blockAlloc.releaseKept();
    SzArEx_Free(&d->db, &d->heap);
    for (auto &reader : d->readers) {
        reader->close(&d->heap);
    }
    d->readers.clear();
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
    entry->name
        = QString::fromUtf16(reinterpret_cast<const char16_t *>(name.get()), int(length) - 1);
    entry->isDirectory = SzArEx_IsDir(db, index);
    entry->size = SzArEx_GetFileSize(db, index);
    entry->birthTime = entryTime(db->CTime, index);
    entry->modificationTime = entryTime(db->MTime, index);
    entry->hasAttributes = SzBitWithVals_Check(&db->Attribs, index);
    entry->attributes = entry->hasAttributes ? db->Attribs.Vals[index] : 0;
    entry->block = db->FileToFolder[index];
    return true;
}

bool SevenZipArchive::extract(quint32 index, const char **data, QByteArray *md5)
{
    *data = nullptr;
    const UInt32 folder = d->db.FileToFolder[index];
    if (SzArEx_IsDir(&d->db, index) || SzArEx_GetFileSize(&d->db, index) == 0
        || folder == kNoBlock) {
        *md5 = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
        return true;
    }
    startDecoding();
    std::unique_lock<std::mutex> lock(d->mutex);
    Block &block = d->blocks[folder];
    if (block.state == Block::Released || (d->current != kNoBlock && folder < d->current)) {
        d->fail(OrderError, SZ_OK,
                QStringLiteral("Entry %1 lies in a block already left or not asked for: "
                               "entries are read in archive order")
                    .arg(index));
        return false;
    }
    if (folder != d->current) {
        // Whatever lies before this block is left: its memory goes to the next ones.
        d->next = std::max(d->next, folder);
        for (UInt32 b = d->current == kNoBlock ? 0 : d->current; b < folder; ++b) {
            d->leave(b);
        }
        d->current = folder;
    }
    const UInt32 position = index - block.firstFile;
    while (block.published <= position) {
        if (block.hasPieceToTake() && !d->lowMemory) {
            // Waiting would leave a core idle: the caller decodes pieces too.
            d->takePieces(d->readers.front().get(), folder, lock,
                          [this] { return !d->lowMemory && !d->stop; });
            continue;
        }
        if (block.state == Block::Waiting
            && (d->decoders.empty() || d->lowMemory || block.deferred)) {
            if (d->lowMemory) {
                d->makeRoomFor(folder, lock);
            }
            block.state = Block::Decoding;
            block.deferred = false;
            ++d->held;
            d->next = std::max(d->next, folder + 1);
            lock.unlock();
            d->decodeBlock(d->readers.front().get(), folder, true);
            lock.lock();
            continue;
        }
        d->changed.wait(lock);
    }
    const FileResult &found = block.files[position];
    if (found.result != SZ_OK) {
        d->fail(DecodeError, found.result,
                QStringLiteral("Cannot unpack entry %1 (%2)")
                    .arg(QString::number(index), resultName(found.result)));
        return false;
    }
    *data = reinterpret_cast<const char *>(block.buffer + found.offset);
    *md5 = found.md5;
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
