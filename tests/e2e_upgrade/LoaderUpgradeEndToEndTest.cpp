// UL and EF with the real zentool under zentool-vdev: the prompts in order on the console and in the
// log, what the storage holds afterwards, the refusals that touch nothing, and the boot-download lock
// shared by instances running on several boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/ConsoleTexts.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

const std::string kLoading = "Loading loader...\r\n";
const std::string kIdentity = "Support Type:ZT20\tLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n";

const std::vector<std::pair<std::string, char>> kLoaderSteps = {
    {"Test Device", 'S'},   {"Check Chip", 'S'},   {"Get FlashInfo", 'S'},
    {"Prepare IDB", 'S'},   {"Download IDB", 'S'}, {"Reset Device", 'S'},
};
const std::vector<std::pair<std::string, char>> kBootSteps = {{"Download Boot", 'S'}, {"Wait For Maskrom", 'S'}};

// Waits until the board at 1-2 is back on the bus running its loader (bcdUSB 0x0201) after the reset.
const std::string kBackInLoader = "$C wait 1-2 0201";

std::vector<std::pair<std::string, char>> operator+(std::vector<std::pair<std::string, char>> a,
                                                     const std::vector<std::pair<std::string, char>> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LoaderUpgradeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    std::string Payload(const std::string &name, size_t size)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + size / 3);
        write_file(m_dir.file(name), bytes);
        return m_dir.file(name);
    }

    // A loader with both boot entries and the two parts written to flash; extra options after them.
    std::string Loader(const std::string &out, const std::string &chip = "0x20",
                       const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv{build_path("zentool-pack"), "loader", "-o", m_dir.file(out), "--chip", chip,
                                      "--version", "2.5", "--time", "2026-01-02 03:04:05",
                                      "--471", "ddr=" + Payload("ddr", 1800), "--472", "usb=" + Payload("usb", 6000),
                                      "--entry", "FlashData=" + Payload("data", 3000),
                                      "--entry", "FlashBoot=" + Payload("boot", 20000)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunResult result = run_program(argv);
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file(out);
    }

    // Runs a shell line with $Z standing for zentool and $C for the board client, under the boards.
    RunResult Run(const std::vector<std::string> &boards, const std::string &line, int timeout = 120)
    {
        std::filesystem::remove(Trace());
        std::filesystem::remove_all(m_dir.path() + "/zentool/log");
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", Trace()};
        for (const auto &board : boards) {
            argv.push_back("--device");
            argv.push_back(board);
        }
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", line});
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.env["Z"] = zentool_path();
        options.env["C"] = build_path("zentool-vdev-client");
        options.cwd = m_dir.path();
        options.timeoutSeconds = timeout;
        return run_program(argv, options);
    }

    std::string Trace() const { return m_dir.file("trace.txt"); }
    std::vector<std::string> TraceLines(const std::vector<std::string> &fragments) const
    {
        std::vector<std::string> lines;
        std::string text = path_exists(Trace()) ? read_file(Trace()) : std::string();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (std::all_of(fragments.begin(), fragments.end(),
                            [&](const std::string &f) { return line.find(f) != std::string::npos; }))
                lines.push_back(line);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    // Command blocks that change storage: LBA and raw writes, block and LBA erases.
    size_t StorageWrites() const
    {
        size_t count = 0;
        for (const char *op : {"cbw op=15 ", "cbw op=05 ", "cbw op=06 ", "cbw op=0b ", "cbw op=25 "})
            count += TraceLines({op}).size();
        return count;
    }
    // The log's messages in order, without their time stamps.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::string dir = m_dir.path() + "/zentool/log";
        if (!std::filesystem::is_directory(dir))
            return lines;
        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        for (const auto &file : files) {
            std::vector<std::string> messages = log_messages(read_file(file));
            lines.insert(lines.end(), messages.begin(), messages.end());
        }
        return lines;
    }
    bool Logged(const std::string &line) const
    {
        auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The prompt texts of the console, as the log must hold them in the same order.
    static std::vector<std::string> PromptLines(const std::string &console)
    {
        std::vector<std::string> lines;
        for (size_t at = 0; at < console.size();) {
            size_t end = console.find("\r\n", at);
            std::string line = console.substr(at, end - at);
            if (line.rfind("\x1b[30;41m", 0) == 0)
                line = line.substr(8, line.size() - 16);
            for (const char *suffix : {" Start", " Success", " Fail"})
                if (line.size() > strlen(suffix) && line.compare(line.size() - strlen(suffix), std::string::npos, suffix) == 0)
                    lines.push_back(line);
            at = end == std::string::npos ? console.size() : end + 2;
        }
        return lines;
    }
    std::vector<std::string> LoggedPrompts() const
    {
        std::vector<std::string> prompts;
        for (const auto &line : LogLines())
            for (const char *suffix : {" Start", " Success", " Fail"})
                if (line.size() > strlen(suffix) &&
                    line.compare(line.size() - strlen(suffix), std::string::npos, suffix) == 0 &&
                    line.find("->") == std::string::npos && line != "Reset device Start")
                    prompts.push_back(line);
        return prompts;
    }

    std::string Board(const std::string &spec, const std::string &image) const
    {
        return spec + ",image=" + m_dir.file(image);
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(LoaderUpgradeEndToEnd, RefusalsTouchNothing)
{
    std::string loader = Loader("loader.bin");
    std::string refused = Loader("refused.bin", "0x30");
    std::string newer = Loader("newer.bin", "ZT9A");
    std::string broken = m_dir.file("broken.bin");
    std::string bytes = read_file(loader);
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(broken, bytes);

    struct Case {
        const char *spec;
        std::string line;
        std::string out;
        std::vector<std::string> logged;
    } cases[] = {
        {"mode=msc", "$Z UL " + loader, banner("The  Device did not support this operation!"), {}},
        {"mode=msc", "$Z EF " + loader, banner("The  Device did not support this operation!"), {}},
        {"mode=maskrom", "$Z UL " + broken,
         kLoading + banner("Loading loader failed,err=-6!") + "Note:wrong hash of loader,please check loader\r\n",
         {"Error:upgrade_loader->Fail to open loader,err=-6"}},
        {"mode=maskrom", "$Z EF " + broken, kLoading + banner("Loading loader failed,err=-6!"),
         {"Error:erase_flash->Fail to open loader,err=-6!"}},
        {"mode=maskrom", "$Z UL " + refused,
         kLoading + "Support Type:ZT30\tLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n" +
             banner("Creating download idb step failed!"),
         {"Error:upgrade_loader->Fail to create step object!"}},
        {"mode=loader", "$Z EF " + refused, kLoading + banner("Creating erase flash step failed!"),
         {"Error:erase_flash->Fail to create step flow object!"}},
        {"mode=loader", "$Z UL " + loader + " emmc",
         kLoading + kIdentity + "Start to upgrade loader...\r\n" + banner("Loader did not support to switch storage"),
         {"Error:upgrade_loader->Loader did not support to switch storage"}},
        // A chip type of the newer families shows its code; the chip check stops the run before any write.
        {"mode=loader", "$Z UL " + newer,
         kLoading + "Support Type:QXZT9A\tLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n" +
             "Start to upgrade loader...\r\n" + steps({{"Test Device", 'S'}, {"Check Chip", 'F'}}) +
             "Note:read chip info by qxdevtool and use new chip to create firmware\r\n",
         {"ERROR:CheckChip-->Chip is not match,firmware(0x5a543941),device(0x20)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line + " on " + c.spec);
        RunResult result = Run({Board(std::string("port=1-2,") + c.spec, "board.img")}, c.line);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, c.out);
        for (const auto &line : c.logged)
            EXPECT_TRUE(Logged(line)) << line;
        EXPECT_EQ(StorageWrites(), 0u);
        EXPECT_TRUE(TraceLines({" ctrl "}).empty());
        EXPECT_TRUE(TraceLines({"cbw op=ff"}).empty());
        // Only the chip check's run sends commands; every other refusal comes before any.
        if (c.line.find("newer") == std::string::npos) {
            EXPECT_TRUE(TraceLines({" cbw "}).empty());
        }
    }
}

// Two instances on two boards: each boot download holds the lock, so the entries of one board all
// arrive before (or after) those of the other, and both upgrades finish. Each board is served by a
// zentool-vdev of its own, as two separate rigs would be; both append to one trace, whose order is the
// wire order. The boards sit on ports of their own, as on one host, so their board locks stay apart.
TEST_F(LoaderUpgradeEndToEnd, ParallelUpgradesNeverOverlapTheirBootDownloads)
{
    std::string loader = Loader("slow.bin", "0x20", {"--471", "pause=" + Payload("pause", 900) + "@400"});
    auto served = [&](const std::string &name, const std::string &out) {
        std::string port = name == "A" ? "1-2" : "1-3";
        return "(" + build_path("zentool-vdev") + " --trace " + Trace() + " --device " +
               Board("name=" + name + ",port=" + port + ",mode=maskrom", name + ".img") + " -- $Z UL " + loader + " > " + out +
               "; echo $? > " + out + ".rc)";
    };
    std::filesystem::remove(Trace());
    RunOptions options;
    options.env["HOME"] = m_dir.path();
    options.env["Z"] = zentool_path();
    options.cwd = m_dir.path();
    options.timeoutSeconds = 120;
    RunResult result =
        run_program({"/bin/sh", "-c", served("A", "a.out") + " & " + served("B", "b.out") + " & wait"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char *out : {"a.out", "b.out"}) {
        std::string text = read_file(m_dir.file(out));
        EXPECT_EQ(read_file(m_dir.file(std::string(out) + ".rc")), "0\n") << text;
        EXPECT_NE(text.find("Download Boot Success\r\n"), std::string::npos) << out;
        EXPECT_NE(text.find("Upgrade loader ok.\r\n"), std::string::npos) << out;
    }

    // The board names of the boot requests in wire order: one run of each board.
    std::string order;
    for (const auto &line : TraceLines({" ctrl ", "index=047"}))
        if (order.empty() || order.back() != line[0])
            order += line[0];
    EXPECT_TRUE(order == "AB" || order == "BA") << order;
    EXPECT_EQ(TraceLines({" entry=", "crc=ok"}).size(), 6u);
}

// An instance killed while it holds the lock leaves it to the next one. The pause after the entry is the
// longest a loader may ask for; the instance is killed well inside it.
TEST_F(LoaderUpgradeEndToEnd, AnInstanceKilledInItsBootDownloadLeavesTheLockUsable)
{
    std::string slow = Loader("slow.bin", "0x20", {"--471", "pause=" + Payload("pause", 900) + "@5000"});
    std::string loader = Loader("loader.bin");
    RunResult result = Run({Board("port=1-2,mode=maskrom", "a.img"), Board("port=1-3,mode=maskrom", "b.img")},
                           "$Z -s 12 UL " + slow + " > a.out & pid=$!; "
                           "until grep -q 'entry=471' " + Trace() + " 2>/dev/null; do sleep 0.05; done; "
                           "kill -9 $pid; wait $pid; $Z -s 13 UL " + loader + " > b.out; echo $? > b.rc",
                           90);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(m_dir.file("b.rc")), "0\n") << read_file(m_dir.file("b.out"));
    EXPECT_NE(read_file(m_dir.file("b.out")).find("Download Boot Success\r\n"), std::string::npos);
    EXPECT_EQ(TraceLines({"1-3 ctrl", " entry=", "crc=ok"}).size(), 2u);
}

namespace {

constexpr size_t kSector = 512;

// The first offset in [begin, end) whose byte is not `byte`, or npos.
size_t first_other(const std::string &image, size_t begin, size_t end, char byte)
{
    for (size_t i = begin; i < end && i < image.size(); ++i)
        if (image[i] != byte)
            return i;
    return std::string::npos;
}

bool all_of_byte(const std::string &image, size_t begin, size_t end, char byte)
{
    return first_other(image, begin, end, byte) == std::string::npos;
}

}  // namespace

// A mask-ROM board of each storage model takes the loader: the boot download, the IDBlock in its
// places, the list's reset and the handler's second one, after which the board starts its loader.
TEST_F(LoaderUpgradeEndToEnd, MaskRomBoardsOfEachStorageTakeTheLoader)
{
    std::string loader = Loader("loader.bin");
    const std::string expected = kLoading + kIdentity + "Start to upgrade loader...\r\n" +
                                 steps(kBootSteps + kLoaderSteps) + "Upgrade loader ok.\r\n";
    struct Case {
        const char *storage;
        const char *option;
        size_t resets;
    } cases[] = {{"emmc", "", 2},         {"nand", "", 2},         {"nor", "", 2},
                 {"spinand", "", 2},      {"emmc", " -noreset", 1}, {"nand", " -noreset", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.storage) + c.option);
        std::string image = std::string(c.storage) + (c.resets == 1 ? "-once" : "") + ".img";
        // The board stays on the bus long enough after a reset to take the handler's second one.
        RunResult result = Run({Board(std::string("port=1-2,mode=maskrom,size=16M,unplug_ms=1500,storage=") + c.storage,
                                      image)},
                               "$Z UL " + loader + c.option);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(LoggedPrompts(), PromptLines(expected));
        EXPECT_EQ(Logged("Reset device Start"), c.resets == 2);
        auto resets = TraceLines({"cbw op=ff "});
        ASSERT_EQ(resets.size(), c.resets);
        for (const auto &line : resets)
            EXPECT_NE(line.find("reset=loader"), std::string::npos) << line;  // a valid IDBlock is in place

        std::string bytes = read_file(m_dir.file(image));
        std::string storage = c.storage;
        if (storage == "nand" || storage == "spinand") {
            // Five copies at the start of blocks 0-4 (256 sectors each); block 5 on stays erased.
            const size_t block = 256 * kSector;
            for (size_t b = 0; b < 5; ++b)
                EXPECT_FALSE(all_of_byte(bytes, b * block, b * block + kSector, '\xFF')) << "block " << b;
            EXPECT_TRUE(all_of_byte(bytes, 5 * block, 50 * block, '\xFF'));
        } else {
            // Two copies at LBA 64 and 1088, on SPI NOR at 64 and 1152.
            char blank = storage == "emmc" ? '\0' : '\xFF';
            size_t second = storage == "nor" ? 1152 : 1088;
            EXPECT_TRUE(all_of_byte(bytes, 0, 64 * kSector, blank));
            EXPECT_FALSE(all_of_byte(bytes, 64 * kSector, 65 * kSector, blank));
            EXPECT_FALSE(all_of_byte(bytes, second * kSector, (second + 1) * kSector, blank));
        }
    }
}

// With a real board's times the list's reset and the handler's second one both reach the board (it
// leaves 400 ms after a reset), and the board comes back running the loader from its storage.
TEST_F(LoaderUpgradeEndToEnd, ABoardWithRealTimingTakesTheLoader)
{
    std::string loader = Loader("loader.bin");
    const std::string expected = kLoading + kIdentity + "Start to upgrade loader...\r\n" +
                                 steps(kBootSteps + kLoaderSteps) + "Upgrade loader ok.\r\n";
    for (const char *storage : {"emmc", "nand"}) {
        SCOPED_TRACE(storage);
        RunResult result = Run({Board(std::string("port=1-2,mode=maskrom,size=16M,timing=real,storage=") + storage,
                                      std::string(storage) + "-real.img")},
                               "$Z UL " + loader + " && " + kBackInLoader);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
        auto resets = TraceLines({"cbw op=ff "});
        ASSERT_EQ(resets.size(), 2u);
        for (const auto &line : resets)
            EXPECT_NE(line.find("reset=loader"), std::string::npos) << line;
        auto attaches = TraceLines({" attach "});
        ASSERT_FALSE(attaches.empty());
        EXPECT_NE(attaches.back().find("mode=loader "), std::string::npos) << attaches.back();
    }
}

// A board that runs its loader takes a new one over the old IDBlock, without the boot download.
TEST_F(LoaderUpgradeEndToEnd, LoaderModeBoardsTakeANewLoader)
{
    std::string loader = Loader("loader.bin");
    for (const char *storage : {"emmc", "nand"}) {
        SCOPED_TRACE(storage);
        RunResult result = Run({Board(std::string("port=1-2,mode=maskrom,size=16M,storage=") + storage,
                                      std::string(storage) + "-again.img")},
                               "$Z UL " + loader + " -noreset > first.out && " + kBackInLoader + " && $Z UL " + loader +
                                   " -noreset");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, kLoading + kIdentity + "Start to upgrade loader...\r\n" + steps(kLoaderSteps) +
                                  "Upgrade loader ok.\r\n");
        EXPECT_EQ(TraceLines({" entry=", "crc=ok"}).size(), 2u);  // the first run's boot download only
        auto resets = TraceLines({"cbw op=ff "});
        ASSERT_EQ(resets.size(), 2u);
        EXPECT_NE(resets[1].find("reset=loader"), std::string::npos) << resets[1];
    }
}

// EF on a board that runs its loader (after UL): the IDBlock goes, the board restarts in its boot ROM,
// takes the loader again and erases the whole flash.
TEST_F(LoaderUpgradeEndToEnd, EraseFlashFromLoaderModeEndsInMaskRomWithEverythingErased)
{
    std::string loader = Loader("loader.bin");
    const std::string erase =
        kLoading + "Start to erase flash...\r\n" +
        steps({{"Test Device", 'S'}, {"Get FlashInfo", 'S'}, {"Prepare IDB", 'S'}, {"Erase IDB", 'S'},
               {"Reset Device", 'S'}, {"Wait For Maskrom", 'S'}, {"Download Boot", 'S'}, {"Wait For Maskrom", 'S'},
               {"Test Device", 'S'}, {"Get FlashInfo", 'S'}, {"Erase Flash", 'S'}, {"Reset Device", 'S'}});
    for (const char *storage : {"emmc", "nand"}) {
        SCOPED_TRACE(storage);
        bool nand = std::string(storage) == "nand";
        std::string image = m_dir.file(std::string(storage) + ".img");
        const size_t size = 16 << 20, block = (nand ? 256 : 1024) * kSector;
        std::string before(size, nand ? '\xFF' : '\0');
        const size_t data = 10 << 20;  // inside the LBA view of both
        std::fill(before.begin() + data, before.begin() + data + block, '\x5A');
        write_file(image, before);
        std::string board = std::string("port=1-2,mode=maskrom,size=16M,storage=") + storage + ",image=" + image;
        RunResult result = Run({board}, "$Z UL " + loader + " && " + kBackInLoader + " && $Z EF " + loader);
        EXPECT_EQ(result.status, 0);
        size_t at = result.out.find("Upgrade loader ok.\r\n");
        ASSERT_NE(at, std::string::npos) << result.out;
        std::string out = result.out.substr(at + 20);
        // "Erase flash ok." follows the last step's line; only progress lines are rewritten, and a closing
        // report with no line of its own above it (the one erase command of a small eMMC) starts one.
        std::string tail = "Reset Device Start\r\nReset Device Success\r\nErase flash ok.\r\n";
        if (!nand) {
            EXPECT_NE(out.find("Erase Flash Start\r\nErase Flash... (100%)\r\nErase Flash Success\r\n"),
                      std::string::npos)
                << out;
        }
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        EXPECT_EQ(PromptLines(out), PromptLines(erase)) << out;
        EXPECT_EQ(out.rfind(kLoading + "Start to erase flash...\r\n", 0), 0u) << out;

        std::string after = read_file(image);
        if (nand) {
            // The copies in blocks 0-4 and everything from block 10 on; blocks 5-9 may keep the vendor sector.
            EXPECT_TRUE(all_of_byte(after, 0, 5 * block, '\xFF'));
            EXPECT_TRUE(all_of_byte(after, 10 * block, size, '\xFF'));
        } else {
            EXPECT_TRUE(all_of_byte(after, 64 * kSector, size, '\0'));
        }
        auto attaches = TraceLines({" attach "});
        ASSERT_FALSE(attaches.empty());
        EXPECT_NE(attaches.back().find("mode=maskrom "), std::string::npos) << attaches.back();
    }
}

// A mask-ROM board goes straight from Read capability (direct LBA) or Prepare IDB (no IDBlock) to
// Erase Flash.
TEST_F(LoaderUpgradeEndToEnd, EraseFlashOnMaskRomBoardsJumpsToEraseFlash)
{
    std::string loader = Loader("loader.bin");
    struct Case {
        const char *storage;
        std::vector<std::pair<std::string, char>> prompts;
    } cases[] = {
        {"emmc", kBootSteps + std::vector<std::pair<std::string, char>>{{"Test Device", 'S'}, {"Get FlashInfo", 'S'},
                                                                         {"Erase Flash", 'S'}, {"Reset Device", 'S'}}},
        {"nand", kBootSteps + std::vector<std::pair<std::string, char>>{{"Test Device", 'S'}, {"Get FlashInfo", 'S'},
                                                                         {"Prepare IDB", 'S'}, {"Erase Flash", 'S'},
                                                                         {"Reset Device", 'S'}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage);
        RunResult result = Run({Board(std::string("port=1-2,mode=maskrom,size=16M,storage=") + c.storage,
                                      std::string(c.storage) + "-rom.img")},
                               "$Z EF " + loader);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(PromptLines(result.out), PromptLines(steps(c.prompts))) << result.out;
        EXPECT_EQ(LoggedPrompts(), PromptLines(steps(c.prompts)));
        EXPECT_TRUE(TraceLines({"cbw op=06 "}).empty());  // no IDBlock erase
        EXPECT_EQ(TraceLines({" entry=", "crc=ok"}).size(), 2u);
    }
}

// EF from a mask-ROM board with a real board's times: the boot download, the erase and the closing reset.
TEST_F(LoaderUpgradeEndToEnd, EraseFlashOnABoardWithRealTiming)
{
    std::string loader = Loader("loader.bin");
    const auto prompts = kBootSteps + std::vector<std::pair<std::string, char>>{
                                          {"Test Device", 'S'}, {"Get FlashInfo", 'S'}, {"Erase Flash", 'S'},
                                          {"Reset Device", 'S'}};
    std::string image = m_dir.file("emmc-real.img");
    std::string before(16 << 20, '\0');
    std::fill(before.begin() + (10 << 20), before.begin() + (11 << 20), '\x5A');
    write_file(image, before);
    RunResult result = Run({"port=1-2,mode=maskrom,size=16M,timing=real,storage=emmc,image=" + image}, "$Z EF " + loader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(PromptLines(result.out), PromptLines(steps(prompts))) << result.out;
    EXPECT_TRUE(all_of_byte(read_file(image), 0, 16 << 20, '\0'));
    // The closing reset boots the empty storage's boot ROM; the program has ended before the board leaves.
    auto resets = TraceLines({"cbw op=ff "});
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets[0].find("reset=maskrom"), std::string::npos) << resets[0];
}

// UL with a storage name moves a mask-ROM board to that storage first: the loader lands on its image
// only. A board already running a downloaded loader skips the boot download; asking for the current
// storage switches nothing.
TEST_F(LoaderUpgradeEndToEnd, StorageSwitchWritesTheLoaderToTheRequestedStorageOnly)
{
    std::string loader = Loader("loader.bin");
    struct Case {
        const char *mode;
        const char *storage;
        std::string boot;
        const char *logged;
        size_t switches;
    } cases[] = {
        {"maskrom", "emmc", steps(kBootSteps), "Info:current storage=FLASH,switch storage=EMMC", 1},
        {"maskrom-loaded", "emmc", "Download Boot Start\r\n", "Info:current storage=FLASH,switch storage=EMMC", 1},
        {"maskrom", "flash", steps(kBootSteps), "Info:current storage=FLASH,switch storage=FLASH", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.storage);
        std::string nand = m_dir.file(std::string(c.mode) + c.storage + "-nand.img");
        std::string emmc = m_dir.file(std::string(c.mode) + c.storage + "-emmc.img");
        std::string file = m_dir.file("two.ini");
        write_file(file, std::string("mode = ") + c.mode + "\nunplug_ms = 1500\n[storage]\nstorage = nand\nsize = 16M\n" +
                             "image = " + nand + "\n[storage]\nstorage = emmc\nsize = 16M\nimage = " + emmc + "\n");
        RunResult result = Run({"port=1-2,file=" + file}, "$Z UL " + loader + " " + c.storage);
        std::string expected = kLoading + kIdentity + "Start to upgrade loader...\r\n" + c.boot + "Switch storage into " +
                               (std::string(c.storage) == "emmc" ? "EMMC" : "FLASH") + "\r\n" + steps(kLoaderSteps) +
                               "Upgrade loader ok.\r\n";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected);
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_EQ(TraceLines({" entry=", "crc=ok"}).size(), std::string(c.mode) == "maskrom" ? 2u : 0u);
        EXPECT_EQ(TraceLines({"cbw op=2a "}).size(), c.switches);

        std::string nandBytes = read_file(nand), emmcBytes = read_file(emmc);
        if (std::string(c.storage) == "emmc") {
            EXPECT_TRUE(all_of_byte(nandBytes, 0, nandBytes.size(), '\xFF'));
            EXPECT_FALSE(all_of_byte(emmcBytes, 64 * kSector, 65 * kSector, '\0'));
        } else {
            EXPECT_FALSE(all_of_byte(nandBytes, 0, kSector, '\xFF'));
            EXPECT_TRUE(all_of_byte(emmcBytes, 0, emmcBytes.size(), '\0'));
        }
    }
}

// At a reset the boot ROM runs the first IDBlock copy whose checksums hold: a copy with a damaged
// sector 3 (its CRC-16) or loader sector (the boot CRC-32) is passed over, and with both of the eMMC's
// copies damaged the board stays in mask ROM.
TEST_F(LoaderUpgradeEndToEnd, AResetBootsTheFirstCopyWhoseChecksumsHold)
{
    std::string loader = Loader("loader.bin");
    std::string board = Board("port=1-2,mode=maskrom,size=16M", "board.img");
    ASSERT_EQ(Run({board}, "$Z UL " + loader + " >/dev/null && " + kBackInLoader).status, 0);
    auto damage = [&](uint64_t lba) {
        std::fstream image(m_dir.file("board.img"), std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(static_cast<std::streamoff>(lba * kSector + 100));
        image.put('\x5A');
        ASSERT_TRUE(image.good());
    };
    struct Case {
        std::vector<uint64_t> damaged;  // LBAs with one byte changed before the reset
        const char *reset;
        const char *back;  // bcdUSB after the reset
    } cases[] = {
        {{}, "reset=loader idblock=emmc:64", "0201"},
        {{64 + 3}, "reset=loader idblock=emmc:1088", "0201"},  // copy 0's sector 3
        {{1088 + 40}, "reset=maskrom", "0200"},                 // a loader sector of copy 1, the last one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reset);
        for (uint64_t lba : c.damaged)
            damage(lba);
        RunResult result = Run({Board("port=1-2,mode=loader,size=16M", "board.img")},
                               std::string("$Z RD && $C wait 1-2 ") + c.back);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "Reset Device OK.\r\n");
        auto resets = TraceLines({"cbw op=ff "});
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0].substr(resets[0].find("status=0 ")), std::string("status=0 ") + c.reset);
    }
}

