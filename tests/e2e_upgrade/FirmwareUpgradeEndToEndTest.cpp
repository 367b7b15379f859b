// UF with the real zentool under zentool-vdev, from a mask-ROM eMMC board to a flashed one: every
// partition's bytes on the storage image equal the source images (a sparse one after simg2img), the
// GPT passes sgdisk's check, the PARM copies sit where the capability puts them, and a bit the board
// flips on read-back stops the upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "support/SparseBuilder.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

struct Part {
    std::string name;
    std::string file;  // what the partition must hold (the expanded image for a sparse one)
    uint32_t sector;
};

// A package of the test's loader, a parameter and the given items ("name:file,flash=...,psize=...").
void pack(const std::string &loader, const std::string &out, const std::vector<std::string> &items)
{
    std::vector<std::string> command = {build_path("zentool-pack"), "firmware", "-o", out, "--loader", loader,
                                        "--chip", "0x20", "--version", "1.2.3", "--time", "2026-02-03 04:05:06"};
    for (const std::string &item : items)
        command.insert(command.end(), {"--item", item});
    RunResult result = run_program(command);
    ASSERT_EQ(result.status, 0) << result.err;
}

uint32_t cb_field(const std::string &block, size_t at, size_t digits)
{
    return static_cast<uint32_t>(std::stoul(block.substr(at * 2, digits * 2), nullptr, 16));
}

class FirmwareUpgradeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
        for (const char *tool : {"/usr/bin/img2simg", "/usr/bin/simg2img", "/usr/sbin/mkfs.ext4", "/usr/sbin/sgdisk"})
            if (!path_exists(tool))
                GTEST_SKIP() << tool << " is missing";
        // config.ini lives beside the binary; the log goes to $HOME/zentool.
        std::filesystem::create_directories(m_dir.file("bin"));
        m_zentool = copy_zentool_to(m_dir.file("bin"));
    }

    void Sh(const std::string &line)
    {
        RunOptions options;
        options.cwd = m_dir.path();
        RunResult result = run_program({"/bin/sh", "-c", line}, options);
        ASSERT_EQ(result.status, 0) << line << "\n" << result.err;
    }

    std::string Random(const std::string &name, size_t bytes)
    {
        std::string data(bytes, '\0');
        uint32_t x = static_cast<uint32_t>(bytes) * 2654435761u + static_cast<uint32_t>(name.size());
        for (auto &c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        write_file(m_dir.file(name), data);
        return m_dir.file(name);
    }

    void Config(const std::string &text) { write_file(m_dir.file("bin/config.ini"), text); }

    // A UBI image made by ubinize of one static volume of random data, for pages of minIo bytes.
    void Ubi(const std::string &out, size_t volumeBytes, const char *minIo)
    {
        Random("vol.bin", volumeBytes);
        write_file(m_dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=" + m_dir.file("vol.bin") +
                                              "\nvol_id=0\nvol_type=static\nvol_name=data\n");
        Sh(std::string("ubinize -o ") + out + " -m " + minIo + " -p 128KiB ubi.ini 2>/dev/null");
    }
    // A JFFS2 image of a directory holding one file of random data.
    void Jffs2(const std::string &out, size_t fileBytes, const char *eraseBlock)
    {
        std::filesystem::create_directories(m_dir.file("jffs2-root"));
        Random("jffs2-root/blob", fileBytes);
        Sh(std::string("mkfs.jffs2 -r jffs2-root -o ") + out + " -e " + eraseBlock);
    }

    std::string Loader()
    {
        RunResult result = run_program({build_path("zentool-pack"), "loader", "-o", m_dir.file("loader.bin"), "--chip",
                                        "0x20", "--version", "2.5", "--time", "2026-01-02 03:04:05", "--471",
                                        "ddr=" + Random("ddr", 1800), "--472", "usb=" + Random("usb", 6000), "--entry",
                                        "FlashData=" + Random("data", 3000), "--entry",
                                        "FlashBoot=" + Random("fboot", 20000)});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("loader.bin");
    }

    // Raw NAND: a raw boot image, a JFFS2 image and a UBI image to the end of the storage; the partitions
    // it must leave on the board, from the LBA view's start.
    void NandPackage(std::vector<Part> &parts)
    {
        write_file(m_dir.file("parameter.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00001000@0x00002000(boot),"
                                                "0x00001000@0x00003000(oem),-@0x00004000(rootfs:grow)\n");
        Random("boot.img", 700000);
        Jffs2("oem.jffs2", 50000, "128KiB");
        Ubi("rootfs.ubi", 300000, "2048");
        pack(Loader(), m_dir.file("fw.img"),
             {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000",
              "boot:" + m_dir.file("boot.img") + ",flash=0x2000,psize=0x1000",
              "oem:" + m_dir.file("oem.jffs2") + ",flash=0x3000,psize=0x1000",
              "rootfs:" + m_dir.file("rootfs.ubi") + ",flash=0x4000,psize=max"});
        parts = {{"boot", m_dir.file("boot.img"), 0x2000},
                 {"oem", m_dir.file("oem.jffs2"), 0x3000},
                 {"rootfs", m_dir.file("rootfs.ubi"), 0x4000}};
    }

    // SPI NOR: a raw boot image, a JFFS2 image and a sparse image whose 256 KiB of zeros are a zero fill
    // (NOR erases to 0xFF, so they are written); the partitions it must leave, expanded.
    void NorPackage(std::vector<Part> &parts)
    {
        write_file(m_dir.file("parameter.txt"),
                   "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00000800@0x00000800(boot),0x00001000@0x00001000(oem),"
                   "0x00001000@0x00002000(data)\n");
        Random("data.head", 100000);
        Random("data.tail", 50000);
        Sh("cat data.head > data.raw && head -c 262144 /dev/zero >> data.raw && cat data.tail >> data.raw && "
           "truncate -s 1M data.raw && img2simg data.raw data.img");
        Random("boot.img", 300000);
        Jffs2("oem.jffs2", 40000, "64KiB");
        pack(Loader(), m_dir.file("fw.img"),
             {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x800",
              "boot:" + m_dir.file("boot.img") + ",flash=0x800,psize=0x800",
              "oem:" + m_dir.file("oem.jffs2") + ",flash=0x1000,psize=0x1000",
              "data:" + m_dir.file("data.img") + ",flash=0x2000,psize=0x1000"});
        parts = {{"boot", m_dir.file("boot.img"), 0x800},
                 {"oem", m_dir.file("oem.jffs2"), 0x1000},
                 {"data", m_dir.file("data.raw"), 0x2000}};
    }

    // A package of a parameter, a boot image, an ext4 root file system and a sparse ext4 userdata;
    // the partitions it must leave on the board in parts.
    std::string Package(bool gpt, std::vector<Part> &parts)
    {
        std::string parameter = "FIRMWARE_VER:1.0\n";
        if (gpt)
            parameter += "TYPE: GPT\n";
        parameter += "CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),0x00006000@0x00006000(rootfs),"
                     "-@0x0000C000(userdata:grow)\n";
        write_file(m_dir.file("parameter.txt"), parameter);
        Random("boot.img", 1000000);
        Sh("truncate -s 12M rootfs.img && mkfs.ext4 -q -F rootfs.img && truncate -s 8M ud.raw && "
           "mkfs.ext4 -q -F ud.raw && img2simg ud.raw userdata.img && simg2img userdata.img ud.expanded");
        std::string loader = Loader();
        RunResult result = run_program(
            {build_path("zentool-pack"), "firmware", "-o", m_dir.file("fw.img"), "--loader", loader, "--chip", "0x20",
             "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item",
             "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000", "--item",
             "boot:" + m_dir.file("boot.img") + ",flash=0x4000,psize=0x2000", "--item",
             "rootfs:" + m_dir.file("rootfs.img") + ",flash=0x6000,psize=0x6000", "--item",
             "userdata:" + m_dir.file("userdata.img") + ",flash=0xC000,psize=max"});
        EXPECT_EQ(result.status, 0) << result.err;
        parts = {{"boot", m_dir.file("boot.img"), 0x4000},
                 {"rootfs", m_dir.file("rootfs.img"), 0x6000},
                 {"userdata", m_dir.file("ud.expanded"), 0xC000}};
        return m_dir.file("fw.img");
    }

    RunResult Flash(const std::string &spec, const std::string &args = "")
    {
        return Zentool(spec, "UF " + m_dir.file("fw.img") + args);
    }

    // The zentool command line on a virtual board of these keys whose storage is board.img.
    RunResult Zentool(const std::string &spec, const std::string &commandLine)
    {
        std::filesystem::remove_all(m_dir.path() + "/zentool/log");
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 300;
        std::vector<std::string> command = {build_path("zentool-vdev"), "--device", spec + ",image=" + Board()};
        if (!m_trace.empty()) {
            std::filesystem::remove(m_trace);
            command.insert(command.end(), {"--trace", m_trace});
        }
        command.insert(command.end(), {"--", "/bin/sh", "-c", m_zentool + " " + commandLine});
        return run_program(command, options);
    }

    // The multi-storage file of MultiStorageFileRunsTheMatchingGroup: FLASH and SPINOR packages, a divider, an
    // EMMC package.
    void MultiStorageFile()
    {
        Loader();
        write_file(m_dir.file("p.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x4000(boot)\n");
        const struct {
            const char *storage, *name;
            size_t bytes;
        } packages[] = {{"FLASH", "flash", 300000}, {"SPINOR", "nor", 100000}, {"EMMC", "emmc", 200000}};
        for (const auto &package : packages) {
            Random(std::string(package.name) + ".bin", package.bytes);
            const std::string name = package.name;
            RunResult result = run_program({build_path("zentool-pack"), "firmware", "-o", m_dir.file(name + ".pkg"),
                                            "--loader", m_dir.file("loader.bin"), "--chip", "0x20", "--version", "1.2.3",
                                            "--time", "2026-02-03 04:05:06", "--storage", package.storage, "--item",
                                            "parameter:" + m_dir.file("p.txt") + ",flash=0,psize=0x2000", "--item",
                                            "boot:" + m_dir.file(name + ".bin") + ",flash=0x4000,psize=0x2000"});
            ASSERT_EQ(result.status, 0) << result.err;
        }
        RunResult packed = run_program({build_path("zentool-pack"), "storage", "-o", m_dir.file("fw.img"), "--package",
                                        "FLASH:flash=" + m_dir.file("flash.pkg"), "--package",
                                        "SPINOR:nor=" + m_dir.file("nor.pkg"), "--divider", "--package",
                                        "EMMC:emmc=" + m_dir.file("emmc.pkg")});
        ASSERT_EQ(packed.status, 0) << packed.err;
    }

    // The multi-storage file of SataPackageRebootsTheLoaderFirst: a SATA and an EMMC package.
    void SataFile()
    {
        const std::string loader = Loader();
        write_file(m_dir.file("p.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x4000(boot)\n");
        for (const char *storage : {"SATA", "EMMC"}) {
            std::string name = storage;
            Random(name + ".bin", 150000);
            RunResult result = run_program({build_path("zentool-pack"), "firmware", "-o", m_dir.file(name + ".pkg"),
                                            "--loader", loader, "--chip", "0x20", "--storage", storage, "--item",
                                            "parameter:" + m_dir.file("p.txt") + ",flash=0,psize=0x2000", "--item",
                                            "boot:" + m_dir.file(name + ".bin") + ",flash=0x4000,psize=0x2000"});
            ASSERT_EQ(result.status, 0) << result.err;
        }
        RunResult packed = run_program({build_path("zentool-pack"), "storage", "-o", m_dir.file("fw.img"), "--package",
                                        "SATA:s=" + m_dir.file("SATA.pkg"), "--package",
                                        "EMMC:e=" + m_dir.file("EMMC.pkg")});
        ASSERT_EQ(packed.status, 0) << packed.err;
    }

    std::string Board() const { return m_dir.file("board.img"); }
    std::string Storage(uint64_t sector, size_t bytes) const { return read_file_range(Board(), sector * 512, bytes); }

    std::string LogText() const
    {
        std::string text;
        std::string dir = m_dir.path() + "/zentool/log";
        if (std::filesystem::is_directory(dir))
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                if (entry.is_regular_file() && entry.path().extension() != ".bin")
                    text += read_file(entry.path().string());
        return text;
    }
    size_t DumpFiles(const char *suffix) const
    {
        size_t count = 0;
        std::string dir = m_dir.path() + "/zentool/log";
        if (std::filesystem::is_directory(dir))
            for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
                std::string name = entry.path().filename().string();
                if (name.size() > strlen(suffix) && name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0)
                    ++count;
            }
        return count;
    }

    void ExpectParts(const std::vector<Part> &parts, uint32_t shift)
    {
        for (const Part &part : parts) {
            std::string expected = read_file(part.file);
            EXPECT_TRUE(Storage(part.sector + shift, expected.size()) == expected) << part.name;
        }
    }

    // The command blocks of one opcode the board saw, in order (hex, as the trace prints them).
    std::vector<std::string> Commands(const std::string &opcode) const
    {
        std::vector<std::string> blocks;
        std::string trace = read_file(m_trace);
        for (size_t at = 0; (at = trace.find(" op=" + opcode + " ", at)) != std::string::npos; ++at) {
            size_t cb = trace.find(" cb=", at) + 4;
            blocks.push_back(trace.substr(cb, 32));
        }
        return blocks;
    }

    TempDir m_dir;
    std::string m_zentool;
    std::string m_trace;
};

const char kStart[] = "Loading firmware...\r\n"
                      "Support Type:ZT20\tFW Ver:1.2.03\tFW Time:2026-02-03 04:05:06\r\n"
                      "Loader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n"
                      "Start to upgrade firmware...\r\n"
                      "Download Boot Start\r\nDownload Boot Success\r\nWait For Maskrom Start\r\nWait For Maskrom Success\r\n";

}  // namespace

TEST_F(FirmwareUpgradeEndToEnd, GptPackageFromMaskRomWithReadBack)
{
    std::vector<Part> parts;
    Package(true, parts);
    Config("rb_check_off=false\n");
    RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find(kStart), result.out.find('\n') + 1) << result.out;  // after the config.ini line
    EXPECT_NE(result.out.find("Download Firmware Success\r\nReset Device Start\r\nReset Device Success\r\n"
                              "Upgrade firmware ok.\r\n"),
              std::string::npos)
        << result.out;
    ExpectParts(parts, 0);
    std::string log = LogText();
    EXPECT_NE(log.find("INFO:Start to check userdata,offset=0xc000,size=8388608"), std::string::npos);
    EXPECT_NE(log.find("INFO:Start download image,total=22005824,band=1,DirectLBA=1,First4Access=0,Gpt=1,Env=0"),
              std::string::npos);

    RunResult verify = run_program({"/usr/sbin/sgdisk", "-v", Board()});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("No problems found."), std::string::npos) << verify.out;
    RunResult table = run_program({"/usr/sbin/sgdisk", "-p", Board()});
    for (const char *row : {"16384           24575", "24576           49151", "49152          131038"})
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;

    // A GPT layout puts images where the table says, whether or not the board shifts the first 4 MiB.
    std::filesystem::remove(Board());
    result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M,capability=1F 1A 00 00 00 00 00 00");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(LogText().find("DirectLBA=1,First4Access=1,Gpt=1,Env=0"), std::string::npos);
    ExpectParts(parts, 0);
    EXPECT_EQ(run_program({"/usr/sbin/sgdisk", "-v", Board()}).status, 0);
}

