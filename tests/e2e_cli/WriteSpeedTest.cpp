// Boards with a write speed (write_mbps) under zentool-vdev: a write takes at least its size over the
// speed, and while one board is busy writing the others still answer at once.
#include <gtest/gtest.h>

#include <string>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class WriteSpeed : public BoardShellTest {
protected:
    std::string board(const std::string &port, const std::string &extra = "")
    {
        return "port=" + port + ",mode=loader,size=64M,serial=S" + port + extra + ",image=" + m_dir.file(port + ".img");
    }
};

// Only lower bounds: a loaded machine makes anything slower, never faster.
TEST_F(WriteSpeed, AWriteTakesAtLeastItsSizeOverTheSpeed)
{
    struct Case {
        const char *name;
        size_t bytes;
        unsigned mbps;
        std::string command;  // writes data.bin at LBA 0x800 of the board on 1-2
    };
    const std::string client = build_path("zentool-vdev-client");
    const Case cases[] = {
        {"zentool WL, many commands", 2u << 20, 4, "$Z WL 0x800 data.bin"},
        {"one command of 1 MiB", 1u << 20, 2, client + " write 1-2 0x800 data.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = Random("data.bin", c.bytes);
        RunResult r = run({board("1-2", ",write_mbps=" + std::to_string(c.mbps))},
                          "s=$(date +%s%N); " + c.command + " > out.txt || exit 10; e=$(date +%s%N); echo $(((e - s) / 1000))");
        ASSERT_EQ(r.status, 0) << r.out << r.err << read_file(m_dir.file("out.txt"));
        double seconds = std::stod(r.out) / 1e6;
        EXPECT_GE(seconds, static_cast<double>(c.bytes) / (c.mbps * 1e6)) << r.out;
        EXPECT_EQ(read_file_range(m_dir.file("1-2.img"), 0x800ull * 512, c.bytes), read_file(data));
    }
}

// Board A takes 8 MiB in one write command at 2 MB/s (over 4 s); board B's RID, started once A's write is
// under way, ends first. A vdev that waited out A's write in its loop would hold B's every request behind it.
TEST_F(WriteSpeed, AnotherBoardAnswersWhileOneIsWriting)
{
    std::string data = Random("data.bin", 8u << 20);
    std::string client = build_path("zentool-vdev-client");
    RunResult r = run({board("1-2", ",write_mbps=2"), board("1-3")},
                      "( " + client + " write 1-2 0x800 data.bin > a.out; echo A$? >> order ) &\n"
                      "i=0; until grep -q '^1-2 cbw op=15' " + trace() + "; do\n"
                      "  i=$((i+1)); [ $i -gt 1000 ] && exit 9; sleep 0.01\ndone\n"
                      "$Z -s 13 RID > b.out; echo B$? >> order\n"
                      "wait; cat order");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "B0\nA0\n") << read_file(m_dir.file("b.out"));
    EXPECT_NE(read_file(m_dir.file("b.out")).find("Flash ID:"), std::string::npos) << read_file(m_dir.file("b.out"));
    EXPECT_EQ(read_file_range(m_dir.file("1-2.img"), 0x800ull * 512, 8u << 20), read_file(data));
}

}  // namespace
