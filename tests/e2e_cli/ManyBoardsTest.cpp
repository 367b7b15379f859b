// --all with the real zentool under zentool-vdev: one command on every board at once, each board's
// steps prefixed with its location, a summary (or with --json one result naming every board), exit 0
// only when every board succeeded.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <regex>
#include <sstream>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class ManyBoards : public BoardShellTest {
protected:
    // A package with a loader and two items: boot at LBA 0x4000, rootfs at 0x6000.
    std::string Firmware() { return Firmware(Loader()); }
    std::string Firmware(const std::string &loader)
    {
        write_file(m_dir.file("parameter.txt"),
                   "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),-@0x00006000(rootfs:grow)\n");
        RunResult result = run_program(
            {build_path("zentool-pack"), "firmware", "-o", m_dir.file("fw.img"), "--loader", loader,
             "--chip", "0x20", "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item",
             "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000", "--item",
             "boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000", "--item",
             "rootfs:" + Random("rootfs.img", 300000) + ",flash=0x6000,psize=max"});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("fw.img");
    }

    // A board on PORT with its own fresh storage image NAME.img.
    std::string board(const std::string &port, const std::string &mode, const std::string &extra = "")
    {
        std::filesystem::remove(image(port));
        return "port=" + port + ",mode=" + mode + ",size=64M,serial=S" + port + extra + ",image=" + image(port);
    }
    std::string image(const std::string &port) const { return m_dir.file("board-" + port + ".img"); }

    // A loader whose 471 entry makes the boot ROM wait DELAY ms after it, as memory set-up does.
    std::string SlowLoader(unsigned delay)
    {
        RunResult result = run_program(
            {build_path("zentool-pack"), "loader", "-o", m_dir.file("slow.bin"), "--chip", "0x20", "--471",
             "ddr=" + Random("ddr", 1800) + "@" + std::to_string(delay), "--472", "usb=" + Random("usb", 6000),
             "--entry", "FlashData=" + Random("data", 3000), "--entry", "FlashBoot=" + Random("fboot", 20000)});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("slow.bin");
    }

    bool holds_package(const std::string &port)
    {
        std::string boot = read_file(m_dir.file("boot.img"));
        std::string rootfs = read_file(m_dir.file("rootfs.img"));
        return read_file_range(image(port), 0x4000ull * 512, boot.size()) == boot &&
               read_file_range(image(port), 0x6000ull * 512, rootfs.size()) == rootfs;
    }

};

// The boards whose boot-download requests (0471/0472) the trace shows, one name per run of requests
// from one board: a board whose requests were interleaved with another's appears twice.
std::vector<std::string> boot_download_runs(const std::string &trace)
{
    std::vector<std::string> runs;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" ctrl ") == std::string::npos ||
            (line.find(" index=0471") == std::string::npos && line.find(" index=0472") == std::string::npos))
            continue;
        std::string board = line.substr(0, line.find(' '));
        if (runs.empty() || runs.back() != board)
            runs.push_back(board);
    }
    return runs;
}

std::string last_line(const std::string &text)
{
    size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

// Two boards in mask ROM and two with their loader: every one gets the package, each step line names
// its board, and the summary lists four successes.
TEST_F(ManyBoards, UpgradesEveryBoard)
{
    std::string firmware = Firmware();
    RunResult r = run({board("1-2", "maskrom"), board("1-3", "maskrom"), board("1-4", "loader"), board("1-5", "loader")},
                      "$Z --all UF " + firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *port : {"1-2", "1-3", "1-4", "1-5"})
        EXPECT_TRUE(holds_package(port)) << port;
    EXPECT_NE(r.out.find("[12] Download Boot Start\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[15] Download Firmware Success\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Location   Serial               Result   Seconds        Bytes     MB/s\r\n"), std::string::npos)
        << r.out;
    // A board in mask ROM shows no serial number.
    for (const char *row : {"12 +", "13 +", "14 +S1-4 +", "15 +S1-5 +"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + row + "ok +[0-9.]+ +400824 +[0-9.]+\r\n")))
            << row << r.out;
    EXPECT_TRUE(r.out.ends_with("4 boards: 4 ok, 0 failed\r\n")) << r.out;
}

