/*
 * Decodes one 7z folder whose main coder is LZMA2 by cutting that stream where its dictionary
 * resets, so that each piece can be decoded without the others. A plan first checks the coder
 * layout, then walks the chunk headers to find the pieces. The pieces then go straight to their
 * own places in the block's buffer, while BCJ2's call and jump streams go to side buffers. Only
 * after all of those are decoded may the finishing step run: it undoes the branch filter over the
 * whole block and checks the CRC.
 */
#include "piecedblock.h"

#include <7zCrc.h>
#include <Bcj2.h>
#include <Bra.h>
#include <CpuArch.h>
#include <Lzma2Dec.h>
#include <LzmaDec.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

namespace {

// The SDK's method ids (7zDec.c).
const UInt32 kCopy = 0;
const UInt32 kLzma2 = 0x21;
const UInt32 kLzma = 0x30101;
const UInt32 kBcj = 0x3030103;
const UInt32 kBcj2 = 0x303011B;
const UInt32 kArm64 = 0xa;

// The most one look asks for while skipping or decoding: 256 KiB.
const size_t kLookahead = size_t(1) << 18;

// The methods accepted for BCJ2's call and jump streams. The main stream is held to LZMA2 alone at
// the end of planLayout.
bool isMainMethod(const CSzCoderInfo &coder)
{
    return coder.NumStreams == 1
        && (coder.MethodID == kCopy || coder.MethodID == kLzma || coder.MethodID == kLzma2);
}

// Reads exactly `size` bytes from the stream's position on.
SRes readExactly(ILookInStreamPtr stream, Byte *out, size_t size)
{
    while (size > 0) {
        const void *in = nullptr;
        // Goes in as the number of bytes wanted and comes back as the number available, which may
        // be fewer; hence the loop.
        size_t got = size;
        RINOK(ILookInStream_Look(stream, &in, &got))
        if (got == 0) {
            return SZ_ERROR_INPUT_EOF;
        }
        std::memcpy(out, in, got);
        out += got;
        size -= got;
        RINOK(ILookInStream_Skip(stream, got))
    }
    return SZ_OK;
}

// Looks before each skip, because only a look shows that the input has ended; a bare skip would
// run past the end unnoticed.
SRes skipExactly(ILookInStreamPtr stream, UInt64 size)
{
    while (size > 0) {
        const void *in = nullptr;
        size_t got = size_t(std::min<UInt64>(size, kLookahead));
        RINOK(ILookInStream_Look(stream, &in, &got))
        if (got == 0) {
            return SZ_ERROR_INPUT_EOF;
        }
        RINOK(ILookInStream_Skip(stream, got))
        size -= got;
    }
    return SZ_OK;
}

// Owns the decoder's probability tables only. The dictionary is the caller's output buffer and
// must not be freed here. The construct step nulls the pointers, so destruction after a failed
// allocation is harmless.
struct Lzma2Probs {
    explicit Lzma2Probs(ISzAllocPtr alloc)
        : alloc(alloc)
    {
        Lzma2Dec_CONSTRUCT(&state)
    }
    ~Lzma2Probs() { Lzma2Dec_FreeProbs(&state, alloc); }
    CLzma2Dec state;
    ISzAllocPtr alloc;
};

// An LZMA2 stream, or one piece of it, from the stream's position into `out`. A piece
// before the last ends where its bytes do, exactly at the next chunk's header; the last
// one ends with the stream's end mark, as the SDK's decoder wants it.
SRes decodeLzma2(ILookInStreamPtr stream, Byte prop, UInt64 inSize, Byte *out, size_t outSize,
                 bool last, ISzAllocPtr alloc)
{
    Lzma2Probs dec(alloc);
    RINOK(Lzma2Dec_AllocateProbs(&dec.state, prop, alloc))
    dec.state.decoder.dic = out;
    // The output doubles as the dictionary, so matches are copied from bytes already written and
    // no separate window is needed. This works for a piece because it starts with a dictionary
    // reset and cannot refer to anything before itself.
    dec.state.decoder.dicBufSize = outSize;
    Lzma2Dec_Init(&dec.state);
    for (;;) {
        const void *in = nullptr;
        size_t lookahead = size_t(std::min<UInt64>(kLookahead, inSize));
        RINOK(ILookInStream_Look(stream, &in, &lookahead))
        SizeT processed = lookahead;
        const SizeT before = dec.state.decoder.dicPos;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        RINOK(Lzma2Dec_DecodeToDic(&dec.state, outSize, static_cast<const Byte *>(in), &processed,
                                   LZMA_FINISH_END, &status))
        inSize -= processed;
        const bool full = dec.state.decoder.dicPos == outSize;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            // The end mark is valid only in the last piece, with the output full and no packed
            // bytes left over.
            return last && full && inSize == 0 ? SZ_OK : SZ_ERROR_DATA;
        }
        // An earlier piece has no mark of its own: it is done when its output is full, its input
        // is spent and the decoder asks for the next control byte.
        if (!last && full && inSize == 0 && status == LZMA_STATUS_NEEDS_MORE_INPUT) {
            return SZ_OK;
        }
        // Neither input nor output moved, so another round would do the same forever.
        if (processed == 0 && before == dec.state.decoder.dicPos) {
            return SZ_ERROR_DATA;
        }
        // Reached only when decoding goes on. On return the last bytes looked at are not skipped,
        // so whoever uses the stream next must seek first.
        RINOK(ILookInStream_Skip(stream, processed))
    }
}

