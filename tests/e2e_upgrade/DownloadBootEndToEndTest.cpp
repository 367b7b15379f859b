// DB with the real zentool under zentool-vdev, with loaders written by zentool-pack: every entry
// arrives whole, the board comes back running the loader, and each refusal prints its texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/BootEntries.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// Compared byte for byte, the double space included; the modes that are not mask ROM (loader, msc)
// print this text wrapped in ANSI colour codes.
const std::string kRefused = "\x1b[30;41mThe  Device did not support this operation!\x1b[37;40m\r\n";
// The ANSI sequence moves the cursor up one line and clears it, so the outcome line that follows
// replaces "Download boot...".
const std::string kStarted = "Download boot...\r\n\x1b[1A\x1b[2K";

class DownloadBootEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the virtual board binary, every test here is skipped rather than failed.
        if (!path_exists(build_path("zentool-vdev")))
            GTEST_SKIP() << "zentool-vdev is not built";
    }

    // A file of size bytes that differ from entry to entry.
    std::string Payload(const std::string &name, size_t size)
    {
        // Byte i is (i * 13 + size) truncated to a char, so payloads of different sizes differ.
        // For size 4094, byte 0 is 0xFE and byte 1 is 11. Size 0 writes an empty file.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + size);
        write_file(m_dir.file(name), bytes);
        return m_dir.file(name);
    }

    std::string Pack(const std::string &out, const std::vector<std::string> &entries)
    {
        // Each entry stays as the caller gives it, a "--471" or "--472" flag then "name=file",
        // optionally with "@n".
        std::vector<std::string> argv{build_path("zentool-pack"), "loader", "-o", m_dir.file(out), "--chip", "ZT20"};
        argv.insert(argv.end(), entries.begin(), entries.end());
        RunResult result = run_program(argv);
        // Only an EXPECT, so a failed pack still returns the path; the later checks on the run
        // then fail.
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file(out);
    }

    // Runs a shell line with $Z standing for zentool, under one board.
    RunResult Run(const std::string &spec, const std::string &line)
    {
        // Removed first so TraceLines and Entries see only this run's lines, since the refusal
        // test runs several times in one directory.
        std::filesystem::remove(Trace());
        // The shell line runs inside zentool-vdev with one board whose storage is board.img; spec
        // supplies the remaining keys.
        std::vector<std::string> argv{build_path("zentool-vdev"), "--trace", Trace(), "--device",
                                      spec + ",image=" + m_dir.file("board.img"), "--", "/bin/sh", "-c", line};
        RunOptions options;
        // With HOME here, zentool's log lands under m_dir/zentool/log, which the refusal test
        // reads.
        options.env["HOME"] = m_dir.path();
        options.env["Z"] = zentool_path();
        options.cwd = m_dir.path();
        options.timeoutSeconds = 90;
        return run_program(argv, options);
    }

    std::string Trace() const { return m_dir.file("trace.txt"); }
    std::vector<std::string> TraceLines(const std::string &fragment) const
    {
        std::vector<std::string> lines;
        // A missing trace reads as empty, so no line matches.
        std::string text = path_exists(Trace()) ? read_file(Trace()) : std::string();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            if (line.find(fragment) != std::string::npos)
                lines.push_back(line);
            // A last line without a newline gives end == npos; substr then takes the rest and the
            // loop ends.
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    // "entry=471 size=4094 crc=ok" for every entry the board took.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> entries;
        for (const auto &line : TraceLines(" entry=")) {
            size_t at = line.find(" entry=");
            // Keeps the text from "entry=" up to " result". Without " result", the length wraps
            // around and the rest of the line is kept.
            entries.push_back(line.substr(at + 1, line.find(" result", at) - at - 1));
        }
        return entries;
    }

    TempDir m_dir;
};

TEST_F(DownloadBootEndToEnd, EveryEntryArrivesWholeAndASecondDownloadIsSkipped)
{
    // Seven entries, but the 0-byte one leaves no trace line, so six sizes are expected below.
    std::string loader = Pack("loader.bin", {"--471", "none=" + Payload("e0", 0) + "@50",
                                             "--471", "ddr=" + Payload("e4094", 4094),
                                             "--471", "odd=" + Payload("e4095", 4095) + "@3",
                                             "--471", "page=" + Payload("e4096", 4096),
                                             "--472", "usb=" + Payload("e10000", 10000) + "@2",
                                             "--472", "one=" + Payload("e1", 1),
                                             "--472", "tail=" + Payload("e300", 300)});
    // The second DB runs only if the first exits 0, and it prints "skip" because the board already
    // runs the loader.
    RunResult result = Run("port=1-2,mode=maskrom", "$Z DB " + loader + " && $Z DB " + loader);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kStarted + "Download boot ok.\r\nDownload boot...skip\r\n");
    // The 4095-byte entry carries one pad byte before its checksum.
    std::vector<std::string> sizes;
    for (const auto &entry : Entries())
        sizes.push_back(entry.substr(0, entry.find(" crc=")));
    EXPECT_EQ(sizes, (std::vector<std::string>{"entry=471 size=4094", "entry=471 size=4096", "entry=471 size=4096",
                                               "entry=472 size=10000", "entry=472 size=1", "entry=472 size=300"}));
    // Each arrived as the loader stores it.
    EXPECT_EQ(Entries(), expected_entry_lines(loader));
    auto attaches = TraceLines(" attach ");
    // One attach at start and one after the loader came up; the second DB sent no command block
    // (no " cbw " line) before skipping.
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_NE(attaches[1].find("mode=maskrom-loaded"), std::string::npos) << attaches[1];
    EXPECT_NE(attaches[1].find("serial=VB0001"), std::string::npos) << attaches[1];
    EXPECT_TRUE(TraceLines(" cbw ").empty());
}

