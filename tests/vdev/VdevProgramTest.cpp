// zentool-vdev end to end: boards served through umockdev to a plain libusb client.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.hpp"

using testsupport::build_path;
using testsupport::run_program;
using testsupport::RunResult;

namespace {

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct VdevProgram : ::testing::Test {
    testsupport::TempDir dir;
    std::string vdev = build_path("zentool-vdev");
    std::string client = build_path("zentool-vdev-client");

    void SetUp() override
    {
        if (!testsupport::path_exists(vdev))
            GTEST_SKIP() << "zentool-vdev is not built (umockdev missing)";
    }
    std::string board(const std::string &port, const std::string &rest)
    {
        return "port=" + port + "," + rest + ",image=" + dir.file(port + ".img");
    }
    // A shell script run as the command under the boards, so several clients share one run.
    std::string script(const std::string &body)
    {
        std::string path = dir.file("run.sh");
        testsupport::write_file(path, "#!/bin/sh\nC=" + client + "\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Starts `zentool-vdev --serve` with the boards and waits for its env file; `options` gets the
    // clients' environment from it.
    pid_t serve(const std::vector<std::string> &specs, const std::string &env, testsupport::RunOptions &options,
                const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {vdev};
        for (const auto &spec : specs) {
            args.push_back("--device");
            args.push_back(spec);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--serve", "--env-file", env});
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(vdev.c_str(), argv.data());
            _exit(127);
        }
        // The file appears, written whole, once the boards are up.
        for (int i = 0; i < 600 && !testsupport::path_exists(env); ++i)
            usleep(50000);
        std::ifstream in(env);
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.rfind("export ", 0), 0u) << line;
            size_t eq = line.find('=');
            options.env[line.substr(7, eq - 7)] = line.substr(eq + 1);
        }
        return pid;
    }
    // Ends a --serve started above; true when it exited cleanly.
    static bool stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(VdevProgram, ListsEveryBoardWithItsIdentity)
{
    std::string trace = dir.file("trace.txt");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,serial=LDR1"), "--device",
                          board("1-3.2", "mode=maskrom"), "--device", board("2-1", "mode=msc,msc_pid=0xa2"),
                          "--trace", trace, "--", client, "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                       "1-2 1209:0110 bcd=0201 speed=3 serial=LDR1",
                                       "1-3.2 1209:0110 bcd=0200 speed=3 serial=",
                                       "2-1 1209:00a2 bcd=0200 speed=3 serial=VB0001",
                                   }));
    std::string lines = testsupport::read_file(trace);
    EXPECT_NE(lines.find("1-3.2 attach port=1-3.2 mode=maskrom vid=1209 pid=0110 bcd=0200"), std::string::npos);
}