// Same loop as for LZMA2, with the output as dictionary, but for a whole stream.
SRes decodeLzma(ILookInStreamPtr stream, const Byte *props, unsigned propsSize, UInt64 inSize,
                Byte *out, size_t outSize, ISzAllocPtr alloc)
{
    CLzmaDec state;
    LzmaDec_CONSTRUCT(&state)
        RINOK(LzmaDec_AllocateProbs(&state, props, propsSize, alloc)) struct Free {
        CLzmaDec *state;
        ISzAllocPtr alloc;
        ~Free() { LzmaDec_FreeProbs(state, alloc); }
    } free { &state, alloc };
    state.dic = out;
    state.dicBufSize = outSize;
    LzmaDec_Init(&state);
    for (;;) {
        const void *in = nullptr;
        size_t lookahead = size_t(std::min<UInt64>(kLookahead, inSize));
        RINOK(ILookInStream_Look(stream, &in, &lookahead))
        SizeT processed = lookahead;
        const SizeT before = state.dicPos;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        RINOK(LzmaDec_DecodeToDic(&state, outSize, static_cast<const Byte *>(in), &processed,
                                  LZMA_FINISH_END, &status))
        inSize -= processed;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
            return outSize == state.dicPos && inSize == 0 ? SZ_OK : SZ_ERROR_DATA;
        }
        // Plain LZMA may leave out its end mark. The stream then counts as complete only if the
        // output is full, the input is spent and the decoder's state allows an end here.
        if (outSize == state.dicPos && inSize == 0
            && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) {
            return SZ_OK;
        }
        if (processed == 0 && before == state.dicPos) {
            return SZ_ERROR_DATA;
        }
        RINOK(ILookInStream_Skip(stream, processed))
    }
}

} // namespace

