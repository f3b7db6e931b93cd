// critical_path: how long a 7z archive's decode could take on several cores. Times, on one
// thread, each unit of work a parallel decoder can run on its own, then schedules the units
// on 1, 2, 4 and 8 cores.
//
//   critical_path [--rounds N] <archive.7z>...
//
// A unit is a whole solid block when its main LZMA2 stream is one piece, else each piece of
// that stream (a piece starts at a chunk that resets the dictionary: control byte 0x01, or
// 0xE0 and up), decoded on its own into its place in the block, plus the block's filter step
// (BCJ2, x86 BCJ, ARM64 or Delta), which follows all pieces of its block; BCJ2's call and
// jump streams are a unit of their own beside the pieces, as the installer decodes them. The
// schedule is the installer's (see makespan): blocks taken in archive order, the costliest
// piece first, a filter step once its pieces are done. Every block's output is checked against the
// archive's CRCs (against the SDK's own decode when it holds none). Times are the thread's
// CPU time, the least of N rounds, and the archives take turns in each round, so that other
// work on a shared machine weighs on them alike.

#include "7z.h"
#include "7zCrc.h"
#include "Bcj2.h"
#include "Bra.h"
#include "CpuArch.h"
#include "Delta.h"
#include "Lzma2Dec.h"
#include "LzmaDec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

namespace {

constexpr UInt32 kCopy = 0, kLzma2 = 0x21, kLzma = 0x30101, kBcj2 = 0x303011B, kBcj = 0x3030103,
                 kArm64 = 0xa, kDelta = 3;

[[noreturn]] void fail(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("critical_path: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

void *allocate(ISzAllocPtr, size_t size)
{
    return size ? std::malloc(size) : nullptr;
}
void release(ISzAllocPtr, void *address)
{
    std::free(address);
}
const ISzAlloc kAlloc = { allocate, release };

// The whole archive in memory, so that the times leave the disk out.
struct MemoryStream {
    ISeekInStream vt;
    const std::vector<Byte> *data;
    size_t pos;
};

SRes memoryRead(ISeekInStreamPtr pp, void *buf, size_t *size)
{
    auto *p = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(pp));
    const size_t n = std::min(*size, p->data->size() - p->pos);
    std::memcpy(buf, p->data->data() + p->pos, n);
    p->pos += n;
    *size = n;
    return SZ_OK;
}

SRes memorySeek(ISeekInStreamPtr pp, Int64 *pos, ESzSeek origin)
{
    auto *p = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(pp));
    const Int64 base = origin == SZ_SEEK_SET ? 0
        : origin == SZ_SEEK_CUR              ? Int64(p->pos)
                                             : Int64(p->data->size());
    const Int64 target = base + *pos;
    if (target < 0 || target > Int64(p->data->size()))
        return SZ_ERROR_PARAM;
    p->pos = size_t(target);
    *pos = target;
    return SZ_OK;
}

struct Archive {
    std::vector<Byte> bytes;
    MemoryStream stream;
    CLookToRead2 look;
    std::vector<Byte> lookBuf;
    CSzArEx db;
};

void openArchive(const char *path, Archive *a)
{
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        fail("cannot open %s", path);
    Byte chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        a->bytes.insert(a->bytes.end(), chunk, chunk + n);
    std::fclose(file);
    a->stream = { { memoryRead, memorySeek }, &a->bytes, 0 };
    a->lookBuf.resize(1 << 18);
    LookToRead2_CreateVTable(&a->look, False);
    a->look.realStream = &a->stream.vt;
    a->look.buf = a->lookBuf.data();
    a->look.bufSize = a->lookBuf.size();
    LookToRead2_INIT(&a->look);
    SzArEx_Init(&a->db);
    const SRes res = SzArEx_Open(&a->db, &a->look.vt, &kAlloc, &kAlloc);
    if (res != SZ_OK)
        fail("%s: not a 7z archive the SDK reads (error %d)", path, int(res));
}

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double since(double start)
{
    return cpuSeconds() - start;
}

std::string coderName(const CSzCoderInfo &c, const Byte *props)
{
    switch (c.MethodID) {
    case kCopy:
        return "Copy";
    case kLzma2:
        if (c.PropsSize == 1 && props[0] <= 40) {
            const double mib
                = double(UInt64(2 | (props[0] & 1)) << (props[0] / 2 + 11)) / (1 << 20);
            char text[48];
            std::snprintf(text, sizeof text, "LZMA2 (%g MiB)", mib);
            return text;
        }
        return "LZMA2";
    case kLzma:
        return "LZMA";
    case kBcj2:
        return "BCJ2";
    case kBcj:
        return "BCJ";
    case kArm64:
        return "ARM64";
    case kDelta:
        return "Delta";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "method %llx", (unsigned long long)c.MethodID);
        return text;
    }
    }
}

