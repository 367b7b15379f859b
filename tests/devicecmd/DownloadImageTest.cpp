// DI against virtual boards: parameter copies, GPT, plain and sparse images, read-back and its failures.
#include <algorithm>
#include <filesystem>

#include "base/Config.hpp"
#include "devicecmd/DeviceBench.hpp"
#include "log/QXLog.hpp"

using testsupport::read_file;
using testsupport::run_program;
using testsupport::write_file;

namespace {

// Boot takes 0x2000 sectors from sector 0x2000, system 0x4000 sectors from 0x4000, and userdata
// runs from 0x8000 to the end. No partition is named kernel, which is why runs with -k print the
// "No found kernel" line. The sectors below 0x2000 hold the eight parameter copies, in slots of
// 0x2000 / 8 = 0x400 sectors.
const char *kParameter = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x2000(boot),0x4000@0x4000(system),"
                         "-@0x8000(userdata:grow)\n";

// Turns read-back checking on for one scope and off again when the scope ends, so a failing test
// cannot leave checking on for later tests in the process.
struct ReadBack {
    ReadBack() { process_settings().rbCheckOff = false; }
    ~ReadBack() { process_settings().rbCheckOff = true; }
};

}  // namespace

TEST(DownloadImage, ParameterCopiesAndAPlainImageWithReadBack)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    // Capability 00 gives directlba=0 and first4access=0 in the first output line, so images land
    // at the offsets the parameter names.
    bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=00,image=" + image);
    write_file(bench.dir.file("parameter.txt"), kParameter);
    std::string boot = byte_pattern(300 * 1024, 1);
    write_file(bench.dir.file("boot.img"), boot);
    ReadBack readBack;

    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-boot",
                                        bench.dir.file("boot.img"), "-k", bench.dir.file("boot.img")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    std::string expected = "directlba=0,first4access=0,gpt=0,env=0\r\nTest device start...\r\n";
    // The eight steps print 12, 25, 37, 50, 62, 75, 87 and 100 percent, because i * 100 / 8 is
    // integer division.
    for (int i = 1; i <= 8; ++i)
        expected += kUp + "Write parameter...(" + std::to_string(i * 100 / 8) + "%)\r\n";
    for (int i = 1; i <= 8; ++i)
        expected += kUp + "Check file...(" + std::to_string(i * 100 / 8) + "%)\r\n";
    expected += "Download parameter ok.\r\nDownload boot start...(0x00002000)\r\nTest device start...\r\n";
    // 300 KiB in 16 KiB chunks (band 0): the percentage rises at every chunk.
    EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
    // Only the final progress step of the image is pinned down; the intermediate percentages
    // depend on the chunk count.
    EXPECT_NE(outcome.out.find(kUp + "Write file...(100%)\r\n"), std::string::npos);
    EXPECT_NE(outcome.out.find(kUp + "Check file...(100%)\r\nDownload image ok.\r\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("Download image ok.\r\nNo found kernel in the parameter,please check!\r\n"),
              std::string::npos);

    // Eight PARM copies in slots of 0x400 sectors before the first partition, the image at its offset.
    std::string storage = image_sectors(image, 0, 0x2000 + 600);
    // Each copy starts with the PARM tag, and every slot must hold the same block, byte for byte.
    std::string first = storage.substr(0, 512);
    EXPECT_EQ(first.substr(0, 4), "PARM");
    for (int k = 1; k < 8; ++k)
        EXPECT_EQ(storage.substr(k * 0x400 * 512, 512), first) << k;
    // 300 KiB is 600 sectors, so the slice from sector 0x2000 holds exactly the boot image. That
    // is also why 600 sectors were read past 0x2000 above.
    EXPECT_TRUE(storage.substr(0x2000 * 512) == boot);
    // Opcode 15 is a write on the wire; the test only checks that writes were traced.
    auto writes = bench.commands("15");
    ASSERT_FALSE(writes.empty());
}

