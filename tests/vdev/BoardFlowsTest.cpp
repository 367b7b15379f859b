// What the flashing flows rely on: where erases land, the IDBlock and the low-level format, the size
// the board reports, raw sector access on every storage, storage-dependent capability, boot timing,
// more storage kinds and the faults the failure paths need. Each case sends the flows' own commands.
#include <gtest/gtest.h>

#include "tests/vdev/BoardHost.hpp"

using vdev::BoardMode;
using vdev::SetupPacket;
using vdev::XferStatus;
using vdevtest::CommandResult;
using vdevtest::TestBoard;
using namespace vdevtest::flows;

namespace {

// 32M of raw NAND in 256-sector blocks: 256 blocks, the LBA view from block 64 (192 blocks).
const char *kNand = "port=1-2,mode=loader,storage=nand,size=32M";
constexpr uint32_t kBlock = 256;
constexpr uint32_t kViewBlocks = 192;

uint32_t le32_at(const std::vector<uint8_t> &data, size_t at)
{
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

BoardMode reset_and_boot(TestBoard &t)
{
    EXPECT_EQ(t.command(TestBoard::cb(0xFF, 0), 6, false, 0).status, 0);
    t.wait(1000);
    return t.board->mode();
}

TEST(BoardRawNand, TheReportedSizeTheUserAreaAndTheLbaViewAgree)
{
    TestBoard t(kNand);
    auto info = t.command(TestBoard::cb(0x1A), 6, true, 11);
    EXPECT_EQ(le32_at(info.data, 0), kViewBlocks * kBlock);
    auto user = t.command(TestBoard::cb(0x00, 0xF9), 6, true, 0);
    EXPECT_EQ(user.residue, kViewBlocks * kBlock);
    EXPECT_EQ(write_lba(t, kViewBlocks * kBlock - 1, 0x22).status, 0);
    EXPECT_EQ(write_lba(t, kViewBlocks * kBlock, 0x22).status, 1);
    // An LBA erase of the whole reported size (EL 0 -1) is accepted.
    EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 0, 32768), 10, false, 0).status, 0);
    EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 32768, kViewBlocks * kBlock - 32768), 10, false, 0).status, 0);
    EXPECT_TRUE(erased(read_lba(t, kViewBlocks * kBlock - 1)));
}

