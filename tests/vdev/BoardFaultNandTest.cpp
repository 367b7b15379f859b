// Fault injection and the raw NAND storage model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/vdev/BoardHost.hpp"

using vdev::XferStatus;
using vdevtest::TestBoard;

namespace {

// fault=fail:0x14:2:1 hits only the second 0x14 command. That read reports status 1 yet still
// returns its 512 bytes, the third read is answered normally, and the trace shows exactly one line
// with fault=fail:1.
TEST(BoardFaults, FailTheNthCommandOfAnOpcode)
{
    TestBoard t("port=1-2,mode=loader,fault=fail:0x14:2:1");
    EXPECT_EQ(t.command(TestBoard::cb(0x14, 0, 0, 1), 10, true, 512).status, 0);
    auto second = t.command(TestBoard::cb(0x14, 0, 0, 1), 10, true, 512);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.data.size(), 512u);
    EXPECT_EQ(t.command(TestBoard::cb(0x14, 0, 0, 1), 10, true, 512).status, 0);
    EXPECT_EQ(t.lines({"op=14", "fault=fail:1"}).size(), 1u);

    // A failed command has no effect: a failed reset does not re-enumerate.
    TestBoard reset("port=1-2,mode=loader,fault=fail:0xff:1:1");
    EXPECT_EQ(reset.command(TestBoard::cb(0xFF, 3), 6, false, 0).status, 1);
    // Even after 10 s of simulated time the board keeps generation 1 and loader mode, because the
    // failed reset had no effect.
    reset.wait(10000);
    EXPECT_EQ(reset.board->generation(), 1u);
    EXPECT_EQ(reset.board->mode(), vdev::BoardMode::Loader);
}

TEST(BoardFaults, StaleAndShortStatusWrappersComeFirst)
{
    TestBoard t("port=1-2,mode=loader,fault=stale:0xff:1:3,fault=short:0x00:1");
    // The wrapper is sent straight to endpoint 0x01 rather than through command(), so the test
    // reads each status wrapper itself.
    auto w = t.wrapper(TestBoard::cb(0xFF, 1), 6, false, 0);
    t.board->bulkOut(0x01, w.data(), w.size());
    std::vector<uint8_t> csw;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(t.in(csw, 13).length, 13u);
        EXPECT_EQ(std::string(csw.begin(), csw.begin() + 4), "USBS");
        // Bytes 4 to 7 of a status wrapper hold the tag. Each of the three stale wrappers carries
        // the "USBS" signature but a tag other than this command's, and only the fourth read
        // matches.
        EXPECT_NE(0, memcmp(&csw[4], &t.tag, 4));
    }
    t.in(csw, 13);
    EXPECT_EQ(0, memcmp(&csw[4], &t.tag, 4));
    // A short wrapper: the host's 13-byte read gets 7.
    w = t.wrapper(TestBoard::cb(0x00), 6, true, 0);
    t.board->bulkOut(0x01, w.data(), w.size());
    EXPECT_EQ(t.in(csw, 13).length, 7u);
    // After the 7-byte short wrapper, the next 13-byte read gets a full wrapper.
    EXPECT_EQ(t.in(csw, 13).length, 13u);
}