// A board that fails in the image download fails alone: the others are flashed, the summary (or the
// JSON result) names the failed board with its error, and the exit status is 255.
TEST_F(ManyBoards, OneFailedBoardFailsTheRun)
{
    std::string firmware = Firmware();
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        RunResult r = run({board("1-2", "loader"), board("1-3", "loader", ",fault=fail:0x15:12"), board("1-4", "maskrom")},
                          std::string("$Z --all ") + (json ? "--json " : "") + "UF " + firmware);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(holds_package("1-2"));
        EXPECT_TRUE(holds_package("1-4"));
        EXPECT_FALSE(holds_package("1-3"));
        if (!json) {
            EXPECT_TRUE(std::regex_search(r.out, std::regex("\n13 +S1-3 +failed "))) << r.out;
            EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\[13\\] [^\r\n]+\r\n3 boards: 2 ok, 1 failed\r\n$")))
                << r.out;
            continue;
        }
        EXPECT_EQ(problems(r.out), "") << r.out;
        // Every child's events name their board; the one result lists all three.
        EXPECT_NE(r.out.find(R"J({"type":"step","step":"Download Firmware","state":"fail","location":"13",)J"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(std::regex_match(
            last_line(r.out),
            std::regex(R"J(\{"type":"result","command":"UF","ok":false,"exit":255,"boards":\[)J"
                       R"J(\{"location":"1[234]",[^{}]*\},\{"location":"1[234]",[^{}]*\},\{"location":"1[234]",[^{}]*\}\]\})J")))
            << last_line(r.out);
        EXPECT_TRUE(std::regex_search(last_line(r.out),
                                      std::regex(R"J(\{"location":"13","serial":"S1-3","ok":false,"exit":255,"seconds":[0-9.]+,"bytes":[0-9]+,"usbPath":"1-3","error":"[^"]+"\})J")))
            << last_line(r.out);
        EXPECT_NE(last_line(r.out).find(R"J({"location":"12","serial":"S1-2","ok":true,"exit":0,)J"), std::string::npos);
    }
}

// What --all refuses, and no board at all: one banner, exit 255, no child started.
TEST_F(ManyBoards, RefusalsAndNoBoard)
{
    struct Case {
        const char *what;
        bool withBoard;
        std::string command;
        const char *text;
    } cases[] = {
        {"no board", false, "$Z --all RID", "No board found for --all!"},
        {"with -s", true, "$Z --all -s 12 RID", "--all does not go with -s!"},
        {"with -s first", true, "$Z -s 12 --all RID", "--all does not go with -s!"},
        {"a host command", true, "$Z --all -V", "--all runs a device command only!"},
        {"a bus command", true, "$Z --all LD", "--all runs a device command only!"},
        {"no command word", true, "$Z --all", "--all runs a device command only!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run(c.withBoard ? std::vector<std::string>{board("1-2", "loader")} : std::vector<std::string>{},
                          c.command);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("\x1b[30;41m") + c.text + "\x1b[37;40m\r\n");
        // With --json the same refusal is the result's error.
        std::string command = "$Z --json" + c.command.substr(2);
        RunResult json = run(c.withBoard ? std::vector<std::string>{board("1-2", "loader")} : std::vector<std::string>{},
                             command);
        EXPECT_EQ(json.status, 255);
        EXPECT_EQ(problems(json.out), "") << json.out;
        EXPECT_NE(last_line(json.out).find(std::string(R"J(,"ok":false,"exit":255,"error":")J") + c.text + "\"}"),
                  std::string::npos)
            << json.out;
    }
}

// A package with one byte changed after packing fails once, before any board is touched: the trace
// shows the boards attached and nothing else (no boot download to the one in mask ROM).
TEST_F(ManyBoards, BrokenPackageFailsOnceBeforeAnyBoard)
{
    std::string firmware = read_file(Firmware());
    firmware[firmware.size() / 2] = static_cast<char>(firmware[firmware.size() / 2] ^ 1);
    write_file(m_dir.file("broken.img"), firmware);
    RunResult r = run({board("1-2", "maskrom"), board("1-3", "loader")}, "$Z --all UF broken.img");
    EXPECT_EQ(r.status, 255);
    // What CK finds in it, as docs/many-boards.md promises, not only the note of a failed load.
    EXPECT_EQ(r.out, "error: MD5 does not match\r\nCheck failed: 1 error.\r\n");
    std::string trace = read_file(this->trace());
    EXPECT_EQ(trace, "1-2 attach port=1-2 mode=maskrom vid=1209 pid=0110 bcd=0200 speed=high serial=\n"
                     "1-3 attach port=1-3 mode=loader vid=1209 pid=0110 bcd=0201 speed=high serial=S1-3\n");
}

// A package whose MD5 holds but whose item is larger than its partition fails CK's host check once, before
// any board: each board alone would have failed in the middle of its flashing.
TEST_F(ManyBoards, PackageThatFailsItsCheckFailsOnceBeforeAnyBoard)
{
    write_file(m_dir.file("small.txt"),
               "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00000010@0x00004000(boot),-@0x00006000(rootfs:grow)\n");
    RunResult pack = run_program(
        {build_path("zentool-pack"), "firmware", "-o", m_dir.file("small.img"), "--loader", Loader(), "--chip", "0x20",
         "--item", "parameter:" + m_dir.file("small.txt") + ",flash=0,psize=0x2000", "--item",
         "boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x10"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult r = run({board("1-2", "maskrom"), board("1-3", "loader")}, "$Z --all UF small.img");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "error: item boot (0x186a0 bytes) runs past partition boot (0x10 sectors)\r\n"
                     "Check failed: 1 error.\r\n");
    EXPECT_EQ(read_file(trace()), "1-2 attach port=1-2 mode=maskrom vid=1209 pid=0110 bcd=0200 speed=high serial=\n"
                                  "1-3 attach port=1-3 mode=loader vid=1209 pid=0110 bcd=0201 speed=high serial=S1-3\n");
}

// A board's process that dies by a signal is a failed board named with the signal; SIGTERM to the
// run is passed on to the boards' processes and the summary still comes. Board 13 never answers, so
// its process is still running when the signal comes.
TEST_F(ManyBoards, SignalsEndBoardsWithTheSummary)
{
    struct Case {
        const char *what;
        const char *kill;
        const char *error;
    } cases[] = {
        {"the board's process killed", "for c in $(cat /proc/$P/task/$P/children); do kill -KILL $c; done",
         "killed by signal 9 (Killed)"},
        {"SIGTERM to the run", "kill -TERM $P", "killed by signal 15 (Terminated)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run({board("1-2", "loader"), board("1-3", "loader", ",fault=timeout:*")},
                          std::string("$Z --all RID > out.txt & P=$!; sleep 1; ") + c.kill + "; wait $P; echo rc=$? >> out.txt");
        std::string out = read_file(m_dir.file("out.txt"));
        EXPECT_TRUE(std::regex_search(out, std::regex("\n12 +S1-2 +ok ")));
        EXPECT_TRUE(std::regex_search(out, std::regex("\n13 +S1-3 +failed ")));
        EXPECT_TRUE(out.ends_with(std::string("[13] ") + c.error + "\r\n2 boards: 1 ok, 1 failed\r\nrc=255\n")) << out;
    }
}

// At a terminal each running board has one line, rewritten in place; a board that ends leaves its
// outcome above the block, and the block is gone before the summary.
TEST_F(ManyBoards, AtATerminalEachBoardHasOneLine)
{
    if (!path_exists("/usr/bin/script"))
        GTEST_SKIP() << "script (a pseudo-terminal runner) is missing";
    RunResult r = run({board("1-2", "loader"), board("1-3", "loader")}, "script -qec \"$Z --all RID\" /dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\x1b\\[2A\r\x1b\\[J\\[1([23])\\] ok\r\r\n\\[1([23])\\] S1-\\2\r\r\n"
                                                    "\x1b\\[1A\r\x1b\\[J\\[1\\2\\] ok\r\r\nLocation ")))
        << r.out;
}

// --watch flashes each board as it appears, once: three boards plugged in one after another are each
// flashed, and the run ends with --count 3. Each board re-enumerates during its flashing and after its
// closing reset, and is not started again.
TEST_F(ManyBoards, WatchFlashesEachBoardThatAppearsOnce)
{
    std::string firmware = Firmware();
    RunResult r = run({board("1-2", "maskrom"), board("1-3", "maskrom", ",plug_at_ms=2000"),
                       board("1-4", "loader", ",plug_at_ms=4000")},
                      "$Z --watch --count 3 UF " + firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("Watching for boards, Ctrl-C ends the watch\r\n")) << r.out;
    for (const char *port : {"1-2", "1-3", "1-4"})
        EXPECT_TRUE(holds_package(port)) << port;
    for (const char *location : {"12", "13", "14"}) {
        std::string line = std::string("[") + location + "] Download Firmware Success\r\n";
        size_t first = r.out.find(line);
        EXPECT_NE(first, std::string::npos) << location << r.out;
        EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << location << r.out;
        EXPECT_NE(r.out.find(std::string("[") + location + "] ok\r\n"), std::string::npos) << r.out;
    }
    // The boards in the order they appeared.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n12 +ok .*\r\n13 +ok .*\r\n14 +S1-4 +ok .*\r\n"
                                                    "3 boards: 3 ok, 0 failed\r\n$")))
        << r.out;
}

