// Sparse images built chunk by chunk from the format's layout, for the chunk kinds img2simg never writes
// and for hostile chunk tables. Header-only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteOrder.hpp"

namespace testsupport {

class SparseBuilder {
public:
    explicit SparseBuilder(uint32_t blockBytes) : m_blockBytes(blockBytes) {}
    SparseBuilder &raw(const std::string &data)
    {
        return chunk(0xCAC1, static_cast<uint32_t>(data.size() / m_blockBytes), data);
    }
    SparseBuilder &fill(uint32_t blocks, uint32_t value)
    {
        std::string v(4, '\0');
        put_le32(reinterpret_cast<uint8_t *>(v.data()), value);
        return chunk(0xCAC2, blocks, v);
    }
    SparseBuilder &dontCare(uint32_t blocks) { return chunk(0xCAC3, blocks, ""); }
    SparseBuilder &crc() { return chunk(0xCAC4, 0, "\x12\x34\x56\x78"); }
    // Any chunk header, its fields as given, followed by data.
    SparseBuilder &chunk(uint16_t type, uint32_t blocks, const std::string &data, uint32_t totalBytes = 0)
    {
        std::string head(12, '\0');
        auto *h = reinterpret_cast<uint8_t *>(head.data());
        put_le16(h, type);
        put_le32(h + 4, blocks);
        put_le32(h + 8, totalBytes != 0 ? totalBytes : static_cast<uint32_t>(12 + data.size()));
        m_body += head + data;
        if (type == 0xCAC1 || type == 0xCAC2 || type == 0xCAC3)
            m_blocks += blocks;
        ++m_chunks;
        return *this;
    }
    // The header's block count when it is to differ from what the chunks add up to.
    SparseBuilder &headerBlocks(uint32_t blocks)
    {
        m_headerBlocks = blocks;
        m_headerBlocksSet = true;
        return *this;
    }
    std::string build(uint32_t headerSize = 28) const
    {
        std::string header(28, '\0');
        auto *h = reinterpret_cast<uint8_t *>(header.data());
        put_le32(h, 0xED26FF3A);
        put_le16(h + 4, 1);
        put_le16(h + 8, static_cast<uint16_t>(headerSize));
        put_le16(h + 10, 12);
        put_le32(h + 12, m_blockBytes);
        put_le32(h + 16, m_headerBlocksSet ? m_headerBlocks : static_cast<uint32_t>(m_blocks));
        put_le32(h + 20, m_chunks);
        return header + m_body;
    }

private:
    uint32_t m_blockBytes;
    uint64_t m_blocks = 0;
    uint32_t m_headerBlocks = 0;
    bool m_headerBlocksSet = false;
    uint32_t m_chunks = 0;
    std::string m_body;
};

}  // namespace testsupport

namespace testsupport {

// Chunk tables that must be refused before anything is erased or written, for a partition of 0x8000
// sectors at 0xC000 (blocks of 4096 bytes, 8 sectors), with the reason each is refused for.
struct HostileSparse {
    const char *name;
    std::string image;
    std::string reason;
};
inline std::vector<HostileSparse> hostile_sparse_images()
{
    std::string block(4096, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + 3);
    const std::string two = block + block;
    return {
        // 2^32 - 0xC000 sectors skipped: a 32-bit LBA wraps to 0, and the fill lands on sectors 0-7.
        {"wrap-around skip", SparseBuilder(4096).dontCare(0x1FFFE800).fill(1, 0xA5A5A5A5).headerBlocks(1).build(),
         "Sparse image chunk 1 ends at 0x100000000,past the partition end 0x14000"},
        {"more blocks than the header", SparseBuilder(4096).raw(two).headerBlocks(1).build(),
         "Sparse image chunks add up to 2 blocks,the header says 1"},
        {"fewer blocks than the header", SparseBuilder(4096).raw(two).headerBlocks(5).build(),
         "Sparse image chunks add up to 2 blocks,the header says 5"},
        {"raw chunk past the end", SparseBuilder(4096).dontCare(0xFFF).raw(two).headerBlocks(1).build(),
         "Sparse image chunk 2 ends at 0x14008,past the partition end 0x14000"},
        {"cut inside a chunk", SparseBuilder(4096).raw(two).build().substr(0, 28 + 12 + 4096),
         "Sparse image is cut short in chunk 1"},
        {"raw chunk of a wrong size", SparseBuilder(4096).chunk(0xCAC1, 1, block.substr(0, 100)).build(),
         "Sparse image chunk 1 has a wrong size,type=0xcac1,size=112"},
    };
}

}  // namespace testsupport
