// The program as a user runs it: usage, host words, exit status, and what it leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// The exact usage text, byte for byte with CRLF line ends, which a bare call, -h and -H must each
// print.
const char *const kUsage =
    "\r\n---------------------Tool Usage ---------------------\r\n"
    "Help:             H\r\n"
    "Version:          V\r\n"
    "Log:              LG\r\n"
    "------------------Upgrade Command ------------------\r\n"
    "ChooseDevice:\t\tCD\r\n"
    "ListDevice:\t\tLD\r\n"
    "SwitchDevice:\t\tSD\r\n"
    "UpgradeFirmware:\tUF <Firmware> [-noreset]\r\n"
    "VerifyFirmware:\t\tVF <Firmware>\r\n"
    "UpgradeLoader:\t\tUL <Loader> [-noreset] [FLASH|EMMC|SPINOR|SPINAND]\r\n"
    "DownloadImage:\t\tDI <-p|-b|-k|-s|-r|-m|-u|-t|-re image>\r\n"
    "DownloadBoot:\t\tDB <Loader>\r\n"
    "EraseFlash:\t\tEF <Loader|firmware>\r\n"
    "PartitionList:\t\tPL\r\n"
    "WriteSN:\t\tSN <serial number>\r\n"
    "ReadSN:\t\t\tRSN\r\n"
    "ReadComLog:\t\tRCL <File>\r\n"
    "CreateGPT:\t\tGPT <Input Parameter> <Output Gpt>\r\n"
    "SwitchStorage:\t\tSSD \r\n"
    "SwitchUSB3:\t\tSU3 \r\n"
    "ShowFirmwareInfo:\tSFI <Firmware> [entryNo]\r\n"
    "ExtractFirmware:\tEXF <Firmware|Loader> <Output Dir>\r\n"
    "CheckFirmware:\t\tCK <Firmware> [<Loader>]\r\n"
    "ReadRecords:\t\tREC <Store> [summary] [--csv|--jsonl] [--since T] [--until T] [--result R] [--serial S] [--port P]\r\n"
    "----------------Professional Command -----------------\r\n"
    "TestDevice:\t\tTD\r\n"
    "ResetDevice:\t\tRD [subcode]\r\n"
    "ResetPipe:\t\tRP [pipe]\r\n"
    "ReadCapability:\t\tRCB\r\n"
    "ReadFlashID:\t\tRID\r\n"
    "ReadFlashInfo:\t\tRFI\r\n"
    "ReadChipInfo:\t\tRCI\r\n"
    "ReadOTPChip:\t\tROC\r\n"
    "ReadSecureMode:\t\tRSM\r\n"
    "ReadLBA:\t\tRL  <BeginSec> <SectorLen> [File]\r\n"
    "WriteLBA:\t\tWL  <BeginSec> [SizeSec] <File>\r\n"
    "EraseLBA:\t\tEL  <BeginSec> <EraseCount> \r\n"
    "EraseBlock:\t\tEB <CS> <BeginBlock> <BlokcLen> [--Force]\r\n"
    "RunSystem:\t\tRUN <uboot_addr> <trust_addr> <boot_addr> <uboot> <trust> <boot>\r\n"
    "------------------Global Option ---------------------\r\n"
    "SelectDevice:\t\t-s <LocationID|SerialNo|usb:Bus-Port[.Port]> <Command>\r\n"
    "JsonOutput:\t\t--json <Command>\r\n"
    "AllDevices:\t\t--all <Command>\r\n"
    "WatchDevices:\t\t--watch [--count N] [--settle-ms N] <UF|UL|EF|DI|WL|DB>\r\n"
    "RecordBoards:\t\t--record <Store> <Command>\r\n"
    "SerialNumbers:\t\t--record <Store> --serials <File> <UF>\r\n"
    "StationPage:\t\t--http <[Address:]Port> [--http-token Token] <--all|--watch>\r\n"
    "-------------------------------------------------------\r\n\r\n";

// A private home so the runs never touch the real one.
struct Sandbox {
    // Serves as both HOME and the working directory, so anything a run writes to disk lands here,
    // where the bare-call test checks for it.
    TempDir dir;
    RunOptions options;
    Sandbox()
    {
        // The lg case expects this HOME followed by "/zentool/log/", so the log folder the program
        // reports follows the environment.
        options.env["HOME"] = dir.path();
        options.cwd = dir.path();
    }
    // Takes the arguments by value so it can put the binary's path in front as argv[0] without
    // touching the caller's list; being const, one sandbox serves every case of a test.
    RunResult run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), zentool_path());
        return run_program(args, options);
    }
};

