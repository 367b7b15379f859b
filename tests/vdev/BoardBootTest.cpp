// The boot ROM of the board model at a reset: which IDBlock copy it runs, and on which storage the
// board comes back.
#include <gtest/gtest.h>

#include <cstring>

#include "image/Checksum.hpp"
#include "tests/vdev/BoardHost.hpp"
#include "vdev/model/DeviceCodecs.hpp"

using vdevtest::TestBoard;
using vdev::BoardMode;

namespace {

constexpr uint32_t kLoaderSectors = 8;

// A classic IDBlock of four header sectors and eight loader sectors, checksums as the product writes them.
std::vector<uint8_t> idblock()
{
    std::vector<uint8_t> block = vdevtest::idblock_head();
    std::vector<uint8_t> loader(kLoaderSectors * 512);
    for (size_t i = 0; i < loader.size(); ++i)
        loader[i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t s0[512], s2[512];
    memcpy(s0, &block[0], 512);
    memcpy(s2, &block[1024], 512);
    Rc4Scramble(s0, 512);
    Rc4Scramble(s2, 512);
    s0[508] = kLoaderSectors;
    uint16_t crc0 = Crc16Xmodem(s0, 512);
    uint32_t crc = Crc32Boot(loader.data(), loader.size());
    memcpy(s2 + 494, &crc0, 2);
    memcpy(s2 + 498, &crc, 4);
    Rc4Scramble(s0, 512);
    Rc4Scramble(s2, 512);
    memcpy(&block[0], s0, 512);
    memcpy(&block[1024], s2, 512);
    block.insert(block.end(), loader.begin(), loader.end());
    return block;
}

int write_lba(TestBoard &t, uint32_t lba, const std::vector<uint8_t> &data)
{
    auto count = static_cast<uint16_t>(data.size() / 512);
    return t.command(TestBoard::cb(0x15, 0, lba, count), 10, false, static_cast<uint32_t>(data.size()), data).status;
}

// The note of the reset's trace line, from "reset=" on.
std::string reset_and_note(TestBoard &t, uint8_t subCode = 0)
{
    EXPECT_EQ(t.command(TestBoard::cb(0xFF, subCode), 6, false, 0).status, 0);
    t.wait(1000);
    auto lines = t.lines({"cbw op=ff "});
    return lines.empty() ? "" : lines.back().substr(lines.back().find("reset="));
}

}  // namespace

TEST(BoardBoot, TheBootCrcIsTheBoardsOwn)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vdev::device_crc32_boot(0, check, sizeof check), 0x889A9615u);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(vdev::device_crc32_boot(vdev::device_crc32_boot(0, abc, 1), abc + 1, 2), 0x3A06543Eu);
}

// Every header sector and every loader sector counts: one changed byte anywhere in the first copy sends
// the boot ROM to the second, and with both broken the board stays in mask ROM.
TEST(BoardBoot, TheBootRomRunsTheFirstCopyWhoseChecksumsHold)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> damaged;  // sectors of the copies (LBA) with one byte changed
        uint32_t offset;                // the byte of each
        const char *note;
    } cases[] = {
        {"intact", {}, 0, "reset=loader idblock=emmc:64"},
        {"sector 0", {64}, 200, "reset=loader idblock=emmc:1088"},
        {"sector 1", {65}, 200, "reset=loader idblock=emmc:1088"},
        {"sector 2's CRC of sector 3", {66}, 510, "reset=loader idblock=emmc:1088"},
        {"sector 2's loader CRC", {66}, 500, "reset=loader idblock=emmc:1088"},
        {"sector 3", {67}, 200, "reset=loader idblock=emmc:1088"},
        {"first loader sector", {68}, 0, "reset=loader idblock=emmc:1088"},
        {"last loader sector", {64 + 4 + kLoaderSectors - 1}, 511, "reset=loader idblock=emmc:1088"},
        // Sector 2 carries no checksum of its own, and what follows the loader is not the IDBlock's.
        {"sector 2's chip information", {66}, 200, "reset=loader idblock=emmc:64"},
        {"past the loader", {64 + 4 + kLoaderSectors}, 0, "reset=loader idblock=emmc:64"},
        {"both copies", {70, 1088 + 3}, 100, "reset=maskrom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard t("port=1-2,mode=loader,unplug_ms=1,replug_ms=1");
        for (uint32_t lba : {64u, 1088u})
            ASSERT_EQ(write_lba(t, lba, idblock()), 0);
        for (uint32_t lba : c.damaged) {
            std::vector<uint8_t> sector = t.command(TestBoard::cb(0x14, 0, lba, 1), 10, true, 512).data;
            sector[c.offset] ^= 0x10;
            ASSERT_EQ(write_lba(t, lba, sector), 0);
        }
        EXPECT_EQ(reset_and_note(t), c.note);
        EXPECT_EQ(t.board->mode(), std::string(c.note) == "reset=maskrom" ? BoardMode::MaskRom : BoardMode::Loader);
    }
}

