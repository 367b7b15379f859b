// The board's bulk-only transport and command set, driven directly as a host would.
#include <gtest/gtest.h>

#include "tests/vdev/BoardHost.hpp"

using vdev::BoardMode;
using vdev::XferStatus;
using vdevtest::TestBoard;

namespace {

// Each byte depends on its position, and the i / 512 term keeps sectors from repeating. i * 7
// wraps to 0 mod 256 at i = 512, so with seed 3 byte 0 is 3 while byte 512 is 3 + 0 + 1 = 4.
std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return data;
}

TEST(BoardProtocol, WritesAndReadsLbaThroughTheBackingFile)
{
    TestBoard t("port=1-2,mode=loader,storage=emmc,size=4M");
    auto data = pattern(3 * 512, 3);
    // Writes three sectors at LBA 10. The trace below shows how cb lays out its block: LBA
    // big-endian in bytes 2-5 (0x0a) and the count in bytes 7-8 (3).
    auto w = t.command(TestBoard::cb(0x15, 0, 10, 3), 10, false, 3 * 512, data);
    EXPECT_EQ(w.status, 0);
    auto r = t.command(TestBoard::cb(0x14, 0, 10, 3), 10, true, 3 * 512);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, data);
    std::string file = testsupport::read_file(t.dir.file("storage.img"));
    // The image is 4 MiB, as size=4M asks, even though only sectors 10-12 were written.
    ASSERT_EQ(file.size(), 4u << 20);
    // Sector 10 starts at byte 10 * 512 = 5120 of the image.
    EXPECT_EQ(0, memcmp(file.data() + 10 * 512, data.data(), data.size()));
    // One line per command with opcode, LUN, flags, block lengths and data moved.
    EXPECT_EQ(t.lines({"cbw op=15 lun=0 flags=00 cblen=10 dlen=1536 cb=15000000000a000003", "out=1536 in=0 status=0"}).size(),
              1u);
    EXPECT_EQ(t.lines({"cbw op=14 lun=0 flags=80 cblen=10 dlen=1536", "out=0 in=1536 status=0"}).size(), 1u);
}

TEST(BoardProtocol, MalformedWrappersHaltBothPipesUntilCleared)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // A full 31-byte wrapper whose only fault is the signature.
    std::vector<uint8_t> wrongSignature(31, 0);
    memcpy(wrongSignature.data(), "USBX", 4);
    // One case is a byte short of a wrapper; the other has a wrong signature.
    std::vector<Case> cases = {{"short", std::vector<uint8_t>(30, 0)}, {"signature", wrongSignature}};
    for (const auto &c : cases) {
        TestBoard t("port=1-2,mode=loader");
        // The OUT transfer itself is accepted; the board's complaint shows only as halted pipes
        // afterwards.
        auto r = t.board->bulkOut(0x01, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.status, XferStatus::Ok) << c.name;
        std::vector<uint8_t> buffer;
        // Reading the 13-byte status stalls instead of returning one.
        EXPECT_EQ(t.in(buffer, 13).status, XferStatus::Stall) << c.name;
        // A valid command now fails as well, so the halt lasts past the bad wrapper.
        EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).failure, XferStatus::Stall) << c.name;
        t.board->clearHalt(0x81);
        t.board->clearHalt(0x01);
        // The board answers again only after both pipes have been cleared.
        EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0) << c.name;
        // Each case builds its own board, so exactly one bad-cbw line is expected.
        EXPECT_EQ(t.lines({"bad-cbw"}).size(), 1u) << c.name;
    }
}

