// Whole disk images with our GPT checked by independent tools (sgdisk, sfdisk), and the GPT
// command as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;
using namespace gpt_layout;

namespace {

// Returns the first executable copy of name in the four system directories, or an empty string
// when none exists.
std::string find_tool(const char *name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Little-endian read: byte 7 ends up highest, byte 0 lowest.
uint64_t le64(const unsigned char *p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// A GPT layout on 0x1000000 sectors with a cache partition and no GROW_ALIGN line, so userdata
// grows with alignment; only userdata's unique GUID is fixed.
const char *const kParameter =
    "FIRMWARE_VER: 1.0\n"
    "MACHINE_MODEL: test board\n"
    "TYPE: GPT\n"
    "DISKSIZE: 0x1000000\n"
    "CMDLINE: mtdparts=flash:0x00002000@0x00002000(uboot),0x00008000@0x00004000(boot:bootable),"
    "0x00010000@0x0000C000(esp:efi),0x00040000@0x0001C000(cache),-@0x0005C000(userdata:grow)\n"
    "uuid:userdata=614E0000-0000-4B53-8000-1D28000054A9\n";

// What the parameter file says each entry must hold.
struct Expected {
    std::string name;
    // first and last are inclusive LBAs in the logical sectors of the disk being checked.
    uint64_t first, last;
    bool legacyBoot;
    std::string type, uuid;
};

// The master part at 0 and the backup part at the end of a sparse file of DISKSIZE sectors.
std::vector<Expected> write_disk(const std::string &path, uint32_t L)
{
    std::vector<STRUCT_PARAM_ITEM> list;
    EXPECT_TRUE(parse_parameter(kParameter, list));
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(kParameter, guids);
    const uint32_t diskSize = GetParameterDiskSize(kParameter);
    GptGeometry geometry = GetGptGeometry(diskSize, L);
    std::vector<unsigned char> buffer;
    // The builder returns master and backup parts in one buffer, whose size must match the
    // geometry.
    EXPECT_TRUE(BuildGptWithBackup(buffer, list, guids, diskSize, L, std::nullopt));
    EXPECT_EQ(buffer.size(), geometry.masterBytes + geometry.backupBytes);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The master part goes at byte 0 and the backup at backupSector * 512; resize_file then
        // sets the length to diskSize * 512 bytes without writing the gap between.
        out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(geometry.masterBytes));
        out.seekp(static_cast<std::streamoff>(geometry.backupSector * 512));
        out.write(reinterpret_cast<const char *>(buffer.data() + geometry.masterBytes),
                  static_cast<std::streamsize>(geometry.backupBytes));
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(diskSize) * 512);

    std::vector<Expected> expected;
    const unsigned char *entries = buffer.data() + 2 * geometry.logicalBytes;
    // The list holds "cache" and no GROW_ALIGN line: userdata keeps 64 sectors free at the end.
    const uint64_t growLast = geometry.lastLba - (63 / L + 1);
    // Inclusive bounds of the first four partitions in 512-byte sectors; userdata starts at
    // 0x5C000.
    const uint64_t bounds[][2] = {{0x2000, 0x3FFF}, {0x4000, 0xBFFF}, {0xC000, 0x1BFFF}, {0x1C000, 0x5BFFF}};
    const char *names[] = {"uboot", "boot", "esp", "cache", "userdata"};
    for (size_t i = 0; i < 5; ++i) {
        const unsigned char *entry = entries + i * GPT_ENTRY_SIZE;
        Expected e;
        e.name = names[i];
        e.first = i < 4 ? bounds[i][0] / L : 0x5C000 / L;
        // Last LBAs divide the end one past the bound by L and subtract one, so boot's
        // 0x4000..0xBFFF becomes 0x800..0x17FF with L=8.
        e.last = i < 4 ? (bounds[i][1] + 1) / L - 1 : growLast;
        // boot has the bootable flag and esp the efi flag, and both set the legacy-boot attribute.
        e.legacyBoot = i == 1 || i == 2;
        // Only esp's type and userdata's unique GUID are known beforehand; every other GUID is
        // read back from the entry, so the tools are checked against what this build drew.
        e.type = i == 2 ? "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" : FormatGuid(entry + kTypeGuid);
        e.uuid = i == 4 ? "614E0000-0000-4B53-8000-1D28000054A9" : FormatGuid(entry + kUniqueGuid);
        EXPECT_EQ(FormatGuid(entry + kTypeGuid), e.type);
        EXPECT_EQ(FormatGuid(entry + kUniqueGuid), e.uuid);
        EXPECT_EQ(le64(entry + kFirstLba), e.first);
        EXPECT_EQ(le64(entry + kLastLba), e.last);
        expected.push_back(e);
    }
    return expected;
}

// Attaches an image as a block device with 4096-byte logical sectors, when the host allows it.
class LoopDevice {
public:
    // Does nothing unless losetup exists and the test runs as root; -b 4096 sets the logical
    // sector size, -r attaches read-only, -f picks a free device and --show prints its path, whose
    // first line is kept only when it starts with /dev/.
    explicit LoopDevice(const std::string &image)
    {
        std::string losetup = find_tool("losetup");
        if (losetup.empty() || geteuid() != 0)
            return;
        RunResult result = run_program({losetup, "-b", "4096", "-r", "-f", "--show", image});
        if (result.status == 0 && result.out.rfind("/dev/", 0) == 0)
            m_device = result.out.substr(0, result.out.find('\n'));
    }
    ~LoopDevice()
    {
        // Detaches only a device this object attached.
        if (!m_device.empty())
            run_program({find_tool("losetup"), "-d", m_device});
    }
    const std::string &device() const { return m_device; }

private:
    std::string m_device;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "disk1 : start=        8192, size=        8192, type=..., name=\"uboot\"" as key and value.
std::map<std::string, std::string> dump_fields(const std::string &row)
{
    std::map<std::string, std::string> fields;
    // Splits what follows " : " at commas into key and value, removing only leading spaces, so
    // "start=        8192" gives "start" and "8192"; callers pass only rows containing " :
    // start=".
    std::istringstream in(row.substr(row.find(" : ") + 3));
    for (std::string field; std::getline(in, field, ',');) {
        size_t equals = field.find('=');
        std::string key = field.substr(0, equals);
        std::string value = field.substr(equals + 1);
        key.erase(0, key.find_first_not_of(' '));
        value.erase(0, value.find_first_not_of(' '));
        fields[key] = value;
    }
    return fields;
}

void check_with_tools(const std::string &target, const std::vector<Expected> &expected)
{
    const std::string sgdisk = find_tool("sgdisk");
    const std::string sfdisk = find_tool("sfdisk");
    ASSERT_FALSE(sgdisk.empty());
    ASSERT_FALSE(sfdisk.empty());

    // sgdisk -v must exit 0, report no problems and print no warning.
    RunResult verify = run_program({sgdisk, "-v", target});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("No problems found."), std::string::npos) << verify.out;
    EXPECT_EQ(verify.out.find("Warning"), std::string::npos) << verify.out;
    // The only remark allowed is sgdisk's advice about 1 MiB alignment of the growing partition.
    for (size_t at = verify.out.find("Caution"); at != std::string::npos; at = verify.out.find("Caution", at + 1)) {
        // Each "Caution" must begin with the 34 characters of the alignment remark on partition 5,
        // userdata.
        EXPECT_EQ(verify.out.compare(at, 34, "Caution: Partition 5 doesn't end o"), 0) << verify.out;
    }