struct Piece {
    size_t packOffset, packSize, unpackOffset, unpackSize;
    bool endMark; // the stream's end marker closes this piece
};

// The pieces of an LZMA2 stream, read from its chunk headers alone.
std::vector<Piece> splitLzma2(const Byte *s, size_t size, UInt64 unpackSize)
{
    std::vector<Piece> pieces;
    size_t pos = 0, unpacked = 0;
    bool ended = false;
    while (pos < size) {
        const Byte c = s[pos];
        if (c == 0) {
            ended = true;
            pos++;
            break;
        }
        if (pos == 0 || c == 1 || c >= 0xE0) {
            if (!pieces.empty()) {
                pieces.back().packSize = pos - pieces.back().packOffset;
                pieces.back().unpackSize = unpacked - pieces.back().unpackOffset;
            }
            pieces.push_back({ pos, 0, unpacked, 0, false });
        }
        if (pos + 3 > size)
            fail("LZMA2 chunk header cut off at %zu", pos);
        size_t chunk;
        if (c == 1 || c == 2) {
            const size_t u = ((size_t(s[pos + 1]) << 8) | s[pos + 2]) + 1;
            chunk = 3 + u;
            unpacked += u;
        } else if (c >= 0x80) {
            if (pos + 5 > size)
                fail("LZMA2 chunk header cut off at %zu", pos);
            const size_t u
                = ((size_t(c & 0x1F) << 16) | (size_t(s[pos + 1]) << 8) | s[pos + 2]) + 1;
            const size_t p = ((size_t(s[pos + 3]) << 8) | s[pos + 4]) + 1;
            chunk = (c >= 0xC0 ? 6 : 5) + p;
            unpacked += u;
        } else {
            fail("LZMA2 control byte %#x at %zu", unsigned(c), pos);
        }
        pos += chunk;
    }
    if (pos != size || unpacked != unpackSize || pieces.empty())
        fail("LZMA2 stream of %zu bytes does not end where its chunks do", size);
    pieces.back().packSize = pos - pieces.back().packOffset;
    pieces.back().unpackSize = unpacked - pieces.back().unpackOffset;
    pieces.back().endMark = ended;
    return pieces;
}

// Decodes one piece into out[piece.unpackOffset...], as a decoder thread would on its own.
void decodePiece(CLzma2Dec *dec, const Byte *stream, const Piece &piece, Byte *out, size_t outSize)
{
    Lzma2Dec_Init(dec);
    dec->decoder.dic = out;
    dec->decoder.dicBufSize = outSize;
    dec->decoder.dicPos = piece.unpackOffset;
    SizeT srcLen = piece.packSize;
    ELzmaStatus status;
    const SRes res
        = Lzma2Dec_DecodeToDic(dec, piece.unpackOffset + piece.unpackSize,
                               stream + piece.packOffset, &srcLen, LZMA_FINISH_END, &status);
    // A piece followed by another stops before the next chunk's header.
    const ELzmaStatus expected
        = piece.endMark ? LZMA_STATUS_FINISHED_WITH_MARK : LZMA_STATUS_NEEDS_MORE_INPUT;
    if (res != SZ_OK || srcLen != piece.packSize || status != expected
        || dec->decoder.dicPos != piece.unpackOffset + piece.unpackSize)
        fail("piece at %zu does not decode on its own (error %d, status %d)", piece.packOffset,
             int(res), int(status));
}

// A small stream of one coder: BCJ2's call and jump streams.
void decodeSmall(const CSzCoderInfo &c, const Byte *props, const Byte *src, size_t srcSize,
                 Byte *dst, size_t dstSize)
{
    SizeT destLen = dstSize, srcLen = srcSize;
    ELzmaStatus status;
    SRes res = SZ_OK;
    if (c.MethodID == kCopy) {
        if (srcSize != dstSize)
            fail("copied stream of the wrong size");
        std::memcpy(dst, src, srcSize);
        return;
    }
    if (c.MethodID == kLzma)
        res = LzmaDecode(dst, &destLen, src, &srcLen, props, c.PropsSize, LZMA_FINISH_END, &status,
                         &kAlloc);
    else if (c.MethodID == kLzma2 && c.PropsSize == 1)
        res = Lzma2Decode(dst, &destLen, src, &srcLen, props[0], LZMA_FINISH_END, &status, &kAlloc);
    else
        fail("unexpected coder for a BCJ2 side stream");
    if (res != SZ_OK || destLen != dstSize)
        fail("BCJ2 side stream does not decode (error %d)", int(res));
}