// The whole upgrade with a real board's times: the boot download, the waits and the closing reset.
TEST_F(FirmwareUpgradeEndToEnd, GptPackageOnABoardWithRealTiming)
{
    std::vector<Part> parts;
    Package(true, parts);
    Config("rb_check_off=false\n");
    m_trace = m_dir.file("trace.txt");
    RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M,timing=real");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find(kStart), result.out.find('\n') + 1) << result.out;
    EXPECT_NE(result.out.find("Download Firmware Success\r\nReset Device Start\r\nReset Device Success\r\n"
                              "Upgrade firmware ok.\r\n"),
              std::string::npos)
        << result.out;
    ExpectParts(parts, 0);
    EXPECT_EQ(run_program({"/usr/sbin/sgdisk", "-v", Board()}).status, 0);
    std::string trace = read_file(m_trace);
    EXPECT_NE(trace.find("mode=maskrom-loaded"), std::string::npos);
    EXPECT_NE(trace.find("reset=loader"), std::string::npos);
}

TEST_F(FirmwareUpgradeEndToEnd, ParmPackageFollowsFirst4Access)
{
    std::vector<Part> parts;
    Package(false, parts);
    Config("rb_check_off=false\nforce_data_band=3\n");
    std::string parm = read_file(m_dir.file("parameter.txt"));
    for (bool first4 : {false, true}) {
        SCOPED_TRACE(first4 ? "First4Access" : "plain");
        std::filesystem::remove(Board());
        // An earlier GPT left its protective MBR behind; the PARM layout removes it.
        Sh("truncate -s 64M board.img && sgdisk -q -o board.img");
        RunResult result = Flash(std::string("port=1-2,mode=maskrom,storage=emmc,size=64M,capability=") +
                                 (first4 ? "1F" : "1B") + " 1A 00 00 00 00 00 00");
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const uint32_t shift = first4 ? 8192 : 0;
        ExpectParts(parts, shift);
        for (uint32_t copy = 0; copy < 8; ++copy) {
            std::string block = Storage(shift + copy * 0x400, 8 + parm.size());
            EXPECT_EQ(block.substr(0, 4), "PARM") << copy;
            EXPECT_EQ(block.substr(8), parm) << copy;
        }
        EXPECT_EQ(Storage(0, 512).substr(510), std::string(2, '\0'));
    }
}