    // sfdisk must dump a gpt label with nothing on stderr; its partition rows are compared in
    // order with expected.
    RunResult dump = run_program({sfdisk, "--dump", target});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    EXPECT_NE(dump.out.find("label: gpt\n"), std::string::npos) << dump.out;
    std::vector<std::map<std::string, std::string>> rows;
    for (const std::string &row : lines_of(dump.out))
        if (row.find(" : start=") != std::string::npos)
            rows.push_back(dump_fields(row));
    ASSERT_EQ(rows.size(), expected.size()) << dump.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Expected &e = expected[i];
        EXPECT_EQ(rows[i]["start"], std::to_string(e.first)) << e.name;
        // sfdisk counts in the target's sectors, so the size is last - first + 1, while names and
        // attributes come quoted.
        EXPECT_EQ(rows[i]["size"], std::to_string(e.last - e.first + 1)) << e.name;
        EXPECT_EQ(rows[i]["type"], e.type) << e.name;
        EXPECT_EQ(rows[i]["uuid"], e.uuid) << e.name;
        EXPECT_EQ(rows[i]["name"], "\"" + e.name + "\"");
        EXPECT_EQ(rows[i]["attrs"], e.legacyBoot ? "\"LegacyBIOSBootable\"" : "") << e.name;
    }
}