TEST_F(VdevProgram, DataReachesTheBackingFileAndComesBack)
{
    std::string data(5 * 512, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    testsupport::write_file(dir.file("in.bin"), data);
    std::string run = script("$C write 1-2 2048 " + dir.file("in.bin") + " && $C read 1-2 2048 5 " +
                             dir.file("out.bin") + "\n");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,storage=emmc,size=16M"), "--", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::read_file(dir.file("out.bin")), data);
    std::string image = testsupport::read_file(dir.file("1-2.img"));
    ASSERT_EQ(image.size(), 16u << 20);
    EXPECT_EQ(image.substr(2048 * 512, data.size()), data);
}

TEST_F(VdevProgram, ClientsSeeTheBoardReenumerate)
{
    std::string run = script("$C reset 1-2 3 || exit 10\n$C wait 1-2 0200 || exit 11\n$C list\n$C ready 1-2\n");
    std::string trace = dir.file("trace.txt");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,unplug_ms=10,replug_ms=100"), "--trace", trace,
                          "--", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1-2 1209:0110 bcd=0200 speed=3 serial=\n"), std::string::npos) << r.out;
    std::string lines = testsupport::read_file(trace);
    EXPECT_NE(lines.find("reset=maskrom"), std::string::npos);
    EXPECT_NE(lines.find("1-2 detach port=1-2 reason=re-enumerate"), std::string::npos);
}

TEST_F(VdevProgram, ALoaderOfTwoEntriesPerStageWithLongDelaysStarts)
{
    testsupport::write_file(dir.file("a.bin"), std::string(3000, 'a'));
    testsupport::write_file(dir.file("b.bin"), std::string(9000, 'b'));
    // 150 ms between entries, as a loader's per-entry delays ask; then the loader must come up (the
    // boot ROM refuses LBA reads).
    std::string files = dir.file("a.bin") + " " + dir.file("b.bin");
    std::string run = script("$C entries 1-2 471 150 " + files + " || exit 10\n"
                             "$C entries 1-2 472 150 " + files + " || exit 11\n"
                             "for i in $(seq 100); do\n"
                             "  $C read 1-2 0 1 " + dir.file("out.bin") + " 2>/dev/null && exit 0\n  sleep 0.1\n"
                             "done\nexit 13\n");
    std::string trace = dir.file("trace.txt");
    auto r = run_program({vdev, "--device", board("1-2", "mode=maskrom"), "--trace", trace, "--", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
    std::string lines = testsupport::read_file(trace);
    // Both entries of each stage arrived whole, with the CRC-32 of what was sent.
    for (const char *entry : {"entry=471 size=3000 crc=ok crc32=", "entry=471 size=9000 crc=ok crc32=",
                              "entry=472 size=3000 crc=ok crc32=", "entry=472 size=9000 crc=ok crc32="})
        EXPECT_NE(lines.find(entry), std::string::npos) << entry << "\n" << lines;
    EXPECT_NE(lines.find("mode=maskrom-loaded"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("dropped-partial-entry"), std::string::npos) << lines;
}

TEST_F(VdevProgram, ABoardThatDropsOffMidTransferFailsTheTransferAndLeavesTheBus)
{
    testsupport::write_file(dir.file("in.bin"), std::string(4096, 'x'));
    std::string run = script("$C write 1-2 0 " + dir.file("in.bin") + "\necho write=$?\n$C gone 1-2 || exit 12\n$C list\n");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,fault=disconnect:0x15:1"), "--device",
                          board("1-3", "mode=loader,serial=STAYS"), "--", run});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("write=1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("1-2 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1-3 1209:0110 bcd=0201 speed=3 serial=STAYS"), std::string::npos) << r.out;
}

TEST_F(VdevProgram, AClientThatStopsReadingItsEventsLeavesTheBoardsServed)
{
    // The stopped client's event queue fills after a few resets; the testbed must drop its events,
    // not end, and the others must go on seeing their board come back.
    std::string run = script("$C wait 1-9 0200 20 & waiter=$!\n"
                             "sleep 0.5\nkill -STOP $waiter\n"
                             "for i in $(seq 10); do $C reset-wait 1-2 6 0201 >/dev/null || exit 10; done\n"
                             "kill -CONT $waiter\nkill $waiter\n$C list\n");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,unplug_ms=10"), "--", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1-2 1209:0110 bcd=0201 speed=3 serial=VB0001\n") << r.err;
}

TEST_F(VdevProgram, ABoardPluggedLaterAppearsToItsClients)
{
    std::string run = script("$C list\necho ---\n$C wait 1-3 0201 10 || exit 10\n$C list\n");
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader,serial=NOW"), "--device",
                          board("1-3", "mode=loader,serial=LATER,plug_at_ms=400"), "--", run});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1-2 1209:0110 bcd=0201 speed=3 serial=NOW\n---\n"
                     "1-3 1209:0110 bcd=0201 speed=3 serial=LATER\n1-2 1209:0110 bcd=0201 speed=3 serial=NOW\n")
        << r.err;
}