TEST(BoardRawNand, BlockErasesLandWhereEachFlowExpects)
{
    TestBoard t(kNand);
    std::vector<uint8_t> marker(528, 0x5A);
    // IDBlock copies in physical blocks 0-4, a raw marker in physical block 8, data in the LBA view.
    for (uint32_t b = 0; b < 5; ++b)
        ASSERT_EQ(write_raw(t, b * kBlock, idblock_raw()).status, 0);
    ASSERT_EQ(write_raw(t, 8 * kBlock, marker).status, 0);
    ASSERT_EQ(write_lba(t, 0, 0x11).status, 0);
    ASSERT_EQ(write_lba(t, 0x800, 0x22, 4).status, 0);   // block 8 of the view
    ASSERT_EQ(write_lba(t, 0xC00, 0x33).status, 0);      // block 12 of the view

    // UBI erase of T = 0x800, S = 0x400: 0x0B over blocks 8..11 of the view.
    EXPECT_EQ(erase_blocks(t, 0x0B, 0x800 / kBlock, 0x400 / kBlock), 0);
    EXPECT_TRUE(erased(read_lba(t, 0x800)));
    EXPECT_EQ(read_lba(t, 0xC00), std::vector<uint8_t>(512, 0x33));
    EXPECT_EQ(read_lba(t, 0), std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(read_raw(t, 8 * kBlock)[0], 0x5A);  // physical block 8 is not the view's block 8
    EXPECT_EQ(reset_and_boot(t), BoardMode::Loader);

    // IDBlock rewrite: 0x06 on a copy's physical block, the LBA view untouched.
    EXPECT_EQ(erase_blocks(t, 0x06, 2, 1), 0);
    EXPECT_TRUE(erased(read_raw(t, 2 * kBlock)));
    EXPECT_EQ(read_lba(t, 0), std::vector<uint8_t>(512, 0x11));

    // Whole-flash erase: 0x0B in runs of 16 over the reported block count; one run past the end
    // answers "erase failed", which that flow accepts, after erasing what is there.
    ASSERT_EQ(write_lba(t, (kViewBlocks - 1) * kBlock, 0x44).status, 0);
    for (uint32_t first = 0; first < kViewBlocks; first += 16)
        EXPECT_EQ(erase_blocks(t, 0x0B, first, 16), 0) << first;
    ASSERT_EQ(write_lba(t, (kViewBlocks - 1) * kBlock, 0x44).status, 0);
    EXPECT_EQ(erase_blocks(t, 0x0B, kViewBlocks - 2, 16), 1);
    EXPECT_TRUE(erased(read_lba(t, (kViewBlocks - 1) * kBlock)));
    EXPECT_TRUE(erased(read_lba(t, 0)));
    EXPECT_EQ(read_raw(t, 0)[0], idblock_raw()[0]);  // the IDBlock survives the whole-flash erase

    // Erase IDB: 0x06 over blocks 0-49, the way the erase-flash command removes the IDBlock.
    ASSERT_EQ(write_lba(t, 0, 0x11).status, 0);
    for (uint32_t first = 0; first < 48; first += 16)
        EXPECT_EQ(erase_blocks(t, 0x06, first, 16), 0);
    EXPECT_EQ(erase_blocks(t, 0x06, 48, 2), 0);
    EXPECT_EQ(read_lba(t, 0), std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(reset_and_boot(t), BoardMode::MaskRom);
}

TEST(BoardRawNand, SecondChipSelectsAreErasedFromTheSameBlockAsTheView)
{
    TestBoard t("port=1-2,mode=loader,storage=nand,size=32M,cs_mask=0x03");
    EXPECT_EQ(erase_blocks(t, 0x0B, 0, 16, 1), 0);
    EXPECT_EQ(erase_blocks(t, 0x0B, kViewBlocks - 1, 1, 1), 0);
    EXPECT_EQ(erase_blocks(t, 0x0B, kViewBlocks, 1, 1), 1);
    EXPECT_EQ(erase_blocks(t, 0x0B, 0, 1, 2), 1);  // no chip there
}

TEST(BoardFormat, TheLowLevelFormatSparesTheIdBlockAndRunsUnderADownloadedLoader)
{
    struct Case {
        const char *spec;
        bool rawIdBlock;
        uint32_t idBlockAt;  // raw address or LBA
        uint32_t dataLba;
        uint8_t erasedByte;
    };
    const Case cases[] = {
        {"port=1-2,mode=maskrom-loaded,storage=nand,size=32M", true, 0, 0, 0xFF},
        {"port=1-2,mode=loader,storage=nand,size=32M", true, 3 * kBlock, 100, 0xFF},
        {"port=1-2,mode=maskrom-loaded,storage=emmc,size=16M", false, 64, 8192, 0x00},
        {"port=1-2,mode=maskrom-loaded,storage=nor,size=16M", false, 1152, 9000, 0xFF},
    };
    for (const auto &c : cases) {
        TestBoard t(c.spec);
        if (c.rawIdBlock)
            ASSERT_EQ(write_raw(t, c.idBlockAt, idblock_raw()).status, 0) << c.spec;
        else
            ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, c.idBlockAt, 4), 10, false, 2048, vdevtest::idblock_head())
                          .status,
                      0)
                << c.spec;
        ASSERT_EQ(write_lba(t, c.dataLba, 0x11).status, 0) << c.spec;
        EXPECT_GT(poll_until_ready(t, 0xFD), 0) << c.spec;  // busy, so the format ran
        EXPECT_TRUE(erased(read_lba(t, c.dataLba), c.erasedByte)) << c.spec;
        EXPECT_EQ(reset_and_boot(t), BoardMode::Loader) << c.spec;
    }
}