// A command whose client went away before its data stage takes the following wrappers as its data, so
// the board answers nothing; a clear-halt of the OUT pipe drops it, and a halt of the IN pipe lasts until
// it is cleared too.
TEST(BoardProtocol, ClearHaltDropsACommandStillWaitingForItsData)
{
    TestBoard t("port=1-2,mode=loader");
    // The wrapper announces a 512-byte data stage, but no data follows it.
    std::vector<uint8_t> write = t.wrapper(TestBoard::cb(0x15, 0, 0, 1), 10, false, 512);
    ASSERT_EQ(t.board->bulkOut(0x01, write.data(), write.size()).status, XferStatus::Ok);
    // The next client's command is swallowed as data: no answer comes.
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).failure, XferStatus::Nak);
    t.board->clearHalt(0x81);
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).failure, XferStatus::Nak);  // only the OUT pipe helps
    t.board->clearHalt(0x01);
    // Clearing the OUT pipe drops the pending write, and the board parses wrappers again.
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
    EXPECT_EQ(t.lines({"clear-halt ep=01 dropped-command op=15"}).size(), 1u);
    EXPECT_TRUE(t.lines({"cbw op=15"}).empty());  // nothing was written
    // A clear-halt with no command pending changes nothing.
    t.board->clearHalt(0x01);
    // Still a single line, so the second clear-halt logged no drop.
    EXPECT_EQ(t.lines({"dropped-command"}).size(), 1u);
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
}

TEST(BoardProtocol, WrappersThatDoNotFitTheirOpcodeAreRefusedWithoutData)
{
    struct Case {
        const char *name;
        uint8_t opcode;
        uint8_t cbLength;
        bool in;
        uint32_t dataLength;
    };
    // Each case breaks one rule. ReadLBA must be IN with a 10-byte block and a length of count ×
    // 512 (here 512, not 1000). The capability length that works in mask ROM is 8 bytes, and 0x42
    // is unknown.
    const Case cases[] = {
        {"read with OUT flag", 0x14, 10, false, 0},
        {"6-byte block for ReadLBA", 0x14, 6, true, 512},
        {"length not count x 512", 0x14, 10, true, 1000},
        {"capability with 13 bytes", 0xAA, 6, true, 13},
        {"unknown opcode", 0x42, 6, true, 0},
    };
    for (const auto &c : cases) {
        TestBoard t("port=1-2,mode=loader");
        // No data is offered, so the refusal must come in the status alone.
        auto r = t.command(TestBoard::cb(c.opcode, 0, 0, 1), c.cbLength, c.in, c.dataLength, {}, 0);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(t.lines({"refused="}).size(), 1u) << c.name;
    }
}

TEST(BoardProtocol, FailedReadsStillSendTheirDataStage)
{
    // size=1M is 2048 sectors, so LBA 2048 is the first sector past the end.
    TestBoard t("port=1-2,mode=loader,storage=emmc,size=1M");
    auto r = t.command(TestBoard::cb(0x14, 0, 2048, 2), 10, true, 1024);  // past the end
    EXPECT_EQ(r.status, 1);
    // The failed read still delivers 1024 zero bytes, so the host's IN data stage completes before
    // it reads the status.
    EXPECT_EQ(r.data, std::vector<uint8_t>(1024, 0));
    // LBAs 2046-2047 are the last two sectors, so this read fits.
    auto ok = t.command(TestBoard::cb(0x14, 0, 2046, 2), 10, true, 1024);
    EXPECT_EQ(ok.status, 0);
}

TEST(BoardProtocol, DataOutBeyondTheAnnouncedLengthStallsTheOutPipe)
{
    TestBoard t("port=1-2,mode=loader");
    auto w = t.wrapper(TestBoard::cb(0x15, 0, 0, 1), 10, false, 512);
    ASSERT_EQ(t.board->bulkOut(0x01, w.data(), w.size()).status, XferStatus::Ok);
    std::vector<uint8_t> tooMuch(1024, 1);
    // The wrapper announced 512 bytes; sending 1024 overruns it and stalls the OUT pipe.
    EXPECT_EQ(t.board->bulkOut(0x01, tooMuch.data(), tooMuch.size()).status, XferStatus::Stall);
    EXPECT_EQ(t.lines({"data-out overrun"}).size(), 1u);
}