// After a reset the board is back on its boot storage, as a real board is: a loader written to the
// second storage while the first holds one leaves the board running the first one's loader, on the first
// storage. The board key reset_storage=last keeps the storage last switched to instead.
TEST_F(LoaderUpgradeEndToEnd, AfterAResetTheBoardIsBackOnItsBootStorage)
{
    std::string loader = Loader("loader.bin");
    struct Case {
        const char *key;
        const char *flashId;  // what Read Flash ID shows after the last reset
    } cases[] = {{"", "Flash ID:45 4D 4D 43 20 \r\n"}, {",reset_storage=last", "Flash ID:4E 4F 52 20 20 \r\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::string file = m_dir.file("two.ini");
        std::filesystem::remove(m_dir.file("emmc.img"));
        std::filesystem::remove(m_dir.file("nor.img"));
        write_file(file, "mode = maskrom\n[storage]\nstorage = emmc\nsize = 16M\nimage = " + m_dir.file("emmc.img") +
                             "\n[storage]\nstorage = nor\nsize = 16M\nimage = " + m_dir.file("nor.img") + "\n");
        RunResult result = Run({"port=1-2,file=" + file + c.key},
                               "$Z UL " + loader + " EMMC >/dev/null && " + kBackInLoader +
                                   " && $Z RD 3 >/dev/null && $C wait 1-2 0200 && $Z UL " + loader + " SPINOR >/dev/null && " +
                                   kBackInLoader + " && $Z RID");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.flashId);
        // Both loaders were written; the reset after the second one still boots the first storage's.
        std::string nor = read_file(m_dir.file("nor.img"));
        EXPECT_FALSE(all_of_byte(nor, 0, nor.size(), '\xFF'));
        auto resets = TraceLines({"cbw op=ff ", "reset=loader"});
        ASSERT_FALSE(resets.empty());
        EXPECT_NE(resets.back().find("idblock=emmc:64"), std::string::npos) << resets.back();
    }
}

// A failing Download IDB keeps the vendor sector (the write-back reads the old copies after the failed
// write) and ends with the note of its error.
TEST_F(LoaderUpgradeEndToEnd, AFailedIdblockWriteRunsTheWriteBackAndShowsItsNote)
{
    std::string loader = Loader("loader.bin");
    RunResult result = Run({Board("port=1-2,mode=loader,fault=fail:0x15", "board.img")}, "$Z UL " + loader);
    std::string expected = kLoading + kIdentity + "Start to upgrade loader...\r\n" +
                           steps({{"Test Device", 'S'}, {"Check Chip", 'S'}, {"Get FlashInfo", 'S'},
                                  {"Prepare IDB", 'S'}, {"Download IDB", 'F'}}) +
                           "Note:Communication issues,Certainly please check usb,Completely please check device\r\n";
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(LoggedPrompts(), PromptLines(expected));
    std::string wire = read_file(Trace());
    size_t failed = wire.find("fault=fail");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(wire.find("cbw op=14 ", failed), std::string::npos);  // the write-back looks for the old copies
    EXPECT_TRUE(TraceLines({"cbw op=ff "}).empty());
}
