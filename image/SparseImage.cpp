#include "image/SparseImage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ByteOrder.hpp"

namespace sparse {

FileHeader parse_file_header(const uint8_t *b)
{
    return {get_le32(b), get_le32(b + 12), get_le32(b + 16), get_le32(b + 20)};
}

ChunkHeader parse_chunk_header(const uint8_t *b) { return {get_le16(b), get_le32(b + 4), get_le32(b + 8)}; }

namespace {

uint32_t sectors_of(uint64_t bytes) { return static_cast<uint32_t>((bytes + 511) / 512); }

void fill_words(uint8_t *buffer, uint32_t bytes, uint32_t value)
{
    uint8_t word[4];
    put_le32(word, value);
    // Doubling copies run at memory speed; the tail past the last whole word stays zero.
    uint32_t whole = bytes / 4 * 4;
    if (whole == 0)
        return;
    std::memcpy(buffer, word, 4);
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
    outcome.sourceOffset = kFileHeaderBytes;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[pieceBytes]);
    uint32_t lba = firstLba;
    auto fail = [&](WalkResult result, uint32_t chunk, uint32_t piece) {
        outcome.result = result;
        outcome.chunk = chunk;
        outcome.pieceBytes = piece;
        outcome.lba = lba;
        return outcome;
    };
    auto fits = [&](uint32_t piece) { return static_cast<uint64_t>(lba) + sectors_of(piece) <= walker.endLba; };
    for (uint32_t chunk = 1; chunk <= header.chunks; ++chunk) {
        uint8_t raw[kChunkHeaderBytes];
        if (!source(raw, sizeof raw))
            return fail(WalkResult::ChunkHeaderShort, chunk, 0);
        outcome.sourceOffset += sizeof raw;
        ChunkHeader c = parse_chunk_header(raw);
        uint64_t expanded = static_cast<uint64_t>(c.blocks) * header.blockBytes;
        switch (c.type) {
        case kRaw: {
            if (c.totalBytes < kChunkHeaderBytes)
                return fail(WalkResult::DataShort, chunk, 0);
            uint64_t left = c.totalBytes - kChunkHeaderBytes;
            while (left > 0) {
                uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, pieceBytes));
                if (!fits(piece))
                    return fail(WalkResult::PastEnd, chunk, piece);
                std::memset(buffer.get(), 0, sectors_of(piece) * 512ull);
                if (!source(buffer.get(), piece))
                    return fail(WalkResult::DataShort, chunk, piece);
                outcome.sourceOffset += piece;
                Piece p{chunk, kRaw, lba, buffer.get(), piece};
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
                if (piece != filled) {
                    std::memset(buffer.get(), 0, sectors_of(piece) * 512ull);
                    fill_words(buffer.get(), piece, fill);
                    filled = piece;
                }
                Piece p{chunk, kFill, lba, buffer.get(), piece};
                if (!walker.piece(p))
                    return fail(WalkResult::Stopped, chunk, piece);
                lba += p.sectors();
                left -= piece;
            }
            break;
        }
        case kDontCare:
            lba += sectors_of(expanded);
            if (walker.skip)
                walker.skip(chunk, expanded);
            break;
        case kCrc32: {
            uint8_t ignored[4];
            if (!source(ignored, sizeof ignored))
                return fail(WalkResult::DataShort, chunk, 4);
            outcome.sourceOffset += sizeof ignored;
            break;
        }
        default:
            break;
        }
    }
    return outcome;
}

bool FileSource::operator()(void *buffer, size_t length)
{
    size_t got = fread(buffer, 1, length, file);
    if (got == length)
        return true;
    lastErrno = ferror(file) ? errno : 0;
    return false;
}

}  // namespace sparse