// Fills in the streams, filter and sizes from the folder's coder description, and returns false
// for any layout not handled here. The streams' properties point into the archive database's own
// bytes, so the database must outlive the use of this plan.
bool PiecedBlock::planLayout(const CSzArEx &db, UInt32 folder)
{
    const CSzAr &ar = db.db;
    const Byte *data = ar.CodersData + ar.FoCodersOffsets[folder];
    CSzData sd { data, ar.FoCodersOffsets[folder + 1] - ar.FoCodersOffsets[folder] };
    CSzFolder f;
    if (SzGetNextFolderItem(&f, &sd) != SZ_OK || sd.Size != 0
        || f.UnpackStream != ar.FoToMainUnpackSizeIndex[folder]) {
        return false;
    }
    const UInt64 size = SzAr_GetFolderUnpackSize(&ar, folder);
    m_size = size_t(size);
    // Where size_t is 32 bits, a block of 4 GiB or more would be cut short; it is refused instead.
    if (m_size != size) {
        return false;
    }
    m_hasCrc = SzBitWithVals_Check(&ar.FolderCRCs, folder);
    m_crc = m_hasCrc ? ar.FolderCRCs.Vals[folder] : 0;
    const UInt64 *packPositions = ar.PackPositions + ar.FoStartPackStreamIndex[folder];
    const UInt64 *unpackSizes = ar.CoderUnpackSizes + ar.FoToCoderUnpackSizes[folder];
    // Describes one coder's packed input. Its packed size is the distance to the next pack
    // position, and the result is false when the unpacked size does not fit size_t.
    const auto stream = [&](UInt32 coder, UInt32 packStream, Stream *s) {
        const CSzCoderInfo &c = f.Coders[coder];
        s->method = c.MethodID;
        s->props = data + c.PropsOffset;
        s->propsSize = c.PropsSize;
        s->position = db.dataPos + packPositions[packStream];
        s->packSize = packPositions[packStream + 1] - packPositions[packStream];
        s->unpackSize = size_t(unpackSizes[coder]);
        return s->unpackSize == unpackSizes[coder];
    };

    // The layouts and checks of the SDK's decoder (7zDec.c), main coder LZMA2.
    if (f.NumCoders == 1) {
        m_layout = Layout::Plain;
        if (f.NumPackStreams != 1 || f.PackStreams[0] != 0 || f.NumBonds != 0
            || !stream(0, 0, &m_main)) {
            return false;
        }
        m_mainOffset = 0;
    } else if (f.NumCoders == 2) {
        m_layout = Layout::Filter;
        const CSzCoderInfo &c = f.Coders[1];
        // The one bond must feed coder 0's output into the filter, whose input is number 1.
        if (c.NumStreams != 1 || f.NumPackStreams != 1 || f.PackStreams[0] != 0 || f.NumBonds != 1
            || f.Bonds[0].InIndex != 1 || f.Bonds[0].OutIndex != 0 || !stream(0, 0, &m_main)) {
            return false;
        }
        m_filter = c.MethodID;
        m_filterStart = 0;
        if (m_filter == kArm64) {
            if (c.PropsSize == 4) {
                m_filterStart = GetUi32(data + c.PropsOffset);
            } else if (c.PropsSize != 0) {
                return false;
            }
            // ARM64 instructions are four bytes long, so the start address must be a multiple of
            // four.
            if (m_filterStart & 3) {
                return false;
            }
        } else if (m_filter != kBcj || c.PropsSize != 0) {
            return false;
        }
        m_mainOffset = 0;
    } else if (f.NumCoders == 4) {
        m_layout = Layout::Bcj2;
        const CSzCoderInfo &bcj2 = f.Coders[3];
        // Coders 0, 1 and 2 own inputs 0 to 2, so BCJ2's four inputs are 3 to 6. The bonds feed
        // them from coder 2 (main), coder 1 (call) and coder 0 (jump); input 6, the range coder's,
        // comes directly from pack stream 1. That is why main, call and jump read pack streams 0,
        // 2 and 3.
        if (!isMainMethod(f.Coders[0]) || !isMainMethod(f.Coders[1]) || bcj2.MethodID != kBcj2
            || bcj2.NumStreams != 4 || f.NumPackStreams != 4 || f.PackStreams[0] != 2
            || f.PackStreams[1] != 6 || f.PackStreams[2] != 1 || f.PackStreams[3] != 0
            || f.NumBonds != 3 || f.Bonds[0].InIndex != 5 || f.Bonds[0].OutIndex != 0
            || f.Bonds[1].InIndex != 4 || f.Bonds[1].OutIndex != 1 || f.Bonds[2].InIndex != 3
            || f.Bonds[2].OutIndex != 2 || !stream(2, 0, &m_main) || !stream(1, 2, &m_call)
            || !stream(0, 3, &m_jump)) {
            return false;
        }
        m_rangeCoder.position = db.dataPos + packPositions[1];
        m_rangeCoder.packSize = packPositions[2] - packPositions[1];
        m_rangeCoder.unpackSize = size_t(m_rangeCoder.packSize);
        // Call and jump hold four-byte addresses, and the three streams together must make up the
        // block exactly. The first test also keeps the offset below from wrapping: a block of 1000
        // with 40 call and 20 jump bytes has 940 main bytes, placed at offset 60.
        if (m_main.unpackSize > m_size || m_rangeCoder.unpackSize != m_rangeCoder.packSize
            || (m_call.unpackSize & 3) != 0 || (m_jump.unpackSize & 3) != 0
            || m_main.unpackSize + m_call.unpackSize + m_jump.unpackSize != m_size) {
            return false;
        }
        // As the SDK does: the main stream at the buffer's end, read from there as BCJ2
        // writes the block from its start.
        m_mainOffset = m_size - m_main.unpackSize;
    } else {
        return false;
    }
    if (m_main.method != kLzma2 || m_main.propsSize != 1) {
        return false;
    }
    return m_layout == Layout::Bcj2 || m_main.unpackSize == m_size;
}