TEST(GptTools, DiskImageWith512ByteSectors)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    // A plain image file is read with 512-byte sectors, matching L=1.
    std::vector<Expected> expected = write_disk(image, 1);
    check_with_tools(image, expected);
}

TEST(GptTools, DiskImageWith4096ByteSectors)
{
    TempDir dir;
    const std::string image = dir.file("disk4k.img");
    std::vector<Expected> expected = write_disk(image, 8);
    // The L=8 image is checked through a loop device with 4096-byte logical sectors so the tools
    // count LBAs in the same unit as the table; without one the test is skipped.
    LoopDevice loop(image);
    if (loop.device().empty())
        GTEST_SKIP() << "no loop device with 4096-byte sectors on this host";
    check_with_tools(loop.device(), expected);
}

// The GPT command, run as a user runs it, with a private home for its log.
struct GptRun {
    TempDir home;
    RunResult result;
    std::string log;

    // Runs the GPT command with HOME and the working directory set to a fresh temp directory, then
    // joins every file under HOME/zentool/log into log so tests can find the lines this run wrote.
    GptRun(const std::string &input, const std::string &output)
    {
        RunOptions options;
        options.env["HOME"] = home.path();
        options.cwd = home.path();
        result = run_program({zentool_path(), "GPT", input, output}, options);
        std::filesystem::path logDir = home.path() + "/zentool/log";
        if (std::filesystem::exists(logDir))
            for (const auto &file : std::filesystem::directory_iterator(logDir))
                log += read_file(file.path().string());
    }
};

// ANSI escapes: 30;41 selects black text on red before a failure message, and 37;40 returns to
// white on black before the CRLF.
const char *const kBannerStart = "\x1b[30;41m";
const char *const kBannerEnd = "\x1b[37;40m\r\n";

TEST(GptCommand, WritesTheMasterPartOnly)
{
    TempDir dir;
    const std::string input = dir.file("parameter.txt");
    write_file(input, kParameter);
    const std::string first = dir.file("gpt1.img");
    const std::string second = dir.file("gpt2.img");
    write_file(second, std::string(40000, 'x'));  // an old, longer file is truncated

    GptRun one(input, first);
    EXPECT_EQ(one.result.status, 0) << one.result.out;
    EXPECT_EQ(one.result.out, "in=" + input + ",out=" + first + "\r\nCreate Gpt Image OK.\r\n");
    GptRun two(input, second);
    EXPECT_EQ(two.result.status, 0);

    std::string a = read_file(first), b = read_file(second);
    // 17408 bytes is the master part for 512-byte sectors, 34 of them; the command writes no
    // backup part, and the 40000-byte old file shrinks to this length.
    ASSERT_EQ(a.size(), 17408u);
    ASSERT_EQ(b.size(), 17408u);

    // Same as BuildGpt's master part byte for byte, apart from GUIDs and the CRCs over them.
    std::vector<STRUCT_PARAM_ITEM> list;
    std::vector<STRUCT_CONFIG_ITEM> guids;
    parse_parameter(kParameter, list);
    GetParameterUuid(kParameter, guids);
    std::vector<unsigned char> built(17408);
    ASSERT_TRUE(BuildGpt(built.data(), built.size(), list, guids, 0x1000000, 1, std::nullopt));
    // Takes the image by value and zeroes the header CRC, disk GUID and array CRC at header offset
    // 512, and in each of the five entries from 1024 the type GUID (except esp's EFI type) and
    // unique GUID (except userdata's fixed one).
    auto mask = [](std::string image) {
        memset(&image[512 + kHeaderCrc], 0, 4);
        memset(&image[512 + kDiskGuid], 0, 16);
        memset(&image[512 + kEntryArrayCrc], 0, 4);
        for (size_t i = 0; i < 5; ++i) {
            if (i != 2)
                memset(&image[1024 + i * 128 + kTypeGuid], 0, 16);
            if (i != 4)  // userdata's GUID is fixed by its uuid line
                memset(&image[1024 + i * 128 + kUniqueGuid], 0, 16);
        }
        return image;
    };
    EXPECT_EQ(mask(a), mask(std::string(built.begin(), built.end())));

    // Every run draws new GUIDs; the fixed one stays.
    EXPECT_NE(a.substr(512 + kDiskGuid, 16), b.substr(512 + kDiskGuid, 16));
    for (size_t i = 0; i < 5; ++i) {
        if (i != 2) {  // esp carries the fixed EFI System Partition type
            EXPECT_NE(a.substr(1024 + i * 128 + kTypeGuid, 16), b.substr(1024 + i * 128 + kTypeGuid, 16)) << i;
        }
        if (i == 4) {
            EXPECT_EQ(a.substr(1024 + i * 128 + kUniqueGuid, 16), b.substr(1024 + i * 128 + kUniqueGuid, 16));
        } else {
            EXPECT_NE(a.substr(1024 + i * 128 + kUniqueGuid, 16), b.substr(1024 + i * 128 + kUniqueGuid, 16)) << i;
        }
    }
    EXPECT_EQ(FormatGuid(reinterpret_cast<const unsigned char *>(a.data()) + 1024 + 4 * 128 + kUniqueGuid),
              "614E0000-0000-4B53-8000-1D28000054A9");
}

