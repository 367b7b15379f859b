// WL writers against virtual boards: plain, sparse, UBI and JFFS2 images, checked on the storage image and
// on the wire.
#include <sys/stat.h>

#include <cstring>

#include "base/ByteOrder.hpp"
#include "devicecmd/DeviceBench.hpp"
#include "writers/FlashErase.hpp"
#include "support/SparseBuilder.hpp"

using testsupport::read_file;
using testsupport::SparseBuilder;
using testsupport::run_program;
using testsupport::write_file;

namespace {

// The CB2-5 big-endian field of a traced command block (LBA or first block).
uint32_t cb_address(const std::string &line)
{
    size_t at = line.find("cb=") + 3;
    return static_cast<uint32_t>(std::stoul(line.substr(at + 4, 8), nullptr, 16));
}

}  // namespace

TEST(LbaWriters, PlainImageLandsAtBeginInPiecesOf64KiB)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    bench.add("port=1-2,mode=loader,storage=emmc,size=8M,image=" + image);
    std::string data = byte_pattern(150000, 1);  // ends in a partial sector, padded with zeros
    mkdir(bench.dir.file("dir").c_str(), 0755);
    write_file(bench.dir.file("dir/data.bin"), data);
    CommandOutcome outcome = bench.run({"WL", "0x100", bench.dir.file("dir/data.bin")});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Start to write data.bin at 0x100...\r\n"
                           "Write LBA from file (43%)\r\n" + kUp + "Write LBA from file (87%)\r\n" + kUp +
                               "Write LBA from file (100%)\r\n");
    std::string expected = data + std::string(293 * 512 - data.size(), '\0');
    EXPECT_TRUE(image_sectors(image, 0x100, 293) == expected);
    auto writes = bench.commands("15");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(cb_address(writes[0]), 0x100u);
    EXPECT_EQ(cb_address(writes[1]), 0x180u);
    EXPECT_EQ(cb_address(writes[2]), 0x200u);
}

TEST(LbaWriters, PlainImageRoomAlignmentAndInputRefusals)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,storage=emmc,size=1M");  // 2048 sectors: below 0x800000, margin 33
    bench.add("port=1-3,mode=loader,storage=nand,size=64M");
    // 4 KiB logical sectors: the backup GPT takes 40 sectors, more than the margin of 33.
    bench.add("port=1-4,mode=loader,storage=emmc,size=1M,lba_factor=8");
    write_file(bench.dir.file("small.bin"), byte_pattern(1024, 2));
    write_file(bench.dir.file("big.bin"), byte_pattern(1983 * 512, 3));
    write_file(bench.dir.file("odd.bin"), byte_pattern(2 * 512 + 1, 3));
    write_file(bench.dir.file("empty.bin"), "");
    mkdir(bench.dir.file("adir").c_str(), 0755);
    mkfifo(bench.dir.file("fifo").c_str(), 0644);
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string tail;  // the end of the console text
    } cases[] = {
        {{"-s", "0x12", "WL", "0x800", bench.dir.file("small.bin")}, false, "Begin is larger than flash size\r\n"},
        {{"-s", "0x12", "WL", "0x700", "0x101", bench.dir.file("small.bin")}, false,
         "Partition ending is larger than flash size\r\n"},
        {{"-s", "0x12", "WL", "0x21", "-1", bench.dir.file("big.bin")}, false,
         "partition too small,image=1983,partition=1982\r\n"},
        {{"-s", "0x12", "WL", "0x20", "-1", bench.dir.file("big.bin")}, true, "(100%)\r\n"},
        {{"-s", "0x14", "WL", "0x20", "-1", bench.dir.file("big.bin")}, false,
         "partition too small,image=1983,partition=1976\r\n"},
        // The last part-sector of a file would land past SIZE.
        {{"-s", "0x12", "WL", "0x100", "2", bench.dir.file("odd.bin")}, false,
         "partition too small,image=3,partition=2\r\n"},
        {{"-s", "0x12", "WL", "0x100", "3", bench.dir.file("odd.bin")}, true, "(100%)\r\n"},
        {{"-s", "0x12", "WL", "0", bench.dir.file("adir")}, false,
         "Write LBA failed, err=21, can't open file: " + bench.dir.file("adir") + "\r\n"},
        {{"-s", "0x12", "WL", "0", bench.dir.file("fifo")}, false,
         "Write LBA failed, err=29, can't open file: " + bench.dir.file("fifo") + "\r\n"},
        // A file that reports a size of 0 (an empty one, or procfs's) would "succeed" writing nothing.
        {{"-s", "0x12", "WL", "0x100", bench.dir.file("empty.bin")}, false,
         "Write LBA failed,size of " + bench.dir.file("empty.bin") + " is 0,nothing to write!\r\n"},
        {{"-s", "0x12", "WL", "0x100", "/proc/self/status"}, false,
         "Write LBA failed,size of /proc/self/status is 0,nothing to write!\r\n"},
        {{"-s", "0x13", "WL", "0x100", bench.dir.file("small.bin")}, true, "(100%)\r\n"},
        {{"-s", "0x13", "WL", "0x180", bench.dir.file("small.bin")}, false,
         "Error:Write LBA failed,0x180 is not aligned with block size(0x100)!\r\n"},
    };
    for (const Case &c : cases) {
        CommandOutcome outcome = bench.run(c.words);
        EXPECT_EQ(outcome.result, c.ok) << c.words[3] << " " << c.words.back() << "\n" << outcome.out;
        EXPECT_TRUE(outcome.out.size() >= c.tail.size() &&
                    outcome.out.compare(outcome.out.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
            << outcome.out;
    }
}

TEST(LbaWriters, SparseFromImg2simgExpandsIntoPlaceAfterTheErases)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    write_file(image, std::string(2 * 1024 * 1024, '\x5A'));  // old content everywhere
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    // 1 MiB: data, a hole of zeros, data again; img2simg turns the hole into a skipped chunk.
    std::string raw = byte_pattern(256 * 1024, 4) + std::string(512 * 1024, '\0') + byte_pattern(256 * 1024, 5);
    write_file(bench.dir.file("raw.bin"), raw);
    ASSERT_EQ(run_program({"/usr/bin/img2simg", bench.dir.file("raw.bin"), bench.dir.file("raw.simg")}).status, 0);

    CommandOutcome outcome = bench.run({"WL", "0x800", "0x1000", bench.dir.file("raw.simg")});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find("Write LBA")),
              "Start to write raw.simg at 0x800...sparse\r\nStart to erase...0x800,0x800\r\nerase done\r\n");
    EXPECT_NE(outcome.out.find("Write LBA from file (100%)\r\n"), std::string::npos);
    EXPECT_TRUE(image_sectors(image, 0x800, 2048) == raw);
    auto erases = bench.commands("25");
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_EQ(cb_address(erases[0]), 0x800u);
    EXPECT_EQ(cb_address(erases[1]), 0x800u + 0x1000 - 64);
    // The hole is erased, not written: 512 KiB of data in 64 KiB pieces, none inside the hole.
    auto writes = bench.commands("15");
    EXPECT_EQ(writes.size(), 8u);
    for (const std::string &line : writes)
        EXPECT_TRUE(cb_address(line) < 0x800 + 512 || cb_address(line) >= 0x800 + 1536) << line;
}