struct Block {
    std::string coders;
    UInt64 unpackSize = 0, packSize = 0;
    std::vector<Piece> pieces;
    std::vector<double> pieceSeconds; // empty when the SDK decoded the block whole
    double sideSeconds = 0; // BCJ2's call and jump streams
    UInt64 sidePackSize = 0;
    double filterSeconds = 0;
    double wholeSeconds = 0; // the SDK's decode, for a layout not split here
    std::string filter; // empty when there is none
    std::string check;
};

void keepLeast(double *best, double seconds, int round)
{
    *best = round == 0 ? seconds : std::min(*best, seconds);
}

// Each file's CRC, or the folder's, or failing both the SDK's own decode.
std::string checkBlock(Archive &a, UInt32 f, const Byte *out, size_t size)
{
    const CSzArEx &db = a.db;
    if (SzBitWithVals_Check(&db.db.FolderCRCs, f)) {
        if (CrcCalc(out, size) != db.db.FolderCRCs.Vals[f])
            fail("block %u: CRC mismatch", f);
        return "block CRC ok";
    }
    unsigned checked = 0;
    const UInt32 first = db.FolderToFile[f];
    for (UInt32 i = first; i < db.FolderToFile[f + 1]; ++i) {
        if (db.FileToFolder[i] != f || !SzBitWithVals_Check(&db.CRCs, i))
            continue;
        const UInt64 offset = db.UnpackPositions[i] - db.UnpackPositions[first];
        const UInt64 length = SzArEx_GetFileSize(&db, i);
        if (offset + length > size || CrcCalc(out + offset, length) != db.CRCs.Vals[i])
            fail("block %u: CRC mismatch in file %u", f, i);
        ++checked;
    }
    if (checked > 0)
        return std::to_string(checked) + " file CRCs ok";
    std::vector<Byte> reference(size);
    if (SzAr_DecodeFolder(&db.db, f, &a.look.vt, db.dataPos, reference.data(), size, &kAlloc)
            != SZ_OK
        || std::memcmp(reference.data(), out, size) != 0)
        fail("block %u: differs from the SDK's decode", f);
    return "same as the SDK's decode";
}

