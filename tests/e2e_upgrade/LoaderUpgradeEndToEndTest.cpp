// UL and EF with the real zentool under zentool-vdev: the prompts in order on the console and in the
// log, what the storage holds afterwards, the refusals that touch nothing, and the boot-download lock
// shared by instances running on several boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

const std::string kLoading = "Loading loader...\r\n";
const std::string kIdentity = "Support Type:ZT20\tLoader ver:2.05\tLoader Time:2026-01-02 03:04:05\r\n";

std::string banner(const std::string &text) { return "\x1b[30;41m" + text + "\x1b[37;40m\r\n"; }

// The console lines of prompts: "Download Boot" with 'S' gives Start and Success, 'F' Start and Fail.
std::string steps(const std::vector<std::pair<std::string, char>> &list)
{
    std::string text;
    for (const auto &[name, outcome] : list)
        text += name + " Start\r\n" + (outcome == 'S' ? name + " Success\r\n" : banner(name + " Fail"));
    return text;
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

    // Runs a shell line with $Z standing for zentool, under the boards.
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
            std::string text = read_file(file);
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find("\r\n", at);
                std::string line = text.substr(at, end - at);
                size_t tab = line.find('\t');
                lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
                at = end == std::string::npos ? text.size() : end + 2;
            }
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
    }
}

// Two instances on two boards: each boot download holds the lock, so the entries of one board all
// arrive before (or after) those of the other, and both upgrades finish. Each board is served by a
// zentool-vdev of its own (a testbed delivers device events to one client at a time); both append to
// one trace, whose order is the wire order.
TEST_F(LoaderUpgradeEndToEnd, ParallelUpgradesNeverOverlapTheirBootDownloads)
{
    std::string loader = Loader("slow.bin", "0x20", {"--471", "pause=" + Payload("pause", 900) + "@400"});
    auto served = [&](const std::string &name, const std::string &out) {
        return "(" + build_path("zentool-vdev") + " --trace " + Trace() + " --device " +
               Board("name=" + name + ",port=1-2,mode=maskrom", name + ".img") + " -- $Z UL " + loader + " > " + out +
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
        EXPECT_NE(text.find("Download Boot Success\r\nWait For Maskrom Start\r\nWait For Maskrom Success\r\n"),
                  std::string::npos)
            << text;
    }

    // The board names of the boot requests in wire order: one run of each board.
    std::string order;
    for (const auto &line : TraceLines({" ctrl ", "index=047"}))
        if (order.empty() || order.back() != line[0])
            order += line[0];
    EXPECT_TRUE(order == "AB" || order == "BA") << order;
    EXPECT_EQ(TraceLines({" entry=", "crc=ok"}).size(), 6u);
}

// An instance killed while it holds the lock leaves it to the next one.
TEST_F(LoaderUpgradeEndToEnd, AnInstanceKilledInItsBootDownloadLeavesTheLockUsable)
{
    std::string slow = Loader("slow.bin", "0x20", {"--471", "pause=" + Payload("pause", 900) + "@20000"});
    std::string loader = Loader("loader.bin");
    RunResult result = Run({Board("port=1-2,mode=maskrom", "a.img"), Board("port=1-3,mode=maskrom", "b.img")},
                           "$Z -s 12 UL " + slow + " > a.out & pid=$!; "
                           "until grep -q 'entry=471' " + Trace() + " 2>/dev/null; do sleep 0.05; done; "
                           "kill -9 $pid; wait $pid; $Z -s 13 UL " + loader + " > b.out; echo $? > b.rc",
                           90);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(read_file(m_dir.file("b.out")).find("Download Boot Success\r\nWait For Maskrom Start\r\nWait For Maskrom Success\r\n"),
              std::string::npos)
        << read_file(m_dir.file("b.out"));
    EXPECT_EQ(TraceLines({"1-3 ctrl", " entry=", "crc=ok"}).size(), 2u);
}