TEST(BoardProtocol, BootRomAnswersOnlyWhatABootRomWould)
{
    TestBoard t("port=1-2,mode=maskrom");
    // In mask ROM there is no serial, and bcdUSB has its low bit clear (0x0200 rather than
    // 0x0201).
    EXPECT_EQ(t.board->serial(), "");
    EXPECT_EQ(t.board->bcdUsb() & 1, 0);
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
    auto caps = t.command(TestBoard::cb(0xAA), 6, true, 8, {}, 13);
    EXPECT_EQ(caps.status, 0);
    EXPECT_EQ(caps.data.size(), 8u);  // a short transfer: the host may ask for more
    TestBoard longer("port=1-2,mode=maskrom,capability_len=13");
    // capability_len=13 makes the board fill the whole 13 bytes the host allows.
    EXPECT_EQ(longer.command(TestBoard::cb(0xAA), 6, true, 8, {}, 13).data.size(), 13u);
    EXPECT_EQ(t.command(TestBoard::cb(0x1B), 6, true, 16).status, 0);
    auto efuse = t.command(TestBoard::cb(0x24, 1, 0, 16), 10, true, 16);
    EXPECT_EQ(efuse.status, 0);
    EXPECT_EQ(efuse.data[0], 0xA0);
    // Storage commands fail before a loader runs.
    for (uint8_t opcode : {0x14, 0x01, 0x1A, 0x2B}) {
        // These are the lengths the same opcodes use successfully under a loader, so only the mode
        // makes them fail: one sector for 0x14, 5 bytes for 0x01, 11 for 0x1A and 4 for 0x2B.
        uint32_t length = opcode == 0x14 ? 512 : opcode == 0x01 ? 5 : opcode == 0x1A ? 11 : 4;
        auto r = t.command(TestBoard::cb(opcode, 0, 0, 1), opcode == 0x14 ? 10 : 6, true, length);
        EXPECT_EQ(r.status, 1) << int(opcode);
    }
    // One boot-rom failure line for each of the four opcodes.
    EXPECT_EQ(t.lines({"failed=boot-rom"}).size(), 4u);
}

TEST(BoardProtocol, EfuseOnlyInMaskRomAndSecureModeQuery)
{
    TestBoard loader("port=1-2,mode=loader");
    // An eFuse read is refused once a loader runs.
    EXPECT_EQ(loader.command(TestBoard::cb(0x24, 1, 0, 4), 10, true, 4).status, 1);
    TestBoard rom("port=1-2,mode=maskrom,secure=yes");
    // The same sub-code 2 query fails on a secure=yes board but succeeds on a maskrom-loaded one.
    EXPECT_EQ(rom.command(TestBoard::cb(0x24, 2), 10, true, 0).status, 1);
    TestBoard normal("port=1-2,mode=maskrom-loaded");
    EXPECT_EQ(normal.command(TestBoard::cb(0x24, 2), 10, true, 0).status, 0);
    // Fuses only blow: a write ORs bits in; mode 0 takes the offset from CB13-14.
    auto block = TestBoard::cb(0x23, 0, 0, 2);
    // Bytes 13 and 14 read big-endian give offset 16, and the read at 16 below finds the data
    // there.
    block[13] = 0;
    block[14] = 16;
    EXPECT_EQ(normal.command(block, 10, false, 2, {0x0F, 0xF0}).status, 0);
    auto read = normal.command(TestBoard::cb(0x24, 1, 16, 2), 10, true, 2);
    EXPECT_EQ(read.data, (std::vector<uint8_t>{0x0F, 0xF0}));
    // Two bytes from offset 511 run past the fuse area.
    EXPECT_EQ(normal.command(TestBoard::cb(0x24, 1, 511, 2), 10, true, 2).status, 1);  // past the end
}

