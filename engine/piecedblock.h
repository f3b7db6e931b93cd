#pragma once

#include <7z.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// One solid block whose main coder is LZMA2 written in independent pieces: the encoder
// reset its dictionary every so many bytes, so each piece decodes on its own into its
// own place in the block's buffer, on any thread. Once every piece is in, finish()
// decodes the block's other streams and applies its filter in the buffer (BCJ2, BCJ or
// ARM64, as the SDK's decoder would), then checks the block's CRC where the archive
// has one. The files' CRCs are the caller's, as with the SDK's decode.
//
// Only the layouts the SDK decodes are taken, with LZMA2 as the main coder and at least
// two pieces; plan() refuses anything else, and the SDK decodes that block whole.
class PiecedBlock {
public:
    // Reads the block's coders and the chunk headers of its main stream through
    // `stream` (the database's reader, positioned anywhere). False when the block is not
    // one to decode in pieces, damaged headers included: the SDK then decodes it and
    // reports what it finds.
    bool plan(const CSzArEx &db, UInt32 folder, ILookInStreamPtr stream);

    // The main stream's pieces, then for BCJ2 its two small side streams, which decode on
    // their own too: any thread may take any of them.
    std::size_t pieceCount() const
    {
        return m_pieces.size() + (m_layout == Layout::Bcj2 ? kSideStreams : 0);
    }
    // The block's unpacked size: what `buffer` holds.
    std::size_t size() const { return m_size; }
    // The pieces, costliest first: the longest ones start first and the short ones fill
    // the cores at the end, whoever takes them.
    std::size_t pieceInTurn(std::size_t turn) const { return m_turns.at(turn); }
    // What decoding a piece costs, in packed bytes: the range decoder's work is per
    // packed bit, and code, packed tighter, decodes more slowly per output byte.
    UInt64 pieceCost(std::size_t index) const;

    // Decodes piece `index` into `buffer` (a side stream into a buffer of its own, kept
    // for finish()), reading through `stream` (each thread its own). SZ_ERROR_DATA when the
    // piece does not fill exactly its place.
    SRes decodePiece(std::size_t index, ILookInStreamPtr stream, Byte *buffer,
                     ISzAllocPtr alloc) const;
    // After every piece decoded: the other coders, the filter, the block's CRC. `onFinal`,
    // where given, hears how far from the buffer's start the bytes are final, as the
    // filter goes (only once the CRC holds, for a block that has one).
    SRes finish(ILookInStreamPtr stream, Byte *buffer, ISzAllocPtr alloc,
                const std::function<void(std::size_t)> &onFinal = {}) const;

private:
    struct Piece {
        UInt64 packOffset = 0; // from the main stream's start
        UInt64 packSize = 0;
        std::size_t outOffset = 0; // from the main stream's place in the buffer
        std::size_t outSize = 0;
    };
    struct Stream {
        UInt32 method = 0;
        const Byte *props = nullptr;
        unsigned propsSize = 0;
        UInt64 position = 0; // in the archive file
        UInt64 packSize = 0;
        std::size_t unpackSize = 0;
    };

    static const std::size_t kSideStreams = 2;
    struct Freed {
        ISzAllocPtr alloc;
        void operator()(Byte *p) const { ISzAlloc_Free(alloc, p); }
    };
    using SideBuffer = std::unique_ptr<Byte, Freed>;
    SRes decodeSide(std::size_t side, ILookInStreamPtr stream, ISzAllocPtr alloc) const;

    bool planLayout(const CSzArEx &db, UInt32 folder);
    bool planPieces(ILookInStreamPtr stream);

    enum class Layout { Plain, Filter, Bcj2 };
    Layout m_layout = Layout::Plain;
    std::size_t m_size = 0;
    bool m_hasCrc = false;
    UInt32 m_crc = 0;
    Stream m_main; // LZMA2, in pieces
    std::size_t m_mainOffset = 0; // where the main stream's output lies in the buffer
    UInt32 m_filter = 0; // Filter: its method
    UInt32 m_filterStart = 0; // ARM64's start address
    Stream m_call; // Bcj2: the two side streams, decoded whole
    Stream m_jump;
    Stream m_rangeCoder; // Bcj2: stored
    std::vector<Piece> m_pieces;
    std::vector<std::size_t> m_turns; // every piece index, costliest first
    // Bcj2: the call and jump streams, each decoded by the thread that took it; read by
    // finish() once every piece is done.
    mutable SideBuffer m_side[kSideStreams];
};