TEST(BoardFaults, StallTimeoutAndDisconnect)
{
    TestBoard stall("port=1-2,mode=loader,fault=stall:0x01:1");
    // The data stage of the first 0x01 command stalls. The 5 answer bytes wait until clearHalt on
    // IN endpoint 0x81, and the next read then returns them.
    EXPECT_EQ(stall.command(TestBoard::cb(0x01), 6, true, 5).failure, XferStatus::Stall);
    stall.board->clearHalt(0x81);
    std::vector<uint8_t> rest;
    EXPECT_EQ(stall.in(rest, 5).status, XferStatus::Ok);  // the answer was kept behind the halt

    TestBoard silent("port=1-2,mode=loader,fault=timeout:0x00:1");
    // A timeout fault shows as a Nak on the first 0x00 command only.
    EXPECT_EQ(silent.command(TestBoard::cb(0x00), 6, true, 0).failure, XferStatus::Nak);
    EXPECT_EQ(silent.command(TestBoard::cb(0x00), 6, true, 0).status, 0);  // the next one is answered

    TestBoard gone("port=1-2,mode=loader,fault=disconnect:0x15:1");
    // The disconnect fault detaches the board in the middle of the 2048-byte write, and the board
    // is still detached after a 100 s wait.
    auto r = gone.command(TestBoard::cb(0x15, 0, 0, 4), 10, false, 2048, std::vector<uint8_t>(2048, 1));
    EXPECT_EQ(r.failure, XferStatus::NoDevice);
    EXPECT_FALSE(gone.board->attached());
    gone.wait(100000);
    EXPECT_FALSE(gone.board->attached());
}

TEST(BoardFaults, BusyPollsBitFlipsAndSlowReenumeration)
{
    TestBoard t("port=1-2,mode=loader,fault=busy:2,fault=flip:3-4,fault=slow:3000,unplug_ms=1");
    auto first = t.command(TestBoard::cb(0x00), 6, true, 0);
    EXPECT_EQ(first.status, 1);
    // busy:2 makes the first two commands report status 1. Their residue carries 2 in the upper 16
    // bits and the poll index, 0 and then 1, in the lower 16; the third command succeeds.
    EXPECT_EQ(first.residue, 0x00020000u);
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).residue, 0x00020001u);
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);

    std::vector<uint8_t> zeros(8 * 512, 0);
    t.command(TestBoard::cb(0x15, 0, 0, 8), 10, false, 4096, zeros);
    auto back = t.command(TestBoard::cb(0x14, 0, 0, 8), 10, true, 4096);
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(back.data[s * 512], s == 3 || s == 4 ? 1 : 0) << s;
    std::string file = testsupport::read_file(t.dir.file("storage.img"));
    EXPECT_EQ(file[3 * 512], 0);  // the storage itself is intact

    t.command(TestBoard::cb(0xFF, 6), 6, false, 0);
    // With slow:3000 the board is still detached after 2999 ms and attached again by 3001 ms,
    // although unplug_ms is 1.
    t.wait(2999);
    EXPECT_FALSE(t.board->attached());
    t.wait(2);
    EXPECT_TRUE(t.board->attached());
}

