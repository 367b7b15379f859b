// The disk words run by the real program against stand-in utilities and file-backed disk nodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "DiskHost.hpp"

using testsupport::path_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// 2^30 bytes, so 8 * kGiB is 8589934592, the "Disk Size" that SSZ reports for sdb.
constexpr uint64_t kGiB = 1ull << 30;
const std::string kDiskCall = "lsblk [-n] [-p] [-r] [-o] [name,type,rm,maj:min,vendor]";
const std::string kVolumeCall = "lsblk [-n] [-I] [8] [-p] [-r] [-o] [name,type,rm,maj:min,mountpoint]";

// The logged form of a per-node mount point query. The node must arrive as one bracketed argument.
std::string mount_call(const std::string &node) { return "lsblk [-n] [-p] [-r] [-o] [name,mountpoint] [" + node + "]"; }
std::string size_call(const std::string &node) { return "lsblk [-n] [-p] [-r] [-b] [-o] [name,size] [" + node + "]"; }

// Each byte depends on its position and, through i / 512, on its sector. A read or write at a
// wrong offset therefore mismatches: byte 1 is 7, and byte 512 is (3584 + 1) & 0xFF = 1.
std::string pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
    return data;
}

class DiskCommandTest : public ::testing::Test {
protected:
    // Every test starts from the shared listings, with nodes as zero-filled files of the given
    // length. These lengths give the DiskSize column: 8.0G, 1.5G and 0.5G for sdb, sdc and sdd.
    void SetUp() override
    {
        host.set_disks(kDiskListing);
        host.set_volumes(8, kVolumeListing);
        host.set_mounts(kMountListing);
        host.make_node("sdb", 8 * kGiB);
        host.make_node("sdc", 3 * kGiB / 2);
        host.make_node("sdd", kGiB / 2);
        host.make_node("sdb1", 3 * kGiB);
        host.make_node("sdb2", 1717986918);  // 1.6 GiB, shown rounded as 2G
        host.make_node("sdc1", kGiB);
    }
    // Replaces @D@ with the host directory, so expected text names nodes the way the listings do.
    std::string D(const std::string &text) const { return host.expand(text); }

    DiskHost host;
};

// Only rows of type disk with rm=1 are listed. sr0 is a rom, and sda, loop0 and nvme0n1 have rm=0.
TEST_F(DiskCommandTest, SldListsOnlyRemovableDisksWithTheirVendorAndSize)
{
    auto result = host.run({"sld"});
    EXPECT_EQ(result.status, 0);
    // Trailing \x20 escapes in the vendor are dropped, and sdd has no vendor. The IDs match
    // major*100+minor written in hex: 8:16 gives 816, which is 0x330.
    EXPECT_EQ(result.out, "List of removable disk connected\r\n"
                          "No=1\t\tDiskID=330\tFriendlyName=SanDisk\tDiskSize=8.0G\r\n"
                          "No=2\t\tDiskID=340\tFriendlyName=Generic-\tDiskSize=1.5G\r\n"
                          "No=3\t\tDiskID=350\tFriendlyName=\tDiskSize=0.5G\r\n");
    // A single lsblk call is enough, so the sizes do not come from lsblk.
    EXPECT_EQ(host.calls(), std::vector<std::string>{kDiskCall});
}

// Without -s the first listed removable disk is selected, and the words match in any case ("ssz").
// A refused ID is read as hex and reported in decimal: 331 becomes 817 and a1bc becomes 41404.
TEST_F(DiskCommandTest, SelectorPicksTheDiskByIdAndFixedDisksCannotBeSelected)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"SSZ"}, 0, "Select disk is SanDisk\r\nDisk Size 8589934592\r\n"},
        {{"-s", "330", "SSZ"}, 0, "Select disk is SanDisk\r\nDisk Size 8589934592\r\n"},
        {{"-s", "340", "ssz"}, 0, "Select disk is Generic-\r\nDisk Size 1610612736\r\n"},
        {{"-s", "331", "SSZ"}, 255, "Disk 817 is not connected!\r\n"},
        {{"-s", "320", "SSZ"}, 255, "Disk 800 is not connected!\r\n"},    // the fixed SATA disk
        {{"-s", "a1bc", "SSZ"}, 255, "Disk 41404 is not connected!\r\n"},  // the fixed NVMe disk
    };
    for (const Case &c : cases) {
        auto result = host.run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << " " << c.args.front();
        EXPECT_EQ(result.out, c.out) << c.args.front();
    }
}

