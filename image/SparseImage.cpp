/*
 * Expands an Android sparse image chunk by chunk, and checks its chunk table before anything is
 * written. walk reads chunk headers and data from a Source that stands just past the 28-byte file
 * header. It hands raw and fill data to the Walker's piece callback in buffer-sized pieces at
 * consecutive LBAs, and reports don't-care chunks, and zero fills unless writeZeroFill is set, as
 * skips. check_layout reads only the chunk headers through a ReadAt and seeks over the data; walk
 * relies on it having passed. check_file_layout runs it over a FILE and puts the file back where
 * it stood, and describe turns a refusal into a console line.
 */
#include "image/SparseImage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ByteOrder.hpp"

namespace sparse {

FileHeader parse_file_header(const uint8_t *b)
{
    // Magic at byte 0, then block size, total blocks and chunk count at bytes 12, 16 and 20; bytes
    // 4 to 11 are not read.
    return {get_le32(b), get_le32(b + 12), get_le32(b + 16), get_le32(b + 20)};
}

// Type at byte 0, block count at 4, total chunk size (its 12-byte header included) at 8; bytes 2
// and 3 are not read.
ChunkHeader parse_chunk_header(const uint8_t *b) { return {get_le16(b), get_le32(b + 4), get_le32(b + 8)}; }

namespace {

// Rounds up to whole 512-byte sectors: 513 bytes give 2, 0 gives 0.
uint64_t sectors_of(uint64_t bytes) { return (bytes + 511) / 512; }

void fill_words(uint8_t *buffer, uint32_t bytes, uint32_t value)
{
    uint8_t word[4];
    put_le32(word, value);
    // Doubling copies run at memory speed; the tail past the last whole word stays zero.
    uint32_t whole = bytes / 4 * 4;
    if (whole == 0)
        return;
    std::memcpy(buffer, word, 4);
    // Each pass copies everything filled so far, doubling it: for whole = 12, the passes copy 4
    // bytes (done 8), then 4 more (done 12).
    for (uint32_t done = 4; done < whole;) {
        uint32_t step = std::min(done, whole - done);
        std::memcpy(buffer + done, buffer, step);
        done += step;
    }
}

}  // namespace

WalkOutcome walk(const FileHeader &header, const Source &source, uint32_t firstLba, uint32_t pieceBytes,
                 const Walker &walker)
{
    WalkOutcome outcome;
    // Starts at 28 so that a failure offset counts from the file's first byte.
    outcome.sourceOffset = kFileHeaderBytes;
    // One buffer serves every piece; the sector-wide memsets below stay inside it because
    // pieceBytes is a multiple of 512.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[pieceBytes]);
    // 64 bits: a skip of 2^32 - firstLba sectors must land past the room, not at LBA 0.
    uint64_t lba = firstLba;
    // Piece.lba is 32 bits, so capping the end at 2^32 keeps every LBA handed out representable.
    const uint64_t end = std::min<uint64_t>(walker.endLba, uint64_t(1) << 32);
    // Records where the walk stood, which is the LBA before the failing piece, and returns a copy
    // of the outcome.
    auto fail = [&](WalkResult result, uint32_t chunk, uint32_t piece) {
        outcome.result = result;
        outcome.chunk = chunk;
        outcome.pieceBytes = piece;
        outcome.lba = lba;
        return outcome;
    };
    // A piece may end exactly at end: at lba 100, a 1024-byte piece (2 sectors) fits when end is
    // 102 but not when it is 101.
    auto fits = [&](uint32_t piece) { return lba + sectors_of(piece) <= end; };
    for (uint32_t chunk = 1; chunk <= header.chunks; ++chunk) {
        uint8_t raw[kChunkHeaderBytes];
        if (!source(raw, sizeof raw))
            return fail(WalkResult::ChunkHeaderShort, chunk, 0);
        outcome.sourceOffset += sizeof raw;
        ChunkHeader c = parse_chunk_header(raw);
        // A 64-bit product, so a large block count times the block size cannot wrap.
        uint64_t expanded = static_cast<uint64_t>(c.blocks) * header.blockBytes;
        switch (c.type) {
        case kRaw: {
            // Without this, the subtraction below would wrap; whether totalBytes matches the block
            // count is left to check_layout.
            if (c.totalBytes < kChunkHeaderBytes)
                return fail(WalkResult::DataShort, chunk, 0);
            uint64_t left = c.totalBytes - kChunkHeaderBytes;
            while (left > 0) {
                uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, pieceBytes));
                if (!fits(piece))
                    return fail(WalkResult::PastEnd, chunk, piece);
                // Zeroing the whole sector span before the read leaves zeros after a partial last
                // sector, as Piece promises.
                std::memset(buffer.get(), 0, sectors_of(piece) * 512ull);
                if (!source(buffer.get(), piece))
                    return fail(WalkResult::DataShort, chunk, piece);
                outcome.sourceOffset += piece;
                Piece p{chunk, kRaw, static_cast<uint32_t>(lba), buffer.get(), piece};
                // The same buffer is refilled for the next piece, so the callback must be done
                // with p.data before it returns.
                if (!walker.piece(p))
                    return fail(WalkResult::Stopped, chunk, piece);
                lba += p.sectors();
                left -= piece;
            }
            break;
        }
        case kFill: {
            uint8_t value[4];
            if (!source(value, sizeof value))
                return fail(WalkResult::FillShort, chunk, 0);
            outcome.sourceOffset += sizeof value;
            uint32_t fill = get_le32(value);
            // The LBA still moves past the skipped span, so later chunks land where the expanded
            // image puts them.
            if (fill == 0 && !walker.writeZeroFill) {
                lba += sectors_of(expanded);
                if (walker.skip)
                    walker.skip(chunk, expanded);
                break;
            }
            uint32_t filled = 0;  // bytes of the buffer holding the pattern
            for (uint64_t left = expanded; left > 0;) {
                uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, pieceBytes));
                if (!fits(piece))
                    return fail(WalkResult::PastEnd, chunk, piece);
                // The pattern is rebuilt only when the piece size changes, usually for a shorter
                // last piece; full-size pieces reuse the buffer unchanged.
                if (piece != filled) {
                    std::memset(buffer.get(), 0, sectors_of(piece) * 512ull);
                    fill_words(buffer.get(), piece, fill);
                    filled = piece;
                }
                Piece p{chunk, kFill, static_cast<uint32_t>(lba), buffer.get(), piece};
                if (!walker.piece(p))
                    return fail(WalkResult::Stopped, chunk, piece);
                lba += p.sectors();
                left -= piece;
            }
            break;
        }
        case kDontCare:
            // No data follows a don't-care header, so only the LBA moves.
            lba += sectors_of(expanded);
            if (walker.skip)
                walker.skip(chunk, expanded);
            break;
        // The 4-byte checksum is read and discarded to keep the source aligned on the next chunk
        // header; the LBA does not move.
        case kCrc32: {
            uint8_t ignored[4];
            if (!source(ignored, sizeof ignored))
                return fail(WalkResult::DataShort, chunk, 4);
            outcome.sourceOffset += sizeof ignored;
            break;
        }
        // An unknown type consumes only its header, matching check_layout, which treats it as a
        // bare 12-byte chunk.
        default:
            break;
        }
    }
    return outcome;
}