// One round of one block: its structure on the first, the least times so far in `b`.
void measureBlock(Archive &a, UInt32 f, int round, Block &b, std::vector<Byte> *buffer)
{
    const CSzAr &ar = a.db.db;
    CSzFolder folder;
    CSzData sd;
    const Byte *data = ar.CodersData + ar.FoCodersOffsets[f];
    sd.Data = data;
    sd.Size = ar.FoCodersOffsets[f + 1] - ar.FoCodersOffsets[f];
    if (SzGetNextFolderItem(&folder, &sd) != SZ_OK || sd.Size != 0)
        fail("block %u: folder record not read", f);
    const UInt64 *unpackSizes = ar.CoderUnpackSizes + ar.FoToCoderUnpackSizes[f];
    const UInt64 *packPos = ar.PackPositions + ar.FoStartPackStreamIndex[f];
    const Byte *packed = a.bytes.data() + a.db.dataPos;

    b.coders.clear();
    b.unpackSize = SzAr_GetFolderUnpackSize(&ar, f);
    b.packSize = packPos[folder.NumPackStreams] - packPos[0];
    for (UInt32 i = folder.NumCoders; i-- > 0;) {
        b.coders += coderName(folder.Coders[i], data + folder.Coders[i].PropsOffset);
        if (i > 0)
            b.coders += " + ";
    }
    if (buffer->size() < b.unpackSize)
        buffer->resize(b.unpackSize); // zero-filled: page faults stay out of the times
    Byte *out = buffer->data();
    const size_t outSize = size_t(b.unpackSize);

    // The layouts of the SDK's decoder (7zDec.c, CheckSupportedFolder), main coder LZMA2.
    const CSzCoderInfo *c = folder.Coders;
    const bool bonds2
        = folder.NumBonds == 1 && folder.Bonds[0].InIndex == 1 && folder.Bonds[0].OutIndex == 0;
    const bool bcj2 = folder.NumCoders == 4 && c[2].MethodID == kLzma2 && c[3].MethodID == kBcj2
        && c[3].NumStreams == 4 && c[0].NumStreams == 1 && c[1].NumStreams == 1
        && folder.NumPackStreams == 4 && folder.PackStreams[0] == 2 && folder.PackStreams[1] == 6
        && folder.PackStreams[2] == 1 && folder.PackStreams[3] == 0 && folder.NumBonds == 3
        && folder.Bonds[0].InIndex == 5 && folder.Bonds[0].OutIndex == 0
        && folder.Bonds[1].InIndex == 4 && folder.Bonds[1].OutIndex == 1
        && folder.Bonds[2].InIndex == 3 && folder.Bonds[2].OutIndex == 2;
    const bool plain = folder.NumCoders == 1 && c[0].MethodID == kLzma2;
    const bool filtered = folder.NumCoders == 2 && c[0].MethodID == kLzma2 && bonds2
        && c[1].NumStreams == 1
        && (c[1].MethodID == kBcj || c[1].MethodID == kArm64
            || (c[1].MethodID == kDelta && c[1].PropsSize == 1));
    if (!plain && !filtered && !bcj2) {
        const auto start = cpuSeconds();
        if (SzAr_DecodeFolder(&ar, f, &a.look.vt, a.db.dataPos, out, outSize, &kAlloc) != SZ_OK)
            fail("block %u: the SDK cannot decode it", f);
        keepLeast(&b.wholeSeconds, since(start), round);
        if (round == 0)
            b.check = checkBlock(a, f, out, outSize);
        return;
    }

    const unsigned mainCoder = bcj2 ? 2 : 0;
    const Byte *mainProps = data + c[mainCoder].PropsOffset;
    if (c[mainCoder].PropsSize != 1)
        fail("block %u: LZMA2 properties of %u bytes", f, unsigned(c[mainCoder].PropsSize));
    const size_t mainSize = size_t(unpackSizes[mainCoder]);
    if (mainSize > outSize)
        fail("block %u: main stream larger than the block", f);
    // BCJ2 reads its main stream from the block's end and writes the block from its start.
    Byte *mainOut = out + (outSize - mainSize);
    const Byte *mainIn = packed + packPos[0];
    b.pieces = splitLzma2(mainIn, size_t(packPos[1] - packPos[0]), mainSize);
    b.pieceSeconds.resize(b.pieces.size());

    CLzma2Dec dec;
    Lzma2Dec_CONSTRUCT(&dec);
    if (Lzma2Dec_AllocateProbs(&dec, mainProps[0], &kAlloc) != SZ_OK)
        fail("block %u: LZMA2 properties refused", f);
    std::vector<Byte> call(bcj2 ? size_t(unpackSizes[1]) : 0);
    std::vector<Byte> jump(bcj2 ? size_t(unpackSizes[0]) : 0);
    for (size_t i = 0; i < b.pieces.size(); ++i) {
        const auto start = cpuSeconds();
        decodePiece(&dec, mainIn, b.pieces[i], mainOut, mainSize);
        keepLeast(&b.pieceSeconds[i], since(start), round);
    }
    if (bcj2) {
        b.filter = "BCJ2";
        // Coder 1 gives the call stream (pack stream 2), coder 0 the jump stream (3), the
        // range coder's stream is pack stream 1, stored.
        auto start = cpuSeconds();
        decodeSmall(c[1], data + c[1].PropsOffset, packed + packPos[2],
                    size_t(packPos[3] - packPos[2]), call.data(), call.size());
        decodeSmall(c[0], data + c[0].PropsOffset, packed + packPos[3],
                    size_t(packPos[4] - packPos[3]), jump.data(), jump.size());
        keepLeast(&b.sideSeconds, since(start), round);
        b.sidePackSize = packPos[4] - packPos[2];
        if ((call.size() & 3) != 0 || (jump.size() & 3) != 0
            || mainSize + call.size() + jump.size() != outSize)
            fail("block %u: BCJ2 stream sizes do not add up", f);
        start = cpuSeconds();
        CBcj2Dec p;
        p.bufs[0] = mainOut;
        p.lims[0] = mainOut + mainSize;
        p.bufs[1] = call.data();
        p.lims[1] = call.data() + call.size();
        p.bufs[2] = jump.data();
        p.lims[2] = jump.data() + jump.size();
        p.bufs[3] = packed + packPos[1];
        p.lims[3] = packed + packPos[2];
        p.dest = out;
        p.destLim = out + outSize;
        Bcj2Dec_Init(&p);
        if (Bcj2Dec_Decode(&p) != SZ_OK || p.dest != p.destLim || !Bcj2Dec_IsMaybeFinished(&p))
            fail("block %u: BCJ2 failed", f);
        for (int s = 0; s < BCJ2_NUM_STREAMS; ++s)
            if (p.bufs[s] != p.lims[s])
                fail("block %u: BCJ2 left stream %d unread", f, s);
        keepLeast(&b.filterSeconds, since(start), round);
    } else if (filtered) {
        const CSzCoderInfo &fc = c[1];
        const Byte *fp = data + fc.PropsOffset;
        const auto start = cpuSeconds();
        if (fc.MethodID == kBcj) {
            b.filter = "BCJ";
            UInt32 state = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
            z7_BranchConvSt_X86_Dec(out, outSize, 0, &state);
        } else if (fc.MethodID == kArm64) {
            b.filter = "ARM64";
            const UInt32 pc = fc.PropsSize == 4 ? GetUi32(fp) : 0;
            z7_BranchConv_ARM64_Dec(out, outSize, pc);
        } else {
            b.filter = "Delta";
            Byte state[DELTA_STATE_SIZE];
            Delta_Init(state);
            Delta_Decode(state, unsigned(fp[0]) + 1, out, outSize);
        }
        keepLeast(&b.filterSeconds, since(start), round);
    }
    Lzma2Dec_FreeProbs(&dec, &kAlloc);
    if (round == 0)
        b.check = checkBlock(a, f, out, outSize);
}

