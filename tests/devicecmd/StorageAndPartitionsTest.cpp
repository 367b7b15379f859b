// SSD with its prompt, and PL on boards holding each kind of partition table.
#include <cstring>
#include <filesystem>

#include "devicecmd/DeviceBench.hpp"
#include "log/QXLog.hpp"
#include "partition/ParameterFile.hpp"

using testsupport::run_program;
using testsupport::write_file;

namespace {

// A board with eMMC (current) and SPI NOR storages that can switch between them.
vdev::Board &add_two_storage_board(DeviceBench &bench)
{
    std::string file = bench.dir.file("board.ini");
    // The eMMC section comes first and the SPI NOR section second; the NOR storage takes its image
    // from nor.img in the bench directory.
    write_file(file, "mode = loader\ncapability = 00 02\n[storage]\nstorage = emmc\nsize = 4M\n[storage]\n"
                     "storage = nor\nsize = 1M\nimage = " + bench.dir.file("nor.img") + "\n");
    return bench.add("port=1-2,file=" + file);
}

// Builds the SSD listing with the entry numbered marked, counting from 1, tagged "(*)":
// storage_list(5) tags SPINOR and storage_list(2) tags EMMC, while 0 or anything above 10 tags
// none.
std::string storage_list(int marked)
{
    const char *names[] = {"FLASH", "EMMC", "SD", "SD1", "SPINOR", "SPINAND", "RAM", "USB", "SATA", "PCIE"};
    std::string out = "List of supported storage\r\n";
    for (int i = 0; i < 10; ++i)
        out += "No=" + std::to_string(i + 1) + "\t" + names[i] + (i + 1 == marked ? "(*)" : "") + "\r\n";
    return out;
}

// It has no line end, so each further ask runs straight on after the last one, as in kPrompt +
// kPrompt.
const std::string kPrompt = "Input No to switch,Quit press <Q>:";

}  // namespace

TEST(SwitchStorage, ByNumberAndByPrompt)
{
    DeviceBench bench;
    add_two_storage_board(bench);
    // With a number given, SSD switches at once and prints no list; 5 is SPINOR in the listing's
    // numbering.
    CommandOutcome outcome = bench.run({"SSD", "5"});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_EQ(outcome.out, "Switch SPINOR ok.\r\n");

    // The prompt marks the current storage; "0", "x" and "" are asked again, "2..." picks EMMC.
    outcome = bench.run({"ssd"}, "0\nx\n\n2 and more\n");
    EXPECT_TRUE(outcome.result);
    // The list tags 5 because the run above left SPINOR as the current storage.
    EXPECT_EQ(outcome.out, storage_list(5) + kPrompt + kPrompt + kPrompt + kPrompt + "Switch EMMC ok.\r\n");

    // "10" at the prompt is read by its first character: FLASH, which this board lacks.
    outcome = bench.run({"SSD"}, "10\n");
    EXPECT_FALSE(outcome.result);
    // The list now tags 2, since the run before switched to EMMC.
    EXPECT_EQ(outcome.out, storage_list(2) + kPrompt +
                               "\x1b[30;41mError:Switch Storage failed!\x1b[37;40m\r\n");
}

TEST(SwitchStorage, QuitAndEndOfInputAndRefusals)
{
    DeviceBench bench;
    add_two_storage_board(bench);
    // "Q" has no newline and "" is end of input at once; all three end the command after the first
    // prompt, with nothing but the list and the prompt printed.
    for (const char *input : {"q\n", "Q", ""}) {
        bench.feedEmptyStdin = true;
        CommandOutcome outcome = bench.run({"SSD"}, input);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, storage_list(2) + kPrompt) << input;
    }
    // None of the quits sent anything the bench records under "2a".
    EXPECT_TRUE(bench.commands("2a").empty());

    // 0 and 11 fall outside the list's 1 to 10 numbering, and 4294967295 is the largest 32-bit
    // unsigned value; each is refused before any command block goes out, as the unchanged count
    // shows.
    for (const char *number : {"0", "11", "4294967295"}) {
        size_t before = bench.commandCount();
        CommandOutcome outcome = bench.run({"SSD", number});
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, "storage no is invalid,please check!\r\n");
        EXPECT_EQ(bench.commandCount(), before);
    }

    // The heading comes before the storage list is read, so it also stands above that failure.
    DeviceBench unreadable;
    // Three faults on 0x2b make every one of the three tries at reading the storage list fail.
    unreadable.add("port=1-2,mode=loader,capability=00 02,fault=fail:0x2b:1,fault=fail:0x2b:2,fault=fail:0x2b:3");
    // The bench's USB clock measures the waits: three tries with a second between each make 2000
    // ms.
    const int64_t before = unreadable.usb.nowMs();
    CommandOutcome failed = unreadable.run({"SSD"}, "5\n");
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(unreadable.commands("2b").size(), 3u);
    EXPECT_EQ(unreadable.usb.nowMs() - before, 2000) << "a second between tries, none after the last";
    EXPECT_EQ(failed.out, "List of supported storage\r\n\x1b[30;41mError:Read Storage list failed!\x1b[37;40m\r\n");

    DeviceBench plain;
    // With capability 00 00 rather than 00 02, SSD refuses to switch and asks for rcb first.
    plain.add("port=1-2,mode=loader,capability=00 00");
    CommandOutcome outcome = plain.run({"SSD", "2"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out,
              "\x1b[30;41mdevice doesn't have the feature,please do rcb command firstly\x1b[37;40m\r\n");
}

