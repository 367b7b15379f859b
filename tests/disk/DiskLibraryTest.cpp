// The disk module in-process: running utilities, parsing lsblk listings, and the disk object.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "DiskHost.hpp"
#include "disk/QXDisk.hpp"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Puts a directory first in PATH for the lifetime of the object.
class ScopedPath {
public:
    // PATH becomes the given directory followed by the old PATH, so the test's scripts win over
    // any same-named program. When PATH was unset, the destructor leaves it set to the empty
    // string.
    explicit ScopedPath(const std::string &first)
    {
        const char *old = getenv("PATH");
        m_old = old ? old : "";
        setenv("PATH", (first + ":" + m_old).c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", m_old.c_str(), 1); }

private:
    std::string m_old;
};

void write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body);
    // Mode 0755 lets run_utility start the scripts by bare name through PATH.
    chmod(path.c_str(), 0755);
}

TEST(RunUtility, PassesArgumentsLiterallyAndReportsHowTheChildEnded)
{
    testsupport::TempDir dir;
    ScopedPath path(dir.path());
    write_script(dir.file("echoargs"), "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho oops >&2\nexit $EXIT\n");
    // Long output arrives whole although it is read in small pieces.
    write_script(dir.file("chatty"), "i=0; while [ $i -lt 2000 ]; do echo line-$i-abcdefghijklmnopqrstuvwxyz; i=$((i+1)); done\n");
    write_script(dir.file("killed"), "kill -9 $$\n");

    std::string out = "kept:";
    setenv("EXIT", "0", 1);
    // Shell metacharacters, an empty argument and a glob each arrive as one literal argument. No
    // "x" file appears, so no shell expands them. The "kept:" prefix survives, so output is
    // appended to the string, not assigned.
    EXPECT_EQ(run_utility({"echoargs", "a b", "$(touch x)", "; rm -rf ~", "", "*"}, out), 0);
    EXPECT_EQ(out, "kept:[a b]\n[$(touch x)]\n[; rm -rf ~]\n[]\n[*]\n");
    EXPECT_FALSE(testsupport::path_exists(dir.file("x")));

    setenv("EXIT", "3", 1);
    out.clear();
    // A nonzero exit status gives -2, and disk_last_error() holds the status itself. The script's
    // stderr line "oops" is not in out, so only stdout is captured.
    EXPECT_EQ(run_utility({"echoargs", "z"}, out), -2);
    EXPECT_EQ(out, "[z]\n");
    EXPECT_EQ(disk_last_error(), 3);
    unsetenv("EXIT");

    out.clear();
    EXPECT_EQ(run_utility({"chatty"}, out), 0);
    // Each line has 33 fixed bytes: "line-" is 5, "-" is 1, the 26 letters and the newline. The
    // digits add 10×1 + 90×2 + 900×3 + 1000×4 = 6890.
    EXPECT_EQ(out.size(), 2000 * 33 + 6890u);  // 33 bytes plus the digits of each number
    EXPECT_EQ(out.substr(out.size() - 37), "line-1999-abcdefghijklmnopqrstuvwxyz\n");

    EXPECT_EQ(run_utility({"killed"}, out), -2);
    // A child killed by a signal also gives -2, with the last error set to 128 plus the signal
    // number: SIGKILL gives 137.
    EXPECT_EQ(disk_last_error(), 128 + 9);

    // A program that cannot be started gives -1, not -2, and the last error is the errno of the
    // failed start.
    EXPECT_EQ(run_utility({dir.file("no-such-utility")}, out), -1);
    EXPECT_EQ(disk_last_error(), ENOENT);
    EXPECT_EQ(run_utility({}, out), -1);
}