struct Unit {
    double seconds;
    std::vector<size_t> deps; // a filter step's: its block's pieces
    size_t block;
    UInt64 cost; // packed bytes, what the installer orders pieces by
};

// The installer's schedule: a free core first finishes a block whose pieces are all in;
// then, with more than two cores, takes the next block in archive order while there is
// one and starts its costliest piece (with two, it first helps the blocks taken); else it
// takes the costliest piece not started of any block taken. Blocks are taken without the
// installer's limit on blocks held, which its memory budget sets.
double makespan(const std::vector<Unit> &units, unsigned cores)
{
    const bool takeBlocksFirst = cores > 2;
    size_t blockCount = 0;
    for (const Unit &u : units)
        blockCount = std::max(blockCount, u.block + 1);
    const double never = std::numeric_limits<double>::infinity();
    std::vector<double> coreFree(cores, 0), finish(units.size(), never);
    std::vector<bool> started(units.size(), false), taken(blockCount, false);
    size_t nextBlock = 0;
    double end = 0;
    const auto costliest = [&](size_t block) { // block == blockCount: any block taken
        size_t pick = units.size();
        for (size_t i = 0; i < units.size(); ++i) {
            const Unit &u = units[i];
            if (started[i] || !u.deps.empty() || !taken[u.block]
                || (block != blockCount && u.block != block))
                continue;
            if (pick == units.size() || u.cost > units[pick].cost)
                pick = i;
        }
        return pick;
    };
    const auto takeBlock = [&] {
        taken[nextBlock] = true;
        return costliest(nextBlock++);
    };
    for (size_t left = units.size(); left > 0;) {
        const auto core = std::min_element(coreFree.begin(), coreFree.end());
        const double now = *core;
        size_t pick = units.size();
        for (size_t i = 0; i < units.size() && pick == units.size(); ++i) {
            if (started[i] || units[i].deps.empty())
                continue;
            bool ready = true;
            for (size_t d : units[i].deps)
                ready = ready && finish[d] <= now;
            if (ready)
                pick = i;
        }
        if (pick == units.size() && takeBlocksFirst && nextBlock < blockCount)
            pick = takeBlock();
        if (pick == units.size())
            pick = costliest(blockCount);
        if (pick == units.size() && nextBlock < blockCount)
            pick = takeBlock();
        if (pick == units.size()) { // a filter step waits for its last piece
            double soonest = never;
            for (size_t i = 0; i < units.size(); ++i)
                if (finish[i] > now && finish[i] < soonest)
                    soonest = finish[i];
            *core = soonest;
            continue;
        }
        started[pick] = true;
        finish[pick] = now + units[pick].seconds;
        *core = finish[pick];
        end = std::max(end, finish[pick]);
        --left;
    }
    return end;
}

