// Android sparse images: the chunk-table check, and the walk it lets through, which must never hand out
// a piece outside the room it was checked against, must read every chunk it was promised, and must end
// where the header says the image ends. Also the tail erase of the partition the image lands in.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/ByteOrder.hpp"
#include "image/SparseImage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sparse::kFileHeaderBytes)
        return 0;
    const sparse::FileHeader header = sparse::parse_file_header(data);
    // The room comes from the header's unused version bytes, so the fuzzer reaches both ends of it.
    const uint32_t first = get_le32(data + 4) & 0xFFFFFF00u;
    const uint64_t end = static_cast<uint64_t>(first) + header.expandedBytes() / 512;
    sparse::ReadAt readAt = [&](uint64_t offset, void *buffer, size_t length) {
        if (offset > size || size - offset < length)
            return false;
        memcpy(buffer, data + offset, length);
        return true;
    };
    const sparse::LayoutCheck check = sparse::check_layout(header, size, readAt, first, end);
    (void)sparse::describe(check);
    if (!check.ok())
        return 0;
    size_t position = sparse::kFileHeaderBytes;
    sparse::Source source = [&](void *buffer, size_t length) {
        if (size - position < length)
            return false;
        memcpy(buffer, data + position, length);
        position += length;
        return true;
    };
    sparse::Walker walker;
    uint64_t pieces = 0;
    uint64_t next = first;  // where the walk stands after what it has handed out
    walker.piece = [&](const sparse::Piece &piece) {
        if (piece.lba < first || piece.lba + static_cast<uint64_t>(piece.sectors()) > end || piece.lba != next)
            abort();
        next = piece.lba + static_cast<uint64_t>(piece.sectors());
        return ++pieces < 4096;  // a long fill says nothing new after a while
    };
    walker.skip = [&](uint32_t, uint64_t bytes) { next += (bytes + 511) / 512; };
    walker.writeZeroFill = (data[8] & 1) != 0;
    const sparse::WalkOutcome outcome = sparse::walk(header, source, first, 4096, walker);
    // The check read every chunk header and its data, so only the walker itself may stop the walk.
    if (outcome.result != sparse::WalkResult::Done && outcome.result != sparse::WalkResult::Stopped)
        abort();
    // The chunks add up to the header's blocks: a finished walk ends at the image's last sector.
    if (outcome.result == sparse::WalkResult::Done && header.blockBytes % 512 == 0 &&
        next != first + header.expandedBytes() / 512)
        abort();

    // The tail erase stays inside the partition and reaches its end. The partition comes from the unused
    // checksum field and the version byte the room leaves over: ends just before, at and past its start.
    const uint32_t target = get_le32(data + 24);
    const uint32_t partEnd = target + static_cast<uint32_t>(static_cast<int8_t>(data[4]) * 2);
    const sparse::LbaRange tail = sparse::tail_erase_range(target, partEnd);
    if (tail.count > sparse::kTailEraseSectors ||
        (tail.count > 0 && (tail.first < target || static_cast<uint64_t>(tail.first) + tail.count != partEnd)) ||
        (partEnd > target && tail.count != std::min<uint64_t>(partEnd - target, sparse::kTailEraseSectors)))
        abort();
    return 0;
}