TEST(LbaWriters, SparseChunkKinds)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    write_file(image, std::string(1024 * 1024, '\x5A'));
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    std::string first = byte_pattern(4096, 6), second = byte_pattern(8192, 7);
    // The header-size field says 32: the first chunk header is still read at byte 28.
    std::string file = SparseBuilder(4096)
                           .raw(first)
                           .fill(2, 0)
                           .fill(1, 0xFFFFFFFF)
                           .crc()
                           .dontCare(1)
                           .fill(1, 0x11223344)
                           .raw(second)
                           .build(32);
    write_file(bench.dir.file("kinds.simg"), file);
    CommandOutcome outcome = bench.run({"WL", "0x40", "-1", bench.dir.file("kinds.simg")});
    ASSERT_TRUE(outcome.result) << outcome.out;
    std::string device = image_sectors(image, 0x40, 8 * 8);
    std::string words;
    for (int i = 0; i < 1024; ++i)
        words += std::string("\x44\x33\x22\x11", 4);
    // Erased regions read as zeros on eMMC; the don't-care block keeps whatever the erase left.
    std::string expected = first + std::string(8192, '\0') + std::string(4096, '\xFF') +
                           device.substr(4 * 4096, 4096) + words + second;
    EXPECT_TRUE(device == expected);
    EXPECT_EQ(device.substr(4096, 8192), std::string(8192, '\0'));
    // No write covers the zero fill or the don't-care block.
    for (const std::string &line : bench.commands("15")) {
        uint32_t lba = cb_address(line);
        EXPECT_TRUE(lba < 0x48 || lba >= 0x58) << line;
        EXPECT_TRUE(lba < 0x60 || lba >= 0x68) << line;
    }
}