// Prints one archive's blocks and units, and its critical path on 1, 2, 4 and 8 cores.
void report(const char *path, const Archive &a, const std::vector<Block> &blocks, int rounds)
{
    std::printf("%s: %zu bytes, %zu blocks, CPU times the least of %d\n", path, a.bytes.size(),
                blocks.size(), rounds);
    std::vector<Unit> units;
    for (size_t f = 0; f < blocks.size(); ++f) {
        const Block &b = blocks[f];
        std::printf("block %zu: %s, %llu bytes from %llu; %s\n", f, b.coders.c_str(),
                    (unsigned long long)b.unpackSize, (unsigned long long)b.packSize,
                    b.check.c_str());
        if (b.pieceSeconds.empty()) {
            std::printf("  decoded whole by the SDK: %.3f s\n", b.wholeSeconds);
            units.push_back({ b.wholeSeconds, {}, f, b.packSize });
            continue;
        }
        double piecesTotal = 0;
        std::string list;
        for (size_t i = 0; i < b.pieces.size(); ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%.1f MiB %.3f s", i ? ", " : "",
                          b.pieces[i].unpackSize / 1048576.0, b.pieceSeconds[i]);
            list += text;
            piecesTotal += b.pieceSeconds[i];
        }
        std::printf("  %zu piece%s: %s\n", b.pieces.size(), b.pieces.size() == 1 ? "" : "s",
                    list.c_str());
        if (b.filter == "BCJ2")
            std::printf("  BCJ2: %.3f s, its call and jump streams %.3f s\n", b.filterSeconds,
                        b.sideSeconds);
        else if (!b.filter.empty())
            std::printf("  %s: %.3f s\n", b.filter.c_str(), b.filterSeconds);
        const double filterStep = b.filterSeconds + b.sideSeconds;
        if (b.pieces.size() == 1) {
            std::printf("  one unit: %.3f s\n", piecesTotal + filterStep);
            units.push_back({ piecesTotal + filterStep, {}, f, b.packSize });
            continue;
        }
        std::vector<size_t> deps;
        for (size_t i = 0; i < b.pieces.size(); ++i) {
            deps.push_back(units.size());
            units.push_back({ b.pieceSeconds[i], {}, f, b.pieces[i].packSize });
        }
        // The installer takes BCJ2's call and jump streams like pieces, beside the main
        // stream's; only the filter itself waits for all of them.
        if (b.filter == "BCJ2") {
            deps.push_back(units.size());
            units.push_back({ b.sideSeconds, {}, f, b.sidePackSize });
            units.push_back({ b.filterSeconds, deps, f, 0 });
        } else if (!b.filter.empty()) {
            units.push_back({ filterStep, deps, f, 0 });
        }
    }
    double total = 0;
    for (const Unit &u : units)
        total += u.seconds;
    std::printf("%zu units, %.3f s in all\n", units.size(), total);
    std::printf("critical path (s) on 1 2 4 8 cores: %.3f %.3f %.3f %.3f\n", makespan(units, 1),
                makespan(units, 2), makespan(units, 4), makespan(units, 8));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 1;
    int arg = 1;
    if (argc >= 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::atoi(argv[2]);
        arg = 3;
    }
    if (argc <= arg || rounds < 1) {
        std::fprintf(stderr, "usage: critical_path [--rounds N] <archive.7z>...\n");
        return 2;
    }
    CrcGenerateTable();
    // Each archive stays where it is made: its streams point into it.
    std::vector<std::unique_ptr<Archive>> archives;
    std::vector<std::vector<Block>> blocks;
    for (int i = arg; i < argc; ++i) {
        archives.push_back(std::make_unique<Archive>());
        openArchive(argv[i], archives.back().get());
        blocks.emplace_back(archives.back()->db.db.NumFolders);
    }
    std::vector<Byte> buffer;
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < archives.size(); ++i)
            for (UInt32 f = 0; f < blocks[i].size(); ++f)
                measureBlock(*archives[i], f, r, blocks[i][f], &buffer);
    for (size_t i = 0; i < archives.size(); ++i) {
        report(argv[arg + int(i)], *archives[i], blocks[i], rounds);
        SzArEx_Free(&archives[i]->db, &kAlloc);
    }
    return 0;
}