TEST(DownloadImage, ItemsFromTheCommandLineAndConfig)
{
    DeviceBench bench;
    // This board has no image= file, because every case here is refused before the storage is
    // reached.
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M");
    write_file(bench.dir.file("parameter.txt"), kParameter);
    write_file(bench.dir.file("sys.img"), byte_pattern(4096, 2));
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"DI", "-system", bench.dir.file("missing.img")}, "check download item failed!\r\n"},
        {{"DI", "-userdata"}, "check download item failed!\r\n"},
        {{"DI", "-p", bench.dir.file("nothing.txt")}, "check download item failed!\r\n"},
    };
    for (const Case &c : cases) {
        CommandOutcome outcome = bench.run(c.words);
        EXPECT_FALSE(outcome.result) << c.words[1];
        EXPECT_EQ(outcome.out, c.out) << c.words[1];
    }
    // A refused item must stop the command before any command block is sent.
    EXPECT_EQ(bench.commandCount(), 0u);

    // -userdata without a path takes the config item of that name; "userdata:grow" matches it.
    STRUCT_CONFIG_ITEM item{};
    // snprintf with "%s" truncates to the fixed field, so an overlong path could not overflow the
    // item.
    snprintf(item.itemName, sizeof item.itemName, "%s", "userdata");
    snprintf(item.itemValue, sizeof item.itemValue, "%s", bench.dir.file("sys.img").c_str());
    config_table().push_back(item);
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-userdata"});
    // The table is process-wide, so it is emptied right after the run; later tests would otherwise
    // find this userdata item.
    config_table().clear();
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_NE(outcome.out.find("Download userdata start...(0x00008000)\r\n"), std::string::npos) << outcome.out;
}

TEST(DownloadImage, SparseImageWithReadBackAndTheFirst4MiBShift)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    // First-4MiB access: without a GPT the images move up by 8192 sectors.
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,capability=05,image=" + image);
    write_file(bench.dir.file("parameter.txt"), kParameter);
    // The image is 64 KiB of pattern, then 128 KiB of zeros, then 64 KiB of pattern: 256 KiB or
    // 512 sectors. The zero run in the middle lets the sparse form differ from a plain copy.
    std::string raw = byte_pattern(64 * 1024, 3) + std::string(128 * 1024, '\0') + byte_pattern(64 * 1024, 4);
    write_file(bench.dir.file("system.raw"), raw);
    // The test needs img2simg at this path; the ASSERT stops it if the conversion failed.
    ASSERT_EQ(run_program({"/usr/bin/img2simg", bench.dir.file("system.raw"), bench.dir.file("system.simg")}).status, 0);
    ReadBack readBack;
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-s", bench.dir.file("system.simg")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_NE(outcome.out.find("directlba=1,first4access=1,gpt=0,env=0\r\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("Download system start...(0x00004000)\r\n"), std::string::npos);
    // kUp is 8 bytes and "Download image ok.\r\n" is 20, so the last 28 bytes must be exactly that
    // rewritten line.
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - kUp.size() - 20), kUp + "Download image ok.\r\n");
    // 4 MiB is 8192 sectors of 512 bytes, so system lands at 0x4000 + 8192 and must read back as
    // the raw, unsparsed data.
    EXPECT_TRUE(image_sectors(image, 0x4000 + 8192, raw.size() / 512) == raw);
    // The parameter copies move up by the same 8192 sectors.
    EXPECT_EQ(image_sectors(image, 8192, 1).substr(0, 4), "PARM");
}

TEST(DownloadImage, ReadBackCatchesAFlippedBitAndDumpsBothSides)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,capability=00,fault=flip:0x2010");
    write_file(bench.dir.file("parameter.txt"), kParameter);
    write_file(bench.dir.file("boot.img"), byte_pattern(64 * 1024, 5));
    testsupport::TempDir logDir;
    CQXLog log(logDir.path(), "", true);
    set_process_log(&log);
    ReadBack readBack;
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-b", bench.dir.file("boot.img")});
    // The log is detached before the test ends; otherwise the process would keep a pointer to it
    // after it is destroyed.
    set_process_log(nullptr);
    EXPECT_FALSE(outcome.result);
    std::vector<std::string> dumps;
    for (const auto &entry : std::filesystem::directory_iterator(static_cast<std::string>(log.LogSavePath)))
        if (entry.path().filename().string().find(".bin") != std::string::npos)
            dumps.push_back(entry.path().string());
    // Sorting fixes the order, and the expected-data dump, ending in _file.bin, comes first.
    std::sort(dumps.begin(), dumps.end());
    ASSERT_EQ(dumps.size(), 2u);
    // Where the two sides went follows the failure text; the names carry no colon, space or tab.
    EXPECT_EQ(dumps[0].substr(dumps[0].size() - 9), "_file.bin");
    for (const std::string &dump : dumps)
        EXPECT_EQ(std::filesystem::path(dump).filename().string().find_first_of(": \t"), std::string::npos) << dump;
    // Both dump paths appear in full in the failure text, expected side first.
    const std::string tail = "Compare data  failed in checking,exit download image!\r\nExpected data saved to " +
                             dumps[0] + "\r\nData read back saved to " + dumps[1] + "\r\n";
    ASSERT_GE(outcome.out.size(), tail.size());
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail);
}

