// Android sparse images: the chunk-table check, and the walk it lets through, which must never hand out
// a piece outside the room it was checked against.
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
    walker.piece = [&](const sparse::Piece &piece) {
        if (piece.lba < first || piece.lba + static_cast<uint64_t>(piece.sectors()) > end)
            abort();
        return ++pieces < 64;  // a long fill says nothing new after a few pieces
    };
    walker.writeZeroFill = (data[8] & 1) != 0;
    sparse::walk(header, source, first, 4096, walker);
    return 0;
}
