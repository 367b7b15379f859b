// WL tells image kinds apart before anything is written: sparse, UBI and JFFS2 images need a size.
#include <sys/stat.h>

#include "devicecmd/DeviceBench.hpp"

using testsupport::run_program;
using testsupport::write_file;

// WL is given only the address 0x2000 and a file, with no size, for each of the three images; each
// run must fail with the message for that image's format.
TEST(WriteLbaRouting, FileSystemImagesNeedASize)
{
    DeviceBench bench;
    bench.add("port=1-2,mode=loader");
    const testsupport::TempDir &dir = bench.dir;
    write_file(dir.file("data.bin"), std::string(4096, 'u'));
    // img2simg turns the 4096-byte raw file into a sparse image. ASSERT stops the test if the tool
    // fails, because every later case needs its file.
    ASSERT_EQ(run_program({"/usr/bin/img2simg", dir.file("data.bin"), dir.file("data.simg")}).status, 0);
    write_file(dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=" + dir.file("data.bin") +
                                        "\nvol_id=0\nvol_type=static\nvol_name=data\n");
    // ubinize wraps data.bin as one static volume with id 0, using a 2048-byte minimum I/O unit
    // and 128 KiB eraseblocks.
    ASSERT_EQ(run_program({"/usr/sbin/ubinize", "-o", dir.file("image.ubi"), "-m", "2048", "-p", "128KiB",
                           dir.file("ubi.ini")})
                  .status,
              0);
    ASSERT_EQ(mkdir(dir.file("root").c_str(), 0755), 0);
    write_file(dir.file("root/file.txt"), "jffs2 content");
    // mkfs.jffs2 builds the image from the root directory with a 128 KiB erase block.
    ASSERT_EQ(run_program({"/usr/sbin/mkfs.jffs2", "-r", dir.file("root"), "-o", dir.file("image.jffs2"), "-e",
                           "128KiB"})
                  .status,
              0);
    struct Case {
        std::string file;
        const char *message;
    } cases[] = {
        {dir.file("data.simg"), "Image is sparse format,please tell the size!\r\n"},
        {dir.file("image.ubi"), "Image is ubi format,please tell the size!\r\n"},
        {dir.file("image.jffs2"), "Image is jffs format,please tell the size!\r\n"},
    };
    for (const auto &c : cases) {
        CommandOutcome outcome = bench.run({"WL", "0x2000", c.file});
        EXPECT_FALSE(outcome.result) << c.file;
        EXPECT_EQ(outcome.out, c.message) << c.file;
    }
    // A count of zero after all three cases shows that none of the refusals reached the bench's
    // device.
    EXPECT_EQ(bench.commandCount(), 0u);
}