// A board swapped for a new one on the same port is flashed again: the first board, flashed and back with
// its loader, waits on the port without being started twice; the new one comes blank, in mask ROM, after
// the port has been empty for longer than a re-enumeration takes.
TEST_F(ManyBoards, WatchFlashesANewBoardOnTheSamePort)
{
    std::string firmware = Firmware();
    RunResult r = run({board("1-2", "maskrom", ",swap_at_ms=8000")}, "$Z --watch --count 2 UF " + firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(read_file(trace()).find("1-2 detach port=1-2 reason=swap\n"), std::string::npos);
    EXPECT_TRUE(holds_package("1-2"));  // the new board came blank
    size_t first = r.out.find("[12] ok\r\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[12] ok\r\n", first + 1), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n12 +ok .*\r\n12 +ok .*\r\n2 boards: 2 ok, 0 failed\r\n$")))
        << r.out;
}

// Ctrl-C ends a watch: with no board running the summary comes at once, exit 0 when every board
// flashed so far succeeded; with --json each board's outcome is a "board" object as it ends, and the
// result lists them all.
TEST_F(ManyBoards, InterruptEndsTheWatchWithTheSummary)
{
    Loader();
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::string done = json ? R"J("type":"board","location":"12")J" : "[12] ok";
        RunResult r = run({board("1-2", "loader")},
                          std::string("$Z --watch ") + (json ? "--json " : "") + "UL loader.bin > out.txt & P=$!; " +
                              "until grep -qF '" + done + "' out.txt; do sleep 0.05; done; kill -INT $P; wait $P; echo rc=$? >> out.txt");
        std::string out = read_file(m_dir.file("out.txt"));
        if (!json) {
            EXPECT_TRUE(std::regex_search(out, std::regex("\n12 +S1-2 +ok .*\r\n1 board: 1 ok, 0 failed\r\nrc=0\n$")))
                << out;
            continue;
        }
        EXPECT_EQ(problems(out.substr(0, out.rfind("rc="))), "") << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(R"J(\{"type":"board","location":"12","serial":"S1-2","ok":true,"exit":0,"seconds":[0-9.]+,"bytes":[0-9]+,"usbPath":"1-2"\}\n)J")))
            << out;
        EXPECT_TRUE(out.ends_with("]}\nrc=0\n")) << out;
        EXPECT_NE(out.find(R"J({"type":"result","command":"UL","ok":true,"exit":0,"boards":[{"location":"12",)J"),
                  std::string::npos)
            << out;
    }
}

