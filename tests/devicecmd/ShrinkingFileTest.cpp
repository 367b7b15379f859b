// A file cut short while WL or DI streams it: the command fails, never reports success.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "base/Config.hpp"
#include "comm/UsbApi.hpp"
#include "devicecmd/DeviceBench.hpp"
#include "log/QXLog.hpp"
#include "support/ForwardingUsb.hpp"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// Passes every call on to the in-process bus and runs a hook when the N-th write-LBA command block goes
// out: the piece it carries has been read from the file, the next one has not.
class WriteHook final : public testsupport::ForwardingUsb {
public:
    WriteHook(int nth, std::function<void()> hook) : ForwardingUsb(usb_api()), m_nth(nth), m_hook(std::move(hook))
    {
        m_previous = set_usb_api(this);
    }
    ~WriteHook() override { set_usb_api(m_previous); }

    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeoutMs) override
    {
        bool writeCommand = !(endpoint & 0x80) && length == 31 && memcmp(data, "USBC", 4) == 0 && data[15] == 0x15;
        if (writeCommand && ++m_writes == m_nth)
            m_hook();
        return ForwardingUsb::bulk_transfer(handle, endpoint, data, length, transferred, timeoutMs);
    }

private:
    UsbApi *m_previous = nullptr;
    int m_nth;
    int m_writes = 0;
    std::function<void()> m_hook;
};

}  // namespace

TEST(ShrinkingFile, WlAndDiEndWithAnErrorWhenTheFileIsCutWhileRead)
{
    struct Case {
        const char *name;
        std::vector<std::string> words;  // "FILE" stands for the image
        int nth;                         // the write after which the file is cut
        size_t cutTo;
        std::string consoleTail;
        std::string logLines;
        bool sparse = false;  // the image is img2simg's form of the same bytes
    } cases[] = {
        // Cut inside the next 64 KiB piece: a short read.
        {"plain", {"WL", "0x100", "FILE"}, 1, 100000, "Failed to read data from file,errno=0!\r\n",
         "Error:write_lba->Fail to read data from file in write step,err=0,read=65536,ret=34464\r\n"
         "Error:write_lba->File ended early,read 100000 of 307200 bytes\r\n"},
        // Cut where the written part ends: the next read gets nothing at all.
        {"plain at a piece end", {"WL", "0x100", "-1", "FILE"}, 2, 131072, "Failed to read data from file,errno=0!\r\n",
         "Error:write_lba->Fail to read data from file in write step,err=0,read=65536,ret=0\r\n"
         "Error:write_lba->File ended early,read 131072 of 307200 bytes\r\n"},
        // DI in 16 KiB chunks (band 0).
        {"DI image", {"DI", "-p", "PARAM", "-boot", "FILE"}, 8 + 1, 20000,
         "Read data from file failed in writing,exit download image!\r\n",
         "Error:download_image->Fail to read data from file in write step,err=0,read=16384,ret=3616\r\n"
         "Error:download_image->File ended early,read 20000 of 307200 bytes\r\n"},
        // Sparse: the cut falls inside the one raw chunk; the console says so after "erase done".
        {"WL sparse", {"WL", "0x100", "-1", "FILE"}, 1, 70000,
         "Write LBA from file (21%)\r\nFailed to read data from file,errno=0!\r\n",
         "Info:write_sparse_lba->start to write sparse, total_chunk=1\r\nError:EatSparseData failed,err=0\r\n", true},
        {"DI sparse", {"DI", "-p", "PARAM", "-boot", "FILE"}, 8 + 1, 20000,
         "Download Sparse image failed,err=0,read file: FILE\r\n",
         "Info:download_sparse_image->start to write sparse, total_chunk=1\r\nError:EatSparseData failed,err=0\r\n",
         true},
    };
    for (const Case &c : cases) {
        DeviceBench bench;
        bench.add("port=1-2,mode=loader,storage=emmc,size=16M,capability=00");
        std::string file = bench.dir.file("image.bin");
        write_file(file, byte_pattern(300 * 1024, 3));
        if (c.sparse) {
            ASSERT_EQ(testsupport::run_program({"/usr/bin/img2simg", file, file + ".simg"}).status, 0);
            std::filesystem::rename(file + ".simg", file);
        }
        write_file(bench.dir.file("parameter.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x2000@0x2000(boot)\n");
        std::vector<std::string> words;
        for (const std::string &w : c.words)
            words.push_back(w == "FILE" ? file : w == "PARAM" ? bench.dir.file("parameter.txt") : w);
        WriteHook hook(c.nth, [&] { ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(c.cutTo)), 0); });
        std::string log;
        const CommandOutcome outcome = bench.runLogged(words, log);
        EXPECT_FALSE(outcome.result) << c.name;
        std::string tail = c.consoleTail;
        if (size_t at = tail.find("FILE"); at != std::string::npos)
            tail.replace(at, 4, file);
        EXPECT_TRUE(outcome.out.size() >= tail.size() &&
                    outcome.out.compare(outcome.out.size() - tail.size(), tail.size(), tail) == 0)
            << c.name << "\n" << outcome.out;
        EXPECT_EQ(outcome.out.find("file (100%)"), std::string::npos) << c.name << "\n" << outcome.out;
        EXPECT_EQ(outcome.out.find("file...(100%)"), std::string::npos) << c.name << "\n" << outcome.out;
        // Each log line carries a time stamp; compare what follows it.
        size_t at = log.find(c.logLines.substr(0, c.logLines.find('\n') + 1));
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << log;
        std::string second = c.logLines.substr(c.logLines.find('\n') + 1);
        EXPECT_NE(log.find(second, at), std::string::npos) << c.name << "\n" << log;
    }
}