// A board that stays busy with counters that never move ends the device test after a minute.
TEST(DownloadImage, DeviceTestEndsWhenTheBoardIsStuckBusy)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=00,fault=stuck:100000");
    write_file(bench.dir.file("parameter.txt"), kParameter);
    testsupport::TempDir logDir;
    CQXLog log(logDir.path(), "", true);
    set_process_log(&log);
    // nowMs reads the virtual bus clock, so the minute passes without real waiting.
    int64_t start = bench.usb.nowMs();
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt")});
    EXPECT_FALSE(outcome.result);
    // Integer division accepts any elapsed time from 60000 to 60999 ms.
    EXPECT_EQ((bench.usb.nowMs() - start) / 1000, 60);
    EXPECT_EQ(outcome.out, "directlba=0,first4access=0,gpt=0,env=0\r\nTest device start...\r\n"
                           "Test device innormal,exit download image!\r\n");
    std::string logged;
    for (const auto &entry : std::filesystem::directory_iterator(logDir.path()))
        logged += read_file(entry.path().string());
    // The log names the stage and the counters the board kept reporting.
    EXPECT_NE(logged.find("\tError:download_parameter->Device busy without progress for 60 seconds,Total=100,Current=50\r\n"),
              std::string::npos)
        << logged;
    // The device test fails before the parameter is written, so no write reaches the wire.
    EXPECT_TRUE(bench.commands("15").empty());
}

TEST(DownloadImage, GptParameterWritesATableThatSgdiskAccepts)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    // The TYPE: GPT line selects a GPT table instead of parameter copies, and the output then
    // shows gpt=1.
    write_file(bench.dir.file("gpt.txt"), std::string("FIRMWARE_VER:1.0\nTYPE: GPT\n") +
                                              "CMDLINE:mtdparts=qx:0x2000@0x4000(boot),-@0x6000(userdata:grow)\n");
    ReadBack readBack;
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("gpt.txt")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_NE(outcome.out.find("gpt=1"), std::string::npos);
    EXPECT_NE(outcome.out.find("Write gpt...\r\nWrite gpt ok.\r\n"), std::string::npos);
    // The backing file may be shorter than the board, whose unwritten sectors read as zeros.
    // sgdisk takes the file size as the disk size, so the file is grown to the full 64 MiB it must
    // verify.
    std::filesystem::resize_file(image, 64 * 1024 * 1024);
    auto verify = run_program({"/usr/sbin/sgdisk", "-v", image});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
}

TEST(DownloadImage, ForceDataBandSetsTheChunkOnTheWire)
{
    struct Case {
        uint32_t band, sectors;
    } cases[] = {{3, 256}, {9, 8192}, {10, 8192}};
    for (const Case &c : cases) {
        DeviceBench bench;
        bench.add("port=1-2,mode=loader,storage=emmc,size=32M,capability=00");
        write_file(bench.dir.file("parameter.txt"), kParameter);
        // 8 MiB is 16384 sectors, a whole number of chunks for 256 and for 8192, so even the last
        // write carries the full chunk.
        write_file(bench.dir.file("system.img"), byte_pattern(8 * 1024 * 1024, 6));
        process_settings().forceDataBand = c.band;
        CommandOutcome outcome =
            bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-s", bench.dir.file("system.img")});
        // The band is a process setting; it is reset before the checks so a failed ASSERT cannot
        // leave it set for the next case.
        process_settings().forceDataBand = 0;
        EXPECT_TRUE(outcome.result) << outcome.out;
        auto writes = bench.commands("15");
        ASSERT_FALSE(writes.empty());
        // The last write is the image's last chunk; each chunk of the image holds c.sectors sectors.
        const std::string &line = writes.back();
        size_t at = line.find("cb=") + 3;
        // The count is read as four hex digits starting 14 characters after "cb=" in the trace
        // line; 8192 sectors, for example, reads as 2000.
        uint32_t count = static_cast<uint32_t>(std::stoul(line.substr(at + 14, 4), nullptr, 16));
        EXPECT_EQ(count, c.sectors) << c.band;
    }
}

