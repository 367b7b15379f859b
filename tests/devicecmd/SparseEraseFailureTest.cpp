// The erases ahead of a sparse write failing under WL and DI: the command stops before the image's first
// write and says which erase failed, on the console and in the log.
#include "devicecmd/DeviceBench.hpp"

using testsupport::write_file;

namespace {

// The log's lines from the one that starts with first, without their time stamps.
std::string log_from(const std::string &log, const std::string &first)
{
    std::string lines;
    size_t at = 0;
    bool started = false;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? log.size() : end + 1;
        const size_t tab = line.find('\t');
        line = tab == std::string::npos ? line : line.substr(tab + 1);
        started = started || line.rfind(first, 0) == 0;
        if (started)
            lines += line;
    }
    return lines;
}

}  // namespace

TEST(SparseEraseFailure, WlAndDiStopAtTheFailedEraseAndNameIt)
{
    struct Case {
        const char *name;
        bool di;
        int failedErase;  // which erase command of the write fails: the image's sectors, then the tail
        std::string consoleTail;
        std::string logLines;
    } cases[] = {
        {"WL image sectors", false, 1,
         "Start to write image.simg at 0x2000...sparse\r\nStart to erase...0x2000,0x258\r\nerase sparse space error\r\n",
         "Info:write_sparse_lba->erase start, unsparse=0x00000258,partsize=0x00002000\r\n"
         "Error:write_sparse_lba->Fail to erase partition,err=-8\r\n"
         "Command mode out\r\n"},
        {"WL tail", false, 2,
         "Start to write image.simg at 0x2000...sparse\r\nStart to erase...0x2000,0x258\r\n"
         "erase sparse verity data error\r\n",
         "Info:write_sparse_lba->erase start, unsparse=0x00000258,partsize=0x00002000\r\n"
         "Error:write_sparse_lba->Fail to erase partition,err=-8\r\n"
         "Command mode out\r\n"},
        {"DI image sectors", true, 1,
         // The failure line stays: the final text replaces only a progress line of the writer's own.
         "Download boot start...(0x00002000)\r\ndownload_sparse_image failed, erase partition error\r\n"
         "Download Sparse image failed,Erase Partition failed\r\n",
         "Info:download_sparse_image->erase start, unsparse=0x00000258,partsize=0x00002000\r\n"
         "Error:download_sparse_image->Fail to erase partition,err=-8\r\n"
         "Error:download_sparse_image->Fail to erase partition\r\n"
         "Command mode out\r\n"},
        {"DI tail", true, 2,
         "Download boot start...(0x00002000)\r\ndownload_sparse_image failed, erase partition last error\r\n"
         "Download Sparse image failed,Erase Partition last failed\r\n",
         "Info:download_sparse_image->erase start, unsparse=0x00000258,partsize=0x00002000\r\n"
         "Error:download_sparse_image->Fail to erase partition,err=-8\r\n"
         "Error:download_sparse_image->Fail to erase verity part\r\n"
         "Command mode out\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBench bench;
        bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=00,fault=fail:0x25:" +
                  std::to_string(c.failedErase));
        const std::string raw = bench.dir.file("image.bin");
        const std::string image = bench.dir.file("image.simg");
        write_file(raw, byte_pattern(300 * 1024, 3));
        ASSERT_EQ(testsupport::run_program({"/usr/bin/img2simg", raw, image}).status, 0);
        write_file(bench.dir.file("parameter.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x2000(boot)\n");
        const std::vector<std::string> words =
            c.di ? std::vector<std::string>{"DI", "-p", bench.dir.file("parameter.txt"), "-boot", image}
                 : std::vector<std::string>{"WL", "0x2000", "0x2000", image};
        std::string log;
        const CommandOutcome outcome = bench.runLogged(words, log);
        EXPECT_FALSE(outcome.result);
        if (c.di) {
            EXPECT_EQ(outcome.out.rfind("directlba=0,first4access=0,gpt=0,env=0\r\n", 0), 0u) << outcome.out;
            ASSERT_GE(outcome.out.size(), c.consoleTail.size());
            EXPECT_EQ(outcome.out.substr(outcome.out.size() - c.consoleTail.size()), c.consoleTail);
        } else {
            EXPECT_EQ(outcome.out, c.consoleTail);
        }
        const std::string writer = c.di ? "download_sparse_image" : "write_sparse_lba";
        EXPECT_EQ(log_from(log, "Info:" + writer + "->erase start"), c.logLines);
        // Only DI's eight parameter copies were written, none of the image.
        EXPECT_EQ(bench.commands("15").size(), c.di ? 8u : 0u);
    }
}