TEST_F(FirmwareUpgradeEndToEnd, ReadBackCatchesAFlippedBit)
{
    std::vector<Part> parts;
    Package(true, parts);
    const std::string flip = "port=1-2,mode=maskrom,storage=emmc,size=64M,fault=flip:0x4010";

    Config("rb_check_off=false\n");
    RunResult caught = Flash(flip);
    EXPECT_EQ(caught.status, 255) << caught.out;
    EXPECT_NE(caught.out.find("Download Firmware Fail"), std::string::npos) << caught.out;
    std::string log = LogText();
    EXPECT_NE(log.find("ERROR:QXA_File_Check-->Memcmp failed,Read(0)"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR:DownloadImage-->QXA_File_Check failed(boot)"), std::string::npos) << log;
    EXPECT_EQ(DumpFiles("file.bin"), 1u);
    EXPECT_EQ(DumpFiles("flash.bin"), 1u);
    // The storage itself is intact: only the read-back was wrong.
    ExpectParts(parts, 0);

    Config("rb_check_off=true\n");
    RunResult unnoticed = Flash(flip);
    EXPECT_EQ(unnoticed.status, 0) << unnoticed.out;
    EXPECT_EQ(LogText().find("Memcmp failed"), std::string::npos);
}

// A multi-storage file of a FLASH and a SPINOR package in one group, then a divider and an EMMC package
// alone. A raw NAND board runs the whole first group, the SPINOR package after a switch of storage; an
// eMMC board runs only its own group although it has SPI NOR too; the list's closing reset runs once,
// after the last package. A board whose storage no group starts with is refused before anything is written.
TEST_F(FirmwareUpgradeEndToEnd, MultiStorageFileRunsTheMatchingGroup)
{
    MultiStorageFile();
    Config("rb_check_off=false\n");

    const struct {
        const char *first;   // the board's first storage: type in a board file
        uint64_t view;       // where its LBA 0 lies in its image, in sectors
        std::vector<std::string> runs;
    } cases[] = {{"nand", 64 * 256, {"FLASH", "SPINOR"}}, {"emmc", 0, {"EMMC"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::filesystem::remove(Board());
        std::filesystem::remove(m_dir.file("nor-board.img"));
        write_file(m_dir.file("board.txt"), std::string("port = 1-2\nmode = maskrom\n[storage]\ntype = ") + c.first +
                                                "\nsize = 64M\nimage = " + Board() +
                                                "\n[storage]\ntype = nor\nsize = 16M\nimage = " +
                                                m_dir.file("nor-board.img") + "\n");
        RunResult result = Flash("file=" + m_dir.file("board.txt"));
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const std::string &out = result.out;
        size_t last = 0;
        for (const std::string &storage : {std::string("FLASH"), std::string("SPINOR"), std::string("EMMC")}) {
            size_t at = out.find("Start to download " + storage + " firmware...\r\n");
            bool expected = std::find(c.runs.begin(), c.runs.end(), storage) != c.runs.end();
            EXPECT_EQ(at != std::string::npos, expected) << storage << "\n" << out;
            if (expected) {
                EXPECT_GT(at, last) << storage;
                last = at;
            }
        }
        // The closing reset runs once, after the last package (raw NAND from mask ROM also resets inside its
        // list, to boot the loader it has just written).
        for (size_t i = 0; i + 1 < c.runs.size(); ++i)
            EXPECT_NE(out.find("Download Firmware Success\r\nStart to download " + c.runs[i + 1] + " firmware..."),
                      std::string::npos)
                << out;
        const size_t closing = out.find("Reset Device Start", last);
        EXPECT_NE(closing, std::string::npos);
        EXPECT_EQ(closing, out.rfind("Reset Device Start"));
        const std::string own = read_file(m_dir.file(c.runs[0] == "FLASH" ? "flash.bin" : "emmc.bin"));
        EXPECT_TRUE(Storage(c.view + 0x4000, own.size()) == own);
        const std::string nor = read_file(m_dir.file("nor.bin"));
        const bool norWritten = read_file_range(m_dir.file("nor-board.img"), 0x4000 * 512, nor.size()) == nor;
        EXPECT_EQ(norWritten, c.runs.size() == 2);
        if (c.runs.size() == 2) {
            EXPECT_NE(LogText().find("Info:current storage=FLASH,switch storage=SPINOR"), std::string::npos);
        }
    }

    RunResult refused = Flash("port=1-2,mode=loader,storage=sd,size=64M");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.out.find("\x1b[30;41mFailed to get SD update in the firmware\x1b[37;40m\r\n"), std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.out.find("Test Device"), std::string::npos);
}

// A board that leaves the bus in the middle of the image download ends the run with 255 and the
// communication note at once; the next UF on the board writes everything.
TEST_F(FirmwareUpgradeEndToEnd, ABoardLostMidwayFailsAndTheNextRunSucceeds)
{
    std::vector<Part> parts;
    Package(true, parts);
    RunResult lost = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M,fault=disconnect:0x15:40");
    EXPECT_EQ(lost.status, 255);
    EXPECT_NE(lost.out.find("\x1b[30;41mDownload Firmware Fail\x1b[37;40m\r\n"
                            "Note:Communication issues,Certainly please check usb,Completely please check device\r\n"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(lost.out.find("Upgrade firmware ok."), std::string::npos);

    RunResult again = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M");
    ASSERT_EQ(again.status, 0) << again.out;
    ExpectParts(parts, 0);
}


// Raw NAND from mask ROM: a raw boot image, a JFFS2 image erased as an LBA range of its partition
// and a UBI image to the end of the storage erased by blocks (the last block of the storage left
// alone; a bad block in the range does not stop the erase), each read back equal.
TEST_F(FirmwareUpgradeEndToEnd, RawNandPackageWithJffs2AndUbiItems)
{
    if (!path_exists("/usr/sbin/ubinize") || !path_exists("/usr/sbin/mkfs.jffs2"))
        GTEST_SKIP() << "mtd-utils are missing";
    std::vector<Part> parts;
    NandPackage(parts);
    Config("rb_check_off=false\n");
    m_trace = m_dir.file("trace.txt");
    // 512 blocks of 256 sectors; the LBA view starts at block 64, so it has 0x1C0 blocks (0x1C000 sectors).
    RunResult result = Flash("port=1-2,mode=maskrom,storage=nand,size=64M,bad_blocks=" + std::to_string(64 + 0x150));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Download Firmware Success\r\n"), std::string::npos) << result.out;

    const uint64_t view = 64 * 256;
    ExpectParts(parts, view);
    std::string parm = read_file(m_dir.file("parameter.txt"));
    EXPECT_EQ(Storage(view, 8 + parm.size()).substr(8), parm);

    // JFFS2: the partition's 0x1000 sectors in LBA erases of 256.
    std::vector<std::string> lbaErases = Commands("25");
    ASSERT_EQ(lbaErases.size(), 16u);
    for (size_t i = 0; i < lbaErases.size(); ++i) {
        EXPECT_EQ(cb_field(lbaErases[i], 2, 4), 0x3000 + 0x100 * i) << lbaErases[i];
        EXPECT_EQ(cb_field(lbaErases[i], 7, 2), 0x100u) << lbaErases[i];
    }
    // UBI: blocks 0x40 ... 0x1BE in commands of 16 blocks; block 0x1BF holds the last sectors and stays.
    std::vector<std::string> blockErases = Commands("0b");
    ASSERT_EQ(blockErases.size(), 24u);
    uint32_t next = 0x40;
    for (const std::string &block : blockErases) {
        EXPECT_EQ(cb_field(block, 2, 4), next) << block;
        next += cb_field(block, 7, 2);
    }
    EXPECT_EQ(next, 0x1BFu);
}

// SPI NOR: a JFFS2 image, a raw image and a sparse image with a zero fill land in place; a UBI image made
// for 2 KiB pages is refused before anything is erased, with its note-less failure and exit 255.
TEST_F(FirmwareUpgradeEndToEnd, SpiNorPackageAndAUbiImageOfAnotherPageSize)
{
    if (!path_exists("/usr/sbin/ubinize") || !path_exists("/usr/sbin/mkfs.jffs2"))
        GTEST_SKIP() << "mtd-utils are missing";
    std::vector<Part> parts;
    NorPackage(parts);
    Ubi("oem.ubi", 100000, "2048");
    const std::string loader = m_dir.file("loader.bin");
    const std::string parameter = "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x800";
    const std::string boot = "boot:" + m_dir.file("boot.img") + ",flash=0x800,psize=0x800";
    Config("rb_check_off=false\n");
    m_trace = m_dir.file("trace.txt");
    // The storage starts full of 0x5A, so what reads 0xFF afterwards was erased.
    Sh("head -c 8388608 /dev/zero | tr '\\000' Z > board.img");
    // The IDBlock copies of an LBA storage, the parameter copies and plain images are written without an
    // erase, as designed: the loader's block layer replaces the old data under them.
    RunResult result = Flash("port=1-2,mode=maskrom,storage=nor,size=8M");
    ASSERT_EQ(result.status, 0) << LogText();
    ExpectParts(parts, 0);
    // The rest of the JFFS2 partition was erased, up to its end and no further.
    const size_t jffsSectors = (read_file(m_dir.file("oem.jffs2")).size() + 511) / 512;
    ASSERT_LT(jffsSectors, 0x1000u);
    const std::string rest = Storage(0x1000 + jffsSectors, (0x1000 - jffsSectors) * 512);
    EXPECT_EQ(rest.find_first_not_of('\xFF'), std::string::npos);
    EXPECT_EQ(Storage(0x800 + 0x800 - 1, 512), std::string(512, 'Z'));
    size_t jffsErases = 0;
    for (const std::string &block : Commands("25"))
        jffsErases += cb_field(block, 2, 4) >= 0x1000 && cb_field(block, 2, 4) < 0x2000;
    EXPECT_EQ(jffsErases, 16u);

    pack(loader, m_dir.file("fw.img"),
         {parameter, boot, "oem:" + m_dir.file("oem.ubi") + ",flash=0x1000,psize=0x1000"});
    RunResult refused = Flash("port=1-2,mode=loader,storage=nor,size=8M");
    EXPECT_EQ(refused.status, 255) << refused.out;
    // Refused before the IDBlock is written, so nothing at all is written.
    EXPECT_NE(refused.out.find("\x1b[30;41mDownload IDB Fail\x1b[37;40m\r\n"), std::string::npos) << refused.out;
    EXPECT_TRUE(Commands("15").empty());
    std::string log = LogText();
    EXPECT_NE(log.find("ERROR:QXA_File_Download-->Check UBI page failed,page from image:2048,page from device:512"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Commands("0b").empty());
}

// A board whose LBA size is 8 sectors: the GPT is built in 4096-byte logical sectors, at both ends,
// and fdisk reading the storage with that sector size finds the partitions where the package put them.
TEST_F(FirmwareUpgradeEndToEnd, GptPackageOnAStorageOf4KiBSectors)
{
    if (!path_exists("/usr/sbin/fdisk"))
        GTEST_SKIP() << "fdisk is missing";
    std::vector<Part> parts;
    Package(true, parts);
    Config("rb_check_off=false\n");
    RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M,lba_factor=8");
    ASSERT_EQ(result.status, 0) << LogText();
    ExpectParts(parts, 0);
    EXPECT_EQ(Storage(8, 8), "EFI PART");
    EXPECT_EQ(Storage(0x20000 - 8, 8), "EFI PART");
    RunResult table = run_program({"/usr/sbin/fdisk", "-b", "4096", "-l", Board()});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.find("corrupt"), std::string::npos) << table.out;
    EXPECT_EQ(table.err.find("corrupt"), std::string::npos) << table.err;
    // boot 0x4000, rootfs 0x6000, userdata from 0xC000 to the last usable logical sector.
    for (const char *row : {" 2048  3071    1024", " 3072  6143    3072", " 6144 16378   10235"})
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
}

// A package whose writes would land on the IDBlock the upgrade writes, on each other or on the partition
// table is refused before anything is written, the IDBlock included: an item at 0, parameter copies moved by
// mtdpart.addr, items that overlap, an item over the GPT when the IDBlock check is off, an env block beside a
// parameter.
TEST_F(FirmwareUpgradeEndToEnd, WritesThatWouldMeetAreRefusedBeforeAnyImage)
{
    Random("uboot.img", 100000);
    Random("boot.img", 1500000);
    Random("small.img", 20000);
    const std::string loader = Loader();
    const std::string idbNote = "Note:Position of writing image is front of idblock\r\n";
    const std::string overlapNote =
        "Note:Images in the firmware overlap each other,please check the partitions of the firmware\r\n";
    struct Case {
        const char *name;
        std::string parameter;
        std::vector<std::string> items;  // after the parameter item
        std::string config;
        std::string note;
        std::string log;
        std::string parameterPlace = ",flash=0,psize=0x2000";
    } cases[] = {
        {"an item in front of the IDBlock", "CMDLINE:mtdparts=qx:0x00002000@0x00000080(uboot)\n",
         {"uboot:uboot.img,flash=0x80,psize=0x2000"}, "", idbNote,
         "ERROR:DownloadImage-->uboot at 0x00000080 is front of idblock at 0x"},
        {"an item at 0 followed by another", "CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot)\n",
         {"misc:small.img,flash=0,psize=0x40", "boot:uboot.img,flash=0x4000,psize=0x2000"}, "", idbNote,
         "ERROR:DownloadImage-->misc at 0x00000000 is front of idblock at 0x"},
        {"parameter copies moved onto the IDBlock",
         "CMDLINE:mtdpart.addr=0x40 mtdparts=qx:0x00002000@0x00004000(boot)\n",
         {"boot:uboot.img,flash=0x4000,psize=0x2000"}, "", idbNote,
         "ERROR:DownloadImage-->parameter at 0x00000040 is front of idblock at 0x"},
        {"two items that overlap", "CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),0x2000@0x4800(misc)\n",
         {"boot:boot.img,flash=0x4000,psize=0x2000", "misc:small.img,flash=0x4800,psize=0x2000"}, "", overlapNote,
         "ERROR:DownloadImage-->misc at 0x00004800 overlaps boot at 0x00004000,nothing was written"},
        {"an item over the GPT with the IDBlock check off",
         "TYPE: GPT\nCMDLINE:mtdparts=qx:0x00002000@0x00000010(uboot)\n",
         {"uboot:uboot.img,flash=0x10,psize=0x2000"}, "close_check_idb=true\n", overlapNote,
         "ERROR:DownloadImage-->uboot at 0x00000010 overlaps gpt at 0x00000000,nothing was written"},
        {"an env block beside a parameter", "CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot)\n",
         {"env:small.img,flash=0,psize=0x40", "boot:uboot.img,flash=0x4000,psize=0x2000"}, "",
         "Note:please update the tool for creating firmware,and regenerate firmware\r\n",
         "ERROR:DownloadImage-->env at 0x00000000 and parameter in one firmware,parameter would not be written",
         ",flash=0x100,psize=0x1000"},
    };
    m_trace = m_dir.file("trace.txt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(m_dir.file("parameter.txt"), "FIRMWARE_VER:1.0\n" + c.parameter);
        std::vector<std::string> items = {"parameter:" + m_dir.file("parameter.txt") + c.parameterPlace};
        for (const std::string &spec : c.items)
            items.push_back(spec.substr(0, spec.find(':') + 1) + m_dir.file(spec.substr(spec.find(':') + 1)));
        pack(loader, m_dir.file("fw.img"), items);
        Config(c.config);
        std::filesystem::remove(Board());
        RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M");
        EXPECT_EQ(result.status, 255) << result.out;
        EXPECT_NE(result.out.find("\x1b[30;41mDownload IDB Fail\x1b[37;40m\r\n" + c.note), std::string::npos)
            << result.out;
        EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
        // Refused before the IDBlock: nothing was written.
        EXPECT_TRUE(Commands("15").empty()) << read_file(m_trace);
    }
}

// A package with an env block at 0 gets no IDBlock written, and its writes still keep off the places of the
// IDBlock copies the board boots from: the env block reaching LBA 64, an item on the second copy at 0x440.
TEST_F(FirmwareUpgradeEndToEnd, AnEnvPackageKeepsOffTheIdBlockCopies)
{
    Random("small.img", 20000);
    Random("env.img", 600000);
    const std::string loader = Loader();
    struct Case {
        const char *name;
        std::vector<std::string> items;
        std::string log;
    } cases[] = {
        {"an env block over the first copy", {"env:env.img,flash=0,psize=0x800"},
         "ERROR:DownloadImage-->env at 0x00000000 is front of idblock at 0x"},
        {"an item on the second copy", {"env:small.img,flash=0,psize=0x40", "boot:small.img,flash=0x440,psize=0x100"},
         "ERROR:DownloadImage-->boot at 0x00000440 is front of idblock at 0x"},
    };
    m_trace = m_dir.file("trace.txt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> items;
        for (const std::string &spec : c.items)
            items.push_back(spec.substr(0, spec.find(':') + 1) + m_dir.file(spec.substr(spec.find(':') + 1)));
        pack(loader, m_dir.file("fw.img"), items);
        std::filesystem::remove(Board());
        RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=64M");
        EXPECT_EQ(result.status, 255) << result.out;
        EXPECT_NE(result.out.find("Note:Position of writing image is front of idblock\r\n"), std::string::npos)
            << result.out;
        EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
        EXPECT_TRUE(Commands("15").empty()) << read_file(m_trace);
    }
}

// Every refusal the image download can make is made before the first write: CK against a board running its
// loader names it, and UF on the same board from mask ROM refuses the package without one write command,
// the IDBlock, the parameter copies and the first items included.
TEST_F(FirmwareUpgradeEndToEnd, WhatTheDownloadWouldRefuseIsFoundBeforeTheFirstWrite)
{
    Random("uboot.img", 100000);
    Random("boot.img", 1500000);
    Random("small.img", 20000);
    Random("big.img", 2500000);
    Random("tiny.img", 4096);
    const std::string loader = Loader();
    struct Case {
        const char *name;
        std::string parameter;
        std::vector<std::string> items;  // after the parameter item
        std::string size;
        std::string finding;  // CK's error
    } cases[] = {
        {"items that meet on the storage", "0x2000@0x4000(boot)",
         {"boot:boot.img,flash=0x4000,psize=0x2000", "logo:small.img,flash=0x4800,psize=0x100"}, "64M",
         "UF refuses the package on this board: logo at 0x00004800 overlaps boot at 0x00004000,nothing was written"},
        {"an item no partition names inside the IDBlock area", "0x2000@0x4000(boot)",
         {"boot:uboot.img,flash=0x4000,psize=0x2000", "foo:small.img,flash=0x440,psize=0x100"}, "64M",
         "UF refuses the package on this board: foo at 0x00000440 is front of idblock at 0x"},
        {"a partition at LBA 0", "0x2000@0x0(uboot),0x2000@0x4000(boot)",
         {"uboot:small.img,flash=0,psize=0x2000", "boot:uboot.img,flash=0x4000,psize=0x2000"}, "64M",
         "UF refuses the package on this board: uboot at 0x00000000 is front of idblock at 0x"},
        {"a GPT partition over the backup table", "0x2000@0x4000(boot),0x20@0x1FFE0(tail)",
         {"boot:uboot.img,flash=0x4000,psize=0x2000", "tail:tiny.img,flash=0x1FFE0,psize=0x20"}, "64M",
         "UF refuses the package on this board: tail at 0x0001FFE0 overlaps gpt at 0x0001FFDF,nothing was written"},
        {"an item larger than its package size", "0x2000@0x4000(boot)", {"boot:boot.img,flash=0x4000,psize=0x100"},
         "64M", "item boot (0x16e360 bytes) runs past its package size (0x100 sectors)"},
        {"an item larger than a growing partition's room on the board", "0x1000@0x2000(boot),-@0x3000(userdata:grow)",
         {"boot:uboot.img,flash=0x2000,psize=0x1000", "userdata:big.img,flash=0x3000,psize=max"}, "8M",
         "UF refuses the package on this board: imagesize is larger than partition ,partition=userdata,"
         "image_size=2500000,part_size=2097152"},
    };
    m_trace = m_dir.file("trace.txt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool gpt = c.finding.find(" gpt ") != std::string::npos;
        write_file(m_dir.file("parameter.txt"), std::string("FIRMWARE_VER:1.0\n") + (gpt ? "TYPE: GPT\n" : "") +
                                                    "CMDLINE:mtdparts=qx:" + c.parameter + "\n");
        std::vector<std::string> items = {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000"};
        for (const std::string &spec : c.items)
            items.push_back(spec.substr(0, spec.find(':') + 1) + m_dir.file(spec.substr(spec.find(':') + 1)));
        pack(loader, m_dir.file("fw.img"), items);

        std::filesystem::remove(Board());
        RunResult check = Zentool("port=1-2,mode=loader,storage=emmc,size=" + c.size, "CK " + m_dir.file("fw.img"));
        EXPECT_EQ(check.status, 255) << check.out;
        EXPECT_NE(check.out.find("\r\nerror: " + c.finding), std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find("\r\nCheck failed: 1 error.\r\n"), std::string::npos) << check.out;

        std::filesystem::remove(Board());
        RunResult result = Flash("port=1-2,mode=maskrom,storage=emmc,size=" + c.size);
        EXPECT_EQ(result.status, 255) << result.out;
        EXPECT_NE(result.out.find("\x1b[30;41mDownload IDB Fail\x1b[37;40m\r\n"), std::string::npos) << result.out;
        EXPECT_TRUE(Commands("15").empty()) << read_file(m_trace);
        const std::string storage = read_file(Board());
        EXPECT_EQ(storage.find_first_not_of('\0'), std::string::npos);
    }
}

// A SATA package on a board that came up from mask ROM: the loader reboots (reset 6) for the storage
// switch before anything is written, then the group's eMMC package follows after a switch.
TEST_F(FirmwareUpgradeEndToEnd, SataPackageRebootsTheLoaderFirst)
{
    SataFile();
    write_file(m_dir.file("board.txt"), "port = 1-2\nmode = maskrom\n[storage]\ntype = sata\nsize = 64M\nimage = " +
                                            Board() + "\n[storage]\ntype = emmc\nsize = 64M\nimage = " +
                                            m_dir.file("emmc-board.img") + "\n");
    m_trace = m_dir.file("trace.txt");
    RunResult result = Flash("file=" + m_dir.file("board.txt"));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string log = LogText();
    EXPECT_LT(log.find("Info:reboot loader for switching storage=400"),
              log.find("Info:current storage=SATA,switch storage=EMMC"));
    std::vector<std::string> resets = Commands("ff");
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(resets[0].substr(0, 4), "ff06");
    const std::string trace = read_file(m_trace);
    EXPECT_LT(trace.find("cb=ff06"), trace.find("op=15"));
    std::string sata = read_file(m_dir.file("SATA.bin")), emmc = read_file(m_dir.file("EMMC.bin"));
    EXPECT_TRUE(Storage(0x4000, sata.size()) == sata);
    EXPECT_TRUE(read_file_range(m_dir.file("emmc-board.img"), 0x4000 * 512, emmc.size()) == emmc);
}

// Every package and multi-storage file the flows above flash passes CK on the host.
TEST_F(FirmwareUpgradeEndToEnd, EveryPackageFlashedHerePassesTheCheck)
{
    const bool mtd = path_exists("/usr/sbin/ubinize") && path_exists("/usr/sbin/mkfs.jffs2");
    std::vector<Part> parts;
    const struct {
        const char *what;
        std::function<void()> build;
        bool needsMtd;
    } builders[] = {
        {"a PARM package", [&] { Package(false, parts); }, false},
        {"a GPT package", [&] { Package(true, parts); }, false},
        {"a multi-storage file", [&] { MultiStorageFile(); }, false},
        {"a raw NAND package with JFFS2 and UBI", [&] { NandPackage(parts); }, true},
        {"a SPI NOR package with JFFS2 and sparse", [&] { NorPackage(parts); }, true},
        {"a SATA and eMMC file", [&] { SataFile(); }, false},
    };
    for (const auto &b : builders) {
        SCOPED_TRACE(b.what);
        if (b.needsMtd && !mtd)
            continue;
        b.build();
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        RunResult r = run_program({m_zentool, "CK", m_dir.file("fw.img")}, options);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("error: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 17), "\r\nCheck passed.\r\n") << r.out;
    }
}

namespace {

// The sectors [first, first + count) of every command of one opcode in the blocks.
std::vector<std::pair<uint32_t, uint32_t>> lba_ranges(const std::vector<std::string> &blocks)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const std::string &block : blocks)
        ranges.emplace_back(cb_field(block, 2, 4), cb_field(block, 7, 2));
    return ranges;
}

}  // namespace

// VF after UF reads every item back from where UF put it: eMMC with a GPT or the PARM copies, the board
// shifting the first 4 MiB or not, raw NAND with JFFS2 and UBI items, SPI NOR with a sparse item. Every
// item is ok, nothing is written or erased, and the exit is 0.
TEST_F(FirmwareUpgradeEndToEnd, VerifyAfterUpgradeFindsEveryItem)
{
    const bool mtd = path_exists("/usr/sbin/ubinize") && path_exists("/usr/sbin/mkfs.jffs2");
    const std::vector<std::string> emmcItems = {"parameter", "boot", "rootfs", "userdata"};
    struct Case {
        const char *what;
        int package;  // 0 GPT, 1 PARM, 2 raw NAND, 3 SPI NOR
        std::string board;  // the board keys after the mode
        std::vector<std::string> items;
    } cases[] = {
        {"eMMC, GPT", 0, "storage=emmc,size=64M", emmcItems},
        {"eMMC, GPT, First4Access", 0, "storage=emmc,size=64M,capability=1F 1A 00 00 00 00 00 00", emmcItems},
        {"eMMC, PARM", 1, "storage=emmc,size=64M,capability=1B 1A 00 00 00 00 00 00", emmcItems},
        {"eMMC, PARM, First4Access", 1, "storage=emmc,size=64M,capability=1F 1A 00 00 00 00 00 00", emmcItems},
        {"raw NAND", 2, "storage=nand,size=64M", {"parameter", "boot", "oem", "rootfs"}},
        {"SPI NOR", 3, "storage=nor,size=8M", {"parameter", "boot", "oem", "data"}},
    };
    Config("rb_check_off=true\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.package >= 2 && !mtd)
            continue;
        std::vector<Part> parts;
        if (c.package <= 1)
            Package(c.package == 0, parts);
        else if (c.package == 2)
            NandPackage(parts);
        else
            NorPackage(parts);
        std::filesystem::remove(Board());
        m_trace.clear();
        RunResult upgraded = Flash("port=1-2,mode=maskrom," + c.board);
        ASSERT_EQ(upgraded.status, 0) << upgraded.out;

        m_trace = m_dir.file("trace.txt");
        RunResult verified = Zentool("port=1-2,mode=loader," + c.board, "VF " + m_dir.file("fw.img"));
        EXPECT_EQ(verified.status, 0) << verified.out << LogText();
        // After the config.ini line: the identity, then the steps that read the flags and the geometry.
        EXPECT_EQ(verified.out.find("Loading firmware...\r\n"
                                    "Support Type:ZT20\tFW Ver:1.2.03\tFW Time:2026-02-03 04:05:06\r\n"
                                    "Loader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n"
                                    "Start to verify firmware...\r\n"
                                    "Test Device Start\r\nTest Device Success\r\nCheck Chip Start\r\nCheck Chip Success\r\n"
                                    "Get FlashInfo Start\r\nGet FlashInfo Success\r\n"),
                  verified.out.find('\n') + 1)
            << verified.out;
        size_t last = 0;
        for (const std::string &item : c.items) {
            size_t at = verified.out.find("Verify " + item + " ok\r\n", last);
            EXPECT_NE(at, std::string::npos) << item << "\n" << verified.out;
            last = at == std::string::npos ? last : at;
        }
        EXPECT_EQ(verified.out.size() - verified.out.rfind("Verify firmware ok.\r\n"), strlen("Verify firmware ok.\r\n"))
            << verified.out;
        EXPECT_FALSE(Commands("14").empty());
        for (const char *write : {"15", "25", "0b"})
            EXPECT_TRUE(Commands(write).empty()) << write;
    }
}

// One byte changed in the board's storage fails its item, with the LBA of the sector and the count of
// the sectors that differ, and only that item; the exit is 255 and nothing is written.
TEST_F(FirmwareUpgradeEndToEnd, VerifyNamesTheItemAndSectorsThatDiffer)
{
    const struct {
        const char *what;
        bool gpt;
        const char *capability;
        std::vector<uint32_t> sectors;  // each gets one byte changed
        std::string item, line;
    } cases[] = {
        {"a byte of rootfs", true, "1B", {0x6005}, "rootfs", "Verify rootfs failed at LBA 0x6005, 1 sector differs"},
        {"three sectors of boot behind the first 4 MiB", false, "1F", {0x6010, 0x6011, 0x6100}, "boot",
         "Verify boot failed at LBA 0x6010, 3 sectors differ"},
        {"the superblock of the sparse userdata", true, "1B", {0xC002}, "userdata",
         "Verify userdata failed at LBA 0xC002, 1 sector differs"},
        {"the backup GPT", true, "1B", {0x1FFFF}, "parameter", "Verify parameter failed at LBA 0x1FFFF, 1 sector differs"},
    };
    Config("rb_check_off=true\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Part> parts;
        Package(c.gpt, parts);
        std::filesystem::remove(Board());
        m_trace.clear();
        const std::string board = std::string("storage=emmc,size=64M,capability=") + c.capability + " 1A 00 00 00 00 00 00";
        ASSERT_EQ(Flash("port=1-2,mode=maskrom," + board).status, 0);
        for (uint32_t sector : c.sectors) {
            std::fstream storage(Board(), std::ios::in | std::ios::out | std::ios::binary);
            storage.seekg(static_cast<std::streamoff>(sector) * 512 + 100);
            char byte = 0;
            storage.read(&byte, 1);
            storage.seekp(static_cast<std::streamoff>(sector) * 512 + 100);
            byte = static_cast<char>(byte ^ 0x5A);
            storage.write(&byte, 1);
            ASSERT_TRUE(storage.good());
        }
        m_trace = m_dir.file("trace.txt");
        RunResult verified = Zentool("port=1-2,mode=loader," + board, "VF " + m_dir.file("fw.img"));
        EXPECT_EQ(verified.status, 255) << verified.out;
        EXPECT_NE(verified.out.find(c.line + "\r\n"), std::string::npos) << verified.out;
        for (const char *item : {"parameter", "boot", "rootfs", "userdata"}) {
            if (item != c.item) {
                EXPECT_NE(verified.out.find(std::string("Verify ") + item + " ok\r\n"), std::string::npos) << item;
            }
        }
        EXPECT_NE(verified.out.find("\x1b[30;41mVerify firmware failed.\x1b[37;40m\r\n"), std::string::npos)
            << verified.out;
        EXPECT_EQ(verified.out.find("Verify firmware ok."), std::string::npos);
        EXPECT_TRUE(Commands("15").empty());
    }

    // Only a running loader reads the storage; a package that cannot be opened is refused before any read.
    RunResult maskRom = Zentool("port=1-2,mode=maskrom,storage=emmc,size=64M", "VF " + m_dir.file("fw.img"));
    EXPECT_EQ(maskRom.status, 255);
    EXPECT_NE(maskRom.out.find("\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n"),
              std::string::npos)
        << maskRom.out;
    RunResult missing = Zentool("port=1-2,mode=loader,storage=emmc,size=64M", "VF " + m_dir.file("none.img"));
    EXPECT_EQ(missing.status, 255);
    EXPECT_NE(missing.out.find("Loading firmware...\r\n\x1b[30;41mLoading firmware failed!\x1b[37;40m\r\n"),
              std::string::npos)
        << missing.out;
    EXPECT_TRUE(Commands("14").empty());
}

// A sparse item is read only where its chunks put data: its don't-care range is never read, so what the
// board holds there does not matter.
TEST_F(FirmwareUpgradeEndToEnd, VerifyLeavesTheDontCareRangeOfASparseItemUnread)
{
    write_file(m_dir.file("parameter.txt"), "FIRMWARE_VER:1.0\nTYPE: GPT\n"
                                            "CMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),0x00004000@0x0000C000(data)\n");
    Random("boot.img", 200000);
    // 2 blocks of data (0xC000 ...), 256 blocks don't care (0xC010 ... 0xC80F), 1 block of data, a fill.
    std::string head = read_file(Random("head.bin", 8192)), tail = read_file(Random("tail.bin", 4096));
    write_file(m_dir.file("data.img"),
               SparseBuilder(4096).raw(head).dontCare(256).raw(tail).fill(4, 0x11223344).build());
    pack(Loader(), m_dir.file("fw.img"),
         {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000",
          "boot:" + m_dir.file("boot.img") + ",flash=0x4000,psize=0x2000",
          "data:" + m_dir.file("data.img") + ",flash=0xC000,psize=0x4000"});
    Config("rb_check_off=true\n");
    ASSERT_EQ(Flash("port=1-2,mode=maskrom,storage=emmc,size=64M").status, 0);
    Sh("printf 'not the image' | dd of=board.img bs=512 seek=$((0xC400)) conv=notrunc status=none");

    m_trace = m_dir.file("trace.txt");
    RunResult verified = Zentool("port=1-2,mode=loader,storage=emmc,size=64M", "VF " + m_dir.file("fw.img"));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Verify data ok\r\n"), std::string::npos) << verified.out;
    uint64_t dataRead = 0;
    for (const auto &[first, count] : lba_ranges(Commands("14"))) {
        EXPECT_TRUE(first + count <= 0xC010 || first >= 0xC810) << std::hex << first << "+" << count;
        if (first >= 0xC000 && first < 0x10000)
            dataRead += count;
    }
    // The data blocks and the fill, 7 blocks of 8 sectors, each read once.
    EXPECT_EQ(dataRead, 7u * 8);
}

// A read the board answers with status 2 sent no data: the zeros it stands for would match an item of zeros
// although the board holds 0xAA there. VF names the item whose read failed and fails; UF's read-back fails.
TEST_F(FirmwareUpgradeEndToEnd, AReadTheBoardFailsWithAnyStatusIsNeverTakenAsData)
{
    write_file(m_dir.file("parameter.txt"),
               "FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(zero)\n");
    write_file(m_dir.file("zero.img"), std::string(88 * 512, '\0'));
    pack(Loader(), m_dir.file("fw.img"),
         {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000",
          "zero:" + m_dir.file("zero.img") + ",flash=0x4000,psize=0x2000"});
    Config("rb_check_off=true\n");
    const std::string board = "storage=emmc,size=64M";
    ASSERT_EQ(Flash("port=1-2,mode=maskrom," + board).status, 0);
    Sh("head -c 45056 /dev/zero | tr '\\000' '\\252' | dd of=board.img bs=512 seek=$((0x4000)) conv=notrunc status=none");

    // Which LBA read of a verify reads the item: the one the fault answers with status 2.
    m_trace = m_dir.file("trace.txt");
    ASSERT_EQ(Zentool("port=1-2,mode=loader," + board, "VF " + m_dir.file("fw.img")).status, 255);
    const auto reads = lba_ranges(Commands("14"));
    const auto item = std::find_if(reads.begin(), reads.end(), [](const auto &r) { return r.first == 0x4000; });
    ASSERT_NE(item, reads.end());
    const std::string fault = ",fault=fail:0x14:" + std::to_string(item - reads.begin() + 1) + ":2";

    RunResult verified = Zentool("port=1-2,mode=loader," + board + fault, "VF " + m_dir.file("fw.img"));
    EXPECT_EQ(verified.status, 255) << verified.out;
    EXPECT_NE(verified.out.find("Verify parameter ok\r\n"
                                "Verify zero failed, the board could not read LBA 0x4000\r\n"),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("\x1b[30;41mVerify firmware failed.\x1b[37;40m\r\n"), std::string::npos)
        << verified.out;
    EXPECT_EQ(verified.out.find("Verify firmware ok."), std::string::npos) << verified.out;
    EXPECT_NE(LogText().find("Error:verify_firmware->zero could not be read at lba 0x4000"), std::string::npos);

    // UF with its read-back, on a blank board each time: the same read of the item fails.
    Config("rb_check_off=false\n");
    std::filesystem::remove(Board());
    ASSERT_EQ(Flash("port=1-2,mode=maskrom," + board).status, 0);
    const auto upgradeReads = lba_ranges(Commands("14"));
    const auto checked = std::find_if(upgradeReads.begin(), upgradeReads.end(), [](const auto &r) { return r.first == 0x4000; });
    ASSERT_NE(checked, upgradeReads.end());
    std::filesystem::remove(Board());
    RunResult upgraded = Flash("port=1-2,mode=maskrom," + board + ",fault=fail:0x14:" +
                               std::to_string(checked - upgradeReads.begin() + 1) + ":2");
    EXPECT_EQ(upgraded.status, 255) << upgraded.out;
    EXPECT_EQ(upgraded.out.find("Upgrade firmware ok."), std::string::npos) << upgraded.out;
}

// An eMMC part that erases to 0xFF still says "EMMC" in its flash ID: UF reads a sector its sparse erase just
// left and writes the zero fills because it does not read as zeros; its read-back and VF check them. Where the
// erase leaves zeros, the fills are skipped as before.
TEST_F(FirmwareUpgradeEndToEnd, ZeroFillsAreWrittenWhereTheEraseDoesNotLeaveZeros)
{
    write_file(m_dir.file("parameter.txt"),
               "FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x00001000@0x00004000(data)\n");
    Random("data.head", 100000);
    Random("data.tail", 50000);
    Sh("cat data.head > data.raw && head -c 262144 /dev/zero >> data.raw && cat data.tail >> data.raw && "
       "truncate -s 1M data.raw && img2simg data.raw data.img");
    pack(Loader(), m_dir.file("fw.img"),
         {"parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000",
          "data:" + m_dir.file("data.img") + ",flash=0x4000,psize=0x1000"});
    Config("rb_check_off=false\n");
    const struct {
        const char *board;
        const char *logged;
    } cases[] = {
        {"storage=emmc,size=64M,erased=0xff",
         "INFO:QXA_SparseFile_Download-->erased sector 0x4000 reads no zeros,zero fills written"},
        {"storage=emmc,size=64M", "INFO:QXA_SparseFile_Download-->erased sector 0x4000 reads zeros,zero fills skipped"},
    };
    const std::string expanded = read_file(m_dir.file("data.raw"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.board);
        std::filesystem::remove(Board());
        RunResult upgraded = Flash(std::string("port=1-2,mode=maskrom,") + c.board);
        ASSERT_EQ(upgraded.status, 0) << upgraded.out << LogText();
        EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
        EXPECT_TRUE(Storage(0x4000, expanded.size()) == expanded);
        RunResult verified = Zentool(std::string("port=1-2,mode=loader,") + c.board, "VF " + m_dir.file("fw.img"));
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find("Verify data ok\r\n"), std::string::npos) << verified.out;
    }
}