namespace {

const std::string kHeading = "NO  LBA        Size       Name\r\n";

// Formats one PL row with the number in two digits and LBA and size as eight hex digits:
// pl_line(1, 2048, 4096, "uboot") gives "01  0x00000800 0x00001000 uboot\r\n".
std::string pl_line(int number, uint32_t offset, uint32_t size, const std::string &name)
{
    char line[128];
    snprintf(line, sizeof(line), "%02d  0x%08x 0x%08x %s\r\n", number, offset, size, name.c_str());
    return line;
}

void write_at(const std::string &path, uint64_t offset, const std::string &bytes)
{
    // "r+b" keeps the file's contents and overwrites only the given range, so the file must
    // already exist, as blank_image makes sure.
    FILE *file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseeko(file, static_cast<off_t>(offset), SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// Makes an empty file and extends it with truncate, which fills it with zero bytes; it returns the
// path so a test can use the call inline.
std::string blank_image(const std::string &path, uint64_t bytes)
{
    write_file(path, "");
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    return path;
}

// Stores value little-endian: put32(b, 4, 0x100001) writes the bytes 01 00 10 00 at offsets 4 to
// 7.
void put32(std::string &buffer, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        buffer[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

TEST(PartitionList, GptWrittenBySgdisk)
{
    // The test needs sgdisk to build a real GPT, so it is skipped rather than failed where the
    // tool is missing.
    if (run_program({"/usr/bin/env", "sh", "-c", "command -v sgdisk"}).status != 0)
        GTEST_SKIP() << "sgdisk missing";
    DeviceBench bench;
    std::string image = blank_image(bench.dir.file("gpt.img"), 16 << 20);
    // In 512-byte sectors, +2M is 4096 sectors from 2048 and +4M is 8192 sectors from 6144, the
    // sizes the expected rows show.
    auto made = run_program({"/usr/bin/env", "sgdisk", "-n", "1:2048:+2M", "-c", "1:uboot", "-n", "2:6144:+4M", "-c",
                             "2:rootfs", image});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    bench.add("port=1-2,mode=loader,storage=emmc,size=16M,image=" + image);
    CommandOutcome outcome = bench.run({"PL"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Partition Info(gpt):\r\n" + kHeading + pl_line(1, 2048, 4096, "uboot") +
                               pl_line(2, 6144, 8192, "rootfs"));
}

TEST(PartitionList, ParmBlockAtZeroAndAt8192)
{
    // "-@0x6000" has no size, so PL lists it as 0xFFFFFFFF; the uboot entry reads as size 0x2000
    // at 0x4000.
    const std::string text = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x4000(uboot),-@0x6000(userdata:grow)\n";
    std::vector<unsigned char> block = MakeParamBlock(text.data(), text.size());
    std::string bytes(block.begin(), block.end());
    for (uint64_t lba : {0ull, 8192ull}) {
        DeviceBench bench;
        std::string image = blank_image(bench.dir.file("parm.img"), 8 << 20);
        // LBA 8192 times 512 puts the block at 4 MiB, inside the 8 MiB image.
        write_at(image, lba * 512, bytes);
        bench.add("port=1-2,mode=loader,storage=emmc,size=8M,image=" + image);
        CommandOutcome outcome = bench.run({"PL"});
        EXPECT_TRUE(outcome.result) << lba;
        EXPECT_EQ(outcome.out, "Partition Info(parameter):\r\n" + kHeading + pl_line(1, 0x4000, 0x2000, "uboot") +
                                   pl_line(2, 0x6000, 0xFFFFFFFF, "userdata:grow"))
            << lba;
    }
}

// A PARM block whose length is past the 1 MiB limit is refused, and the log says so rather than
// blaming the tag; a wrong tag still reads as one.
TEST(PartitionList, OverlongParmBlockIsLoggedForItsLength)
{
    struct Case {
        const char *tag;
        uint32_t length;
        std::string logLine;
    } cases[] = {
        {"PARM", 0x100001, "\tget_parameter_loader->Parameter length 1048577 is above 1048576!\r\n"},
        {"PARX", 0x10, "\tget_parameter_loader->Check parameter tag failed!\r\n"},
    };
    for (const auto &c : cases) {
        DeviceBench bench;
        std::string image = blank_image(bench.dir.file("parm.img"), 8 << 20);
        // Bytes 0 to 3 of the sector hold the tag and bytes 4 to 7 the little-endian length; the
        // rest stays zero.
        std::string head(512, '\0');
        memcpy(&head[0], c.tag, 4);
        put32(head, 4, c.length);
        write_at(image, 8192 * 512, head);
        bench.add("port=1-2,mode=loader,storage=emmc,size=8M,image=" + image);
        std::string logText;
        const CommandOutcome outcome = bench.runLogged({"PL"}, logText);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, "Reading partition info from device failed!\r\n");
        EXPECT_NE(logText.find(c.logLine), std::string::npos) << logText;
    }
}

TEST(PartitionList, QxfpTableAndEnvironmentBlock)
{
    DeviceBench qxfp;
    std::string image = blank_image(qxfp.dir.file("qxfp.img"), 4 << 20);
    std::string sector0(512, '\0');
    memcpy(&sector0[0], "QXFP", 4);
    // The header fields sit at offsets 20, 28 and 32, and the third one holds the entry count,
    // here 2.
    put32(sector0, 20, 1);   // entries start in sector 1
    put32(sector0, 28, 64);  // 64 bytes per entry
    put32(sector0, 32, 2);
    std::string entries(128, '\0');
    // Each 64-byte entry holds its name at offset 0, its LBA at 36 and its size at 40.
    memcpy(&entries[0], "loader", 6);
    put32(entries, 36, 0x40);
    put32(entries, 40, 0x400);
    memcpy(&entries[64], "app", 3);
    put32(entries, 64 + 36, 0x800);
    put32(entries, 64 + 40, 0x1000);
    // The entries follow the 512-byte sector 0 directly, so they start in sector 1 as the header
    // says.
    write_at(image, 0, sector0 + entries);
    qxfp.add("port=1-2,mode=loader,storage=emmc,size=4M,image=" + image);
    CommandOutcome outcome = qxfp.run({"PL"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Partition Info(mcu):\r\n" + kHeading + pl_line(1, 0x40, 0x400, "loader") +
                               pl_line(2, 0x800, 0x1000, "app"));

    DeviceBench env;
    std::string envImage = blank_image(env.dir.file("env.img"), 4 << 20);
    std::string block("\x12\x34\x56\x78", 4);
    // Variables are NUL-terminated and a second NUL ends the block; 512k is 1024 sectors at 0,
    // 4m@2m is 8192 sectors at 4096, and rootfs follows at 6 MiB, LBA 12288, growing, so its size
    // is 0xFFFFFFFF.
    block += std::string("bootdelay=1") + '\0' + "mtdparts=sfc:512k(boot),4m@2m(system),-(rootfs)" + '\0' + '\0';
    write_at(envImage, 0, block);
    env.add("port=1-2,mode=loader,storage=emmc,size=4M,image=" + envImage);
    outcome = env.run({"PL"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "Partition Info(env):\r\n" + kHeading + pl_line(1, 0, 1024, "boot") +
                               pl_line(2, 4096, 8192, "system") + pl_line(3, 12288, 0xFFFFFFFF, "rootfs"));
}

TEST(PartitionList, EmptyStorageHasNoTable)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,storage=emmc,size=8M");
    CommandOutcome outcome = bench.run({"PL"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, "Reading partition info from device failed!\r\n");
    // It looked at LBA 0, then for a PARM block at 8192.
    auto reads = bench.commands("14");
    ASSERT_GE(reads.size(), 2u);
    EXPECT_NE(reads.back().find("cb=1400000020000000"), std::string::npos) << reads.back();
}