TEST(LbaWriters, SparseRefusalsAndHostileChunkTables)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    write_file(image, std::string(1024 * 1024, '\x5A'));
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    std::string fits = SparseBuilder(4096).raw(byte_pattern(4096 * 1000, 8)).build();
    write_file(bench.dir.file("fits.simg"), fits);
    CommandOutcome outcome = bench.run({"WL", "0x100", "7999", bench.dir.file("fits.simg")});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Start to write fits.simg at 0x100...sparse\r\npartition too small,sparse=8000,partition=7999\r\n");
    EXPECT_EQ(bench.commands("25").size(), 0u);

    // A write the board refuses after the erases: the console says why, not just "erase done".
    bench.add("port=1-3,mode=loader,storage=emmc,size=64M,fault=fail:0x15");
    outcome = bench.run({"-s", "0x13", "WL", "0x100", "-1", bench.dir.file("fits.simg")});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Start to write fits.simg at 0x100...sparse\r\nStart to erase...0x100,0x1f40\r\n"
                           "erase done\r\nFailed to write data into device,err=-8!\r\n");
    // Hostile chunk tables are refused whole before the erase (tests/devicecmd/HostileSparseTest.cpp).
}

namespace {

// A UBI image made by ubinize with the given VID header offset.
std::string make_ubi(const testsupport::TempDir &dir, const std::string &minIo)
{
    write_file(dir.file("vol.bin"), byte_pattern(100000, 10));
    write_file(dir.file("ubi.ini"),
               "[data]\nmode=ubi\nimage=" + dir.file("vol.bin") + "\nvol_id=0\nvol_type=static\nvol_name=data\n");
    std::string out = dir.file("image" + minIo + ".ubi");
    EXPECT_EQ(run_program({"/usr/sbin/ubinize", "-o", out, "-m", minIo, "-p", "128KiB", dir.file("ubi.ini")}).status, 0);
    return out;
}

}  // namespace

TEST(LbaWriters, UbiPageCheckAndBlockErase)
{
    DeviceBench bench;
    // NAND: 0x200-sector blocks, 4-sector (2048-byte) pages.
    std::string nandImage = bench.dir.file("nand.img");
    bench.add("port=1-2,mode=loader,storage=nand,size=256M,block_sectors=512,image=" + nandImage);
    bench.add("port=1-3,mode=loader,storage=emmc,size=64M");
    std::string ubi2k = make_ubi(bench.dir, "2048");
    std::string ubi4k = make_ubi(bench.dir, "4096");

    CommandOutcome outcome = bench.run({"-s", "0x12", "WL", "0x4000", "0x8000", ubi4k});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Start to write image4096.ubi at 0x4000...ubi\r\n"
                           "failed to check ubi page size,device=4,image=8\r\n");
    EXPECT_EQ(bench.commands("0b").size(), 0u);

    outcome = bench.run({"-s", "0x12", "WL", "0x4000", "0x8000", ubi2k});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find("Write LBA")),
              "Start to write image2048.ubi at 0x4000...ubi\r\nstart to erase...0x4000,0x8000\r\nerase done\r\n");
    auto erases = bench.commands("0b");
    ASSERT_EQ(erases.size(), 4u);
    for (size_t i = 0; i < erases.size(); ++i)
        EXPECT_EQ(cb_address(erases[i]), 0x20u + 16 * i) << erases[i];

    // eMMC: nothing to erase, the image is written.
    size_t before = bench.commands("0b").size();
    outcome = bench.run({"-s", "0x13", "WL", "0x4000", "0x8000", ubi2k});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(bench.commands("0b").size(), before);
}