// A run with no device ends in one of two outputs: this banner, which is wrapped in the same
// colour codes that print_error_banner uses, when the device search finds nothing, or kNoContext
// when the USB context cannot be entered at all, as on a machine without USB.
const char *const kNoDeviceBanner = "\x1b[30;41mNo found any qxusb device,please plug device in!\x1b[37;40m\r\n";
const char *const kNoContext = "failed to call context_enter!\r\n";

}  // namespace

// Besides printing usage with status 0, a call with no words must create nothing, not even a log
// folder, in the sandbox home and working directory.
TEST(CommandLine, BareCallPrintsUsageAndLeavesNothingBehind)
{
    Sandbox sandbox;
    RunResult result = sandbox.run({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.dir.path()));
}

// Help, version and log words are answered without any device search and with status 0; extra
// words after -H are ignored, the log word also answers in lower case, and a leading -s selector
// with its argument does not stop -v from being answered.
TEST(CommandLine, HostWordsAnswerWithoutDevice)
{
    Sandbox sandbox;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, kUsage},
        {{"-H", "extra", "args"}, kUsage},
        {{"-v"}, "Zentool v2.36\r\n"},
        {{"-V"}, "Zentool v2.36\r\n"},
        {{"lg"}, "Program Log will save in the " + sandbox.dir.path() + "/zentool/log/\r\n"},
        {{"-s", "123", "-v"}, "Zentool v2.36\r\n"},
    };
    // Each failure is tagged with the case's first word so a failing row can be found.
    for (const auto &c : cases) {
        RunResult result = sandbox.run(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
}

// Wrong argument counts exit with 255 and a message; SFI takes one or two arguments, and its entry
// number must be all digits, so "1x" and "0x" are refused; the words match in any case, and -s
// with a selector but no command gets the coloured invalid-command message.
TEST(CommandLine, HostWordArgumentCountsAreChecked)
{
    Sandbox sandbox;
    struct Case {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"SFI"}, "SFI command is invalid,please check help!\r\n"},
        {{"sfi", "a", "1", "2"}, "SFI command is invalid,please check help!\r\n"},
        {{"SFI", "a", "1x"}, "EntryNo is invalid,please check!\r\n"},
        {{"SFI", "a", "0x"}, "EntryNo is invalid,please check!\r\n"},
        {{"EXF", "a"}, "EXF command is invalid,please check help!\r\n"},
        {{"exf", "a", "b", "c"}, "EXF command is invalid,please check help!\r\n"},
        {{"GPT"}, "GPT command is invalid,please check help!\r\n"},
        {{"gpt", "a", "b", "c"}, "GPT command is invalid,please check help!\r\n"},
        {{"CK"}, "CK command is invalid,please check help!\r\n"},
        {{"ck", "a", "b", "c"}, "CK command is invalid,please check help!\r\n"},
        {{"-s", "1"}, "\x1b[30;41mCommand is invalid,please check help!\x1b[37;40m\r\n"},
        {{"-S", "abc"}, "\x1b[30;41mCommand is invalid,please check help!\x1b[37;40m\r\n"},
    };
    for (const auto &c : cases) {
        RunResult result = sandbox.run(c.args);
        EXPECT_EQ(result.status, 255) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
}

// Words that are not host words go on to the device search whatever their arguments: an
// overflowing number, "0x", a non-ASCII word, an empty word and an unknown -s selector all end the
// same way, with nothing on stderr.
TEST(CommandLine, DeviceWordsWithoutDeviceFailCleanly)
{
    Sandbox sandbox;
    // Odd inputs still reach the device search and nothing crashes; "H" is not the help word.
    std::vector<std::vector<std::string>> cases = {
        {"td"}, {"H"}, {"RL", "99999999999999999999999", "1"}, {"RL", "0x", "-"}, {"\xc3\xa9\xe2\x82\xac"},
        {"RD", "7"}, {"-s", "zz", "RFI"}, {"UF", "-noreset"}, {""},
    };
    for (const auto &args : cases) {
        RunResult result = sandbox.run(args);
        EXPECT_EQ(result.status, 255);
        // Either output passes, since which one appears depends on whether this machine has a USB
        // context.
        EXPECT_TRUE(result.out == kNoDeviceBanner || result.out == kNoContext) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST(CommandLine, ListWithoutDeviceCountsZero)
{
    Sandbox sandbox;
    RunResult result = sandbox.run({"ld"});
    // Only a missing USB context excuses the test; otherwise LD with no boards must report a count
    // of zero and exit with 0.
    if (result.out == kNoContext)
        GTEST_SKIP() << "no USB context on this machine";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "List of qxusb connected(0)\r\n");
}