// What --watch and --count refuse, before any board is touched.
TEST_F(ManyBoards, WatchRefusals)
{
    struct Case {
        const char *command;
        const char *text;
    } cases[] = {
        {"$Z --watch RID", "--watch runs UF, UL, EF, DI, WL or DB only!"},
        {"$Z --watch -s 12 UL loader.bin", "--watch does not go with -s!"},
        {"$Z --all --count 2 UL loader.bin", "--count goes with --watch only!"},
        {"$Z --watch --count 0 UL loader.bin", "--count takes a number of boards above 0!"},
        {"$Z --watch --count x UL loader.bin", "--count takes a number of boards above 0!"},
        {"$Z --all --settle-ms 100 UL loader.bin", "--settle-ms goes with --watch only!"},
        {"$Z --watch --settle-ms x UL loader.bin", "--settle-ms takes a number of milliseconds!"},
        {"$Z --watch", "--watch runs a device command only!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        RunResult r = run({board("1-2", "loader")}, c.command);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("\x1b[30;41m") + c.text + "\x1b[37;40m\r\n");
        EXPECT_EQ(read_file(trace()), "1-2 attach port=1-2 mode=loader vid=1209 pid=0110 bcd=0201 speed=high serial=S1-2\n");
    }
}

// Boot downloads into mask ROMs never overlap, whether the boards run under one --all or under
// separate processes: each board's 0471/0472 requests are one run in the wire trace, every board got
// its package.
TEST_F(ManyBoards, BootDownloadsOfUFNeverOverlap)
{
    std::string firmware = Firmware(SlowLoader(400));
    std::vector<std::string> ports = {"1-2", "1-3", "1-4"};
    struct Case {
        const char *what;
        std::string shell;
    } cases[] = {
        {"--all", "$Z --all UF " + firmware},
        {"separate processes", "for p in 1-2 1-3 1-4; do $Z -s usb:$p UF " + firmware + " > out-$p.txt & done; wait"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> boards;
        for (const std::string &port : ports)
            boards.push_back(board(port, "maskrom"));
        RunResult r = run(boards, c.shell);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string &port : ports)
            EXPECT_TRUE(holds_package(port)) << port;
        std::vector<std::string> runs = boot_download_runs(read_file(trace()));
        std::vector<std::string> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, ports) << read_file(trace());
    }
}

// The boot-download lock of a process killed while it holds it goes to the next one: B waits while A
// downloads, A is killed in its 471 entry's delay, and B downloads and flashes its board.
TEST_F(ManyBoards, BootDownloadLockOfAKilledHolderGoesToTheNext)
{
    std::string firmware = Firmware(SlowLoader(5000));
    RunResult r = run({board("1-2", "maskrom"), board("1-3", "maskrom")},
                      "$Z -s usb:1-2 UF " + firmware + " > a.txt & A=$!; "
                      "until grep -q '^1-2 ctrl .*index=0471' trace.txt; do sleep 0.05; done; "
                      "$Z --json -s usb:1-3 UF " + firmware + " > b.txt & B=$!; "
                      "until grep -q '\"step\":\"Download Boot\",\"state\":\"start\"' b.txt; do sleep 0.05; done; "
                      "kill -KILL $A; wait $B; echo b=$?");
    EXPECT_NE(r.out.find("b=0"), std::string::npos) << r.out << read_file(m_dir.file("b.txt"));
    EXPECT_TRUE(holds_package("1-3"));
    EXPECT_EQ(boot_download_runs(read_file(trace())), (std::vector<std::string>{"1-2", "1-3"})) << read_file(trace());
}

// Each board's process is aimed at its own port: a board whose serial number is another board's location
// ("12"; the board on 1-3 is listed first) no longer takes that board's run. Both are flashed, and each board object
// names its port path.
TEST_F(ManyBoards, EachBoardsProcessIsAimedAtItsPort)
{
    std::string firmware = Firmware();
    std::filesystem::remove(image("1-3"));
    RunResult r = run({"port=1-3,mode=loader,size=64M,serial=12,image=" + image("1-3"), board("1-2", "loader")},
                      "$Z --all --json UF " + firmware);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(holds_package("1-3"));
    EXPECT_TRUE(holds_package("1-2"));
    EXPECT_EQ(problems(r.out), "") << r.out;
    EXPECT_NE(r.out.find(R"J({"type":"board","location":"13","serial":"12","ok":true,"exit":0,)J"), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"J(\{"type":"board","location":"13",[^{}]*,"usbPath":"1-3"\})J")));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"J(\{"type":"board","location":"12",[^{}]*,"usbPath":"1-2"\})J")));
}

