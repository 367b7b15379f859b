// The JSON writer and reader of the machine-readable output: what the writer makes the reader takes
// back, bytes that are not UTF-8 never reach a line, and a cut or odd line yields nothing, not a crash.
#include <gtest/gtest.h>

#include "base/Json.hpp"

TEST(Json, WrittenObjectsReadBack)
{
    const std::string tricky = std::string("a\"b\\c\td\r\n\x01 \xC3\xA9 end");
    std::string line = JsonObject()
                           .add("type", "message")
                           .add("text", tricky)
                           .add("n", -5)
                           .add("big", 18446744073709551615ull)
                           .add("ok", true)
                           .add_raw("list", "[1,{\"x\":\"]\"}]")
                           .text();
    EXPECT_EQ(line, R"({"type":"message","text":"a\"b\\c\td\r\n\u0001 )" "\xC3\xA9" R"( end","n":-5,"big":18446744073709551615,"ok":true,"list":[1,{"x":"]"}]})");
    EXPECT_EQ(json_text(json_field(line, "text")), tricky);
    EXPECT_EQ(json_field(line, "n"), "-5");
    EXPECT_EQ(json_field(line, "ok"), "true");
    EXPECT_EQ(json_field(line, "list"), R"([1,{"x":"]"}])");
    EXPECT_EQ(json_field(line, "x"), "");  // only top-level fields
}

TEST(Json, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},                   // cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},   // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // four bytes, kept
        {"\x7F", "\"\\u007f\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_string(c.in), c.out);
}

TEST(Json, CutOrOddLinesYieldNothing)
{
    for (const char *line : {"", "{", "{\"type\"", "{\"type\":", "{\"type\":\"st", "{\"a\":[1,2", "[\"type\",1]",
                             "{\"type\":\"x\\", "{type:1}"})
        EXPECT_EQ(json_field(line, "type").size() <= std::string(line).size(), true) << line;
    EXPECT_EQ(json_field("{\"type\":\"st", "type"), "");
    EXPECT_EQ(json_field("{\"a\":[1,2", "a"), "");
    EXPECT_LE(json_text("\"\\u00").size(), 1u);  // a cut escape is dropped, nothing read past the end
    EXPECT_EQ(json_text("42"), "");
}