TEST(BoardIdBlock, EveryPlacementOfTheWritersBootsTheLoader)
{
    struct Case {
        const char *spec;
        uint32_t lba;
        bool spread;   // sectors only in the used part of each page
        bool newForm;  // loader entries as they are
        BoardMode after;
    };
    const Case cases[] = {
        {"storage=emmc", 64, false, false, BoardMode::Loader},
        {"storage=emmc", 1088, false, false, BoardMode::Loader},
        {"storage=emmc", 1024, false, false, BoardMode::Loader},  // at the block LBA
        {"storage=emmc", 3072, false, false, BoardMode::Loader},  // the NAND form's copy in block 3
        {"storage=emmc,page_sectors=8,page_used=2", 64, true, false, BoardMode::Loader},
        {"storage=emmc,page_sectors=8,page_used=2", 64 + 1024, true, false, BoardMode::Loader},
        {"storage=nor,size=16M", 1152, false, false, BoardMode::Loader},  // the NOR second copy
        {"storage=nor,size=16M", 640, false, false, BoardMode::Loader},
        {"storage=emmc,capability=1B 1B", 1024, false, true, BoardMode::Loader},
        {"storage=emmc,capability=1B 1B", 64, false, true, BoardMode::Loader},
        {"storage=emmc,capability=1B 1B", 5000, false, true, BoardMode::MaskRom},
        {"storage=emmc", 5000, false, false, BoardMode::MaskRom},
    };
    for (const auto &c : cases) {
        TestBoard t(std::string("port=1-2,mode=loader,") + c.spec);
        std::vector<uint8_t> head = c.newForm ? std::vector<uint8_t>(2048, 0x3C) : vdevtest::idblock_head();
        if (c.spread) {
            // Page k of the written area holds image sectors 2k, 2k+1.
            for (uint32_t s = 0; s < 4; ++s)
                ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, c.lba + (s / 2) * 8 + s % 2, 1), 10, false, 512,
                                    std::vector<uint8_t>(head.begin() + s * 512, head.begin() + (s + 1) * 512))
                              .status,
                          0);
        } else {
            ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, c.lba, 4), 10, false, 2048, head).status, 0) << c.spec;
        }
        EXPECT_EQ(reset_and_boot(t), c.after) << c.spec << " at " << c.lba;
    }
}

TEST(BoardRawSectors, EveryStorageTakesRawSectorReadsAndWrites)
{
    for (const char *kind : {"emmc", "sd", "nor", "sata"}) {
        TestBoard t(std::string("port=1-2,mode=loader,size=4M,storage=") + kind);
        std::vector<uint8_t> sectors(2 * 528, 0);
        for (size_t i = 0; i < sectors.size(); ++i)
            sectors[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(write_raw(t, 1024, sectors).status, 0) << kind;
        // Raw sector A is LBA A; the spare bytes are not kept.
        std::vector<uint8_t> lba = read_lba(t, 1025);
        EXPECT_TRUE(std::equal(lba.begin(), lba.end(), sectors.begin() + 528)) << kind;
        std::vector<uint8_t> raw = read_raw(t, 1024, 2);
        EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 512, sectors.begin())) << kind;
        EXPECT_TRUE(erased(std::vector<uint8_t>(raw.begin() + 512, raw.begin() + 528))) << kind;
        // The eMMC IDBlock erase writes four 0xFF sectors at the start of each block; a raw write is an LBA
        // write here, so it replaces the old bytes on SPI NOR too.
        ASSERT_EQ(write_raw(t, 1024, std::vector<uint8_t>(4 * 528, 0xFF)).status, 0) << kind;
        EXPECT_TRUE(erased(read_lba(t, 1025))) << kind;
        EXPECT_EQ(t.command(TestBoard::cb(0x04, 0, 8191, 2), 10, true, 1056).status, 1) << kind;  // past the end
    }
}