// A board back on its port with the serial it had, after its closing reset kept it away longer than the
// settle time, is not flashed again: the two boards the watch counts are the two boards.
TEST_F(ManyBoards, WatchFlashesABoardOncePerWatch)
{
    std::string firmware = Firmware();
    RunResult r = run({board("1-2", "loader", ",fault=slow:3000"), board("1-3", "loader", ",plug_at_ms=16000")},
                      "timeout 90 $Z --watch --count 2 UF " + firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds_package("1-3"));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n12 +S1-2 +ok .*\r\n13 +S1-3 +ok .*\r\n2 boards: 2 ok, 0 failed\r\n$")))
        << r.out;
}

// A board plugged in while its port's run is still going (the board before was pulled in the middle of
// its boot download) is taken when that run ends.
TEST_F(ManyBoards, WatchTakesABoardThatCameWhileItsPortWasBusy)
{
    std::string firmware = Firmware(SlowLoader(5000));
    RunResult r = run({board("1-2", "maskrom", ",swap_at_ms=1000")}, "timeout 90 $Z --watch --count 2 UF " + firmware);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(holds_package("1-2"));  // the second board
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n12 +failed .*\r\n12 +ok .*\r\n(.*\r\n)?2 boards: 1 ok, 1 failed\r\n$")))
        << r.out;
}