TEST(GptCommand, NoDiskSizeAndOverlapsStillBuild)
{
    TempDir dir;
    const std::string input = dir.file("p.txt");
    // With no DISKSIZE line the header matches a disk size of 0xFFFFFFFF (alternate 0xFFFFFFFE,
    // last usable 0xFFFFFFDD), not a zero size; "over" starts inside uboot, yet the command builds
    // and keeps its first LBA 0x3000.
    write_file(input, "TYPE:GPT\nmtdparts=f:0x2000@0x2000(uboot),0x2000@0x3000(over),-@0x5000(userdata:grow)\n");
    GptRun run(input, dir.file("out.img"));
    EXPECT_EQ(run.result.status, 0);
    std::string image = read_file(dir.file("out.img"));
    ASSERT_EQ(image.size(), 17408u);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(image.data());
    EXPECT_EQ(le64(bytes + 512 + kAlternateLba), 0xFFFFFFFEu);
    EXPECT_EQ(le64(bytes + 512 + kLastUsableLba), 0xFFFFFFDDu);
    EXPECT_EQ(le64(bytes + 1024 + 128 + kFirstLba), 0x3000u);
}

TEST(GptCommand, FailuresOnConsoleAndInTheLog)
{
    TempDir dir;
    write_file(dir.file("nogpt.txt"), "#TYPE: GPT\nmtdparts=f:0x1@0x2(a)\n");
    write_file(dir.file("nolist.txt"), "TYPE: GPT\nDISKSIZE: 0x1000\n");
    // 129 one-sector partitions at offsets written 0x100 through 0x228, one more than the table
    // holds; the loop leaves a trailing comma.
    std::string many = "TYPE: GPT\nmtdparts=f:";
    for (int i = 0; i < 129; ++i)
        many += "0x1@0x" + std::to_string(100 + i) + "(p" + std::to_string(i) + "),";
    write_file(dir.file("many.txt"), many + "\n");
    write_file(dir.file("good.txt"), kParameter);
    std::filesystem::create_directory(dir.file("adir"));
    const std::string longName = "system_" + std::string(21, 'a') + ":grow";  // 33 characters with its flag
    write_file(dir.file("longname.txt"), "TYPE: GPT\nmtdparts=f:0x2000@0x2000(uboot),-@0x4000(" + longName +
                                             "),0x1@0x9000(after)\n");
    // 0x42 is 66 sectors, one short of the 67 both parts need with L=1.
    write_file(dir.file("tiny.txt"), "TYPE: GPT\nDISKSIZE: 0x42\nmtdparts=f:0x1@0x22(a)\n");

    struct Case {
        std::string input, output, console, log;
    };
    const std::string missing = dir.file("missing.txt");
    const std::string unwritable = dir.file("nodir/out.img");
    // Each case must exit 255, print the in= and out= line and then the message between the banner
    // codes, and log it after a space and tab; err=2 comes from the missing directory, 21 from a
    // directory as output, and the long name fails with its ":grow" counted, 33 characters.
    const Case cases[] = {
        {missing, dir.file("o"), "Fail to open or read " + missing + "!",
         "create_gpt_by_parameter failed,can't open or read " + missing + "\r\n"},
        {dir.file("nogpt.txt"), dir.file("o"), "No Found Gpt Line in the parameter!",
         "create_gpt_by_parameter failed,can't get gpt flag\r\n"},
        {dir.file("nolist.txt"), dir.file("o"), "Fail to find mtdparts in the parameter!",
         "create_gpt_by_parameter failed,can't find mtdparts line\r\n"},
        {dir.file("good.txt"), unwritable, "Create gpt image failed,err=2!",
         "create_gpt_by_parameter failed,can't create " + unwritable + ",err=2\r\n"},
        {dir.file("good.txt"), dir.file("adir"), "Create gpt image failed,err=21!",
         "create_gpt_by_parameter failed,can't create " + dir.file("adir") + ",err=21\r\n"},
        {dir.file("many.txt"), dir.file("o"), "Build gpt image failed!",
         "create_gpt_by_parameter failed,can't build gpt,partitions=129\r\n"},
        {dir.file("longname.txt"), dir.file("o"),
         "Name of partition " + longName + " is too long,31 characters at most!",
         "create_gpt_by_parameter failed,name of partition " + longName + " is too long\r\n"},
        {dir.file("tiny.txt"), dir.file("o"), "Disk size 0x42 is too small for the gpt!",
         "create_gpt_by_parameter failed,disk size 0x42 is smaller than the gpt\r\n"},
    };
    for (const auto &c : cases) {
        GptRun run(c.input, c.output);
        EXPECT_EQ(run.result.status, 255) << c.input;
        EXPECT_EQ(run.result.out, "in=" + c.input + ",out=" + c.output + "\r\n" + kBannerStart + c.console + kBannerEnd);
        EXPECT_NE(run.log.find(" \t" + c.log + "\r\n"), std::string::npos) << run.log;
        // No failing case may leave the file "o" behind.
        EXPECT_FALSE(path_exists(dir.file("o")));
    }
}

