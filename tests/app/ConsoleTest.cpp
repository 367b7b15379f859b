/*
 * Checks the console's output by capturing stdout around calls: progress reports that rewrite
 * their own previous line, step prompts that also go to the process log, bit tables, hex dumps of
 * a sector, and the notes naming where failed-compare dumps were saved. Whether the last line
 * printed is a progress line of some kind is state the console keeps between calls, so cases reset
 * it with close_progress_line before capturing. The log and the host clock are process-wide
 * settings; each test that sets them puts them back before it returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/HostServices.hpp"
#include "console/Console.hpp"
#include "log/QXLog.hpp"
#include "support/CaptureStdout.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {
// What the console writes just before a progress line that replaces the one above it.
const std::string kUp = "\x1b[1A\x1b[2K";
}

// The first report prints a fresh line and every later report of the same kind rewrites it; the
// percent rounds down, so 199 of 200 shows 99%. A total of 0 shows 0%, and an unknown kind (9)
// prints nothing.
TEST(Console, ProgressLinesRewriteInPlace)
{
    CaptureStdout capture;
    progress_prompt(0, DOWNLOADIMAGE_PROGRESS, 200, 0, CALL_FIRST);
    progress_prompt(0, DOWNLOADIMAGE_PROGRESS, 200, 100, CALL_MIDDLE);
    progress_prompt(0, DOWNLOADIMAGE_PROGRESS, 200, 199, CALL_MIDDLE);
    progress_prompt(0, DOWNLOADIMAGE_PROGRESS, 200, 200, CALL_LAST);
    progress_prompt(0, ERASEUSERDATA_PROGRESS, 0, 0, CALL_FIRST);
    progress_prompt(0, static_cast<ENUM_PROGRESS_PROMPT>(9), 1, 1, CALL_FIRST);
    EXPECT_EQ(capture.finish(), "Download Image... (0%)\r\n" + kUp + "Download Image... (50%)\r\n" + kUp +
                                    "Download Image... (99%)\r\n" + kUp + "Download Image... (100%)\r\n" +
                                    " Erase Userdata partition... (0%)\r\n");
}

// Only the console's own progress line is rewritten: a later report with no progress line of its kind
// right above it starts a new line, so the text above survives.
TEST(Console, LaterReportsRewriteOnlyTheirOwnProgressLine)
{
    struct Case {
        const char *name;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"closing report right after a step prompt",
         [] {
             upgrade_prompt(0, ERASEFLASH_START, 0);
             progress_prompt(0, ERASEFLASH_PROGRESS, 10, 10, CALL_LAST);
             upgrade_prompt(0, ERASEFLASH_SUCCESS, 0);
         },
         "Erase Flash Start\r\nErase Flash... (100%)\r\nErase Flash Success\r\n"},
        {"middle report as the very first output",
         [] { progress_prompt(0, TESTDEVICE_PROGRESS, 4, 1, CALL_MIDDLE); }, "Test Device... (25%)\r\n"},
        {"report of another kind",
         [] {
             progress_prompt(0, DOWNLOADIMAGE_PROGRESS, 4, 4, CALL_FIRST);
             progress_prompt(0, CHECKIMAGE_PROGRESS, 4, 2, CALL_MIDDLE);
             progress_prompt(0, CHECKIMAGE_PROGRESS, 4, 4, CALL_LAST);
         },
         "Download Image... (100%)\r\nCheck Image... (50%)\r\n" + kUp + "Check Image... (100%)\r\n"},
        {"after an error banner",
         [] {
             progress_prompt(0, TESTDEVICE_PROGRESS, 4, 1, CALL_FIRST);
             print_error_banner("X");
             progress_prompt(0, TESTDEVICE_PROGRESS, 4, 2, CALL_MIDDLE);
         },
         "Test Device... (25%)\r\n\x1b[30;41mX\x1b[37;40m\r\nTest Device... (50%)\r\n"},
        {"after text printed elsewhere that closes the line",
         [] {
             progress_prompt(0, TESTDEVICE_PROGRESS, 4, 1, CALL_FIRST);
             close_progress_line();
             progress_prompt(0, TESTDEVICE_PROGRESS, 4, 4, CALL_LAST);
         },
         "Test Device... (25%)\r\nTest Device... (100%)\r\n"},
        {"erasing the progress line only when it is the last line",
         [] {
             progress_prompt(0, ERASEFLASH_PROGRESS, 4, 4, CALL_FIRST);
             erase_progress_line();
             printf("A\r\n");
             upgrade_prompt(0, RESETDEVICE_SUCCESS, 0);
             erase_progress_line();
             printf("B\r\n");
         },
         "Erase Flash... (100%)\r\n" + kUp + "A\r\nReset Device Success\r\nB\r\n"},
    };
    // Resetting first keeps one case's last line from turning the next case's first report into a
    // rewrite, and it runs before capture starts so its own output is not part of the expected
    // text.
    for (const Case &c : cases) {
        close_progress_line();
        CaptureStdout capture;
        c.run();
        EXPECT_EQ(capture.finish(), c.expected) << c.name;
    }
}

// A failing step is printed in error colours and an unknown prompt (16) prints nothing; the log
// gets the same four texts without colours, and an unknown prompt adds no line there either.
TEST(Console, UpgradePromptsPrintAndLog)
{
    TempDir dir;
    CQXLog log(dir.path(), "", true);
    set_process_log(&log);
    CaptureStdout capture;
    upgrade_prompt(0, DOWNLOADBOOT_FAIL, 0);
    upgrade_prompt(0, DOWNLOADBOOT_SUCCESS, 0);
    upgrade_prompt(0, static_cast<ENUM_UPGRADE_PROMPT>(16), 0);
    upgrade_prompt(0, LOWERFORMAT_START, 0);
    upgrade_prompt(0, SWITCHUSB3_SUCCESS, 0);
    std::string out = capture.finish();
    set_process_log(nullptr);
    EXPECT_EQ(out, "\x1b[30;41mDownload Boot Fail\x1b[37;40m\r\n"
                   "Download Boot Success\r\n"
                   " Lowerformat Device Start\r\n"
                   "Switch Usb3 Success\r\n");
    std::string logText;
    // The log file's name is not fixed, so every file in the folder is read.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        logText += read_file(entry.path().string());
    // Four lines, each "HH:MM:SS \t" + text + "\r\n".
    EXPECT_EQ(logText.size(), 4 * 10 + std::string("Download Boot FailDownload Boot Success Lowerformat Device "
                                                   "StartSwitch Usb3 Success").size() + 4 * 2);
    EXPECT_NE(logText.find("\tDownload Boot Fail\r\n"), std::string::npos);
}

// Rows of 16 are labelled by their four-digit row number; starting at index 5 leaves five
// two-character blanks, any nonzero byte prints as 1, and a row filled to its sixteenth bit is
// followed by an empty line.
TEST(Console, BitTable)
{
    const std::string header = "     0 1 2 3 4 5 6 7 8 9 a b c d e f\r\n";
    struct Case {
        std::vector<unsigned char> bits;
        unsigned int first;
        std::string expected;
    } cases[] = {
        {{1, 0, 7}, 5, header + "0000" + std::string(10, ' ') + " 1 0 1" + "\r\n"},
        {std::vector<unsigned char>(16, 1), 16, ""},
        {{0}, 0, header + "0000 0\r\n"},
    };
    // The second case: 16 set bits from index 16 fill row 1 completely.
    cases[1].expected = header + "0001";
    for (int i = 0; i < 16; ++i)
        cases[1].expected += " 1";
    cases[1].expected += "\r\n\r\n";
    for (const auto &c : cases) {
        CaptureStdout capture;
        print_bit_table(c.bits.data(), static_cast<unsigned int>(c.bits.size()), c.first);
        EXPECT_EQ(capture.finish(), c.expected);
    }
}

// Bytes 0 to 255 twice make 32 rows of 16: row numbers print as eight decimal digits (the last is
// 00000031), bytes as uppercase hex, and the text column shows printable bytes, including 0x20 as
// a space, and dots for the rest, so each row is 9 + 48 + 5 + 16 + 2 = 80 characters.
TEST(Console, HexDumpOfOneSector)
{
    std::vector<unsigned char> sector(512);
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<unsigned char>(i);
    CaptureStdout capture;
    print_buffer_hex(sector.data(), sector.size());
    std::string out = capture.finish();
    std::string firstRow = "00000000 ";
    for (int i = 0; i < 16; ++i) {
        char cell[4];
        snprintf(cell, sizeof(cell), "%02X ", i);
        firstRow += cell;
    }
    firstRow += "     ................\r\n";
    EXPECT_EQ(out.substr(0, firstRow.size()), firstRow);
    EXPECT_NE(out.find("00000002 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F       !\"#$%&'()*+,-./\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("\r\n00000031 "), std::string::npos);
    EXPECT_EQ(out.find("00000032"), std::string::npos);
    EXPECT_EQ(out.size(), 32u * (9 + 48 + 5 + 16 + 2));
}

// Where the two sides of a failed compare went follows the text that ends the step, once.
TEST(Console, StepEndsTellWhereCompareDumpsWent)
{
    // Both dumps in the same second, whatever the real clock does.
    static const HostClock kStill{[](unsigned int) {}, [] { return static_cast<time_t>(1700000000); }};
    // Saved so that the real clock is put back at the end and later tests are unaffected.
    const HostClock *previous = set_host_clock(&kStill);
    TempDir dir;
    CQXLog log(dir.path(), "", true);
    set_process_log(&log);
    log.SaveCompareDumps("a", "b", 1);
    // Taking the names clears the first pair, so only the second save below is left to be
    // reported.
    std::vector<std::string> names = log.TakeSavedDumps();
    ASSERT_EQ(names.size(), 2u);
    log.SaveCompareDumps("a", "b", 1);
    {
        CaptureStdout capture;
        upgrade_prompt(0, DOWNLOADFIRMWARE_START, 0);
        std::string start = capture.finish();
        EXPECT_EQ(start, "Download Firmware Start\r\n");
    }
    CaptureStdout capture;
    // The first failure reports both paths after its banner and clears them, so the second failure
    // prints its banner alone.
    upgrade_prompt(0, DOWNLOADFIRMWARE_FAIL, 0);
    upgrade_prompt(0, DOWNLOADFIRMWARE_FAIL, 0);
    std::string out = capture.finish();
    set_process_log(nullptr);
    set_host_clock(previous);
    // The second dump of the same second got the next number.
    std::string expectedFile = names[0].substr(0, names[0].size() - 9) + "-2_file.bin";
    std::string expectedFlash = names[1].substr(0, names[1].size() - 10) + "-2_flash.bin";
    EXPECT_EQ(out, "\x1b[30;41mDownload Firmware Fail\x1b[37;40m\r\nExpected data saved to " + expectedFile +
                       "\r\nData read back saved to " + expectedFlash +
                       "\r\n\x1b[30;41mDownload Firmware Fail\x1b[37;40m\r\n");
}
