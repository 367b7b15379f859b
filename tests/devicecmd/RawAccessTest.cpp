// RL, EL, SN, RSN, RF, RCL and RUN against virtual boards: wire chunks, files and console texts.
#include <fstream>

#include "devicecmd/DeviceBench.hpp"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Sector n of the test pattern: each byte is (n + offset) & 0xFF.
std::string pattern_sectors(uint32_t first, uint32_t count)
{
    std::string data;
    // Byte i of sector s is (s * 7 + i) & 0xFF, so sector 0 starts 00 01 and sector 10 starts at
    // 70 (0x46).
    for (uint32_t s = first; s < first + count; ++s)
        for (int i = 0; i < 512; ++i)
            data += static_cast<char>((s * 7 + i) & 0xFF);
    return data;
}

// A loader-mode board whose storage starts with the test pattern.
void add_patterned_board(DeviceBench &bench, uint32_t sectors, const std::string &spec = "storage=emmc,size=1M")
{
    // The image is always named patterned.img in the bench directory, and the board always sits on
    // port 1-2.
    std::string image = bench.dir.file("patterned.img");
    // Only the first sectors sectors are written; the storage size of the board comes from spec.
    write_file(image, pattern_sectors(0, sectors));
    bench.add("port=1-2,mode=loader," + spec + ",image=" + image);
}

// The CB2-5 LBA and CB7-8 count of a traced command block.
std::pair<uint32_t, uint32_t> lba_and_count(const std::string &line)
{
    size_t at = line.find("cb=") + 3;
    // Byte i of the command block is the two hex digits at 2 * i after cb=.
    auto byte = [&](int i) { return static_cast<uint32_t>(std::stoul(line.substr(at + 2 * i, 2), nullptr, 16)); };
    // The LBA is bytes 2-5 and the count bytes 7-8, both big-endian, with byte 6 skipped. For
    // example, bytes 00 00 00 0A and 00 80 give (10, 128).
    return {byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5), byte(7) << 8 | byte(8)};
}

}  // namespace

TEST(RawAccess, ReadLbaToFileInChunks)
{
    DeviceBench bench;
    add_patterned_board(bench, 2048);
    CommandOutcome outcome = bench.run({"RL", "10", "300", bench.dir.file("out.bin")});
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(read_file(bench.dir.file("out.bin")) == pattern_sectors(10, 300));
    auto reads = bench.commands("14");
    // The 300 sectors from LBA 10 go out as reads of 128, 128 and 44, at 10, 138 and 266.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(lba_and_count(reads[0]), std::make_pair(10u, 128u));
    EXPECT_EQ(lba_and_count(reads[1]), std::make_pair(138u, 128u));
    EXPECT_EQ(lba_and_count(reads[2]), std::make_pair(266u, 44u));
    const std::string up = "\x1b[1A\x1b[2K";
    // Percentages are truncated: 128/300 is 42.7 and shows as 42, and 256/300 shows as 85.
    EXPECT_EQ(outcome.out, "Read LBA to file (42%)\r\n" + up + "Read LBA to file (85%)\r\n" + up +
                               "Read LBA to file (100%)\r\n");
}

TEST(RawAccess, ReadLbaToConsoleAndFailures)
{
    DeviceBench bench;
    add_patterned_board(bench, 64);
    CommandOutcome outcome = bench.run({"rl", "0", "1"});
    EXPECT_TRUE(outcome.result);
    // One 512-byte sector dumps as 32 lines of 80 characters, 16 bytes per line, each line opening
    // with an eight-digit column and a space.
    EXPECT_EQ(outcome.out.size(), 32u * (9 + 48 + 5 + 16 + 2));
    // Sector 0 of the pattern begins with bytes 00 and 01.
    EXPECT_EQ(outcome.out.substr(0, 9 + 6), "00000000 00 01 ");
    // The last of the 32 lines carries 00000031 in its first column, right after the previous
    // line's CRLF.
    EXPECT_NE(outcome.out.find("\r\n00000031 "), std::string::npos);

    // A missing directory fails before any device command.
    size_t before = bench.commandCount();
    outcome = bench.run({"RL", "0", "1", bench.dir.file("missing/out.bin")});
    EXPECT_FALSE(outcome.result);
    // The err=2 here is ENOENT, caused by the missing directory.
    EXPECT_EQ(outcome.out, "Read LBA failed,err=2,can't open file: " + bench.dir.file("missing/out.bin") + "\r\n");
    EXPECT_EQ(bench.commandCount(), before);

    // The second LBA read of the board fails (fault above, counted from the first): the file keeps what came.
    DeviceBench faulty;
    add_patterned_board(faulty, 512, "storage=emmc,size=1M,fault=fail:0x14:2:1");
    outcome = faulty.run({"RL", "0", "256", faulty.dir.file("part.bin")});
    EXPECT_FALSE(outcome.result);
    // The first 128-sector read completes, 128 of 256 being 50%, and then the second read fails.
    EXPECT_EQ(outcome.out, "Read LBA to file (50%)\r\nRead LBA failed!\r\n");
    // The completed chunk stays in the file after the failure.
    EXPECT_TRUE(read_file(faulty.dir.file("part.bin")) == pattern_sectors(0, 128));
}