TEST(BoardProtocol, TestReadySubCodes)
{
    // size=8M is 8 × 2^20 / 512 = 16384 sectors, which sub-code 0xF9 reports.
    TestBoard t("port=1-2,mode=loader,storage=emmc,size=8M,band=5,format_steps=3");
    auto band = t.command(TestBoard::cb(0x00, 0xF7), 6, true, 0);
    EXPECT_EQ(band.status, 0);
    EXPECT_EQ(band.residue, 5u);  // total 0, current = exponent
    auto user = t.command(TestBoard::cb(0x00, 0xF9), 6, true, 0);
    EXPECT_EQ(user.status, 0);
    EXPECT_EQ(user.residue, 16384u);  // sectors as one big-endian u32
    // An unknown sub-code fails.
    EXPECT_EQ(t.command(TestBoard::cb(0x00, 0x33), 6, true, 0).status, 1);

    // Low-level format: busy with progress, then ready with the storage erased but for the IDBlock area.
    std::vector<uint8_t> ones(512, 0x11);
    ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, 5, 1), 10, false, 512, ones).status, 0);
    ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, 9000, 1), 10, false, 512, ones).status, 0);
    // Sub-code 0xFD starts the format and answers busy. The residue carries the step total (3,
    // from format_steps) in its high 16 bits and the current step (0) in its low 16 bits.
    auto start = t.command(TestBoard::cb(0x00, 0xFD), 6, true, 0);
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.residue, 0x00030000u);
    auto step = t.command(TestBoard::cb(0x00, 0), 6, true, 0);
    EXPECT_EQ(step.status, 1);
    EXPECT_EQ(step.residue, 0x00030001u);
    // The second poll is still busy at step 2, and the third reports ready.
    EXPECT_EQ(t.command(TestBoard::cb(0x00, 0), 6, true, 0).status, 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x00, 0), 6, true, 0).status, 0);
    auto back = t.command(TestBoard::cb(0x14, 0, 9000, 1), 10, true, 512);
    // LBA 9000 was erased to zeros, while LBA 5 kept its 0x11 bytes.
    EXPECT_EQ(back.data, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(t.command(TestBoard::cb(0x14, 0, 5, 1), 10, true, 512).data, ones);

    TestBoard noFormat("port=1-2,mode=loader,lowformat=no");
    // With lowformat=no, 0xFD answers ready at once without starting a format.
    EXPECT_EQ(noFormat.command(TestBoard::cb(0x00, 0xFD), 6, true, 0).status, 0);
}

TEST(BoardProtocol, VendorStorageItemsAndTheLoaderCheck)
{
    TestBoard t("port=1-2,mode=loader,loader_check=yes");
    // LBA 0xFFF00001 addresses vendor item 1, which has not been stored yet.
    EXPECT_EQ(t.command(TestBoard::cb(0x14, 0, 0xFFF00001, 1), 10, true, 512).status, 1);  // never written
    std::vector<uint8_t> item(512, 0);
    item[0] = 1;
    // Byte 4 holds 10, the length of the 10-character serial copied at byte 8.
    item[4] = 10;
    memcpy(&item[8], "SN12345678", 10);
    EXPECT_EQ(t.command(TestBoard::cb(0x15, 0, 0xFFF00001, 1), 10, false, 512, item).status, 0);
    auto read = t.command(TestBoard::cb(0x14, 0, 0xFFF00001, 1), 10, true, 512);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, item);
    item[0] = 2;  // an item ID that does not match its LBA
    // Item ID 2 stored at the LBA of item 1 is refused.
    EXPECT_EQ(t.command(TestBoard::cb(0x15, 0, 0xFFF00001, 1), 10, false, 512, item).status, 1);

    // The loader waits for check data (busy with total 0) until a block is accepted.
    auto waiting = t.command(TestBoard::cb(0x00), 6, true, 0);
    EXPECT_EQ(waiting.status, 1);
    EXPECT_EQ(waiting.residue, 0u);
    std::vector<uint8_t> check(512, 0);
    for (int i = 0; i < 288; ++i)
        check[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x15, 0, 0xFFFFF000, 1), 10, false, 512, check).status, 0);
    auto answer = t.command(TestBoard::cb(0x14, 0, 0xFFFFF000, 1), 10, true, 512);
    // The two 256-byte halves of the board's answer must be equal.
    EXPECT_EQ(0, memcmp(answer.data.data(), answer.data.data() + 256, 256));
    // Once the check block has been accepted, the loader reports ready.
    EXPECT_EQ(t.command(TestBoard::cb(0x00), 6, true, 0).status, 0);
}

TEST(BoardProtocol, CommunicationLogIsSentByItsSectorCount)
{
    TestBoard t("port=1-2,mode=loader,comlog=hello board");
    // The host announces no data stage and still reads count x 512 bytes.
    auto r = t.command(TestBoard::cb(0x28, 0, 0, 128), 10, true, 0, {}, 65536);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 65536u);
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + 4), "DEBU");
    // Byte 4 is 19: the 8-byte header plus the 11 characters of "hello board", which start at byte
    // 8.
    EXPECT_EQ(r.data[4], 8 + 11);
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 19), "hello board");
    TestBoard noLog("port=1-2,mode=loader,capability=01");
    // A board with capability=01 refuses the log command.
    EXPECT_EQ(noLog.command(TestBoard::cb(0x28, 0, 0, 1), 10, true, 0, {}, 512).status, 1);
}