LayoutCheck check_layout(const FileHeader &header, uint64_t imageBytes, const ReadAt &readAt, uint64_t firstLba,
                         uint64_t endLba)
{
    LayoutCheck check;
    // Set before any check so that describe can report it whatever the problem.
    check.headerBlocks = header.blocks;
    // The walk hands out 32-bit LBAs and stops at 2^32: what lies past it is refused here, before any write.
    endLba = std::min<uint64_t>(endLba, uint64_t(1) << 32);
    check.roomEnd = endLba;
    // Offsets count from the image's first byte; the chunk table follows the file header.
    uint64_t offset = kFileHeaderBytes;
    uint64_t lba = firstLba;
    uint64_t blocks = 0;
    // This guard also keeps imageBytes - offset below from going negative.
    if (imageBytes < kFileHeaderBytes) {
        check.problem = LayoutProblem::CutShort;
        return check;
    }
    for (uint32_t chunk = 1; chunk <= header.chunks; ++chunk) {
        check.chunk = chunk;
        uint8_t raw[kChunkHeaderBytes];
        // The remaining length is checked first, so readAt is never asked to read past imageBytes.
        if (imageBytes - offset < sizeof raw || !readAt(offset, raw, sizeof raw)) {
            check.problem = LayoutProblem::CutShort;
            return check;
        }
        ChunkHeader c = parse_chunk_header(raw);
        const uint64_t expanded = static_cast<uint64_t>(c.blocks) * header.blockBytes;
        // What follows the header of each kind; an unknown kind is a bare header.
        uint64_t wanted = kChunkHeaderBytes;
        bool counts = true;
        switch (c.type) {
        case kRaw: wanted += expanded; break;
        case kFill: wanted += 4; break;
        case kDontCare: break;
        case kCrc32:
            wanted += 4;
            counts = false;
            break;
        default: counts = false; break;
        }
        bool known = c.type == kRaw || c.type == kFill || c.type == kDontCare || c.type == kCrc32;
        // With 4096-byte blocks, a raw chunk of 2 blocks must total 12 + 8192 = 8204 bytes; a CRC
        // chunk must total 16 and cover no blocks.
        if (known && (c.totalBytes != wanted || (c.type == kCrc32 && c.blocks != 0))) {
            check.problem = LayoutProblem::BadChunkSize;
            check.type = c.type;
            check.totalBytes = c.totalBytes;
            return check;
        }
        if (imageBytes - offset < wanted) {
            check.problem = LayoutProblem::CutShort;
            return check;
        }
        offset += wanted;
        // CRC and unknown chunks neither add blocks nor move the LBA, as in walk.
        if (!counts)
            continue;
        blocks += c.blocks;
        lba += sectors_of(expanded);
        // A chunk may end exactly at endLba: from LBA 0 with endLba 16, an 8 KiB chunk ends at 16
        // and passes.
        if (lba > endLba) {
            check.problem = LayoutProblem::PastEnd;
            check.endLba = lba;
            return check;
        }
    }
    // Chunk 0 marks a mismatch of the whole table rather than of one chunk.
    if (blocks != header.blocks) {
        check.problem = LayoutProblem::BlocksDiffer;
        check.chunk = 0;
        check.chunkBlocks = blocks;
    }
    return check;
}