// Records where each piece lies in the packed stream and in the output, reading only headers and
// skipping the data. False also means that there is just one piece, so nothing to split.
bool PiecedBlock::planPieces(ILookInStreamPtr stream)
{
    // Walks the chunk headers: a chunk that resets the dictionary (a stored one with
    // control 1, a compressed one from 0xE0) starts a piece.
    m_pieces.clear();
    if (LookInStream_SeekTo(stream, m_main.position) != SZ_OK) {
        return false;
    }
    UInt64 at = 0;
    size_t out = 0;
    while (at < m_main.packSize) {
        Byte header[6] = {};
        if (readExactly(stream, header, 1) != SZ_OK) {
            return false;
        }
        const Byte control = header[0];
        if (control == 0) {
            // The mark must be the very last packed byte, and the chunks before it must add up to
            // the declared size.
            if (at + 1 != m_main.packSize || out != m_main.unpackSize || m_pieces.empty()) {
                return false;
            }
            m_pieces.back().packSize = m_main.packSize - m_pieces.back().packOffset;
            m_pieces.back().outSize = out - m_pieces.back().outOffset;
            return m_pieces.size() > 1;
        }
        UInt64 unpack = 0;
        UInt64 pack = 0;
        unsigned headerSize = 0;
        if (control == 1 || control == 2) {
            if (readExactly(stream, header + 1, 2) != SZ_OK) {
                return false;
            }
            // Sizes are stored less one, high byte first: 0x0F 0xFF means 4096 bytes. Stored data
            // takes as many bytes packed as unpacked.
            unpack = ((UInt64(header[1]) << 8) | header[2]) + 1;
            pack = unpack;
            headerSize = 3;
        } else if (control >= 0x80) {
            // From 0xC0 on, the header carries one more byte, with new LZMA properties.
            const unsigned props = control >= 0xC0 ? 1 : 0;
            if (readExactly(stream, header + 1, 4 + props) != SZ_OK) {
                return false;
            }
            // The control byte's low five bits are the top of the size: 0xE1 0x00 0x00 gives 65536
            // + 1 = 65537.
            unpack = ((UInt64(control & 0x1F) << 16) | (UInt64(header[1]) << 8) | header[2]) + 1;
            pack = ((UInt64(header[3]) << 8) | header[4]) + 1;
            headerSize = 5 + props;
        } else {
            return false;
        }
        const bool reset = control == 1 || control >= 0xE0;
        if (m_pieces.empty() && !reset) {
            return false;
        }
        if (reset) {
            // A reset closes the piece before it, exactly at this chunk's header.
            if (!m_pieces.empty()) {
                m_pieces.back().packSize = at - m_pieces.back().packOffset;
                m_pieces.back().outSize = out - m_pieces.back().outOffset;
            }
            m_pieces.push_back(Piece { at, 0, out, 0 });
        }
        // The total so far never exceeds the declared size, so the subtraction cannot wrap.
        if (unpack > m_main.unpackSize - out) {
            return false;
        }
        out += size_t(unpack);
        at += headerSize + pack;
        if (skipExactly(stream, pack) != SZ_OK) {
            return false;
        }
    }
    return false; // no end mark
}