TEST(BoardProtocol, ParityWordIsCheckedWhenSent)
{
    TestBoard t("port=1-2,mode=loader");
    std::vector<uint8_t> zeros(512, 0);
    auto block = TestBoard::cb(0x15, 0, 0, 1);
    block[9] = 0xAA;
    block[10] = 0x55;  // 0x000055AA little-endian
    // A 13-byte block makes bytes 9-12 a checked word, and this word matches.
    EXPECT_EQ(t.command(block, 13, false, 512, zeros).status, 0);
    block[9] = 0xAB;
    // A wrong word yields status 2 rather than the usual failure status 1.
    EXPECT_EQ(t.command(block, 13, false, 512, zeros).status, 2);
}

TEST(BoardProtocol, StorageListSwitchAndFlashData)
{
    testsupport::TempDir dir;
    std::string file = dir.file("board.cfg");
    // Two storages: a 2 MiB eMMC with lba_factor 8, listed first, and a 1 MiB NOR.
    testsupport::write_file(file, "serial = MULTI1\n[storage]\ntype = emmc\nsize = 2M\nimage = " + dir.file("e.img") +
                                      "\nlba_factor = 8\n[storage]\ntype = nor\nsize = 1M\nimage = " +
                                      dir.file("n.img") + "\n");
    TestBoard t("port=1-2,mode=loader,file=" + file);
    auto list = t.command(TestBoard::cb(0x2B), 6, true, 4);
    EXPECT_EQ(list.data, (std::vector<uint8_t>{0x02, 0, 0, 0}));
    auto id = t.command(TestBoard::cb(0x01), 6, true, 5);
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 4), "EMMC");
    auto info = t.command(TestBoard::cb(0x1A), 6, true, 11);
    EXPECT_EQ(info.data[9], 208);
    EXPECT_EQ(t.command(TestBoard::cb(0x2A, 9), 6, false, 0).status, 0);  // SPINOR index
    list = t.command(TestBoard::cb(0x2B), 6, true, 4);
    // After switching to index 9, the 0x02 moves from byte 0 to byte 1, following the active
    // storage.
    EXPECT_EQ(list.data, (std::vector<uint8_t>{0x00, 0x02, 0, 0}));
    id = t.command(TestBoard::cb(0x01), 6, true, 5);
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 3), "NOR");
    EXPECT_EQ(t.command(TestBoard::cb(0x2A, 8), 6, false, 0).status, 1);  // no SPI NAND here
    // NOR erases take any count inside the storage and leave 0xFF.
    EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 0, 2049), 10, false, 0).status, 1);
    EXPECT_EQ(t.command(TestBoard::cb(0x25, 0, 0, 2048), 10, false, 0).status, 0);
    // Sector 2047, the last one erased, reads back as all 0xFF.
    auto erased = t.command(TestBoard::cb(0x14, 0, 2047, 1), 10, true, 512);
    EXPECT_EQ(erased.data, std::vector<uint8_t>(512, 0xFF));
}

TEST(BoardProtocol, RunSystemNeedsTheStartBlockAndLeavesTheBus)
{
    TestBoard t("port=1-2,mode=loader,unplug_ms=5");
    // Running the system before a start block has been sent fails.
    EXPECT_EQ(t.command(TestBoard::cb(0x19, 0xAA), 10, false, 0).status, 1);
    std::vector<uint8_t> block(56, 0);
    memcpy(block.data(), "RSPM", 4);
    block[4] = 3;
    // Byte 8 (2) appears as the first field of entry1 in the trace line below.
    block[8] = 2;
    EXPECT_EQ(t.command(TestBoard::cb(0x18, 0xAA, 0, 56), 10, false, 56, block).status, 0);
    EXPECT_EQ(t.command(TestBoard::cb(0x19, 0xAA), 10, false, 0).status, 0);
    // Waiting the board's 5 ms unplug_ms is enough for it to leave the bus.
    t.wait(5);
    EXPECT_FALSE(t.board->attached());
    EXPECT_EQ(t.lines({"run-system entry1=2:0:0"}).size(), 1u);
}

}  // namespace
