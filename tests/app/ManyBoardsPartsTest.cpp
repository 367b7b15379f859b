// The parts of a run of many boards that need no board: the reader of the children's lines, the JSON
// object check it passes them through, which ports get a new board, and the text mode sink's escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/WatchPorts.hpp"
#include "base/JsonCheck.hpp"
#include "base/LineSplitter.hpp"
#include "console/Output.hpp"
#include "support/CaptureStdout.hpp"

namespace {

std::vector<std::string> split(LineSplitter &splitter, const std::vector<std::string> &pieces, bool end)
{
    std::vector<std::string> lines;
    for (const std::string &piece : pieces)
        splitter.feed(piece, [&](const std::string &line) { lines.push_back(line); });
    if (end)
        splitter.finish();
    return lines;
}

}  // namespace

// Only lines whose end came are handed on: one cut by the end of the stream, or longer than the limit,
// is dropped whole, and the lines after an overlong one come through.
TEST(ChildLines, OnlyWholeLinesUnderTheLimitComeThrough)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        size_t dropped;
    } cases[] = {
        {"pieces", {"{\"a\":", "1}\n{\"b\"", ":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
        {"cut at the end", {"{\"a\":1}\n{\"b\":"}, {"{\"a\":1}"}, 1},
        {"empty line", {"\n"}, {""}, 0},
        {"overlong in one piece", {std::string(20, 'x') + "\nok\n"}, {"ok"}, 1},
        {"overlong over pieces", {std::string(10, 'x'), std::string(10, 'x'), "x\nok\n"}, {"ok"}, 1},
        {"exactly the limit", {std::string(16, 'y') + "\n"}, {std::string(16, 'y')}, 0},
        {"overlong and cut", {std::string(17, 'z')}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineSplitter splitter(16);
        EXPECT_EQ(split(splitter, c.pieces, true), c.lines);
        EXPECT_EQ(splitter.dropped(), c.dropped);
    }
}

TEST(ChildLines, JsonObjectCheck)
{
    struct Case {
        std::string text;
        bool object;
    } cases[] = {
        {R"({"type":"step","t":0.011,"ok":true,"n":null,"list":[1,-2e3,{"x":[]}]})", true},
        {"{}", true},
        {" {\"a\" : \"\\u00e9\\ud83d\\ude00\\n\"} ", true},
        {"{\"a\":\"\xc3\xa9\"}", true},
        {"{\"type\":\"message\",\"text\":\"cut", false},
        {"{\"a\":1", false},
        {"{\"a\":1}}", false},
        {"{\"a\":1}{\"b\":2}", false},
        {"[1]", false},
        {"\"text\"", false},
        {"", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\xc3\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},
        {"{\"a\":\"\\ud800\"}", false},
        {"{\"a\":\"\\x41\"}", false},
        {"{a:1}", false},
        {"{\"a\":tru}", false},
        {std::string(100, '[') + std::string(100, ']'), false},
        {"{\"a\":" + std::string(80, '[') + std::string(80, ']') + "}", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_json_object(c.text), c.object) << c.text;
}

// A board is started once per watch: back with the serial it last showed it is the same board however
// long it was away; a board that comes after the port was quiet long enough is new, and one that comes
// while its port's run goes on is started when that run ends.
TEST(WatchPortsTest, WhichBoardsAreStarted)
{
    using std::chrono::milliseconds;
    struct Look {
        int atMs;
        std::vector<WatchPorts::Seen> present;
        std::vector<std::string> started;  // what the look starts
        std::vector<std::string> ended;    // runs that end after the look
    };
    struct Case {
        const char *what;
        std::vector<Look> looks;
    } cases[] = {
        {"a board and its re-enumerations",
         {{0, {{"1-2", ""}}, {"1-2"}, {}},
          {250, {}, {}, {}},
          {500, {{"1-2", "S"}}, {}, {"1-2"}},
          {750, {{"1-2", "S"}}, {}, {}}}},
        {"back with its serial after a long time",
         {{0, {{"1-2", ""}}, {"1-2"}, {}},
          {500, {{"1-2", "S"}}, {}, {"1-2"}},
          {1000, {}, {}, {}},
          {60000, {{"1-2", "S"}}, {}, {}}}},
        {"a new board after the quiet time",
         {{0, {{"1-2", ""}}, {"1-2"}, {}},
          {500, {{"1-2", "S"}}, {}, {"1-2"}},
          {1000, {}, {}, {}},
          {3500, {{"1-2", ""}}, {"1-2"}, {}}}},
        {"a board swapped faster than the quiet time is the same",
         {{0, {{"1-2", "A"}}, {"1-2"}, {"1-2"}},
          {500, {}, {}, {}},
          {1500, {{"1-2", "B"}}, {}, {}}}},
        {"a new board while the port is busy waits for the run's end",
         {{0, {{"1-2", ""}}, {"1-2"}, {}},
          {500, {}, {}, {}},
          {3000, {{"1-2", ""}}, {}, {}},
          {3250, {{"1-2", ""}}, {}, {"1-2"}},
          {3500, {{"1-2", ""}}, {"1-2"}, {}}}},
        {"ports apart",
         {{0, {{"1-2", ""}, {"1-18", ""}}, {"1-2", "1-18"}, {"1-2"}},
          {250, {{"1-2", ""}, {"1-18", ""}}, {}, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WatchPorts ports(milliseconds(2000));
        WatchPorts::Clock::time_point zero{};
        for (const Look &look : c.looks) {
            SCOPED_TRACE(look.atMs);
            std::vector<std::string> ready = ports.look(look.present, zero + milliseconds(look.atMs));
            EXPECT_EQ(ready, look.started);
            for (const std::string &path : ready)
                ports.started(path);
            for (const std::string &path : look.ended)
                ports.ended(path);
        }
    }
}

// Text mode writes bytes from boards and files with their control bytes escaped, as the log does;
// the program's own escapes, tabs and line ends come through.
TEST(TerminalSink, EscapesControlBytesFromArguments)
{
    set_output_mode(OutputMode::Text);
    testsupport::CaptureStdout capture;
    out_printf("%-8s|%s|%c[2K%d%%\r\n", "S\x1b]0;x\x07", "a\tb\xff", 27, 5);
    out_puts("name\x1b[31m\r");
    out_record("x", JsonObject(), "SerialNo=\x1b[2J\r\n");
    out_printf("%s %s\r\n", "Download Image ok.", "caf\xc3\xa9");
    EXPECT_EQ(capture.finish(), "S\\x1b]0;x\\x07|a\tb\\xff|\x1b[2K5%\r\n"
                                "name\\x1b[31m\r\n"
                                "SerialNo=\\x1b[2J\r\n"
                                "Download Image ok. caf\xc3\xa9\r\n");
}
