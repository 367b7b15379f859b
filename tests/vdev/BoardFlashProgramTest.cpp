// LBA writes go through the loader's block layer and replace the old bytes on every storage; raw sector
// writes reach raw NAND and SPI NAND below it, where a sector is programmed once between erases.
// forgiving=yes lets raw NAND AND a raw write into a programmed sector, as this model once did.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/vdev/BoardHost.hpp"

using vdevtest::TestBoard;
using namespace vdevtest::flows;

namespace {

std::vector<uint8_t> sector528(uint8_t data, uint8_t spare)
{
    std::vector<uint8_t> s(528, data);
    std::fill(s.begin() + 512, s.end(), spare);
    return s;
}

int erase_lba(TestBoard &t, uint32_t lba, uint16_t count)
{
    return t.command(TestBoard::cb(0x25, 0, lba, count), 10, false, 0).status;
}

// Raw NAND of 32M: blocks of 256 sectors, pages of 4, the LBA view from block 64; raw address A is
// physical sector A, so LBA n is raw address kView + n.
constexpr uint32_t kView = 64 * 256;

TEST(BoardFlashProgram, AnLbaWriteReplacesTheOldBytesOnEveryStorage)
{
    const char *specs[] = {
        "port=1-2,storage=nor,size=16M",   "port=1-2,storage=nand,size=32M",
        "port=1-2,storage=spinand,size=32M", "port=1-2,storage=emmc,size=16M",
        "port=1-2,storage=sd,size=16M,erased=0xff", "port=1-2,storage=nand,size=32M,forgiving=yes",
    };
    for (const char *spec : specs) {
        TestBoard t(spec);
        ASSERT_EQ(write_lba(t, 300, 0x0F, 2).status, 0) << spec;
        EXPECT_EQ(write_lba(t, 300, 0xF0, 2).status, 0) << spec;
        EXPECT_EQ(read_lba(t, 300), std::vector<uint8_t>(512, 0xF0)) << spec;
        EXPECT_EQ(read_lba(t, 301), std::vector<uint8_t>(512, 0xF0)) << spec;
        // Over a run whose middle sector alone was written: every sector of the command takes its bytes.
        ASSERT_EQ(write_lba(t, 12, 0x22).status, 0) << spec;
        EXPECT_EQ(write_lba(t, 10, 0x33, 4).status, 0) << spec;
        for (uint32_t lba = 10; lba < 14; ++lba)
            EXPECT_EQ(read_lba(t, lba), std::vector<uint8_t>(512, 0x33)) << spec << " LBA " << lba;
        EXPECT_TRUE(t.lines({"failed="}).empty()) << spec;
        // An LBA erase still erases.
        ASSERT_EQ(erase_lba(t, 300, 2), 0) << spec;
        EXPECT_TRUE(erased(read_lba(t, 301), std::string(spec).find("emmc") != std::string::npos ? 0x00 : 0xFF))
            << spec;
    }
}

TEST(BoardFlashProgram, RawSectorWritesMeetTheChipsOnlyOnRawNand)
{
    struct Case {
        const char *spec;
        uint32_t address;  // a raw sector of an erased block
        int secondStatus;
        uint8_t data, spare;  // after 0x0F/0x3C then 0xF0/0xC3
    };
    const Case cases[] = {
        {"port=1-2,storage=nand,size=32M", 5 * 256, 1, 0x0F, 0x3C},  // refused, the old bytes stay
        {"port=1-2,storage=spinand,size=32M", 5 * 256, 1, 0x0F, 0x3C},
        {"port=1-2,storage=nand,size=32M,forgiving=yes", 5 * 256, 0, 0x00, 0x00},  // ANDed, as it always was
        {"port=1-2,storage=nand,size=32M", kView + 8, 1, 0x0F, 0x3C},              // inside the LBA view too
        // Flat storages: raw sector A is LBA A, replaced; no spare bytes kept.
        {"port=1-2,storage=nor,size=16M", 9000, 0, 0xF0, 0xFF},
        {"port=1-2,storage=emmc,size=16M", 9000, 0, 0xF0, 0xFF},
    };
    for (const auto &c : cases) {
        TestBoard t(c.spec);
        ASSERT_EQ(write_raw(t, c.address, sector528(0x0F, 0x3C)).status, 0) << c.spec;
        EXPECT_EQ(write_raw(t, c.address, sector528(0xF0, 0xC3)).status, c.secondStatus) << c.spec;
        EXPECT_EQ(read_raw(t, c.address), sector528(c.data, c.spare)) << c.spec;
        EXPECT_EQ(t.lines({"op=05", "failed=not-erased"}).size(), c.secondStatus ? 1u : 0u) << c.spec;
    }
    // A 512-byte raw write programs the sector too, spare bytes left erased.
    TestBoard t("port=1-2,storage=nand,size=32M");
    ASSERT_EQ(t.command(TestBoard::cb(0x05, 0, 6 * 256, 1), 10, false, 512, std::vector<uint8_t>(512, 0x11)).status, 0);
    EXPECT_EQ(read_raw(t, 6 * 256), sector528(0x11, 0xFF));
    EXPECT_EQ(write_raw(t, 6 * 256, sector528(0x11, 0x00)).status, 1);
}

// Below the block layer an LBA-written sector is programmed: a raw write there is refused. An LBA write
// over a raw-written sector replaces it whole, spare bytes included.
TEST(BoardFlashProgram, LbaAndRawWritesMeetOnTheSameNandSectors)
{
    for (const char *spec : {"port=1-2,storage=nand,size=32M", "port=1-2,storage=spinand,size=32M"}) {
        TestBoard t(spec);
        ASSERT_EQ(write_lba(t, 5, 0x0F).status, 0) << spec;
        EXPECT_EQ(write_raw(t, kView + 5, sector528(0xF0, 0xF0)).status, 1) << spec;
        EXPECT_EQ(read_raw(t, kView + 5), sector528(0x0F, 0xFF)) << spec;

        ASSERT_EQ(write_raw(t, kView + 8, sector528(0x0F, 0x3C)).status, 0) << spec;
        EXPECT_EQ(write_lba(t, 8, 0xF0).status, 0) << spec;
        EXPECT_EQ(read_raw(t, kView + 8), sector528(0xF0, 0xFF)) << spec;
        EXPECT_EQ(write_raw(t, kView + 8, sector528(0x0F, 0x0F)).status, 1) << spec;
    }
}

TEST(BoardFlashProgram, NandRawWritesTheSectorsBeforeTheFirstProgrammedOne)
{
    TestBoard t("port=1-2,storage=nand,size=32M");
    // The first sector of the command is written, the programmed second one stops it.
    ASSERT_EQ(write_raw(t, 4 * 256 + 1, sector528(0x55, 0x55)).status, 0);
    std::vector<uint8_t> two = sector528(0x66, 0x66);
    two.insert(two.end(), two.begin(), two.end());
    EXPECT_EQ(write_raw(t, 4 * 256, two).status, 1);
    EXPECT_EQ(read_raw(t, 4 * 256), sector528(0x66, 0x66));
    EXPECT_EQ(read_raw(t, 4 * 256 + 1), sector528(0x55, 0x55));
    // Bad blocks still refuse as bad blocks.
    TestBoard bad("port=1-2,storage=nand,size=32M,bad_blocks=7");
    EXPECT_EQ(write_raw(bad, 7 * 256, sector528(0x01, 0x01)).status, 1);
    EXPECT_EQ(bad.lines({"op=05", "failed=range-or-bad-block"}).size(), 1u);
}

TEST(BoardFlashProgram, EveryEraseOfNandMakesItWritableAgain)
{
    // What each erase reaches, and a sector inside it: LBA 0 is physical block 64 (the LBA view's first).
    struct Case {
        const char *what;
        std::function<int(TestBoard &)> erase;
        bool reachesLba300;  // in the view's second block
    };
    const Case cases[] = {
        {"block erase 0x06", [](TestBoard &t) { return erase_blocks(t, 0x06, 64, 1); }, false},
        {"LBA-view block erase 0x0B", [](TestBoard &t) { return erase_blocks(t, 0x0B, 0, 1); }, false},
        {"LBA erase 0x25", [](TestBoard &t) { return erase_lba(t, 0, 256); }, false},
        {"low-level format", [](TestBoard &t) { return poll_until_ready(t, 0xFD) > 0 ? 0 : -1; }, true},
    };
    for (const auto &c : cases) {
        TestBoard t("port=1-2,storage=nand,size=32M,cs_mask=0x03");
        ASSERT_EQ(write_lba(t, 5, 0x0F).status, 0) << c.what;
        ASSERT_EQ(write_raw(t, kView + 8, sector528(0x0F, 0x0F)).status, 0) << c.what;
        ASSERT_EQ(write_lba(t, 300, 0x0F).status, 0) << c.what;
        ASSERT_EQ(write_raw(t, kView + 5, sector528(0xF0, 0xF0)).status, 1) << c.what;
        ASSERT_EQ(c.erase(t), 0) << c.what;
        EXPECT_TRUE(erased(read_lba(t, 5))) << c.what;
        EXPECT_EQ(write_raw(t, kView + 5, sector528(0xF0, 0xF0)).status, 0) << c.what;
        EXPECT_EQ(read_lba(t, 5), std::vector<uint8_t>(512, 0xF0)) << c.what;
        EXPECT_EQ(write_raw(t, kView + 8, sector528(0xF0, 0xF0)).status, 0) << c.what;
        EXPECT_EQ(read_raw(t, kView + 8), sector528(0xF0, 0xF0)) << c.what;
        EXPECT_EQ(write_raw(t, kView + 300, sector528(0xF0, 0xF0)).status, c.reachesLba300 ? 0 : 1) << c.what;
        // Written again since the erase: programmed again.
        EXPECT_EQ(write_raw(t, kView + 5, sector528(0xF0, 0xF0)).status, 1) << c.what;
    }
    // Chip select 1 has its own blocks: erasing block 64 there leaves chip select 0 programmed.
    TestBoard t("port=1-2,storage=nand,size=32M,cs_mask=0x03");
    ASSERT_EQ(write_lba(t, 5, 0x0F).status, 0);
    ASSERT_EQ(erase_blocks(t, 0x06, 64, 1, 1), 0);
    EXPECT_EQ(write_raw(t, kView + 5, sector528(0xF0, 0xF0)).status, 1);
}

TEST(BoardFlashProgram, WhatAnImageHoldsCountsAsProgrammed)
{
    testsupport::TempDir dir;
    const std::string image = dir.file("nand.img");
    const std::string spec = "port=1-2,storage=nand,size=32M,image=" + image;
    {
        TestBoard t(spec);
        ASSERT_EQ(write_lba(t, 0, 0x12).status, 0);
        ASSERT_EQ(write_raw(t, 3 * 256, sector528(0xFF, 0x00)).status, 0);  // programmed only in its spare bytes
        ASSERT_EQ(write_lba(t, 1, 0xFF).status, 0);                            // programmed with ones
    }
    {
        // Before the board opens the file, its content is the flash's state: a sector not all ones is programmed.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((kView + 20) * 512);
        file.put(0x7E);
        ASSERT_TRUE(file.good());
    }
    TestBoard t(spec);
    EXPECT_EQ(write_raw(t, kView + 0, sector528(0x12, 0xFF)).status, 1);
    EXPECT_EQ(write_raw(t, 3 * 256, sector528(0xFF, 0x00)).status, 1);
    EXPECT_EQ(write_raw(t, kView + 20, sector528(0x34, 0xFF)).status, 1);
    EXPECT_EQ(write_raw(t, kView + 19, sector528(0x34, 0xFF)).status, 0);
    // All ones reads as erased: nothing tells it from a sector never written.
    EXPECT_EQ(write_raw(t, kView + 1, sector528(0x56, 0xFF)).status, 0);
    EXPECT_EQ(read_lba(t, 1), std::vector<uint8_t>(512, 0x56));
    EXPECT_EQ(read_lba(t, 0), std::vector<uint8_t>(512, 0x12));
}

TEST(BoardFlashProgram, ForgivingIsABoardKeyForEveryStorage)
{
    testsupport::TempDir dir;
    const std::string file = dir.file("board.conf");
    {
        std::ofstream out(file);
        out << "forgiving = yes\n[storage]\ntype = emmc\n[storage]\ntype = nand\nsize = 32M\n[storage]\ntype = nor\n";
    }
    for (const std::string &spec : std::vector<std::string>{"file=" + file, "storage=nor,forgiving=no,forgiving=on"}) {
        vdev::BoardConfig config;
        std::string error;
        ASSERT_TRUE(vdev::parse_board_spec(spec, config, error)) << error;
        ASSERT_TRUE(vdev::finish_board_config(config, error)) << error;
        EXPECT_TRUE(config.forgiving) << spec;
        for (const auto &storage : config.storages)
            EXPECT_TRUE(storage.forgiving) << spec;
    }
    vdev::BoardConfig config;
    std::string error;
    ASSERT_TRUE(vdev::parse_board_spec("storage=nand", config, error) && vdev::finish_board_config(config, error));
    EXPECT_FALSE(config.storages[0].forgiving);
    EXPECT_FALSE(vdev::parse_board_spec("forgiving=maybe", config, error));
    EXPECT_EQ(error, "bad value for forgiving: 'maybe'");
}

}  // namespace