// Two watches on one bus: the board is flashed by one of them; the other says the board is busy and
// sends it nothing.
TEST_F(ManyBoards, TwoWatchesNeverFlashOneBoardTwice)
{
    std::string firmware = Firmware();
    RunResult r = run({board("1-2", "maskrom")}, "$Z --watch --count 1 UF " + firmware + " > a.txt & "
                                                 "$Z --watch --count 1 UF " + firmware + " > b.txt & wait");
    std::string both = read_file(m_dir.file("a.txt")) + read_file(m_dir.file("b.txt"));
    EXPECT_TRUE(holds_package("1-2"));
    EXPECT_NE(both.find("1 board: 1 ok, 0 failed\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("[12] The board is busy,nothing was done!\r\n1 board: 0 ok, 1 failed\r\n"), std::string::npos)
        << both;
    EXPECT_EQ(boot_download_runs(read_file(trace())), std::vector<std::string>{"1-2"});
}

// Text mode shows a serial number's control bytes as the log does, not as terminal commands.
TEST_F(ManyBoards, SummaryEscapesControlBytesOfSerials)
{
    RunResult r = run({"port=1-2,mode=loader,size=64M,serial=S\x1b]0;x\x07\x1b[2J,image=" + image("1-2")}, "$Z --all RID");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n12         S\\x1b]0;x\\x07\\x1b[2J ok "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}