TEST(LsblkParsing, FieldsEscapesAndRows)
{
    // Fields are split on runs of spaces, and trailing space yields no empty field.
    EXPECT_EQ(split_lsblk_fields("/dev/sdb disk 1 8:16 "), (std::vector<std::string>{"/dev/sdb", "disk", "1", "8:16"}));
    EXPECT_EQ(split_lsblk_fields("  a  b "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_lsblk_fields("").empty());

    // \x20 decodes to a space and \x5c to a backslash, so "\x5cx" ends as a literal backslash
    // followed by x.
    EXPECT_EQ(decode_lsblk_escapes("/media/MY\\x20CARD\\x5cx"), "/media/MY CARD\\x");
    // An escape cut short, with only one hex digit, is copied through unchanged, as are non-hex
    // digits and a lone trailing backslash.
    EXPECT_EQ(decode_lsblk_escapes("end\\x2"), "end\\x2");
    EXPECT_EQ(decode_lsblk_escapes("\\xZZ\\"), "\\xZZ\\");

    std::vector<LsblkRow> rows = parse_lsblk_rows("/dev/sdb disk 1 8:16 SanDisk\\x20Ultra\n"
                                                  "/dev/sdb1 part 1 8:17 \n"
                                                  "/dev/sdc disk 1 8:32 too many fields\n"
                                                  "/dev/sdd disk 1 8:xx Bad\n"
                                                  "/dev/sde disk 1 99999999999:1 Huge\n"
                                                  "/dev/sdf disk 1 -8:1 Negative\n"
                                                  "short line 1\n"
                                                  "/dev/sdg disk 1 816 NoColon\n"
                                                  "\n"
                                                  "/dev/sdh disk 0 8:112 Fixed\n"
                                                  "/dev/mapper/my\\x20disk disk 1 253:0 \n");
    // Only five of the eleven lines survive. Dropped are a non-numeric minor, a major too large to
    // parse, a negative major, a line of three fields, a number without a colon, and the blank
    // line. A row with more than five fields is kept with an empty fifth field. The name is fully
    // decoded, while the fifth field keeps only what precedes the escaped space.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].name, "/dev/mapper/my disk");
    EXPECT_EQ(rows[0].name, "/dev/sdb");
    EXPECT_EQ(rows[0].fifth, "SanDisk");
    EXPECT_TRUE(rows[0].removable);
    EXPECT_EQ(rows[0].major, 8);
    EXPECT_EQ(rows[0].minor, 16);
    EXPECT_EQ(rows[1].type, "part");
    EXPECT_EQ(rows[1].fifth, "");
    EXPECT_EQ(rows[2].name, "/dev/sdc");
    EXPECT_EQ(rows[2].fifth, "");
    EXPECT_FALSE(rows[3].removable);
    EXPECT_EQ(rows[3].minor, 112);
}

TEST(LsblkParsing, DisksAndVolumesThroughTheStandInLsblk)
{
    DiskHost host;
    ScopedPath path(host.dir() + "/bin");
    host.set_disks(kDiskListing);
    host.set_mounts(kMountListing);
    // The extra rows must all be ignored for disk 8:16. 8:32 belongs to the next disk, sdbX is not
    // removable and 9:17 has another major. sdb15 (8:31) is the highest partition that still
    // counts.
    host.set_volumes(8, std::string(kVolumeListing) +
                            "@D@/sdb16 part 1 8:32 \n"   // past the disk's 15 partitions
                            "@D@/sdbX part 0 8:19 \n"    // not removable
                            "/dev/other part 1 9:17 \n"  // another major
                            "@D@/sdb15 part 1 8:31 \n");

    std::vector<STRUCT_DISK_INFO> disks;
    // Only the three removable disks are returned, in listing order. Major and minor show up as
    // diskId read as digits: 8:16 gives 816.
    ASSERT_EQ(GetAllDisk(disks), 3);
    EXPECT_EQ(disks[0].diskId, 816);
    EXPECT_EQ(disks[0].devicePath, host.node("sdb"));
    EXPECT_EQ(disks[0].friendlyName, "SanDisk");
    EXPECT_EQ(disks[1].diskId, 832);
    EXPECT_EQ(disks[1].friendlyName, "Generic-");
    EXPECT_EQ(disks[2].diskId, 848);
    EXPECT_EQ(disks[2].friendlyName, "");

    std::vector<std::string> volumes;
    EXPECT_EQ(list_disk_volumes(816, volumes), 3);
    EXPECT_EQ(volumes, (std::vector<std::string>{host.node("sdb1"), host.node("sdb2"), host.node("sdb15")}));
    // A disk with no partitions in the listing gives 0 and an empty list. An id of -1 is refused
    // with DISK_ERROR_NO_ID.
    EXPECT_EQ(list_disk_volumes(848, volumes), 0);
    EXPECT_EQ(list_disk_volumes(-1, volumes), -1);
    EXPECT_EQ(disk_last_error(), DISK_ERROR_NO_ID);

    EXPECT_EQ(get_volume_root(host.node("sdc1")), "/media/user/MY CARD");
    // lsblk lists the partitions under a disk; the first mounted one answers for the disk.
    EXPECT_EQ(get_volume_root(host.node("sdb")), "/media/user/SANDISK");
    // An unmounted partition, and the empty name, both give an empty root.
    EXPECT_EQ(get_volume_root(host.node("sdb2")), "");
    EXPECT_EQ(get_volume_root(""), "");

    host.make_node("sdb1", 123456789);
    EXPECT_EQ(get_volume_size(host.node("sdb1")), 123456789u);
    EXPECT_EQ(get_volume_size(host.node("absent")), 0u);
    // A missing node and a name that looks like an option both report size 0.
    EXPECT_EQ(get_volume_size("--help"), 0u);
}

TEST(DiskObject, ReadWriteSizeAndTheirChecks)
{
    testsupport::TempDir dir;
    std::string data(4096, '\0');
    // Byte i holds i*13 truncated to a char, so a read at any offset can be checked against the
    // same slice of data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13);
    write_file(dir.file("disk"), data);

    CQXDisk disk(STRUCT_DISK_INFO{816, dir.file("disk"), "Test"});
    char buffer[1024];
    // Before Open every operation fails: reads set DISK_ERROR_NOT_OPEN, the size is 0, and Remount
    // and Lock return false.
    EXPECT_FALSE(disk.ReadAt(0, 16, buffer));
    EXPECT_EQ(disk_last_error(), DISK_ERROR_NOT_OPEN);
    EXPECT_EQ(disk.GetSize(), 0u);
    EXPECT_FALSE(disk.Remount());
    EXPECT_FALSE(disk.Lock());

    ASSERT_TRUE(disk.Open());
    EXPECT_EQ(disk.GetSize(), 4096u);
    ASSERT_TRUE(disk.ReadAt(1000, 1000, buffer));
    EXPECT_EQ(std::string(buffer, 1000), data.substr(1000, 1000));
    // A zero-length read exactly at the end succeeds. A read running past the end fails as a whole
    // with DISK_ERROR_SHORT_READ, even when part of it lies inside the file.
    EXPECT_TRUE(disk.ReadAt(4096, 0, buffer));
    EXPECT_FALSE(disk.ReadAt(4000, 200, buffer));
    EXPECT_EQ(disk_last_error(), DISK_ERROR_SHORT_READ);
    EXPECT_FALSE(disk.ReadAt(8192, 16, buffer));
    EXPECT_EQ(disk_last_error(), DISK_ERROR_SHORT_READ);

    ASSERT_TRUE(disk.WriteAt(10, 3, "xyz"));
    disk.Close();
    // The seven bytes from offset 8 are two untouched bytes, "xyz" at 10–12, then two more
    // untouched bytes, so the write touched exactly its range.
    EXPECT_EQ(read_file(dir.file("disk")).substr(8, 7), data.substr(8, 2) + "xyz" + data.substr(13, 2));
    // Close returns the object to the not-open state, so writes fail again with
    // DISK_ERROR_NOT_OPEN.
    EXPECT_FALSE(disk.WriteAt(0, 1, "a"));
    EXPECT_EQ(disk_last_error(), DISK_ERROR_NOT_OPEN);

    // A disk with id -1 still opens its node, but reads and GetSize refuse it for the id.
    CQXDisk noId(STRUCT_DISK_INFO{-1, dir.file("disk"), ""});
    ASSERT_TRUE(noId.Open());
    EXPECT_FALSE(noId.ReadAt(0, 1, buffer));
    EXPECT_EQ(disk_last_error(), DISK_ERROR_NO_ID);
    EXPECT_EQ(noId.GetSize(), 0u);

    CQXDisk missing(STRUCT_DISK_INFO{816, dir.file("none"), ""});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(missing.Open());
    // A failed Open prints the path and errno to stdout with a CRLF and keeps the errno as the
    // last error; errno 2 is ENOENT.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open failed, " + dir.file("none") + " err=2\r\n");
    EXPECT_EQ(disk_last_error(), ENOENT);
}

}  // namespace