TEST(BoardCapability, DirectLbaFollowsTheCurrentStorage)
{
    testsupport::TempDir dir;
    std::string file = dir.file("board.cfg");
    testsupport::write_file(file, "[storage]\ntype = nand\nsize = 32M\nimage = " + dir.file("n.img") +
                                      "\n[storage]\ntype = emmc\nsize = 8M\nimage = " + dir.file("e.img") + "\n");
    TestBoard t("port=1-2,mode=loader,file=" + file);
    auto bit0 = [&] { return t.command(TestBoard::cb(0xAA), 6, true, 8).data.at(0) & 1; };
    EXPECT_EQ(bit0(), 0);
    ASSERT_EQ(t.command(TestBoard::cb(0x2A, 1), 6, false, 0).status, 0);  // EMMC
    EXPECT_EQ(bit0(), 1);
    ASSERT_EQ(t.command(TestBoard::cb(0x2A, 0), 6, false, 0).status, 0);  // FLASH
    EXPECT_EQ(bit0(), 0);
    // A given capability speaks for the first storage only.
    TestBoard given("port=1-2,mode=loader,capability=1A 1A,file=" + file);
    EXPECT_EQ(given.command(TestBoard::cb(0xAA), 6, true, 8).data.at(0), 0x1A);
    ASSERT_EQ(given.command(TestBoard::cb(0x2A, 1), 6, false, 0).status, 0);
    EXPECT_EQ(given.command(TestBoard::cb(0xAA), 6, true, 8).data.at(0), 0x1B);
}

TEST(BoardStorageKinds, SataAndPcieAreFlatStoragesTheLoaderStartsOn)
{
    struct Case {
        const char *kind;
        uint8_t code[4];
        const char *id;
    };
    const Case cases[] = {{"sata", {0x00, 0x04, 0, 0}, "SATA"}, {"pcie", {0x00, 0x08, 0, 0}, "PCIE"}};
    for (const auto &c : cases) {
        TestBoard t(std::string("port=1-2,mode=maskrom-loaded,unplug_ms=1,replug_ms=1,storage=") + c.kind);
        // The reboot into the loader for switching storage.
        ASSERT_EQ(t.command(TestBoard::cb(0xFF, 6), 6, false, 0).status, 0);
        t.wait(10);
        ASSERT_EQ(t.board->mode(), BoardMode::Loader);
        EXPECT_EQ(t.command(TestBoard::cb(0x2B), 6, true, 4).data, std::vector<uint8_t>(c.code, c.code + 4));
        auto id = t.command(TestBoard::cb(0x01), 6, true, 5).data;
        EXPECT_EQ(std::string(id.begin(), id.begin() + 4), c.id);
        EXPECT_EQ(t.command(TestBoard::cb(0xAA), 6, true, 8).data.at(0) & 1, 1);
        ASSERT_EQ(write_lba(t, 100, 0x77).status, 0);
        EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 100, 1), 10, false, 0).status, 0);
        EXPECT_TRUE(erased(read_lba(t, 100), 0x00));
    }
}

