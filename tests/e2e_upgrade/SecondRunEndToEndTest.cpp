// A second UF, UL or DI on a board that was flashed before, without EF between, with the real zentool
// under zentool-vdev on every storage kind: the loader's LBA writes replace what the first run left, so the
// second run leaves the whole storage byte for byte as it leaves it over itself, its images in place, and
// the board boots.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

struct Kind {
    const char *name;
    const char *spec;
    uint64_t imageBytes;
    uint64_t reservedSectors;  // below the LBA view (raw NAND's IDBlock blocks)
};
const Kind kKinds[] = {
    {"eMMC", "storage=emmc,size=16M", 16ull << 20, 0},
    {"SPI NOR", "storage=nor,size=16M", 16ull << 20, 0},
    {"raw NAND", "storage=nand,size=32M", 32ull << 20, 64 * 256},
    {"SPI NAND", "storage=spinand,size=32M", 32ull << 20, 64 * 256},
};

// The partitions both runs write, the same places and sizes with other bytes.
const char kPartitions[] = "CMDLINE:mtdparts=qx:0x00001000@0x00004000(boot),0x00002000@0x00005000(rootfs)\n";
constexpr uint32_t kBootLba = 0x4000, kRootfsLba = 0x5000;

std::string pattern(size_t bytes, uint32_t seed)
{
    std::string data(bytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class SecondRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    // Run `which`'s files: a loader and, for the images, a parameter, boot and rootfs, each of the
    // same size in every run.
    struct Files {
        std::string loader, parameter, boot, rootfs, package;
    };
    Files Make(const std::string &which, uint32_t seed)
    {
        Files f;
        auto file = [&](const std::string &name, const std::string &bytes) {
            write_file(m_dir.file(which + "-" + name), bytes);
            return m_dir.file(which + "-" + name);
        };
        f.loader = m_dir.file(which + "-loader.bin");
        RunResult loader = run_program(
            {build_path("zentool-pack"), "loader", "-o", f.loader, "--chip", "0x20", "--version", "2.5", "--time",
             "2026-01-02 03:04:05", "--471", "ddr=" + file("ddr", pattern(1800, seed)), "--472",
             "usb=" + file("usb", pattern(6000, seed + 1)), "--entry", "FlashData=" + file("data", pattern(3000, seed + 2)),
             "--entry", "FlashBoot=" + file("fboot", pattern(20000, seed + 3))});
        EXPECT_EQ(loader.status, 0) << loader.err;
        f.parameter = file("parameter.txt", "FIRMWARE_VER:" + std::to_string(seed / 10) + ".0\n" + kPartitions);
        f.boot = file("boot.img", pattern(300001, seed + 4));
        f.rootfs = file("rootfs.img", pattern(700000, seed + 5));
        f.package = m_dir.file(which + "-fw.img");
        RunResult package = run_program(
            {build_path("zentool-pack"), "firmware", "-o", f.package, "--loader", f.loader, "--chip", "0x20",
             "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item", "parameter:" + f.parameter + ",flash=0,psize=0x2000",
             "--item", "boot:" + f.boot + ",flash=0x4000,psize=0x1000", "--item", "rootfs:" + f.rootfs + ",flash=0x5000,psize=0x2000"});
        EXPECT_EQ(package.status, 0) << package.err;
        return f;
    }

    // The board's storage as it was before: bytes of no kind the runs write, spare area erased.
    void Old(const Kind &kind)
    {
        write_file(Board(), pattern(kind.imageBytes, 99));
        std::filesystem::remove(Board() + ".oob");
    }

    RunResult Run(const Kind &kind, const std::string &mode, const std::vector<std::string> &arguments)
    {
        std::filesystem::remove(Trace());
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", Trace(), "--device",
                                      "port=1-2,mode=" + mode + "," + kind.spec + ",image=" + Board(), "--",
                                      zentool_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 300;
        return run_program(argv, options);
    }

    // What the board holds, spare bytes of raw NAND included.
    std::string Held() const
    {
        return read_file(Board()) + (path_exists(Board() + ".oob") ? read_file(Board() + ".oob") : std::string());
    }

    // The first run on a board with the old bytes, in `fresh` mode, then the second over it on the board
    // running what the first left; returns what the board holds then.
    std::string Over(const Kind &kind, const std::string &fresh, const std::vector<std::string> &first,
                     const std::vector<std::string> &second, const std::string &ok)
    {
        Old(kind);
        RunResult a = Run(kind, fresh, first);
        EXPECT_EQ(a.status, 0) << a.out;
        RunResult b = Run(kind, "loader", second);
        EXPECT_EQ(b.status, 0) << b.out;
        EXPECT_TRUE(b.out.size() >= ok.size() && b.out.compare(b.out.size() - ok.size(), ok.size(), ok) == 0) << b.out;
        m_secondTrace = read_file(Trace());
        return Held();
    }

    // The second run over the first leaves byte for byte, whole, what it leaves over itself (the IDBlock
    // counts its writes, so a first run of its own is the reference). Returns what the board holds.
    std::string Twice(const Kind &kind, const std::string &fresh, const std::vector<std::string> &first,
                      const std::vector<std::string> &second, const std::string &ok)
    {
        const std::string expected = Over(kind, fresh, second, second, ok);
        const std::string after = Over(kind, fresh, first, second, ok);
        EXPECT_EQ(after.size(), expected.size());
        if (after != expected) {
            size_t at = 0;
            while (at < after.size() && at < expected.size() && after[at] == expected[at])
                ++at;
            ADD_FAILURE() << "the second run left other bytes than over itself, first at sector " << at / 512
                          << " of the files";
        }
        return after;
    }

    // The images of a run where its partitions start.
    void ExpectImages(const Kind &kind, const std::string &held, const Files &f)
    {
        for (const auto &[file, lba] : {std::pair{f.boot, kBootLba}, std::pair{f.rootfs, kRootfsLba}}) {
            const std::string bytes = read_file(file);
            EXPECT_TRUE(held.compare((kind.reservedSectors + lba) * 512, bytes.size(), bytes) == 0) << file;
        }
    }

    // Every reset of the second run that leaves the board booted the loader from its storage.
    void ExpectBooted()
    {
        size_t resets = 0, booted = 0;
        for (size_t at = m_secondTrace.find(" reset="); at != std::string::npos; at = m_secondTrace.find(" reset=", at + 1)) {
            ++resets;
            booted += m_secondTrace.compare(at, 21, " reset=loader idblock") == 0;
        }
        EXPECT_GT(resets, 0u);
        EXPECT_EQ(booted, resets) << m_secondTrace.substr(m_secondTrace.size() - std::min<size_t>(3000, m_secondTrace.size()));
    }

    std::string Board() const { return m_dir.file("board.img"); }
    std::string Trace() const { return m_dir.file("trace.txt"); }

    TempDir m_dir;
    std::string m_secondTrace;
};

}  // namespace

TEST_F(SecondRun, UpgradeFirmwareOverAnUpgradedBoard)
{
    const Files a = Make("a", 10), b = Make("b", 20);
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string held = Twice(kind, "maskrom", {"UF", a.package}, {"UF", b.package}, "Upgrade firmware ok.\r\n");
        ExpectImages(kind, held, b);
        ExpectBooted();
    }
}

TEST_F(SecondRun, UpgradeLoaderOverAnUpgradedLoader)
{
    const Files a = Make("a", 30), b = Make("b", 40);
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Twice(kind, "maskrom", {"UL", a.loader}, {"UL", b.loader}, "Upgrade loader ok.\r\n");
        ExpectBooted();
    }
}

TEST_F(SecondRun, DownloadImagesOverDownloadedImages)
{
    const Files a = Make("a", 50), b = Make("b", 60);
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string held = Twice(kind, "loader", {"DI", "-p", a.parameter, "-boot", a.boot, "-rootfs", a.rootfs},
                                       {"DI", "-p", b.parameter, "-boot", b.boot, "-rootfs", b.rootfs},
                                       "Download image ok.\r\n");
        ExpectImages(kind, held, b);
    }
}
