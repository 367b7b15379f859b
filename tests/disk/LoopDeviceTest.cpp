// The disk words on real block devices: a loop device as the disk and a second one over the
// partition's range, since partition nodes of loop devices are not always created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DiskHost.hpp"

using testsupport::read_file;
using testsupport::run_program;
using testsupport::write_file;

namespace {

class LoopDevice {
public:
    LoopDevice(const std::string &image, uint64_t offset)
    {
        // "-f --show" attaches the first free loop device and prints its node. "-o" sets the byte
        // offset into the image.
        std::vector<std::string> argv{"/usr/sbin/losetup", "-f", "--show"};
        if (offset)
            argv.insert(argv.end(), {"-o", std::to_string(offset)});
        argv.push_back(image);
        auto result = run_program(argv);
        // Only output beginning with /dev/loop counts as success. Otherwise m_node stays empty and
        // the test skips.
        if (result.status == 0 && result.out.rfind("/dev/loop", 0) == 0)
            m_node = result.out.substr(0, result.out.find('\n'));
    }
    ~LoopDevice()
    {
        // Only an attached device is detached, and the deleted copy operations keep this to one
        // detach per attachment.
        if (!m_node.empty())
            run_program({"/usr/sbin/losetup", "-d", m_node});
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    const std::string &node() const { return m_node; }

private:
    std::string m_node;
};

TEST(LoopDevice, TransfersSizeFormatAndClearOnBlockDevices)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    DiskHost host;
    std::string image = host.node("card.img");
    // 16 << 20 is 16 MiB, the 16777216 bytes that SSZ must report.
    host.make_node("card.img", 16 << 20);
    // sfdisk writes a DOS table with one type-c partition from sector 2048 to the end; the shell's
    // $0 is the image path passed after the script.
    ASSERT_EQ(run_program({"/bin/sh", "-c", "printf 'label: dos\\n2048,,c\\n' | /usr/sbin/sfdisk -q \"$0\"", image})
                  .status,
              0);
    LoopDevice disk(image, 0);
    // The second loop device starts 2048 × 512 = 1 MiB into the image, at the partition's first
    // byte.
    LoopDevice partition(image, 2048 * 512);
    if (disk.node().empty() || partition.node().empty())
        GTEST_SKIP() << "no loop device available";

    // The loop device is listed as removable disk 8:16, so it becomes disk 816. Its name
    // "Loop\x20Card" prints as "Loop".
    host.set_disks(disk.node() + " disk 1 8:16 Loop\\x20Card\n");
    host.set_volumes(8, disk.node() + " disk 1 8:16 \n" + partition.node() + " part 1 8:17 \n");
    host.set_mounts(disk.node() + " \n" + partition.node() + " \n");
    host.own_partition(disk.node(), partition.node());

    auto size = host.run({"SSZ"});
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.out, "Select disk is Loop\r\nDisk Size 16777216\r\n");

    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    write_file(host.node("data.bin"), data);
    // SWS writes the file at sector 100, so the data must appear at byte 100 × 512 of the image.
    EXPECT_EQ(host.run({"SWS", "100", "data.bin"}).status, 0);
    EXPECT_EQ(read_file(image).substr(100 * 512, 1000), data);
    // Two sectors are 1024 bytes: the 1000 written bytes plus the 24 zero bytes that follow them
    // in the image.
    auto back = host.run({"SRS", "100", "2", "back.bin"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(read_file(host.node("back.bin")), data + std::string(24, '\0'));

    auto format = host.run({"SFT", partition.node()});
    EXPECT_EQ(format.status, 0) << format.out;
    EXPECT_EQ(format.out, "Select disk is Loop\r\nformat volume " + partition.node() + "...\r\nformat volume ok.\r\n");
    // fsck.vfat -n only checks, so a zero status shows SFT left a valid FAT file system on the
    // partition device.
    auto check = run_program({"/usr/sbin/fsck.vfat", "-n", partition.node()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    auto clear = host.run({"SCR"});
    EXPECT_EQ(clear.status, 0);
    EXPECT_EQ(clear.out, "Select disk is Loop\r\nDisk clear mbr ok\r\n");
    // SCR leaves the first two sectors of the image, holding the partition table, all zero.
    EXPECT_EQ(read_file(image).substr(0, 1024), std::string(1024, '\0'));
    auto volumes = host.run({"SLV"});
    // After the clear, SLV finds no mounted volume and exits with 255.
    EXPECT_EQ(volumes.status, 255);
    EXPECT_EQ(volumes.out, "Select disk is Loop\r\nDisk did not have any mounted volume.\r\n");
}

}  // namespace
