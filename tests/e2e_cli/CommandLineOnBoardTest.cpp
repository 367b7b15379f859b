// The real zentool under zentool-vdev: argument errors never reach the board, handlers print
// byte for byte what they read, and the log records the dispatcher's steps.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class CommandLineOnBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    RunResult run(const std::string &spec, const std::vector<std::string> &arguments, const std::string &input = "")
    {
        std::filesystem::remove(trace());
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", trace(), "--device",
                                      spec + ",image=" + m_dir.file("board.img"), "--", zentool_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunOptions options;
        options.env["HOME"] = m_dir.path();
        options.cwd = m_dir.path();
        options.stdinText = input;
        options.timeoutSeconds = 60;
        return run_program(argv, options);
    }

    std::string trace() const { return m_dir.file("trace.txt"); }
    size_t commands_on_wire() const
    {
        std::string text = read_file(trace());
        size_t count = 0;
        for (size_t at = text.find("cbw op="); at != std::string::npos; at = text.find("cbw op=", at + 1))
            ++count;
        return count;
    }
    std::string logs() const
    {
        std::string text;
        std::string dir = m_dir.path() + "/zentool/log";
        if (std::filesystem::is_directory(dir))
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                text += read_file(entry.path().string());
        return text;
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(CommandLineOnBoard, ArgumentErrorsNeverReachTheBoard)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"RD", "7"}, "Subcode is invalid,please check!"},
        {{"rd", "1", "2"}, "Parameter of [RD] command is invalid,please check help!"},
        {{"SSD", "11"}, "storage no is invalid,please check!"},
        {{"SN"}, "Parameter of [SN] command is invalid,please check help!"},
        {{"DB"}, "No found loader item from config!"},
        {{"UF"}, "No found firmware item from config!"},
        {{"RF", "x", "1"}, "Begin is invalid,please check!"},
        {{"RF", "1", "0x"}, "Length is invalid,please check!"},
        {{"WL", "1"}, "Parameter of [WL] command is invalid,please check help!"},
        {{"WL", "1", "-", "f"}, "Size is invalid,please check!"},
        {{"RL", "1", "\xc3\xa9"}, "Len is invalid,please check!"},
        {{"EL", "1"}, "Parameter of [EL] command is invalid,please check help!"},
        {{"EL", "1", "2x"}, "EraseCount is invalid,please check!"},
        {{"RCL"}, "Parameter of [RCL] command is invalid,please check help!"},
        {{"RUN", "1", "2", "z", "a", "b", "c"}, "Address of boot is invalid,please check!"},
        {{"DI"}, "Parameter of [DI] command is invalid,please check help!"},
        {{"H"}, "command is invalid,please press zentool -h to check usage!"},
    };
    for (const auto &c : cases) {
        RunResult result = run("port=1-2,mode=loader", c.args);
        EXPECT_EQ(result.status, 255) << c.args[0];
        EXPECT_EQ(result.out, std::string(c.message) + "\r\n") << c.args[0];
        EXPECT_EQ(commands_on_wire(), 0u) << c.args[0];
    }
    // Every one of them was a device command: each logged its way out.
    std::string log = logs();
    size_t outs = 0;
    for (size_t at = log.find("\tCommand mode out\r\n"); at != std::string::npos;
         at = log.find("\tCommand mode out\r\n", at + 1))
        ++outs;
    EXPECT_EQ(outs, std::size(cases));
    EXPECT_NE(log.find("\tCurrent Device Location ID:12\r\n"), std::string::npos);
}

TEST_F(CommandLineOnBoard, ReadOutsByteForByte)
{
    RunResult result = run("port=1-2,mode=loader,storage=emmc,size=32M,block_sectors=1024,page_sectors=4,"
                           "ecc_bits=24,access_time=40,lba_factor=8,cs_mask=0x03",
                           {"RFI"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Flash Info:\r\n\tFlash Size: 32MB,value=0x10000\r\n\tBlock Size: 512KB,value=1024\r\n"
                          "\tPage Size: 2KB,value=4\r\n\tECC Bits: 24\r\n\tAccess Time: 40\r\n"
                          "\tLBA Size: 8,value=208\r\n\tFlash CS: <0> <1> \r\n");

    result = run("port=1-2,mode=loader,capability=05 00 00 00 00 00 00 01", {"rcb"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Capability:05 00 00 00 00 00 00 01 \r\nDirect LBA:\tenabled\r\n"
                          "First 4m Access:\tenabled\r\nRead Com Log:\tenabled\r\n");

    result = run("port=1-2,mode=msc", {"TD"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n");
    EXPECT_EQ(commands_on_wire(), 0u);
}

TEST_F(CommandLineOnBoard, StoragePromptReadsStandardInput)
{
    std::string board = m_dir.file("board.ini");
    write_file(board, "mode = loader\ncapability = 00 02\n[storage]\nstorage = emmc\nsize = 4M\n[storage]\n"
                      "storage = nor\nsize = 1M\nimage = " + m_dir.file("nor.img") + "\n");
    RunResult result = run("port=1-2,file=" + board, {"SSD"}, "5\n");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("No=2\tEMMC(*)\r\n"), std::string::npos);
    EXPECT_EQ(result.out.substr(result.out.size() - 19), "Switch SPINOR ok.\r\n");

    // End of input quits without switching.
    result = run("port=1-2,file=" + board, {"SSD"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out.substr(result.out.size() - 34), "Input No to switch,Quit press <Q>:");
}