// Raw NAND keeps its copies block by block, written by raw sector with the spare bytes beside them.
TEST(BoardBoot, OnRawNandABrokenCopyInBlockZeroBootsTheCopyInBlockOne)
{
    TestBoard t("port=1-2,mode=loader,storage=nand,size=32M,unplug_ms=1,replug_ms=1");
    std::vector<uint8_t> image = idblock(), raw(image.size() / 512 * 528, 0xFF);
    for (size_t s = 0; s < image.size() / 512; ++s)
        std::copy(image.begin() + s * 512, image.begin() + (s + 1) * 512, raw.begin() + s * 528);
    auto count = static_cast<uint16_t>(raw.size() / 528);
    for (uint32_t block : {0u, 1u}) {
        if (block == 0)
            raw[5 * 528 + 7] ^= 0x01;  // a loader sector of the first copy
        ASSERT_EQ(t.command(TestBoard::cb(0x05, 0, block * 256, count), 10, false, static_cast<uint32_t>(raw.size()), raw)
                      .status,
                  0);
        raw[5 * 528 + 7] ^= block == 0 ? 0x01 : 0;
    }
    EXPECT_EQ(reset_and_note(t), "reset=loader idblock=nand:256");
}

// After a reset the board is on the storage it booted from, else on its first storage, whatever it was
// switched to before; reset_storage=last keeps the storage it was switched to.
TEST(BoardBoot, AResetComesBackOnTheBootStorage)
{
    testsupport::TempDir dir;
    std::string file = dir.file("board.cfg");
    testsupport::write_file(file, "[storage]\ntype = emmc\nsize = 8M\nimage = " + dir.file("e.img") +
                                      "\n[storage]\ntype = nor\nsize = 4M\nimage = " + dir.file("n.img") + "\n");
    struct Case {
        const char *keys;
        bool loaderOnNor;  // an IDBlock on the second storage only
        uint8_t subCode;
        size_t after;
    } cases[] = {
        {"", false, 3, 0},
        {"", false, 0, 0},  // no IDBlock anywhere: mask ROM on the first storage
        {"", true, 0, 1},   // booted from the second storage
        {"", true, 3, 0},
        {",reset_storage=last", false, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " " + std::to_string(c.subCode));
        std::remove(dir.file("e.img").c_str());
        std::remove(dir.file("n.img").c_str());
        TestBoard t(std::string("port=1-2,mode=loader,unplug_ms=1,replug_ms=1,file=") + file + c.keys);
        ASSERT_EQ(t.command(TestBoard::cb(0x2A, 9), 6, false, 0).status, 0);  // SPINOR
        if (c.loaderOnNor) {
            ASSERT_EQ(write_lba(t, 64, idblock()), 0);
        }
        reset_and_note(t, c.subCode);
        EXPECT_EQ(t.board->currentStorage(), c.after);
    }
}