// With a real board's times (the loader starts 600 ms after the last entry, then 800 ms off the bus) the
// port reset after the download meets a board that is away or about to leave, and the wait finds it back.
TEST_F(DownloadBootEndToEnd, ABoardWithRealTimingComesBackRunningTheLoader)
{
    std::string loader = Pack("loader.bin", {"--471", "ddr=" + Payload("e4094", 4094), "--472",
                                             "usb=" + Payload("e10000", 10000)});
    RunResult result = Run("port=1-2,mode=maskrom,timing=real", "$Z DB " + loader + " && $Z DB " + loader);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kStarted + "Download boot ok.\r\nDownload boot...skip\r\n");
    EXPECT_EQ(Entries(), expected_entry_lines(loader));
    auto attaches = TraceLines(" attach ");
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_NE(attaches[1].find("mode=maskrom-loaded"), std::string::npos) << attaches[1];
}

TEST_F(DownloadBootEndToEnd, RefusalsAndFailuresPrintTheirTexts)
{
    std::string loader = Pack("loader.bin", {"--471", "ddr=" + Payload("a", 700), "--472", "usb=" + Payload("b", 900)});
    // Flipping the low bit of the middle byte gives broken.bin, which is expected to fail with
    // err=-6 and the hash note.
    std::string bytes = read_file(loader);
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(m_dir.file("broken.bin"), bytes);
    // The same bytes under a .ldr name draw err=-4 and the rename note.
    std::filesystem::copy_file(loader, m_dir.file("loader.ldr"));

    struct Case {
        const char *spec;
        std::string file;
        std::string out;
    } cases[] = {
        {"mode=maskrom", "broken.bin",
         "\x1b[30;41mOpen loader failed(err=-6),exit download boot!\x1b[37;40m\r\n"
         "Note:wrong hash of loader,please check loader\r\n"},
        // A loader behind a path read as a package gets the loader rule, not the package's note.
        {"mode=maskrom", "loader.ldr",
         "\x1b[30;41mOpen loader failed(err=-4),exit download boot!\x1b[37;40m\r\n"
         "Note:loader file is read as loader only when its path contains .bin,please rename it\r\n"},
        {"mode=loader", "loader.bin", kRefused},
        {"mode=msc", "loader.bin", kRefused},
        {"mode=maskrom,fault=ctrl-stall:1", "loader.bin",
         kStarted + "Download boot failed!\r\nNote:please check ddr,please reset device and retry\r\n"},
        {"mode=maskrom,fault=ctrl-stall:2", "loader.bin",
         kStarted + "Download boot failed!\r\nNote:please check usb,please reset device and retry\r\n"},
    };
    for (const auto &c : cases) {
        RunResult result = Run(std::string("port=1-2,") + c.spec, "$Z DB " + m_dir.file(c.file));
        // Every refusal and failure exits 255.
        EXPECT_EQ(result.status, 255) << c.spec << " " << c.file;
        EXPECT_EQ(result.out, c.out) << c.spec << " " << c.file;
        // Only the 471 entry before a stalled 472 request arrives.
        std::vector<std::string> arrived = expected_entry_lines(loader);
        // Only a loader.bin case whose text names usb (ctrl-stall:2) keeps one entry. For example,
        // ctrl-stall:1 prints "ddr" and kRefused names neither, so both expect none.
        arrived.resize(c.file == "loader.bin" && c.out.find("usb") != std::string::npos ? 1 : 0);
        EXPECT_EQ(Entries(), arrived) << c.spec;
        // A single attach shows the board never came back as a loaded device.
        EXPECT_EQ(TraceLines(" attach ").size(), 1u) << c.spec;
    }
    std::string logs;
    // Run never clears the log directory, so these files hold the log of all six cases; each line
    // below is searched for anywhere, whatever the order.
    for (const auto &entry : std::filesystem::directory_iterator(m_dir.path() + "/zentool/log"))
        logs += read_file(entry.path().string());
    for (const char *line : {"\tError:download_boot->Fail to open loader,err=-6!\r\n",
                             "\tError:download_boot->Fail to open loader,err=-4!\r\n",
                             "\tERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(0)\r\n",
                             "\tERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(0)\r\n",
                             "\tError:download_boot->Fail to download boot,err=-4\r\n"})
        EXPECT_NE(logs.find(line), std::string::npos) << line;
}

}  // namespace
