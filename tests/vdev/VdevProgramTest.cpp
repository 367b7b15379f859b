// zentool-vdev end to end: boards served through umockdev to a plain libusb client.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.hpp"

using testsupport::build_path;
using testsupport::run_program;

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
    pid_t pid = fork();
    if (pid == 0) {
        std::string spec = board("1-7", "mode=loader,serial=SERVED");
        execl(vdev.c_str(), vdev.c_str(), "--device", spec.c_str(), "--serve", "--env-file", env.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // The file appears, written whole, once the boards are up.
    for (int i = 0; i < 600 && !testsupport::path_exists(env); ++i)
        usleep(50000);
    ASSERT_TRUE(testsupport::path_exists(env));
    testsupport::RunOptions options;
    std::ifstream in(env);
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.rfind("export ", 0), 0u) << line;
        size_t eq = line.find('=');
        options.env[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    EXPECT_EQ(options.env.count("UMOCKDEV_DIR"), 1u);
    EXPECT_NE(options.env["ASAN_OPTIONS"].find("verify_asan_link_order=0"), std::string::npos);
    for (int round = 0; round < 2; ++round) {
        auto r = run_program({client, "list"}, options);
        EXPECT_EQ(r.out, "1-7 1209:0110 bcd=0201 speed=3 serial=SERVED\n") << r.err;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(testsupport::path_exists(env));
}

}  // namespace
