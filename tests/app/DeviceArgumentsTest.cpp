// Argument checks of the device words: each error prints its message and stops before the handler.
#include <gtest/gtest.h>

#include "app/CommandTable.hpp"
#include "base/Config.hpp"
#include "support/CaptureStdout.hpp"

using testsupport::CaptureStdout;

namespace {

// The three things a run of one word yields: whether run_device_command knew the word, what it
// returned, and everything written to stdout.
struct Outcome {
    bool recognised;
    bool result;
    std::string out;
};

// Puts "zentool" in front so the word sits at args[1]; the zeroed device stands for a board that
// was never opened, and the context refers to both locals, which outlive the call.
Outcome run_word(const std::vector<std::string> &wordAndArgs)
{
    std::vector<std::string> args{"zentool"};
    args.insert(args.end(), wordAndArgs.begin(), wordAndArgs.end());
    STRUCT_QXUSB_DEVICE device{};
    DeviceCommandContext context{args, device};
    Outcome outcome{};
    CaptureStdout capture;
    outcome.result = run_device_command(args[1], context, &outcome.recognised);
    outcome.out = capture.finish();
    return outcome;
}

}  // namespace

TEST(DeviceArguments, ErrorsStopBeforeTheHandler)
{
    // config_table is process-wide and may still hold items from other tests; emptied, it makes
    // DB, EF, UL and UF fail on their missing loader or firmware item.
    config_table().clear();
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"RD", "7"}, "Subcode is invalid,please check!"},
        {{"RD", "1x"}, "Subcode is invalid,please check!"},
        {{"RD", "-1"}, "Subcode is invalid,please check!"},
        {{"RD", "1", "2"}, "Parameter of [RD] command is invalid,please check help!"},
        {{"RP", "3"}, "Pipe is invalid,please check!"},
        {{"RP", "x"}, "Pipe is invalid,please check!"},
        {{"RP", "0", "1"}, "Parameter of [RP] command is invalid,please check help!"},
        {{"SSD", "one"}, "storage no is invalid,please check!"},
        {{"SN"}, "Parameter of [SN] command is invalid,please check help!"},
        {{"SN", "a", "b"}, "Parameter of [SN] command is invalid,please check help!"},
        {{"DB"}, "No found loader item from config!"},
        {{"EF"}, "No found loader item from config!"},
        {{"UL"}, "No found loader item from config!"},
        {{"UF"}, "No found firmware item from config!"},
        {{"RF", "1"}, "Parameter of [RF] command is invalid,please check help!"},
        {{"RF", "1", "2", "f", "x"}, "Parameter of [RF] command is invalid,please check help!"},
        {{"RF", "x", "2"}, "Begin is invalid,please check!"},
        {{"RF", "x", "y"}, "Begin is invalid,please check!"},
        {{"RF", "1", "0x"}, "Length is invalid,please check!"},
        {{"WL", "1"}, "Parameter of [WL] command is invalid,please check help!"},
        {{"WL", "b", "file"}, "Begin is invalid,please check!"},
        {{"WL", "1", "s", "file"}, "Size is invalid,please check!"},
        {{"RL", "1"}, "Parameter of [RL] command is invalid,please check help!"},
        {{"RL", "-", "1"}, "Begin is invalid,please check!"},
        {{"RL", "1", "1.5"}, "Len is invalid,please check!"},
        {{"EL", "1"}, "Parameter of [EL] command is invalid,please check help!"},
        {{"EL", "1", "2", "3"}, "Parameter of [EL] command is invalid,please check help!"},
        {{"EL", "x", "2"}, "BeginSec is invalid,please check!"},
        {{"EL", "1", "x"}, "EraseCount is invalid,please check!"},
        {{"RCL"}, "Parameter of [RCL] command is invalid,please check help!"},
        {{"RCL", "a", "b"}, "Parameter of [RCL] command is invalid,please check help!"},
        {{"RUN", "1", "2", "3", "a", "b"}, "Parameter of [RUN] command is invalid,please check help!"},
        {{"RUN", "u", "2", "3", "a", "b", "c"}, "Address of uboot is invalid,please check!"},
        {{"RUN", "1", "t", "3", "a", "b", "c"}, "Address of trust is invalid,please check!"},
        {{"RUN", "1", "2", "b", "a", "b", "c"}, "Address of boot is invalid,please check!"},
        {{"DI"}, "Parameter of [DI] command is invalid,please check help!"},
    };
    for (const auto &c : cases) {
        Outcome outcome = run_word(c.args);
        EXPECT_TRUE(outcome.recognised) << c.args[0];
        EXPECT_FALSE(outcome.result) << c.args[0];
        // The argument count is streamed as well, since several cases share a first word.
        EXPECT_EQ(outcome.out, std::string(c.message) + "\r\n") << c.args[0] << " " << c.args.size();
    }
}

TEST(DeviceArguments, UnknownWordIsNotRecognised)
{
    // LD is answered by the program elsewhere, as the command-line test shows, and the others have
    // no handler; none of them is recognised here or prints anything.
    for (const char *word : {"H", "CD", "EB", "", "LD"}) {
        Outcome outcome = run_word({word});
        EXPECT_FALSE(outcome.recognised) << word;
        EXPECT_EQ(outcome.out, "") << word;
    }
}