// On success the turns list every index, costliest first, with equal costs in index order: costs
// 5, 9, 5 give turns 1, 0, 2. On failure no pieces are kept.
bool PiecedBlock::plan(const CSzArEx &db, UInt32 folder, ILookInStreamPtr stream)
{
    m_pieces.clear();
    m_turns.clear();
    if (!planLayout(db, folder) || !planPieces(stream)) {
        m_pieces.clear();
        return false;
    }
    m_turns.resize(pieceCount());
    std::iota(m_turns.begin(), m_turns.end(), std::size_t(0));
    std::stable_sort(m_turns.begin(), m_turns.end(),
                     [this](std::size_t a, std::size_t b) { return pieceCost(a) > pieceCost(b); });
    return true;
}

// The packed size stands in for the work. The index just past the LZMA2 pieces is the call stream,
// the one after it the jump stream.
UInt64 PiecedBlock::pieceCost(std::size_t index) const
{
    if (index < m_pieces.size()) {
        return m_pieces.at(index).packSize;
    }
    return (index == m_pieces.size() ? m_call : m_jump).packSize;
}

// With three pieces, indices 0 to 2 are LZMA2 pieces, 3 is the call stream and 4 the jump stream.
// Different indices write to separate memory, but each call seeks, so calls that overlap in time
// need a stream each.
SRes PiecedBlock::decodePiece(std::size_t index, ILookInStreamPtr stream, Byte *buffer,
                              ISzAllocPtr alloc) const
{
    if (index >= m_pieces.size()) {
        return decodeSide(index - m_pieces.size(), stream, alloc);
    }
    const Piece &piece = m_pieces.at(index);
    RINOK(LookInStream_SeekTo(stream, m_main.position + piece.packOffset))
    return decodeLzma2(stream, m_main.props[0], piece.packSize,
                       buffer + m_mainOffset + piece.outOffset, piece.outSize,
                       index + 1 == m_pieces.size(), alloc);
}

SRes PiecedBlock::decodeSide(std::size_t side, ILookInStreamPtr stream, ISzAllocPtr alloc) const
{
    const Stream &s = side == 0 ? m_call : m_jump;
    SideBuffer &out = m_side[side];
    // An empty stream still asks for one byte, so that null can only mean a failed allocation. The
    // buffer keeps the allocator for its release, so the allocator must outlive it.
    out = SideBuffer(static_cast<Byte *>(ISzAlloc_Alloc(alloc, s.unpackSize ? s.unpackSize : 1)),
                     Freed { alloc });
    if (!out) {
        return SZ_ERROR_MEM;
    }
    RINOK(LookInStream_SeekTo(stream, s.position))
    if (s.method == kCopy) {
        return s.packSize == s.unpackSize ? readExactly(stream, out.get(), s.unpackSize)
                                          : SZ_ERROR_DATA;
    }
    if (s.method == kLzma) {
        return decodeLzma(stream, s.props, s.propsSize, s.packSize, out.get(), s.unpackSize, alloc);
    }
    // Only LZMA2 is left here, since planLayout lets no fourth method through; its property is a
    // single byte.
    if (s.propsSize != 1) {
        return SZ_ERROR_DATA;
    }
    return decodeLzma2(stream, s.props[0], s.packSize, out.get(), s.unpackSize, true, alloc);
}