// erased=0xff: every LBA storage kind erases to ones, by LBA erase, block erase and low-level format, and
// reads ones where nothing was written yet; without the key it erases to zeros as before.
TEST(BoardStorageKinds, ErasedOnesMakesEveryLbaStorageEraseToOnes)
{
    struct Case {
        const char *kind;
        const char *erasedKey;
        uint8_t erasedByte;
    };
    const Case cases[] = {{"emmc", ",erased=0xff", 0xFF}, {"sd", ",erased=0xFF", 0xFF}, {"sata", ",erased=255", 0xFF},
                          {"pcie", ",erased=0xff", 0xFF}, {"emmc", "", 0x00},          {"sata", ",erased=0", 0x00}};
    for (const auto &c : cases) {
        const std::string spec = std::string("port=1-2,mode=loader,size=16M,storage=") + c.kind + c.erasedKey;
        TestBoard t(spec);
        EXPECT_TRUE(erased(read_lba(t, 5000), c.erasedByte)) << spec;  // never written
        ASSERT_EQ(write_lba(t, 100, 0x77, 3).status, 0) << spec;
        EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 101, 1), 10, false, 0).status, 0) << spec;
        EXPECT_TRUE(erased(read_lba(t, 101), c.erasedByte)) << spec;
        EXPECT_TRUE(erased(read_lba(t, 102), 0x77)) << spec;  // only the range is erased
        ASSERT_EQ(write_lba(t, 2048, 0x66).status, 0) << spec;
        EXPECT_EQ(erase_blocks(t, 0x06, 2, 1), 0) << spec;  // block 2: LBA 2048-3071
        EXPECT_TRUE(erased(read_lba(t, 2048), c.erasedByte)) << spec;
        ASSERT_EQ(write_lba(t, 9000, 0x55).status, 0) << spec;
        EXPECT_GT(poll_until_ready(t, 0xFD), 0) << spec;
        EXPECT_TRUE(erased(read_lba(t, 9000), c.erasedByte)) << spec;
        EXPECT_TRUE(erased(read_lba(t, 100), 0x77)) << spec;  // inside the IDBlock area the format leaves
    }
}

TEST(BoardFaults, FaultsForTheFlowsFailurePaths)
{
    // A bit flip on raw sector reads (the NAND IDBlock read-back); the flash itself is intact.
    TestBoard raw("port=1-2,mode=loader,storage=nand,size=32M,fault=raw-flip:257-258");
    ASSERT_EQ(write_raw(raw, 256, std::vector<uint8_t>(4 * 528, 0x00)).status, 0);
    auto back = read_raw(raw, 256, 4);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(back[s * 528], s == 1 || s == 2 ? 1 : 0) << s;
    EXPECT_EQ(read_raw(raw, 258)[0], 1);  // flipped on the way out, not in the flash

    // Busy at a chosen later poll: polls 3 and 4 of test-ready.
    TestBoard later("port=1-2,mode=loader,fault=busy:2:3");
    std::vector<int> statuses;
    std::vector<uint32_t> residues;
    for (int i = 0; i < 5; ++i) {
        auto r = later.command(TestBoard::cb(0x00), 6, true, 0);
        statuses.push_back(r.status);
        residues.push_back(r.residue);
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 1, 1, 0}));
    EXPECT_EQ(residues[2], 0x00020000u);
    EXPECT_EQ(residues[3], 0x00020001u);

    // Busy with counters that stand still, from the second poll on, also in the middle of a format.
    TestBoard stuck("port=1-2,mode=loader,fault=stuck:3:2");
    std::vector<uint32_t> stuckAnswers;
    for (int i = 0; i < 5; ++i) {
        auto r = stuck.command(TestBoard::cb(0x00), 6, true, 0);
        stuckAnswers.push_back(r.status == 1 ? r.residue : 0);
    }
    EXPECT_EQ(stuckAnswers, (std::vector<uint32_t>{0, 0x00640032u, 0x00640032u, 0x00640032u, 0}));
    TestBoard stuckFormat("port=1-2,mode=loader,format_steps=4,fault=stuck:2:2");
    EXPECT_EQ(stuckFormat.command(TestBoard::cb(0x00, 0xFD), 6, true, 0).residue, 0x00040000u);
    std::vector<uint32_t> formatAnswers;
    for (int i = 0; i < 5; ++i)
        formatAnswers.push_back(stuckFormat.command(TestBoard::cb(0x00), 6, true, 0).residue);
    EXPECT_EQ(formatAnswers, (std::vector<uint32_t>{0x00040001u, 0x00640032u, 0x00640032u, 0x00040002u, 0x00040003u}));

    // A busy answer whose current exceeds its total.
    TestBoard over("port=1-2,mode=loader,fault=busy-overrun:2");
    EXPECT_EQ(over.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
    auto bad = over.command(TestBoard::cb(0x00), 6, true, 0);
    EXPECT_EQ(bad.status, 1);
    EXPECT_GT(bad.residue & 0xFFFF, bad.residue >> 16);

    // A passed loader check that the board forgets when it re-enumerates.
    for (bool lost : {false, true}) {
        TestBoard t(std::string("port=1-2,mode=loader,loader_check=yes,unplug_ms=1,replug_ms=1") +
                    (lost ? ",fault=check-lost" : ""));
        EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 1);
        ASSERT_EQ(write_lba(t, 0xFFFFF000, 0x42).status, 0);
        EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
        ASSERT_EQ(t.command(TestBoard::cb(0xFF, 6), 6, false, 0).status, 0);
        t.wait(10);
        ASSERT_EQ(t.board->mode(), BoardMode::Loader);
        EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, lost ? 1 : 0) << lost;
    }
}

