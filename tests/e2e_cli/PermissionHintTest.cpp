// The real zentool under zentool-vdev on a board whose device node the caller may not open, as on
// a machine without the udev rule: the command's own texts, then one line naming the board.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

const char *const kHint = "Hint: no permission to open the USB device 1209:0110 on bus 1 port 2; install the udev "
                          "rule 70-zentool.rules or run as root\r\n";

class PermissionHint : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
        // Root passes any mode bits; without the capability that lets it, it meets them as a user does.
        if (geteuid() == 0) {
            RunResult probe = run_program({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                           "/bin/true"});
            if (probe.status != 0)
                GTEST_SKIP() << "cannot drop the access-override capability: " << probe.err;
            m_prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
        }
    }

    // zentool with the arguments, under two boards: 1-2 with the given node access, 1-3 open.
    RunResult run(const std::string &access, std::vector<std::string> arguments)
    {
        std::vector<std::string> argv{build_path("zentool-vdev"),
                                      "--device",
                                      "port=1-2,mode=loader,node_access=" + access + ",image=" + m_dir.file("a.img"),
                                      "--device",
                                      "port=1-3,mode=loader,serial=OPEN1,image=" + m_dir.file("b.img"),
                                      "--"};
        argv.insert(argv.end(), m_prefix.begin(), m_prefix.end());
        argv.push_back(zentool_path());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 60;
        return run_program(argv, options);
    }

    TempDir m_dir;
    std::vector<std::string> m_prefix;
};

}  // namespace

TEST_F(PermissionHint, FollowsTheTextsOfACommandOnTheBoardAndOfTheListing)
{
    RunResult read = run("no", {"-s", "12", "RID"});
    EXPECT_EQ(read.status, 255);
    EXPECT_EQ(read.out, std::string("Read flash ID quit,Creating comm object failed!\r\n") + kHint);

    // The other board still works, and says nothing of the first.
    RunResult other = run("no", {"-s", "13", "RID"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out.find("Hint"), std::string::npos) << other.out;

    RunResult list = run("no", {"LD"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("LocationID=12\tMode=Loader\tSerialNo=\r\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.substr(list.out.size() - std::string(kHint).size()), kHint);
}

TEST_F(PermissionHint, NeverAppearsWhenTheNodeCanBeOpened)
{
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"-s", "12", "RID"},
                                                      std::vector<std::string>{"LD"}}) {
        RunResult result = run("yes", arguments);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out.find("Hint"), std::string::npos) << result.out;
    }
}