TEST(DownloadImage, PartitionsFoundOnTheBoardAfterItsGpt)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    write_file(bench.dir.file("gpt.txt"), std::string("FIRMWARE_VER:1.0\nTYPE: GPT\n") +
                                              "CMDLINE:mtdparts=qx:0x2000@0x4000(boot),-@0x6000(userdata:grow)\n");
    // The first run lays down the GPT; if it fails, the second run has no table to find.
    ASSERT_TRUE(bench.run({"DI", "-p", bench.dir.file("gpt.txt")}).result);
    std::string boot = byte_pattern(100 * 1024, 7);
    write_file(bench.dir.file("boot.img"), boot);
    // No -p: the layout is read back from the board's own GPT.
    CommandOutcome outcome = bench.run({"DI", "-b", bench.dir.file("boot.img"), "-k", bench.dir.file("boot.img")});
    EXPECT_TRUE(outcome.result) << outcome.out;
    EXPECT_NE(outcome.out.find("gpt=1"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Download boot start...(0x00004000)\r\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("No found kernel in the parameter,please check!\r\n"), std::string::npos);
    // 100 KiB is 200 sectors, written at boot's offset taken from the board's table.
    EXPECT_TRUE(image_sectors(image, 0x4000, 200) == boot);
}

// A parameter file that puts a partition or a parameter copy over the board's own GPT or over an IDBlock
// copy is refused before anything is written, the parameter copies or table included.
TEST(DownloadImage, APartitionOverTheTableOrTheIdBlockWritesNothing)
{
    struct Case {
        const char *name;
        std::string capability;
        std::string parameter;
        std::string line;
    } cases[] = {
        {"over the master GPT", "00", "TYPE: GPT\nCMDLINE:mtdparts=qx:0x1000@0x10(uboot),-@0x2000(userdata:grow)\n",
         "uboot at 0x00000010 would overwrite the gpt,nothing was written!\r\n"},
        {"into the backup GPT", "00", "TYPE: GPT\nCMDLINE:mtdparts=qx:0x1000@0x2000(boot),0x1000@0x7800(uboot)\n",
         "uboot at 0x00007800 would overwrite the gpt,nothing was written!\r\n"},
        {"over the IDBlock copies", "1B", "CMDLINE:mtdparts=qx:0x1000@0x80(uboot),-@0x2000(userdata:grow)\n",
         "uboot at 0x00000080 would overwrite the idblock,nothing was written!\r\n"},
        {"on the second IDBlock copy", "1B", "CMDLINE:mtdparts=qx:0x1000@0x440(uboot),-@0x2000(userdata:grow)\n",
         "uboot at 0x00000440 would overwrite the idblock,nothing was written!\r\n"},
        {"a parameter copy on the second IDBlock copy", "1B",
         "CMDLINE:mtdparts=qx:0x1000@0x2200(uboot),-@0x4000(userdata:grow)\n",
         "parameter at 0x00000440 would overwrite the idblock,nothing was written!\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBench bench;
        bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=" + c.capability);
        write_file(bench.dir.file("parameter.txt"), c.parameter);
        write_file(bench.dir.file("uboot.img"), byte_pattern(4096, 5));
        CommandOutcome outcome =
            bench.run({"DI", "-p", bench.dir.file("parameter.txt"), "-uboot", bench.dir.file("uboot.img")});
        EXPECT_FALSE(outcome.result);
        EXPECT_NE(outcome.out.find(c.line), std::string::npos) << outcome.out;
        // The refusal must be the last thing printed: nothing runs after it.
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - c.line.size()), c.line);
        // Not even the parameter copies or a table may be written before the check.
        EXPECT_TRUE(bench.commands("15").empty());
    }
}

// A parameter block larger than the room of each of its eight copies is refused before anything is
// written, and the console says so instead of blaming a write.
TEST(DownloadImage, ParameterLargerThanItsCopyRoomIsNamed)
{
    DeviceBench bench;
    std::string image = bench.dir.file("emmc.img");
    bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=00,image=" + image);
    // The first partition at 0x10: eight copies of 2 sectors (1024 bytes) each.
    std::string text = "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x10(boot),-@0x2010(userdata:grow)\n";
    // A 1100-character comment line alone is larger than the 1024-byte room.
    text += "# " + std::string(1100, 'x') + "\n";
    write_file(bench.dir.file("parameter.txt"), text);
    CommandOutcome outcome = bench.run({"DI", "-p", bench.dir.file("parameter.txt")});
    EXPECT_FALSE(outcome.result);
    // The reported size counts 12 bytes more than the text, so the expected line is built from
    // text.size() + 12.
    EXPECT_EQ(outcome.out, "directlba=0,first4access=0,gpt=0,env=0\r\nTest device start...\r\nParameter of " +
                               std::to_string(text.size() + 12) +
                               " bytes is larger than its copy's room of 2 sectors,nothing written!\r\n");
    EXPECT_TRUE(bench.commands("15").empty());
}