// libusb reaps until a reap finds nothing, after every completed URB; those reaps are answered in the
// client (the node's gate is shut), not by a round trip to zentool-vdev. 64 commands of three URBs each.
TEST_F(VdevProgram, AReapThatWouldFindNothingIsAnsweredInTheClient)
{
    testsupport::write_file(dir.file("in.bin"), std::string(1u << 20, 'z'));
    testsupport::RunOptions options;
    options.env["ZENTOOL_VDEV_STATS"] = "1";
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader"), "--", client, "write", "1-2", "0x800",
                          dir.file("in.bin"), "--chunk", "16"},
                         options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("submits=([0-9]+) reaps=([0-9]+) empty-reaps=([0-9]+)")))
        << r.err;
    EXPECT_GE(std::stoul(m[1]), 192u) << r.err;
    EXPECT_GE(std::stoul(m[2]), 192u) << r.err;
    EXPECT_LE(std::stoul(m[3]), 4u) << r.err;
    EXPECT_EQ(testsupport::read_file_range(dir.file("1-2.img"), 0x800ull * 512, 1u << 20), std::string(1u << 20, 'z'));
}

TEST_F(VdevProgram, ExitsWithTheCommandsStatusAndRefusesBadSpecs)
{
    auto r = run_program({vdev, "--device", board("1-2", "mode=loader"), "--", "/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(r.status, 7);
    auto bad = run_program({vdev, "--device", "port=1-2,mode=flying", "--", "/bin/true"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad value for mode"), std::string::npos) << bad.err;
    auto clash = run_program({vdev, "--device", board("1-2", "mode=loader"), "--device",
                              "port=1-2.1,mode=loader,image=" + dir.file("x.img"), "--", "/bin/true"});
    EXPECT_EQ(clash.status, 2);
    EXPECT_EQ(run_program({vdev, "--serve"}).status, 2);
}

TEST_F(VdevProgram, ServeKeepsBoardsUpForSeveralCommands)
{
    std::string env = dir.file("vdev.env");
    testsupport::RunOptions options;
    pid_t pid = serve({board("1-7", "mode=loader,serial=SERVED")}, env, options);
    ASSERT_TRUE(testsupport::path_exists(env));
    EXPECT_EQ(options.env.count("UMOCKDEV_DIR"), 1u);
    EXPECT_NE(options.env["ASAN_OPTIONS"].find("verify_asan_link_order=0"), std::string::npos);
    for (int round = 0; round < 2; ++round) {
        auto r = run_program({client, "list"}, options);
        EXPECT_EQ(r.out, "1-7 1209:0110 bcd=0201 speed=3 serial=SERVED\n") << r.err;
    }
    EXPECT_TRUE(stop(pid));
    EXPECT_FALSE(testsupport::path_exists(env));
}

// A client waiting for its board to come back keeps getting the bus's events while other clients
// start and end: each client has an event stream of its own.
TEST_F(VdevProgram, AWaitingClientSeesItsBoardComeBackWhileAnotherClientStarts)
{
    std::string env = dir.file("vdev.env");
    std::string trace = dir.file("trace.txt");
    testsupport::RunOptions options;
    pid_t pid = serve({board("1-2", "mode=loader,unplug_ms=10,replug_ms=100")}, env, options, {"--trace", trace});
    ASSERT_TRUE(testsupport::path_exists(env));
    // The waiter listens once an event socket of it is in the testbed; then a second client starts
    // (started alike, it opens its event socket on the same descriptor number), and a third resets
    // the board into mask ROM.
    std::string run = script("$C wait 1-2 0200 10 & W=$!\n"
                             "i=0; until ls \"$UMOCKDEV_DIR\" | grep -q '^event'; do\n"
                             "  i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05\ndone\n"
                             "$C list >/dev/null & wait $! || exit 10\n"
                             "$C reset 1-2 3 >/dev/null & wait $! || exit 11\n"
                             "wait $W; echo waiter=$?\n");
    auto r = run_program({run}, options);
    EXPECT_TRUE(stop(pid));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "waiter=0\n") << r.err;
    std::string lines = testsupport::read_file(trace);
    EXPECT_NE(lines.find("reset=maskrom"), std::string::npos) << lines;
    EXPECT_NE(lines.find("1-2 attach port=1-2 mode=maskrom"), std::string::npos) << lines;
}

// The same with the real zentool: UL from mask ROM waits for the board to come back running its
// loader while a second zentool lists the boards (the board starts the loader 2 s after the download,
// long after LD is done).
TEST_F(VdevProgram, ZentoolUpgradingFromMaskRomSeesItsBoardBackWhileAnotherZentoolLists)
{
    for (const auto &[name, size] : std::vector<std::pair<std::string, size_t>>{
             {"ddr.bin", 1800}, {"usb.bin", 6000}, {"data.bin", 3000}, {"boot.bin", 20000}})
        testsupport::write_file(dir.file(name), std::string(size, static_cast<char>(size / 7)));
    RunResult packed = run_program({build_path("zentool-pack"), "loader", "-o", dir.file("loader.bin"), "--chip",
                                    "0x20", "--471", "ddr=" + dir.file("ddr.bin"), "--472", "usb=" + dir.file("usb.bin"),
                                    "--entry", "FlashData=" + dir.file("data.bin"), "--entry",
                                    "FlashBoot=" + dir.file("boot.bin")});
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string env = dir.file("vdev.env");
    std::string trace = dir.file("trace.txt");
    testsupport::RunOptions options;
    pid_t pid = serve({board("1-2", "mode=maskrom,boot_start_ms=2000")}, env, options, {"--trace", trace});
    ASSERT_TRUE(testsupport::path_exists(env));
    options.env["HOME"] = dir.path();
    options.env["Z"] = testsupport::zentool_path();
    options.cwd = dir.path();
    options.timeoutSeconds = 120;
    std::string run = script("$Z UL " + dir.file("loader.bin") + " > ul.out & U=$!\n"
                             "i=0; until ls \"$UMOCKDEV_DIR\" | grep -q '^event'; do\n"
                             "  i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05\ndone\n"
                             "$Z LD > ld.out & wait $! || exit 10\n"
                             "wait $U; echo ul=$?\n");
    auto r = run_program({run}, options);
    EXPECT_TRUE(stop(pid));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string ul = testsupport::read_file(dir.file("ul.out"));
    EXPECT_EQ(r.out, "ul=0\n") << ul;
    EXPECT_NE(ul.find("Wait For Maskrom Success\r\n"), std::string::npos) << ul;
    EXPECT_NE(ul.find("Upgrade loader ok.\r\n"), std::string::npos) << ul;
    EXPECT_NE(testsupport::read_file(dir.file("ld.out")).find("Mode=Maskrom"), std::string::npos);
    EXPECT_NE(testsupport::read_file(trace).find("1-2 attach port=1-2 mode=maskrom-loaded"), std::string::npos);
}

// Eight clients on eight boards of one testbed, each resetting its board and waiting in the same
// process for it to come back, twenty rounds.
TEST_F(VdevProgram, EightClientsEachSeeTheirOwnBoardComeBackAfterAReset)
{
    std::string env = dir.file("vdev.env");
    std::string trace = dir.file("trace.txt");
    std::vector<std::string> specs;
    std::string ports;
    for (int n = 1; n <= 8; ++n) {
        std::string port = "1-" + std::to_string(n);
        specs.push_back(board(port, "mode=loader,unplug_ms=100"));
        ports += " " + port;
    }
    testsupport::RunOptions options;
    pid_t pid = serve(specs, env, options, {"--trace", trace});
    ASSERT_TRUE(testsupport::path_exists(env));
    // A round that fails ends the run (each failure waits out its 30 s).
    std::string run = script("back=0\n"
                             "for round in $(seq 20); do\n"
                             "  pids=\n"
                             "  for p in" + ports + "; do $C reset-wait $p 6 0201 >/dev/null & pids=\"$pids $!\"; done\n"
                             "  for w in $pids; do wait $w && back=$((back+1)); done\n"
                             "  [ $back -eq $((round*8)) ] || break\n"
                             "done\n"
                             "echo back=$back\n");
    auto r = run_program({run}, options);
    EXPECT_TRUE(stop(pid));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "back=160\n") << r.err;
    std::string lines = testsupport::read_file(trace);
    for (int n = 1; n <= 8; ++n) {
        std::string detach = "1-" + std::to_string(n) + " detach port=1-" + std::to_string(n) + " reason=re-enumerate";
        size_t count = 0;
        for (size_t at = lines.find(detach); at != std::string::npos; at = lines.find(detach, at + 1))
            ++count;
        EXPECT_EQ(count, 20u) << detach;
    }
}

}  // namespace