TEST_F(DiskCommandTest, NoRemovableDiskOrNoLsblk)
{
    // Only a fixed disk is left, so the listing is empty and every word that selects a disk fails
    // with status 255.
    host.set_disks("/dev/sda disk 0 8:0 ATA\\x20\n/dev/sda1 part 0 8:1 \n");
    auto listing = host.run({"SLD"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, "List of removable disk connected\r\n");
    for (const char *word : {"SLV", "SLK", "SCR", "SSZ", "SRM"}) {
        auto result = host.run({word});
        EXPECT_EQ(result.status, 255) << word;
        EXPECT_EQ(result.out, "Not found any connected removable disk!\r\n") << word;
    }

    // Without lsblk in PATH the listing cannot start at all.
    testsupport::RunOptions options;
    // PATH holds only the empty home directory, so lsblk cannot be started. The logged err=2 is
    // ENOENT.
    options.env["PATH"] = host.dir() + "/home";
    options.env["HOME"] = host.dir() + "/home";
    for (const char *word : {"SLD", "SSZ"}) {
        auto result = testsupport::run_program({testsupport::zentool_path(), word}, options);
        EXPECT_EQ(result.status, 255) << word;
        EXPECT_EQ(result.out, "") << word;
    }
    // The program writes its log under HOME, and log_text collects it from there.
    EXPECT_NE(host.log_text().find("\tError:GetAllDisk failed,err=2\r\n"), std::string::npos) << host.log_text();
}

// Missing arguments and numbers with trailing junk, such as "1x" or a bare "0x", are rejected
// before any utility runs.
TEST_F(DiskCommandTest, MissingOrMalformedArgumentsAreRefusedBeforeAnythingRuns)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"SVR"}, "Parameter of [SVR] command is invalid,please check help!\r\n"},
        {{"SFT"}, "Parameter of [SFT] command is invalid,please check help!\r\n"},
        {{"SRS"}, "Parameter of [SRS] command is invalid,please check help!\r\n"},
        {{"SRS", "0", "1"}, "Parameter of [SRS] command is invalid,please check help!\r\n"},
        {{"SWS", "0"}, "Parameter of [SWS] command is invalid,please check help!\r\n"},
        {{"-s", "330", "SWS"}, "Parameter of [SWS] command is invalid,please check help!\r\n"},
        {{"SRS", "1x", "1", "out.bin"}, "Begin is invalid,please check!\r\n"},
        {{"SRS", "0", "one", "out.bin"}, "Len is invalid,please check!\r\n"},
        {{"SWS", "0x", "in.bin"}, "Begin is invalid,please check!\r\n"},
    };
    for (const Case &c : cases) {
        auto result = host.run(c.args);
        EXPECT_EQ(result.status, 255) << c.args.front();
        EXPECT_EQ(result.out, c.out) << c.args.front();
    }
    // Not even the disk listing is called, and no output file is created.
    EXPECT_TRUE(host.calls().empty());
    EXPECT_FALSE(path_exists(host.node("out.bin")));
}