TEST(RawAccess, ReadLbaReportsStaleStatusAndDisconnect)
{
    DeviceBench stale;
    add_patterned_board(stale, 64, "storage=emmc,size=1M,fault=stale:0x14:1:2");
    CommandOutcome outcome = stale.run({"RL", "0", "4", stale.dir.file("out.bin")});
    // A stale status wrapper on an LBA read is a failure for this command (it does not resync).
    EXPECT_FALSE(outcome.result);
    // The output holds only the failure, with no progress line before it.
    EXPECT_EQ(outcome.out, "Read LBA failed!\r\n");

    DeviceBench unplugged;
    add_patterned_board(unplugged, 512, "storage=emmc,size=1M,fault=disconnect:0x14:2");
    outcome = unplugged.run({"RL", "0", "300", unplugged.dir.file("out.bin")});
    EXPECT_FALSE(outcome.result);
    // The first chunk of 128 is 42% of 300; the unplug comes on the second read, and the file
    // keeps the 128 sectors already read.
    EXPECT_EQ(outcome.out, "Read LBA to file (42%)\r\nRead LBA failed!\r\n");
    EXPECT_TRUE(read_file(unplugged.dir.file("out.bin")) == pattern_sectors(0, 128));
}

TEST(RawAccess, EraseLbaChunksByStorageKind)
{
    struct Case {
        std::string spec;
        uint32_t chunk;
        uint32_t sectors;
    } cases[] = {
        {"storage=emmc,size=40M", 32768, 81920},
        {"storage=nor,size=1M", 256, 2048},
    };
    // The 40M eMMC holds 81920 sectors, erased 32768 at a time in three commands; the 1M NOR holds
    // 2048 sectors, erased in eight 256-sector pieces. A count of -1 erases to the end of storage,
    // not just the 512 patterned sectors.
    for (const auto &c : cases) {
        DeviceBench bench;
        add_patterned_board(bench, 512, c.spec);
        CommandOutcome outcome = bench.run({"EL", "0", "-1"});
        EXPECT_TRUE(outcome.result) << outcome.out;
        auto erases = bench.commands("25");
        // This rounds up, so a short last chunk still counts as a command.
        uint32_t expectedCommands = (c.sectors + c.chunk - 1) / c.chunk;
        ASSERT_EQ(erases.size(), expectedCommands) << c.spec;
        uint32_t next = 0;
        for (const auto &line : erases) {
            auto [lba, count] = lba_and_count(line);
            EXPECT_EQ(lba, next);
            // Each erase starts where the previous one ended; only the last may be shorter, 16384
            // sectors in the eMMC case.
            EXPECT_EQ(count, std::min(c.chunk, c.sectors - next));
            next += count;
        }
        char start[64];
        // The start message prints the count in hex: count(14000) for 81920 and count(800) for
        // 2048.
        snprintf(start, sizeof(start), "Start to erase lba begin(0) count(%x)...\r\n", c.sectors);
        EXPECT_EQ(outcome.out.rfind(start, 0), 0u) << outcome.out;
        // 15 is the length of "Erase LBA ok." plus CRLF.
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - 15), "Erase LBA ok.\r\n");
    }

    DeviceBench bench;
    bench.add("port=1-2,mode=loader");
    // A count of zero still reports success but sends no erase command.
    CommandOutcome outcome = bench.run({"EL", "5", "0"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Start to erase lba begin(5) count(0)...\r\nErase LBA ok.\r\n");
    EXPECT_TRUE(bench.commands("25").empty());
}

TEST(RawAccess, SerialNumberRoundTrip)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader");
    CommandOutcome outcome = bench.run({"SN", "ZT12345678"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Write sn(ZT12345678) OK.\r\n");
    auto writes = bench.commands("15");
    ASSERT_EQ(writes.size(), 1u);
    // The serial goes into a single sector at LBA 0xFFF00001.
    EXPECT_EQ(lba_and_count(writes[0]), std::make_pair(0xFFF00001u, 1u));
    // RSN reads back, on the same board, what SN just wrote.
    outcome = bench.run({"RSN"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "sn is ZT12345678.\r\n");

    // A 510-character serial still fits one sector; 505 + 8 needs two.
    outcome = bench.run({"SN", std::string(505, 'a')});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(lba_and_count(bench.commands("15").back()).second, 2u);

    DeviceBench tooLong;
    // The board is made to hold a 61-character serial, one over the 60 that RSN accepts.
    tooLong.add("port=1-2,mode=loader,vendor_sn=" + std::string(61, 'x'));
    outcome = tooLong.run({"RSN"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "ERROR:sn is limited by 60,61 is too long!\r\n");
}

TEST(RawAccess, EfuseBitTable)
{
    DeviceBench bench;
    std::string bits(64, '0');
    // Bits 16, 17 and 40 are set, and each bit becomes one byte, 01 or 00, in the efuse spec.
    bits[16] = bits[17] = bits[40] = '1';
    std::string efuse;
    for (char b : bits)
        efuse += b == '1' ? "01" : "00";
    bench.add("port=1-2,mode=maskrom-loaded,efuse=" + efuse);
    // Reading 32 bits from bit 16 prints rows of 16 bits labelled by row index. Row 0001 holds
    // bits 16-31 with 16 and 17 set, and row 0002 holds bits 32-47 with bit 40 in column 8.
    CommandOutcome outcome = bench.run({"RF", "16", "32"});
    EXPECT_TRUE(outcome.result);
    std::string expected = "     0 1 2 3 4 5 6 7 8 9 a b c d e f\r\n0001 1 1";
    for (int i = 0; i < 14; ++i)
        expected += " 0";
    expected += "\r\n0002";
    for (int i = 0; i < 16; ++i)
        expected += i == 8 ? " 1" : " 0";
    expected += "\r\n\r\n";
    EXPECT_EQ(outcome.out, expected);

    outcome = bench.run({"RF", "16", "4", bench.dir.file("efuse.bin")});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Read Efuse to " + bench.dir.file("efuse.bin") + " OK.\r\n");
    // Saving four bits from bit 16 to a file gives one byte per bit: 01 01 00 00.
    EXPECT_EQ(read_file(bench.dir.file("efuse.bin")), std::string("\1\1\0\0", 4));

    size_t before = bench.commandCount();
    // A count of 4097 is refused without any device command being sent.
    outcome = bench.run({"RF", "0", "4097"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(bench.commandCount(), before);
}

TEST(RawAccess, CommunicationLog)
{
    DeviceBench bench;
    // Capability 10 enables Read Com Log, as in CapabilityLines, and comlog holds the text the
    // board returns.
    bench.add("port=1-2,mode=loader,capability=10,comlog=boot ok");
    CommandOutcome outcome = bench.run({"RCL", bench.dir.file("com.log")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out, "Reading com Log ok,save at " + bench.dir.file("com.log") + "\r\n");
    EXPECT_EQ(read_file(bench.dir.file("com.log")), "boot ok");

    DeviceBench without;
    without.add("port=1-2,mode=loader,capability=00");
    outcome = without.run({"RCL", without.dir.file("com.log")});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "\x1b[30;41mRead Com Log failed,device doesn't have the feature\x1b[37;40m\r\n");
    // The output file is created and left empty even though the command fails, and no 28 command
    // is sent.
    EXPECT_TRUE(testsupport::path_exists(without.dir.file("com.log")));
    EXPECT_EQ(read_file(without.dir.file("com.log")), "");
    EXPECT_TRUE(without.commands("28").empty());
}

TEST(RawAccess, RunSystemSendsTheStartBlock)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader");
    write_file(bench.dir.file("uboot.img"), std::string(1000, 'u'));
    write_file(bench.dir.file("boot.img"), std::string(3000, 'b'));
    // trust.img does not exist yet, so RUN fails on its size before sending anything.
    CommandOutcome outcome = bench.run({"RUN", "0x4000", "0x6000", "0x8000", bench.dir.file("uboot.img"),
                                        bench.dir.file("trust.img"), bench.dir.file("boot.img")});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Failed to get size of trust!\r\n");
    EXPECT_EQ(bench.commandCount(), 0u);

    write_file(bench.dir.file("trust.img"), std::string(2000, 't'));
    outcome = bench.run({"RUN", "0x4000", "0x6000", "0x8000", bench.dir.file("uboot.img"),
                         bench.dir.file("trust.img"), bench.dir.file("boot.img")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out, "start to run system...\r\nrun system ok.\r\n");
    // The start block is a single command traced under 18 whose trace shows out=56, followed by
    // one 19 command.
    auto sent = bench.commands("18");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("out=56"), std::string::npos);
    EXPECT_EQ(bench.commands("19").size(), 1u);
}
