// Where the IDBlock copies land: direct-LBA layouts, page spreading, NAND addresses and chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/ByteOrder.hpp"
#include "device/IDBlockPlacement.hpp"

using namespace idblock;

// Traced examples: "block LBA, larger than a block" rounds 1500 sectors up to two 1024-sector
// blocks. Length and distance become 2048 and the end is 1024 + 2048 + 2048 = 5120. With one of
// four page sectors used, 600 sectors spread to 2400, past the default distance of 1024, so the
// distance becomes 2560, the next multiple of 512.
TEST(IDBlockPlacement, DirectLayouts)
{
    struct Case {
        const char *name;
        DirectSettings settings;
        uint32_t first, distance, length, copies, end;
    } cases[] = {
        {"defaults", {208, 512}, 64, 1024, 208, 2, 1088 + 208},
        {"block LBA", {300, 1024, true}, 1024, 1024, 1024, 2, 3072},
        {"block LBA, larger than a block", {1500, 1024, true}, 1024, 2048, 2048, 2, 1024 + 2048 + 2048},
        {"NOR", {208, 128, false, true}, 64, 1088, 208, 2, 1152 + 208},
        {"NOR single", {208, 128, false, true, true}, 64, 1024, 208, 1, 64 + 208},
        {"NOR, small block LBA", {100, 128, true, true}, 128, 512, 128, 2, 128 + 512 + 128},
        {"pages of 4 with 2 used", {208, 512, false, false, false, 2, 4}, 64, 1024, 416, 2, 1088 + 416},
        {"pages pushing the distance", {600, 512, false, false, false, 1, 4}, 64, 2560, 2400, 2, 64 + 2400 + 2560},
        {"full pages do not spread", {208, 512, false, false, false, 4, 4}, 64, 1024, 208, 2, 1088 + 208},
    };
    for (const Case &c : cases) {
        auto layout = direct_layout(c.settings);
        ASSERT_TRUE(layout) << c.name;
        EXPECT_EQ(layout->first, c.first) << c.name;
        EXPECT_EQ(layout->distance, c.distance) << c.name;
        EXPECT_EQ(layout->length, c.length) << c.name;
        EXPECT_EQ(layout->copies, c.copies) << c.name;
        EXPECT_EQ(layout->endLba(), c.end) << c.name;
    }
    // A block-LBA setting with zero sectors per block yields an empty result.
    EXPECT_FALSE(direct_layout({208, 0, true}));
}

TEST(IDBlockPlacement, PageSpreadingKeepsUsedSectorsAndZerosTheRest)
{
    const uint32_t sectors = 5;
    std::vector<uint8_t> image(sectors * 512);
    for (uint32_t s = 0; s < sectors; ++s)
        std::memset(&image[s * 512], 'a' + s, 512);
    // 5 sectors with 2 of every 4 page sectors used need 3 pages, so each copy spans 12 sectors.
    auto layout = direct_layout({sectors, 64, false, false, false, 2, 4});
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->length, 12u);
    std::vector<uint8_t> spread = spread_over_pages(image.data(), sectors, 2, 4, layout->length);
    ASSERT_EQ(spread.size(), 12u * 512);
    // Sectors a to e land two per page, each followed by two zero sectors, and the last page holds
    // only e. Byte 100 of every sector is checked.
    const char expected[] = "ab\0\0cd\0\0e\0\0\0";
    for (uint32_t s = 0; s < 12; ++s)
        EXPECT_EQ(spread[s * 512 + 100], static_cast<uint8_t>(expected[s])) << s;
}

// Traced: each 64-sector block offers 20 used sectors, split into chunks of 16 and 4. 45 sectors
// need blocks 7, 8 and 9, the last holding the remaining 5. With no used sectors per block nothing
// can be placed.
TEST(IDBlockPlacement, NandChunksStayInsideTheUsedPartOfABlock)
{
    // 64-sector blocks of which 20 are used, 45 IDBlock sectors from block 7, chunks of at most 16.
    std::vector<SectorChunk> chunks = nand_chunks(7, 45, 64, 20, 16);
    std::vector<SectorChunk> expected = {
        {0, 7 * 64, 16}, {16, 7 * 64 + 16, 4}, {20, 8 * 64, 16}, {36, 8 * 64 + 16, 4}, {40, 9 * 64, 5}};
    ASSERT_EQ(chunks.size(), expected.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].firstSector, expected[i].firstSector) << i;
        EXPECT_EQ(chunks[i].address, expected[i].address) << i;
        EXPECT_EQ(chunks[i].count, expected[i].count) << i;
    }
    EXPECT_TRUE(nand_chunks(0, 10, 64, 0, 16).empty());
}

TEST(IDBlockPlacement, OldSizeFromSectors0And1)
{
    std::vector<uint8_t> s0(512), s1(512);
    // Sector 0 gives 8 data sectors at byte 506 and a total of 204 at byte 508. That makes a code
    // part of 196 and an IDBlock of 208 sectors.
    put_le16(&s0[506], 8);
    put_le16(&s0[508], 204);
    OldSize size = old_idblock_size(s0.data(), s1.data());
    EXPECT_EQ(size.dataSectors, 8u);
    EXPECT_EQ(size.codeSectors, 196u);
    EXPECT_EQ(size.idbSectors, 208u);

    // Bytes 96 and 98 of sector 1 give an offset and a length. The cases show the length added,
    // rounded up to 4, only for offset 208 and a length of 1 to 512. So 1 gives 212, 5 gives 216
    // and 512 gives 720, while 513, offset 207 or length 0 leave 208.
    struct Case {
        uint16_t offset, length;
        uint32_t sectors;
    } cases[] = {{208, 1, 212}, {208, 5, 216}, {208, 512, 720}, {208, 513, 208}, {207, 1, 208}, {208, 0, 208}};
    for (const Case &c : cases) {
        put_le16(&s1[96], c.offset);
        put_le16(&s1[98], c.length);
        EXPECT_EQ(old_idblock_size(s0.data(), s1.data()).idbSectors, c.sectors) << c.offset << "/" << c.length;
    }
    put_le16(&s0[508], 4);  // a damaged sector 0 never yields a negative code size
    EXPECT_EQ(old_idblock_size(s0.data(), nullptr).codeSectors, 0u);
}

TEST(IDBlockPlacement, OperationKinds)
{
    // Kinds 5, 10, 14 and 17 rewrite without moving, and 1, 2 and 20 rewrite and may move. Kinds
    // 0, 3, 6 and 21 do not rewrite.
    for (int kind : {5, 10, 14, 17}) {
        EXPECT_TRUE(operation_kind_rule(kind).rewrite) << kind;
        EXPECT_FALSE(operation_kind_rule(kind).mayMove) << kind;
    }
    for (int kind : {1, 2, 20}) {
        EXPECT_TRUE(operation_kind_rule(kind).rewrite) << kind;
        EXPECT_TRUE(operation_kind_rule(kind).mayMove) << kind;
    }
    for (int kind : {0, 3, 6, 21})
        EXPECT_FALSE(operation_kind_rule(kind).rewrite) << kind;
}
