// Sparse images whose chunk tables lie (a skip that wraps the LBA, chunks that do not add up to the header,
// a raw chunk past the partition, a file cut short, a chunk of the wrong size) through WL and DI: refused
// before anything is erased or written, with the reason on the console, the storage untouched.
#include "devicecmd/DeviceBench.hpp"
#include "support/SparseBuilder.hpp"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Old content that differs from sector to sector: a write or an erase anywhere shows.
std::string filled_storage(size_t bytes) { return byte_pattern(bytes, 0x3C); }

}  // namespace

TEST(HostileSparse, WlRefusesBeforeTouchingTheStorage)
{
    DeviceBench bench;
    const std::string image = bench.dir.file("emmc.img");
    write_file(image, filled_storage(64u << 20));
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    const std::string before = read_file(image);
    for (const auto &c : testsupport::hostile_sparse_images()) {
        SCOPED_TRACE(c.name);
        write_file(bench.dir.file("hostile.simg"), c.image);
        bench.usb.trace().clear();
        CommandOutcome outcome = bench.run({"WL", "0xC000", "0x8000", bench.dir.file("hostile.simg")});
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, "Start to write hostile.simg at 0xc000...sparse\r\n" + c.reason + "\r\n");
        EXPECT_TRUE(bench.commands("25").empty());
        EXPECT_TRUE(bench.commands("15").empty());
        EXPECT_TRUE(read_file(image) == before);
    }
}

namespace {

// A patterned eMMC board in loader mode whose parameter, written by DI, names system at 0xC000.
void add_board_with_system(DeviceBench &bench, const std::string &image)
{
    write_file(image, filled_storage(64u << 20));
    bench.add("port=1-2,mode=loader,storage=emmc,size=64M,image=" + image);
    write_file(bench.dir.file("parameter.txt"),
               "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x8000@0xC000(system),-@0x14000(userdata)\n");
    ASSERT_TRUE(bench.run({"DI", "-p", bench.dir.file("parameter.txt")}).result);
}

}  // namespace

TEST(HostileSparse, DiRefusesBeforeTouchingTheStorage)
{
    DeviceBench bench;
    const std::string image = bench.dir.file("emmc.img");
    ASSERT_NO_FATAL_FAILURE(add_board_with_system(bench, image));
    const std::string before = read_file(image);
    for (const auto &c : testsupport::hostile_sparse_images()) {
        SCOPED_TRACE(c.name);
        write_file(bench.dir.file("hostile.simg"), c.image);
        bench.usb.trace().clear();
        CommandOutcome outcome = bench.run({"DI", "-system", bench.dir.file("hostile.simg")});
        EXPECT_FALSE(outcome.result);
        // The refusal follows the start line; only a progress line of the writer's own is replaced.
        EXPECT_EQ(outcome.out, "directlba=1,first4access=0,gpt=0,env=0\r\nDownload system start...(0x0000c000)\r\n" +
                                   c.reason + "\r\n");
        EXPECT_TRUE(bench.commands("25").empty());
        EXPECT_TRUE(bench.commands("15").empty());
        EXPECT_TRUE(read_file(image) == before);
    }
}

// A file of 10 bytes that starts with the sparse magic is a sparse image cut inside its header: WL and DI
// refuse it, saying so, and never write it as a plain image.
TEST(HostileSparse, AHeaderCutShortIsRefusedNotWrittenPlain)
{
    DeviceBench bench;
    const std::string image = bench.dir.file("emmc.img");
    ASSERT_NO_FATAL_FAILURE(add_board_with_system(bench, image));
    const std::string cut = bench.dir.file("cut.simg");
    write_file(cut, std::string("\x3a\xff\x26\xed\x01\x00\x00\x00\x1c\x00", 10));
    const std::string before = read_file(image);
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"WL", "0xC000", "0x8000", cut},
         "Start to write cut.simg at 0xc000...sparse\r\nWrite LBA failed,can't read the sparse header of cut.simg\r\n"},
        {{"DI", "-system", cut}, "directlba=1,first4access=0,gpt=0,env=0\r\nDownload system start...(0x0000c000)\r\n"
                                 "Download Sparse image failed,err=0,read file: " + cut + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        bench.usb.trace().clear();
        CommandOutcome outcome = bench.run(c.words);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(bench.commands("25").empty());
        EXPECT_TRUE(bench.commands("15").empty());
        EXPECT_TRUE(read_file(image) == before);
    }
}