// One boot entry the way the host sends it: data + CRC in chunks of 4096, short last chunk.
void send_entry(TestBoard &t, uint16_t code, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> payload = data;
    uint16_t crc = Crc16CcittFalse(payload.data(), payload.size());
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    payload.push_back(static_cast<uint8_t>(crc));
    for (size_t offset = 0; offset < payload.size(); offset += 4096) {
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(4096, payload.size() - offset));
        ASSERT_EQ(t.board->control(SetupPacket{0x40, 0x0C, 0, code, n}, payload.data() + offset).status,
                  XferStatus::Ok);
    }
}

TEST(BoardBoot, LoadersWithSeveralEntriesAndOrdinaryDelaysStart)
{
    TestBoard t("port=1-3,mode=maskrom,replug_ms=100");
    std::vector<uint8_t> a(3000, 0xA1), b(5000, 0xB2);
    send_entry(t, 0x471, a);
    t.wait(100);
    send_entry(t, 0x471, b);
    t.wait(100);
    send_entry(t, 0x472, a);
    t.wait(200);  // a per-entry delay well past the old 20 ms
    EXPECT_TRUE(t.board->attached());
    send_entry(t, 0x472, b);
    t.wait(299);
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
    t.wait(1 + 100);
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRomLoaded);
    // The trace proves each entry arrived as sent: its length and CRC-32.
    const std::string digits = "123456789";
    TestBoard check("port=1-3,mode=maskrom");
    send_entry(check, 0x471, std::vector<uint8_t>(digits.begin(), digits.end()));
    EXPECT_EQ(check.lines({"entry=471 size=9 crc=ok crc32=cbf43926"}).size(), 1u);
}

// timing=real: the downloaded loader starts 600 ms after the last entry and the board is off the bus for
// 800 ms; the keys after it refine it, and timing=fast is the quick default.
TEST(BoardBoot, RealTimingStartsTheLoaderAsLateAsARealBoard)
{
    struct Case {
        const char *spec;
        int64_t start, off;
    };
    const Case cases[] = {{"port=1-3,mode=maskrom,timing=real", 600, 800},
                          {"port=1-3,mode=maskrom,timing=real,boot_start_ms=450", 450, 800},
                          {"port=1-3,mode=maskrom,timing=real,timing=fast", 300, 150},
                          {"port=1-3,mode=maskrom", 300, 150}};
    for (const auto &c : cases) {
        TestBoard t(c.spec);
        send_entry(t, 0x471, std::vector<uint8_t>(3000, 0xA1));
        send_entry(t, 0x472, std::vector<uint8_t>(5000, 0xB2));
        t.wait(c.start - 1);
        EXPECT_TRUE(t.board->attached()) << c.spec;
        t.wait(1);
        EXPECT_FALSE(t.board->attached()) << c.spec;
        t.wait(c.off - 1);
        EXPECT_FALSE(t.board->attached()) << c.spec;
        t.wait(1);
        EXPECT_TRUE(t.board->attached()) << c.spec;
        EXPECT_EQ(t.board->mode(), BoardMode::MaskRomLoaded) << c.spec;
    }
}

}  // namespace