// Sectors are 512 bytes: begin 2 is offset 1024 and 300 sectors are 153600 bytes. Progress is
// truncated: 65536 / 153600 gives 42% and 131072 / 153600 gives 85%.
TEST_F(DiskCommandTest, SrsReadsSectorsWithProgressAndZeroSectorsGiveAnEmptyFile)
{
    std::string content = pattern(1 << 20);
    write_file(host.node("sdb"), content);  // a 1 MiB disk

    // Every progress line after the first starts with escapes that move up one line and clear it,
    // so the progress stays on one terminal line.
    auto result = host.run({"SRS", "2", "300", "out.bin"});
    EXPECT_EQ(result.status, 0);
    // 153600 bytes in pieces of 65536, 65536 and 22528.
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\n"
                          "Read Disk to file (42%)\r\n"
                          "\x1b[1A\x1b[2KRead Disk to file (85%)\r\n"
                          "\x1b[1A\x1b[2KRead Disk to file (100%)\r\n"
                          "Disk read ok,file at out.bin.\r\n");
    EXPECT_EQ(read_file(host.node("out.bin")), content.substr(1024, 300 * 512));

    // Zero sectors print no progress line but still create an empty output file.
    auto empty = host.run({"SRS", "5", "0", "empty.bin"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Select disk is SanDisk\r\nDisk read ok,file at empty.bin.\r\n");
    EXPECT_TRUE(path_exists(host.node("empty.bin")));
    EXPECT_EQ(read_file(host.node("empty.bin")), "");
}

// The 1 MiB disk has sectors 0 to 2047. Begin 2047 with length 2 runs one sector past the end, and
// begin 2048 starts past it; both log err=-9.
TEST_F(DiskCommandTest, SrsPastTheEndOfTheDiskFails)
{
    write_file(host.node("sdb"), pattern(1 << 20));
    for (const char *begin : {"2047", "2048"}) {
        auto result = host.run({"SRS", begin, "2", "out.bin"});
        EXPECT_EQ(result.status, 255) << begin;
        EXPECT_EQ(result.out, "Select disk is SanDisk\r\nRead Disk failed!\r\n") << begin;
    }
    EXPECT_NE(host.log_text().find("\tError:ReadDisk failed,err=-9\r\n"), std::string::npos);
    EXPECT_NE(host.log_text().find("\tError:Fail to read disk,err=-9.\r\n"), std::string::npos);

    // The disk is selected before the output file is opened, so a missing directory fails after
    // "Select disk" with err=2.
    auto noFile = host.run({"SRS", "0", "1", host.node("missing/out.bin")});
    EXPECT_EQ(noFile.status, 255);
    EXPECT_EQ(noFile.out, "Select disk is SanDisk\r\nerr=2,failed to open file: " + host.node("missing/out.bin") + "\r\n");
}

// "0x4" is read as hex, which gives sector 4, offset 2048. Exactly 1000 bytes are written, with no
// padding to a whole sector, and the disk length is unchanged.
TEST_F(DiskCommandTest, SwsWritesExactlyTheFileAtTheBeginSector)
{
    std::string before = pattern(1 << 20);
    write_file(host.node("sdb"), before);
    std::string data(1000, '\xA5');
    write_file(host.node("data.bin"), data);

    auto result = host.run({"-s", "330", "SWS", "0x4", "data.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\n"
                          "Start to write data.bin at 0x4...\r\n"
                          "Write disk from file (100%)\r\n"
                          "Disk write ok.\r\n");
    std::string after = read_file(host.node("sdb"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 2048), before.substr(0, 2048));
    EXPECT_EQ(after.substr(2048, 1000), data);
    EXPECT_EQ(after.substr(3048), before.substr(3048));

    // The "Start to write" line shows only the file's base name, while the error shows the path as
    // given. The disk is left as it was.
    auto missing = host.run({"SWS", "0", host.node("nothing.bin")});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "Select disk is SanDisk\r\nStart to write nothing.bin at 0x0...\r\n"
                           "Write disk failed, err=2, can't open file: " + host.node("nothing.bin") + "\r\n");
    EXPECT_EQ(read_file(host.node("sdb")), after);
}

TEST_F(DiskCommandTest, SwsOfSeveralPiecesRewritesOneProgressLine)
{
    // Recreating the node zero-fills sdb again at 1 MiB.
    host.make_node("sdb", 1 << 20);
    std::string data = pattern(200000);
    write_file(host.node("big.bin"), data);
    // 200000 bytes at sector 1 are written in 65536-byte pieces, so progress reads 32%, 65% and
    // 98% (from 196608 bytes) before 100%.
    auto result = host.run({"SWS", "1", host.node("big.bin")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\n"
                          "Start to write big.bin at 0x1...\r\n"
                          "Write disk from file (32%)\r\n"
                          "\x1b[1A\x1b[2KWrite disk from file (65%)\r\n"
                          "\x1b[1A\x1b[2KWrite disk from file (98%)\r\n"
                          "\x1b[1A\x1b[2KWrite disk from file (100%)\r\n"
                          "Disk write ok.\r\n");
    EXPECT_EQ(read_file(host.node("sdb")).substr(512, data.size()), data);
}

// SLV lists every partition row of the selected disk, with or without a mount point, but not the
// disk row itself.
TEST_F(DiskCommandTest, SlvListsPartitionsMountedOrNot)
{
    auto result = host.run({"SLV"});
    EXPECT_EQ(result.status, 0);
    // 3 GiB prints as 3G and 1717986918 bytes rounds to 2G. Each partition gets its own size
    // query, in listing order.
    EXPECT_EQ(result.out, D("Select disk is SanDisk\r\n"
                            "List of mounted volume on disk\r\n"
                            "Volume 1 \t @D@/sdb1 \t 3G\r\n"
                            "Volume 2 \t @D@/sdb2 \t 2G\r\n"));
    EXPECT_EQ(host.calls(), (std::vector<std::string>{kDiskCall, kVolumeCall, size_call(D("@D@/sdb1")),
                                                      size_call(D("@D@/sdb2"))}));

    // sdd has no partition rows and an empty vendor, so the disk name prints as empty and SLV
    // fails.
    auto bare = host.run({"-s", "350", "SLV"});
    EXPECT_EQ(bare.status, 255);
    EXPECT_EQ(bare.out, "Select disk is \r\nDisk did not have any mounted volume.\r\n");
    EXPECT_NE(host.log_text().find("\tError:Disk did not have any mounted volume.\r\n"), std::string::npos);
}

TEST_F(DiskCommandTest, SlkUnmountsMountedPartitionsAndTheDiskItself)
{
    // Each node's mount point comes from its own query. Only sdb1 has one and is unmounted with
    // -A; sdb2 is queried but left alone.
    auto result = host.run({"SLK"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\nDisk lock ok\r\n");
    // The disk's own mount point is its first mounted partition, so the disk is not unmounted again.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{kDiskCall, kVolumeCall, mount_call(D("@D@/sdb")),
                                                      mount_call(D("@D@/sdb1")), D("umount [-A] [@D@/sdb1]"),
                                                      mount_call(D("@D@/sdb2"))}));
    EXPECT_NE(host.mounts().find(D("@D@/sdb1 \n")), std::string::npos);

    // A disk formatted without partitions is mounted as a whole.
    host.set_mounts(D("@D@/sdd /media/user/FLOPPY\n"));
    host.clear_calls();
    auto floppy = host.run({"-s", "350", "SLK"});
    EXPECT_EQ(floppy.status, 0);
    // sdd has no partition rows, so the disk query alone finds the mount and the disk node itself
    // is unmounted.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{kDiskCall, kVolumeCall, mount_call(D("@D@/sdd")),
                                                      D("umount [-A] [@D@/sdd]")}));
}