TEST(BoardNand, BadBlocksGeometryAndRawSectors)
{
    // The 8M NAND has 64-sector blocks, 8-sector pages, bad blocks 3 and 9, chip selects 0 and 2
    // fitted by cs_mask 0x05, and page_used=4.
    TestBoard t("port=1-2,mode=loader,storage=nand,size=8M,block_sectors=64,page_sectors=8,bad_blocks=3 9,"
                "cs_mask=0x05,page_used=4");
    EXPECT_EQ(t.board->config().capability[0] & 1, 0);  // raw NAND is not direct LBA
    auto info = t.command(TestBoard::cb(0x1A), 6, true, 11);
    EXPECT_EQ(info.data[4], 64);
    EXPECT_EQ(info.data[6], 0x48);
    EXPECT_EQ(info.data[10], 0x05);
    auto bad = t.command(TestBoard::cb(0x03, 0, 0, 16), 10, true, 64);
    EXPECT_EQ(bad.status, 1);
    // The bad-block answer is a bitmap. Block 3 is bit 3 of byte 0 (0x08), and block 9 is bit 1 of
    // byte 1 (0x02); status 1 reports that bad blocks were found.
    EXPECT_EQ(bad.data[0], 0x08);
    EXPECT_EQ(bad.data[1], 0x02);
    // Chip select 2 reports no bad blocks, so the bad blocks belong to chip select 0 only.
    EXPECT_EQ(t.command(TestBoard::cb(0x03, 0, 0, 16), 10, true, 64, {}, -1, 2).status, 0);  // chip select 2
    EXPECT_EQ(t.command(TestBoard::cb(0x03, 0, 0, 16), 10, true, 64, {}, -1, 1).status, 1);  // not fitted

    // Erase of a range with a bad block fails but erases the good ones.
    EXPECT_EQ(t.command(TestBoard::cb(0x06, 0, 2, 3), 10, false, 0).status, 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x06, 0, 0, 17), 10, false, 0).status, 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x0B, 0, 16, 0), 10, false, 0).status, 0);  // an empty run
    // 528-byte sectors with spare bytes; a sector is programmed once between erases.
    std::vector<uint8_t> sector(2 * 528, 0xFF);
    sector[0] = 0x0F;
    sector[512] = 0x69;
    sector[528] = 0xF0;
    EXPECT_EQ(t.command(TestBoard::cb(0x05, 0, 2 * 64 + 1, 2), 10, false, 1056, sector).status, 0);
    std::vector<uint8_t> again(2 * 528, 0xFF);
    again[0] = 0xF0;
    // The second program of the same sectors without an erase is refused, and the read below still
    // shows the first write's bytes.
    EXPECT_EQ(t.command(TestBoard::cb(0x05, 0, 2 * 64 + 1, 2), 10, false, 1056, again).status, 1);
    auto read = t.command(TestBoard::cb(0x04, 0, 2 * 64 + 1, 2), 10, true, 1056);
    EXPECT_EQ(read.data[0], 0x0F);
    EXPECT_EQ(read.data[512], 0x69);
    EXPECT_EQ(read.data[528], 0xF0);
    EXPECT_EQ(read.data[529], 0xFF);
    // Raw sector addresses use four sectors of every page: block 2, page 1 starts at offset 4.
    std::string file = testsupport::read_file(t.dir.file("storage.img"));
    EXPECT_EQ(static_cast<uint8_t>(file[(2 * 64 + 1) * 512]), 0x0F);
    EXPECT_EQ(t.command(TestBoard::cb(0x05, 0, 3 * 64, 1), 10, false, 528, std::vector<uint8_t>(528, 0)).status,
              1);  // bad block
    EXPECT_EQ(t.command(TestBoard::cb(0x04, 0, 0, 33), 10, true, 33 * 528).status, 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x04, 0, 0, 2), 10, true, 1000, {}, 0).status, 1);  // 500-byte sectors: no data
    // The LBA view starts past the IDBlock area and reads erased flash.
    auto lba = t.command(TestBoard::cb(0x14, 0, 0, 1), 10, true, 512);
    EXPECT_EQ(lba.data, std::vector<uint8_t>(512, 0xFF));
}

TEST(BoardStorage, BackingFilesAreSparseAndKeepExistingContent)
{
    testsupport::TempDir dir;
    std::string path = dir.file("big.img");
    {
        TestBoard t("port=1-2,mode=loader,storage=emmc,size=2G,image=" + path);
        std::vector<uint8_t> data(512, 0x77);
        // LBA 4000000 is byte 2,048,000,000, near the end of the 2 GiB image.
        EXPECT_EQ(t.command(TestBoard::cb(0x15, 0, 4000000, 1), 10, false, 512, data).status, 0);
        EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 10, 100), 10, false, 0).status, 0);
    }
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2ll << 30);
    // st_blocks counts 512-byte units. The file is 2 GiB long but holds under 1 MiB of allocated
    // space, so the image is kept sparse.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    // Reopening the same image path keeps what was written before instead of recreating the file.
    TestBoard again("port=1-2,mode=loader,storage=emmc,size=2G,image=" + path);
    auto r = again.command(TestBoard::cb(0x14, 0, 4000000, 1), 10, true, 512);
    EXPECT_EQ(r.data, std::vector<uint8_t>(512, 0x77));
}

}  // namespace