LayoutCheck check_file_layout(FILE *file, const FileHeader &header, uint64_t fileBytes, uint64_t firstLba,
                              uint64_t endLba)
{
    // Saved so the caller's position survives the seeks done by the reads; ftello gives -1 on
    // failure.
    const off_t start = ftello(file);
    LayoutCheck check = check_layout(
        header, fileBytes,
        [file](uint64_t offset, void *buffer, size_t length) {
            return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(buffer, 1, length, file) == length;
        },
        firstLba, endLba);
    // Failing to restore the position turns only a passing check into CutShort; a problem already
    // found stays the one reported.
    if ((start < 0 || fseeko(file, start, SEEK_SET) != 0) && check.ok())
        check.problem = LayoutProblem::CutShort;
    return check;
}

std::string describe(const LayoutCheck &check)
{
    char text[160];
    switch (check.problem) {
    case LayoutProblem::None:
        return std::string();
    case LayoutProblem::CutShort:
        snprintf(text, sizeof text, "Sparse image is cut short in chunk %u", check.chunk);
        break;
    case LayoutProblem::BadChunkSize:
        snprintf(text, sizeof text, "Sparse image chunk %u has a wrong size,type=0x%x,size=%u", check.chunk,
                 static_cast<unsigned>(check.type), check.totalBytes);
        break;
    case LayoutProblem::BlocksDiffer:
        snprintf(text, sizeof text, "Sparse image chunks add up to %llu blocks,the header says %llu",
                 static_cast<unsigned long long>(check.chunkBlocks),
                 static_cast<unsigned long long>(check.headerBlocks));
        break;
    case LayoutProblem::PastEnd:
        snprintf(text, sizeof text, "Sparse image chunk %u ends at 0x%llx,past the partition end 0x%llx", check.chunk,
                 static_cast<unsigned long long>(check.endLba), static_cast<unsigned long long>(check.roomEnd));
        break;
    }
    // Every case other than None fills text before breaking, and snprintf truncates a line that
    // would overflow the 160 bytes.
    return text;
}

bool FileSource::operator()(void *buffer, size_t length)
{
    size_t got = fread(buffer, 1, length, file);
    if (got == length)
        return true;
    // A plain end of file leaves lastErrno 0; errno is kept only when the stream reports an error.
    lastErrno = ferror(file) ? errno : 0;
    return false;
}

}  // namespace sparse