TEST_F(DiskCommandTest, LockFailureStopsAtTheBusyVolume)
{
    // umount of sdb1 exits with 32, and that status appears as err=32 in the log.
    host.fail_umount_of(D("@D@/sdb1"));
    auto lock = host.run({"SLK"});
    EXPECT_EQ(lock.status, 255);
    EXPECT_EQ(lock.out, "Select disk is SanDisk\r\nDisk failed to lock\r\n");
    EXPECT_NE(host.log_text().find("\tError:Fail to loc disk,err=32.\r\n"), std::string::npos);

    std::string before = pattern(4096);
    write_file(host.node("sdb"), before);
    // SCR locks the disk first, so a failed lock leaves the disk content untouched.
    auto clear = host.run({"SCR"});
    EXPECT_EQ(clear.status, 255);
    EXPECT_EQ(clear.out, "Select disk is SanDisk\r\nDisk failed to lock\r\n");
    EXPECT_NE(host.log_text().find("\tError:Fail to lock disk,err=32.\r\n"), std::string::npos);
    EXPECT_EQ(read_file(host.node("sdb")), before);
}

TEST_F(DiskCommandTest, ScrClearsTheMbrAndRereadsTheTable)
{
    // A real partition table, so the stand-in partprobe sees it vanish.
    host.make_node("sdb", 8 << 20);
    // sfdisk writes a DOS table with two partitions. 0x55AA at bytes 510 and 511 is the MBR
    // signature.
    ASSERT_EQ(system(("printf 'label: dos\\n2048,4096,c\\n8192,,83\\n' | sfdisk -q " + host.node("sdb")).c_str()), 0);
    std::string before = read_file(host.node("sdb"));
    ASSERT_EQ(before.substr(510, 2), "\x55\xAA");

    auto result = host.run({"SCR"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\nDisk clear mbr ok\r\n");
    std::string after = read_file(host.node("sdb"));
    // Exactly the first two sectors are zeroed, and partprobe runs after the unmounts.
    EXPECT_EQ(after.substr(0, 1024), std::string(1024, '\0'));
    EXPECT_EQ(after.substr(1024), before.substr(1024));
    EXPECT_EQ(host.calls(), (std::vector<std::string>{kDiskCall, kVolumeCall, mount_call(D("@D@/sdb")),
                                                      mount_call(D("@D@/sdb1")), D("umount [-A] [@D@/sdb1]"),
                                                      mount_call(D("@D@/sdb2")), D("partprobe [@D@/sdb]")}));

    auto volumes = host.run({"SLV"});
    EXPECT_EQ(volumes.status, 255);
    EXPECT_EQ(volumes.out, "Select disk is SanDisk\r\nDisk did not have any mounted volume.\r\n");
}

TEST_F(DiskCommandTest, SrmRereadsThePartitionTable)
{
    host.make_node("sdb", 2 << 20);
    ASSERT_EQ(system(("printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + host.node("sdb")).c_str()), 0);
    auto result = host.run({"-s", "330", "SRM"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Select disk is SanDisk\r\nDisk remount ok\r\n");
    // SRM only lists disks and re-reads the table; it neither locks nor unmounts.
    EXPECT_EQ(host.calls(), (std::vector<std::string>{kDiskCall, D("partprobe [@D@/sdb]")}));

    host.fail_partprobe();
    auto failed = host.run({"SRM"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, "Select disk is SanDisk\r\nDisk failed to remount\r\n");
    // partprobe's exit status 1 is logged as err=1.
    EXPECT_NE(host.log_text().find("\tError:Fail to remount disk,err=1.\r\n"), std::string::npos);
}

TEST_F(DiskCommandTest, SvrPrintsTheMountPointOfAVolume)
{
    auto card = host.run({"SVR", D("@D@/sdc1")});
    EXPECT_EQ(card.status, 0);
    // The escaped \x20 in the mount point is decoded to a space.
    EXPECT_EQ(card.out, "Select disk is SanDisk\r\n/media/user/MY CARD\r\n");
    EXPECT_EQ(host.calls().back(), mount_call(D("@D@/sdc1")));

    for (std::string node : {D("@D@/sdb2"), std::string("/dev/nothing"), std::string("-a")}) {
        auto result = host.run({"SVR", node});
        EXPECT_EQ(result.status, 255) << node;
        EXPECT_EQ(result.out, "Select disk is SanDisk\r\nfailed to get volume root\r\n") << node;
    }
    // An argument that looks like an option never reaches lsblk.
    for (const std::string &call : host.calls())
        EXPECT_EQ(call.find("[-a]"), std::string::npos) << call;
    EXPECT_NE(host.log_text().find("\tError:Fail to get volume from disk,err=32.\r\n"), std::string::npos);
}

TEST_F(DiskCommandTest, DiskThatCannotBeOpened)
{
    // The first listed removable disk has no node file, so it is the one selected without -s.
    host.set_disks("@D@/gone disk 1 8:64 Ghost\n@D@/sdb disk 1 8:16 SanDisk\\x20\n");
    auto result = host.run({"-s", "360", "SSZ"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, D("Select disk is Ghost\r\nopen failed, @D@/gone err=2\r\nDisk failed to open\r\n"));
    EXPECT_NE(host.log_text().find("\tError:Fail to open disk,err=2.\r\n"), std::string::npos);

    auto listing = host.run({"SLD"});
    EXPECT_EQ(listing.status, 0);
    // The listing prints the open error and skips that disk, but numbering still counts it, so
    // SanDisk is No=2.
    EXPECT_EQ(listing.out, D("List of removable disk connected\r\n"
                             "open failed, @D@/gone err=2\r\n"
                             "No=2\t\tDiskID=330\tFriendlyName=SanDisk\tDiskSize=8.0G\r\n"));
}

TEST_F(DiskCommandTest, SldWithoutRightsToOpenTheNodes)
{
    // Root ignores file modes, so as root the program is run as uid 65534 instead of removing the
    // nodes' permissions.
    bool root = geteuid() == 0;
    if (root && !path_exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv is needed to drop root";
    if (!root)
        for (const char *name : {"sdb", "sdc", "sdd"})
            chmod(host.node(name).c_str(), 0);
    auto result = host.run({"SLD"}, root);
    // If setpriv cannot switch users here, it fails with no program output and the test is
    // skipped.
    if (root && result.status != 0 && result.out.empty())
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << result.err;
    EXPECT_EQ(result.status, 0);
    // err=13 is EACCES. Each disk is skipped, and the empty listing still succeeds.
    EXPECT_EQ(result.out, D("List of removable disk connected\r\n"
                            "open failed, @D@/sdb err=13\r\n"
                            "open failed, @D@/sdc err=13\r\n"
                            "open failed, @D@/sdd err=13\r\n"));
}

TEST_F(DiskCommandTest, SftFormatsOnlyAPartitionOfAListedRemovableDisk)
{
    host.stand_in_mkfs(0);
    // The cases are a fixed partition, a fixed disk, a whole removable disk, a name with a suffix,
    // a relative name and an option-like string. Each one is echoed back in the refusal.
    for (std::string node : {std::string("/dev/sda1"), std::string("/dev/sda"), D("@D@/sdb"), D("@D@/sdb1x"),
                             std::string("sdb1"), std::string("-I")}) {
        auto result = host.run({"SFT", node});
        EXPECT_EQ(result.status, 255) << node;
        EXPECT_EQ(result.out,
                  "Select disk is SanDisk\r\n" + node + " is not a partition of a removable disk,format refused!\r\n")
            << node;
    }
    // rfind at position 0 is a prefix test: no mkfs.vfat call was logged for any refused node.
    for (const std::string &call : host.calls())
        EXPECT_NE(call.rfind("mkfs.vfat", 0), 0u) << call;

    host.clear_calls();
    // sdc1 belongs to the second removable disk, not the selected SanDisk, and is still accepted.
    auto ok = host.run({"SFT", D("@D@/sdc1")});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, D("Select disk is SanDisk\r\nformat volume @D@/sdc1...\r\nformat volume ok.\r\n"));
    EXPECT_EQ(host.calls().back(), D("mkfs.vfat [@D@/sdc1]"));

    host.stand_in_mkfs(1);
    auto failed = host.run({"SFT", D("@D@/sdb2")});
    EXPECT_EQ(failed.status, 255);
    // mkfs.vfat's exit status 1 is printed and logged as err=1.
    EXPECT_EQ(failed.out, D("Select disk is SanDisk\r\nformat volume @D@/sdb2...\r\nformat failed,err=1\r\n"));
    EXPECT_NE(host.log_text().find("\tError:Fail to format disk,err=1.\r\n"), std::string::npos);
}

TEST_F(DiskCommandTest, ShellMetacharactersInNodesReachTheUtilitiesAsOneLiteralArgument)
{
    // Every name carries shell syntax that would create a pwned file in the host directory if it
    // were run by a shell.
    const std::string disk = "@D@/sdx;touch${IFS}pwned1";
    const std::string part1 = "@D@/sdx1$(touch${IFS}pwned2)";
    const std::string part2 = "@D@/sdx2`touch${IFS}pwned3`|touch${IFS}pwned4&&touch${IFS}pwned5";
    host.set_disks(disk + " disk 1 8:16 Evil\n");
    host.set_volumes(8, disk + " disk 1 8:16 \n" + part1 + " part 1 8:17 /media/a\n" + part2 + " part 1 8:18 \n");
    host.set_mounts(disk + " \n" + part1 + " /media/a\n" + part2 + " /media/b\n");
    // The disk needs a node file so that SCR can open and clear it.
    host.make_node("sdx;touch${IFS}pwned1", 1 << 20);
    host.stand_in_mkfs(0);

    EXPECT_EQ(host.run({"SLV"}).status, 0);
    EXPECT_EQ(host.run({"SCR"}).status, 0);
    EXPECT_EQ(host.run({"SVR", D("@D@/x;touch${IFS}pwned6")}).status, 255);
    EXPECT_EQ(host.run({"SVR", "'\"; touch pwned7 #"}).status, 255);
    // part2 does not start with the disk's name and is not in partitions.txt, so partprobe kept it
    // listed, and SFT of it succeeds.
    EXPECT_EQ(host.run({"SFT", D(part2)}).status, 0);

    std::vector<std::string> calls = host.calls();
    for (const std::string &expected :
         {size_call(D(part1)), size_call(D(part2)), mount_call(D(disk)), mount_call(D(part1)),
          D("umount [-A] [" + part1 + "]"), D("umount [-A] [" + part2 + "]"), D("partprobe [" + disk + "]"),
          mount_call(D("@D@/x;touch${IFS}pwned6")), mount_call("'\"; touch pwned7 #"),
          D("mkfs.vfat [" + part2 + "]")})
        EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    // None of the seven commands ran, which shows each name reached the tools as plain data.
    for (int i = 1; i <= 7; ++i)
        EXPECT_FALSE(path_exists(host.node("pwned" + std::to_string(i)))) << i;
}

// lsblk escapes bytes of node names as it does those of mount points: a node with a space is
// opened by its real name, and decoded names reach the terminal with control bytes escaped.
TEST_F(DiskCommandTest, EscapedNodeNamesAreDecoded)
{
    // In lsblk output, \x20 stands for a space in node names as well as in mount points.
    host.set_disks("@D@/my\\x20card disk 1 8:16 Card\n");
    host.set_volumes(8, "@D@/my\\x20card disk 1 8:16 \n@D@/my\\x20card1 part 1 8:17 /media/a\\x1b[2Jb\n");
    host.set_mounts("@D@/my\\x20card1 /media/a\\x1b[2Jb\n");
    std::string content = pattern(1 << 20);
    write_file(host.node("my card"), content);
    host.make_node("my card1", kGiB);

    // Begin 1 and length 2 read bytes 512 to 1535 of the file really named "my card", in a single
    // piece.
    auto read = host.run({"SRS", "1", "2", "out.bin"});
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, "Select disk is Card\r\nRead Disk to file (100%)\r\nDisk read ok,file at out.bin.\r\n");
    EXPECT_TRUE(read_file(host.node("out.bin")) == content.substr(512, 1024));

    auto volumes = host.run({"SLV"});
    EXPECT_EQ(volumes.status, 0);
    EXPECT_EQ(volumes.out, D("Select disk is Card\r\nList of mounted volume on disk\r\nVolume 1 \t @D@/my card1 \t 1G\r\n"));
    auto root = host.run({"SVR", D("@D@/my card1")});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.out, "Select disk is Card\r\n/media/a\\x1b[2Jb\r\n");
    EXPECT_NE(std::find(host.calls().begin(), host.calls().end(), size_call(D("@D@/my card1"))), host.calls().end());
}

}  // namespace