// A region's partly covered blocks are erased too, what in them lies outside the region kept; a region
// to the end of the flash leaves the block that holds its last sectors.
TEST(LbaWriters, UbiRangeErasesPartBlocksKeepingWhatLiesOutside)
{
    struct Case {
        uint32_t target, size, flash, block, first, count, headLba, headCount, tailLba, tailCount;
    } cases[] = {
        {0x4000, 0x8000, 0x400000, 0x200, 0x20, 0x40, 0, 0, 0, 0},
        {0x4000, 0xFFFFFFFF, 0x400000, 0x200, 0x20, 0x1FFE - 0x20 + 1, 0, 0, 0, 0},
        {0x4100, 0x100, 0x400000, 0x200, 0x20, 1, 0x4000, 0x100, 0, 0},
        {0x3FFF00, 0xFFFFFFFF, 0x400000, 0x200, 0x1FFF, 0, 0, 0, 0, 0},
        // A partition read from a GPT ends where the backup table starts: its last block is erased, the
        // table kept.
        {0x4000, 0x3FBFDF, 0x400000, 0x200, 0x20, 0x2000 - 0x20, 0, 0, 0x3FFFDF, 0x21},
        {0x4000, 0x1FF, 0x400000, 0x200, 0x20, 1, 0, 0, 0x41FF, 1},
        {0x4100, 0x200, 0x400000, 0x200, 0x20, 2, 0x4000, 0x100, 0x4300, 0x100},
        {0x4000, 0x8100, 0x400000, 0x200, 0x20, 0x41, 0, 0, 0xC100, 0x100},
        {0x4000, 0, 0x400000, 0x200, 0x20, 0, 0, 0, 0, 0},
        // A region starting inside a block on a flash that ends inside one: every block between is erased.
        {100, 0xFFFFFFFF, 600, 256, 0, 2, 0, 100, 0, 0},
        // A flash near 2^32 sectors: rounding its size up to whole blocks must not wrap to a handful.
        {0, 0xFFFFFFFF, 0xFFFFF800, 0x1000, 0, 0xFFFFF, 0, 0, 0, 0},
        {0x800, 0xFFFFFFFF, 0xFFFFFFFF, 0x1000, 0, 0xFFFFF, 0, 0x800, 0, 0},
    };
    for (const Case &c : cases) {
        UbiBlockRange range = ubi_block_range(c.target, c.size, c.flash, c.block);
        EXPECT_EQ(range.first, c.first) << c.target;
        EXPECT_EQ(range.count, c.count) << c.target;
        EXPECT_EQ(range.headLba, c.headLba) << c.target;
        EXPECT_EQ(range.headCount, c.headCount) << c.target;
        EXPECT_EQ(range.tailLba, c.tailLba) << c.target;
        EXPECT_EQ(range.tailCount, c.tailCount) << c.target;
    }
}

TEST(LbaWriters, JffsErasesTheSizeIn256SectorCommands)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    ASSERT_EQ(mkdir(bench.dir.file("root").c_str(), 0755), 0);
    write_file(bench.dir.file("root/file.txt"), "jffs2 content");
    std::string jffs = bench.dir.file("image.jffs2");
    ASSERT_EQ(run_program({"/usr/sbin/mkfs.jffs2", "-r", bench.dir.file("root"), "-o", jffs, "-e", "128KiB"}).status, 0);
    CommandOutcome outcome = bench.run({"WL", "0x2000", "0x1000", jffs});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find("Write LBA")),
              "Start to write image.jffs2 at 0x2000...jffs\r\nstart to erase...0x2000,0x1000\r\nerase done\r\n");
    auto erases = bench.commands("25");
    ASSERT_EQ(erases.size(), 16u);
    EXPECT_EQ(cb_address(erases[15]), 0x2000u + 15 * 256);
    std::string content = read_file(jffs);
    EXPECT_TRUE(image_sectors(image, 0x2000, static_cast<uint32_t>((content.size() + 511) / 512)).substr(0, content.size()) ==
                content);
}

// A zero fill is written only where an erase leaves 0xFF (raw NAND, SPI NAND, SPI NOR, an eMMC part that erases
// to ones), told by reading a sector the erase left; elsewhere the erase ahead of the walk already left the
// zeros, and writing them would only cost time.
TEST(LbaWriters, ZeroFillIsWrittenOnlyOnStorageThatErasesToOnes)
{
    struct Case {
        const char *storage;
        uint64_t reservedSectors;  // below the LBA view in the backing file
        bool zerosWritten;
    } cases[] = {
        {"nor", 0, true},   {"nand", 16 * 256, true}, {"spinand", 16 * 256, true}, {"emmc", 0, false},
        {"sd", 0, false},   {"sata", 0, false},       {"pcie", 0, false},       {"emmc,erased=0xff", 0, true},
        {"sd,erased=0xff", 0, true},
    };
    std::string head = byte_pattern(4096, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage);
        DeviceBench bench;
        std::string image = bench.dir.file("board.img");
        bench.add(std::string("port=1-2,mode=loader,storage=") + c.storage + ",size=4M,image=" + image);
        write_file(bench.dir.file("zeros.simg"), SparseBuilder(4096).raw(head).fill(2, 0).dontCare(1).build());
        CommandOutcome outcome = bench.run({"WL", "0x100", "-1", bench.dir.file("zeros.simg")});
        ASSERT_TRUE(outcome.result) << outcome.out;
        std::string erased(4096, c.zerosWritten ? '\xFF' : '\0');
        EXPECT_TRUE(image_sectors(image, c.reservedSectors + 0x100, 32) == head + std::string(8192, '\0') + erased);
        // The raw block is written; the zero fill only where the erase leaves ones; the don't-care block never.
        std::vector<uint32_t> written;
        for (const std::string &line : bench.commands("15"))
            written.push_back(cb_address(line));
        const std::vector<uint32_t> expected =
            c.zerosWritten ? std::vector<uint32_t>{0x100, 0x108} : std::vector<uint32_t>{0x100};
        EXPECT_EQ(written, expected);
    }
}
