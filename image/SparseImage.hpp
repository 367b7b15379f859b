// The Android sparse format, expanded on the fly: one walker for every writer and checker, whatever the
// bytes come from (a host file or a package item).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sparse {

inline constexpr uint32_t kMagic = 0xED26FF3A;
inline constexpr size_t kFileHeaderBytes = 28;
inline constexpr size_t kChunkHeaderBytes = 12;
inline constexpr uint16_t kRaw = 0xCAC1, kFill = 0xCAC2, kDontCare = 0xCAC3, kCrc32 = 0xCAC4;

struct FileHeader {
    uint32_t magic = 0;
    uint32_t blockBytes = 0;
    uint32_t blocks = 0;
    uint32_t chunks = 0;
    uint64_t expandedBytes() const { return static_cast<uint64_t>(blockBytes) * blocks; }
    uint32_t expandedSectors() const { return static_cast<uint32_t>(expandedBytes() / 512); }
};
FileHeader parse_file_header(const uint8_t *bytes28);

struct ChunkHeader {
    uint16_t type = 0;
    uint32_t blocks = 0;
    uint32_t totalBytes = 0;
};
ChunkHeader parse_chunk_header(const uint8_t *bytes12);

// Reads exactly the bytes asked for; false on a short read or an error.
using Source = std::function<bool(void *buffer, size_t length)>;

// What the walk hands out. A piece is written (or compared) at lba: raw bytes from the source, or a fill
// value repeated, always ⌈bytes / 512⌉ sectors with zeros after the data. A skip moves on without I/O.
struct Piece {
    uint32_t chunk;  // from 1
    uint16_t type;   // kRaw or kFill
    uint32_t lba;
    const uint8_t *data;
    uint32_t bytes;
    uint32_t sectors() const { return (bytes + 511) / 512; }
};
struct Walker {
    std::function<bool(const Piece &)> piece;                 // false stops the walk
    std::function<void(uint32_t chunk, uint64_t bytes)> skip;  // optional: a zero fill or a don't-care chunk
    // No piece may reach this LBA: a chunk table that expands past the room would overwrite what follows.
    uint64_t endLba = UINT64_MAX;
    // A zero fill is a skip only where the erase ahead of the walk leaves zeros; elsewhere it is written.
    bool writeZeroFill = false;
};

enum class WalkResult { Done, ChunkHeaderShort, DataShort, FillShort, PastEnd, Stopped };
struct WalkOutcome {
    WalkResult result = WalkResult::Done;
    uint32_t chunk = 0;        // the chunk that failed, from 1
    uint64_t sourceOffset = 0;  // bytes read from the source before the failure, header included
    uint32_t pieceBytes = 0;
    uint64_t lba = 0;  // where the walk stood
};

// Walks the chunks after the 28-byte file header (the source stands just past it) from firstLba, in pieces
// of at most pieceBytes (a multiple of 512).
WalkOutcome walk(const FileHeader &header, const Source &source, uint32_t firstLba, uint32_t pieceBytes,
                 const Walker &walker);

// What a chunk table may be refused for, before anything is erased or written.
enum class LayoutProblem { None, CutShort, BadChunkSize, BlocksDiffer, PastEnd };
struct LayoutCheck {
    LayoutProblem problem = LayoutProblem::None;
    uint32_t chunk = 0;        // the chunk at fault, from 1 (0: the file header)
    uint16_t type = 0;         // BadChunkSize: its type and total size
    uint32_t totalBytes = 0;
    uint64_t chunkBlocks = 0;  // BlocksDiffer: what the chunks add up to
    uint64_t headerBlocks = 0;
    uint64_t endLba = 0;  // PastEnd: where the chunk ends, and where the room does
    uint64_t roomEnd = 0;
    bool ok() const { return problem == LayoutProblem::None; }
};

// Reads length bytes at offset from the image's first byte; false when they cannot all be read.
using ReadAt = std::function<bool(uint64_t offset, void *buffer, size_t length)>;

// Reads every chunk header of an image of imageBytes bytes, seeking over the data, and checks that each
// chunk is whole and of the size its type has, that the chunks add up to the header's block count, and
// that expanded from firstLba none reaches endLba. The walk relies on all of this; file-supplied counts
// may otherwise carry the target LBA anywhere, before the room as well as past it.
LayoutCheck check_layout(const FileHeader &header, uint64_t imageBytes, const ReadAt &readAt, uint64_t firstLba,
                         uint64_t endLba);
// check_layout over a host file of the given size; the file is left where it stood.
LayoutCheck check_file_layout(FILE *file, const FileHeader &header, uint64_t fileBytes, uint64_t firstLba,
                              uint64_t endLba);
// The reason for a refusal, as one console line without its line end.
std::string describe(const LayoutCheck &check);

// The sectors erased at the end of a partition ending at end that starts at target: the last 64, never
// reaching back before target (a short partition's tail is all of it).
struct LbaRange {
    uint32_t first = 0;
    uint32_t count = 0;
};
inline constexpr uint32_t kTailEraseSectors = 64;
inline LbaRange tail_erase_range(uint32_t target, uint32_t end)
{
    if (end <= target)
        return {target, 0};
    uint32_t first = end - target > kTailEraseSectors ? end - kTailEraseSectors : target;
    return {first, end - first};
}

// A source over a host file; errno of the last failure is kept.
struct FileSource {
    FILE *file;
    int lastErrno = 0;
    bool operator()(void *buffer, size_t length);
};

}  // namespace sparse