// Needs every index decoded first. The callback gets the count of bytes, from the block's start,
// that no longer change; where the block has a CRC, it hears nothing until that matches.
SRes PiecedBlock::finish(ILookInStreamPtr stream, Byte *buffer, ISzAllocPtr alloc,
                         const std::function<void(std::size_t)> &onFinal) const
{
    if (m_layout == Layout::Filter) {
        if (m_filter == kBcj) {
            UInt32 state = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
            z7_BranchConvSt_X86_Dec(buffer, m_size, 0, &state);
        } else {
            z7_BranchConv_ARM64_Dec(buffer, m_size, m_filterStart);
        }
    } else if (m_layout == Layout::Bcj2) {
        // The side streams go once the block is filtered, whatever the result.
        const SideBuffer call = std::move(m_side[0]);
        const SideBuffer jump = std::move(m_side[1]);
        // A side stream that was never decoded is missing here. So is one that an earlier call
        // took, which means that a BCJ2 block must be decoded again before it can be finished
        // again.
        if (!call || !jump) {
            return SZ_ERROR_FAIL;
        }
        const SideBuffer rangeCoder(
            static_cast<Byte *>(
                ISzAlloc_Alloc(alloc, m_rangeCoder.unpackSize ? m_rangeCoder.unpackSize : 1)),
            Freed { alloc });
        if (!rangeCoder) {
            return SZ_ERROR_MEM;
        }
        RINOK(LookInStream_SeekTo(stream, m_rangeCoder.position))
        RINOK(readExactly(stream, rangeCoder.get(), m_rangeCoder.unpackSize))

        CBcj2Dec p;
        // Input and output share the buffer, yet writing cannot overtake reading, as the gap
        // equals all call and jump bytes. With 60 such bytes, after 500 main and 8 call bytes the
        // output is at 508 and the main stream at 560.
        Byte *main = buffer + m_mainOffset;
        p.bufs[0] = main;
        p.lims[0] = main + m_main.unpackSize;
        p.bufs[1] = call.get();
        p.lims[1] = call.get() + m_call.unpackSize;
        p.bufs[2] = jump.get();
        p.lims[2] = jump.get() + m_jump.unpackSize;
        p.bufs[3] = rangeCoder.get();
        p.lims[3] = rangeCoder.get() + m_rangeCoder.unpackSize;
        p.dest = buffer;
        Bcj2Dec_Init(&p);
        // In steps, so that what follows the filter can start on what it wrote. The
        // streams' buffers are fixed and the main stream ends where the block ends, so
        // the decoder may stop and go on anywhere.
        const std::size_t kStep = std::size_t(4) << 20;
        for (;;) {
            // A 10 MiB block is filtered up to 4, 8 and then 10 MiB.
            p.destLim = buffer + std::min(m_size, std::size_t(p.dest - buffer) + kStep);
            RINOK(Bcj2Dec_Decode(&p))
            if (!m_hasCrc && onFinal) {
                // Without a CRC, bytes are reported before the closing checks, so the receiver may
                // already have used some of a block that then ends in an error.
                onFinal(std::size_t(p.dest - buffer));
            }
            if (p.dest != p.destLim || p.dest == buffer + m_size) {
                break; // done, or a stream ran out, which the checks below find
            }
        }
        // Leftover input in any of the four streams means the sizes and the data disagree.
        for (unsigned i = 0; i < 4; ++i) {
            if (p.bufs[i] != p.lims[i]) {
                return SZ_ERROR_DATA;
            }
        }
        if (p.dest != buffer + m_size || !Bcj2Dec_IsMaybeFinished(&p)) {
            return SZ_ERROR_DATA;
        }
    }
    if (m_hasCrc && CrcCalc(buffer, m_size) != m_crc) {
        return SZ_ERROR_CRC;
    }
    // A BCJ2 block without a CRC has already reported its full size in the last step, so the
    // callback must accept the same count twice.
    if (onFinal) {
        onFinal(m_size);
    }
    return SZ_OK;
}