// The smallest disk that holds both copies, and a 31-character name, still build.
TEST(GptCommand, SmallestDiskAndLongestName)
{
    TempDir dir;
    // 26 characters plus ":grow" make 31, the most the length check allows, and the entry keeps
    // the 26 name characters followed by a zero unit.
    const std::string name = std::string(26, 'n') + ":grow";
    // 0x43 is 67 sectors: alternate LBA 0x42 and last usable 0x42 - 33 = 0x21, so userdata,
    // starting at the first usable LBA 0x22, gets last LBA 0x21 and stays empty.
    write_file(dir.file("p.txt"), "TYPE: GPT\nDISKSIZE: 0x43\nmtdparts=f:-@0x22(" + name + ")\n");
    GptRun run(dir.file("p.txt"), dir.file("out.img"));
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    std::string image = read_file(dir.file("out.img"));
    ASSERT_EQ(image.size(), 17408u);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(image.data());
    EXPECT_EQ(le64(bytes + 512 + kAlternateLba), 0x42u);
    EXPECT_EQ(le64(bytes + 512 + kLastUsableLba), 0x21u);
    EXPECT_EQ(le64(bytes + 1024 + kLastLba), 0x21u);
    EXPECT_EQ(bytes[1024 + kName + 2 * 25], 'n');
    EXPECT_EQ(bytes[1024 + kName + 2 * 26], 0);
}

TEST(GptCommand, ReportsAFullDisk)
{
    // Writing to /dev/full fails with err=28, which must show on the console and in the log; hosts
    // without that device skip.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    write_file(dir.file("good.txt"), kParameter);
    GptRun run(dir.file("good.txt"), "/dev/full");
    EXPECT_EQ(run.result.status, 255);
    EXPECT_NE(run.result.out.find("Create gpt image failed,err=28!"), std::string::npos) << run.result.out;
    EXPECT_NE(run.log.find("create_gpt_by_parameter failed,can't write /dev/full,err=28\r\n"), std::string::npos);
}

}  // namespace
