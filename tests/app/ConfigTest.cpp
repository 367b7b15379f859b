/*
 * Tests how config.ini text becomes a table of name and value items and how the helpers read that
 * table. Each case writes its text to a temporary file, parse_config_file fills the table, and
 * pairs turns the fixed-size item fields into strings for comparison. Flag keys are read into
 * ProcessSettings, device ids are read and removed from the table, and find_config_item is checked
 * against the process-wide config_table, which the last test clears again because other tests
 * share it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/ConfigFile.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// The file lives only inside this call; a parse failure is recorded by EXPECT_TRUE, but the table
// is still returned so the caller's checks run too.
std::vector<STRUCT_CONFIG_ITEM> parse(const std::string &text)
{
    TempDir dir;
    write_file(dir.file("config.ini"), text);
    std::vector<STRUCT_CONFIG_ITEM> table;
    EXPECT_TRUE(parse_config_file(dir.file("config.ini"), table));
    return table;
}

// Builds a std::string from each item's fields so that whole tables compare with == and print on
// failure.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<STRUCT_CONFIG_ITEM> &table)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &item : table)
        out.emplace_back(item.itemName, item.itemValue);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Spaces around names and values are trimmed but a leading tab is kept; lines with an empty name
// or value, with no '=', or starting with '#' are dropped; the split is at the first '='; only a
// final "\r\n" is stripped, so "1\r\r\n" keeps one '\r'; the file for the last case stops at the
// embedded NUL, because c.text converts to a std::string that ends there.
TEST(ConfigFile, LineRules)
{
    struct Case {
        const char *text;
        Pairs expected;
    } cases[] = {
        {"  loader  =  /a/b.bin  \r\n", {{"loader", "/a/b.bin"}}},
        {"loader=\nx\n=value\n#loader=/c\n", {}},
        {"\tloader=/x\n", {{"\tloader", "/x"}}},
        {"a=b=c\n", {{"a", "b=c"}}},
        {"a=1\n\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1\r\r\n", {{"a", "1\r"}}},
        {"a=1\0b=2\n", {{"a", "1"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pairs(parse(c.text)), c.expected) << c.text;
}

// A 30-character name keeps its first 20 characters and a 300-character value keeps its first 256.
TEST(ConfigFile, FieldsAreCutToTheirLength)
{
    auto table = parse(std::string(30, 'k') + "=" + std::string(300, 'v') + "\n");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(std::string(table[0].itemName), std::string(20, 'k'));
    EXPECT_EQ(std::string(table[0].itemValue), std::string(256, 'v'));
}

// A file that cannot be opened gives false and leaves the table's one existing item in place.
TEST(ConfigFile, MissingFileIsFalseAndKeepsTable)
{
    std::vector<STRUCT_CONFIG_ITEM> table(1);
    EXPECT_FALSE(parse_config_file("/nonexistent/config.ini", table));
    EXPECT_EQ(table.size(), 1u);
}

// With no key, rb_check_off reads as true and the band as 0; only "true" in any case counts as
// true, and the first of two lines wins. Bands 8 and 12 are kept, with a leading 0 reading as
// octal (so 010 is 8) and trailing letters ignored (so 12a is 12), while 16 (written 0x10) and 11
// both become 6.
TEST(ConfigFile, FlagKeys)
{
    struct Case {
        const char *text;
        bool rbCheckOff;
        uint32_t band;
    } cases[] = {
        {"", true, 0},
        {"rb_check_off=TRUE\n", true, 0},
        {"rb_check_off=yes\n", false, 0},
        {"rb_check_off=false\nrb_check_off=true\n", false, 0},
        {"force_data_band=0x10\n", true, 6},
        {"force_data_band=8\n", true, 8},
        {"force_data_band=12a\n", true, 12},
        {"force_data_band=010\n", true, 8},
        {"force_data_band=11\n", true, 6},
    };
    for (const auto &c : cases) {
        ProcessSettings settings;
        read_flag_settings(parse(c.text), settings);
        EXPECT_EQ(settings.rbCheckOff, c.rbCheckOff) << c.text;
        EXPECT_EQ(settings.forceDataBand, c.band) << c.text;
    }
    ProcessSettings settings;
    // Key names match in any case and "True" counts as true, but "1" does not.
    read_flag_settings(parse("LBA_PARITY=true\nnor_single_idb=True\nclose_check_idb=1\nusb3_transfer_on=true\n"),
                       settings);
    EXPECT_TRUE(settings.lbaParity);
    EXPECT_TRUE(settings.norSingleIdb);
    EXPECT_FALSE(settings.closeCheckIdb);
    EXPECT_TRUE(settings.usb3TransferOn);
}

// Well-formed qxusb_id and msc_id lines in any case are read as hex and removed from the table,
// while "msc_id=bad" stays; of the two qxusb_id lines the later one's 2 and 5 are the ones kept.
TEST(ConfigFile, DeviceIdsAreTakenOutOfTheTable)
{
    auto table = parse("qxusb_id=1209#abcd#1209#1\nmsc_id=bad\nQXUSB_ID=2#3#4#5\nmsc_id=1209#0f00\nloader=/x\n");
    ProcessSettings settings;
    take_device_ids(table, settings);
    EXPECT_EQ(pairs(table), (Pairs{{"msc_id", "bad"}, {"loader", "/x"}}));
    EXPECT_EQ(settings.qxusbId[0], 2);
    EXPECT_EQ(settings.qxusbId[3], 5);
    EXPECT_EQ(settings.mscId[0], 0x1209);
    EXPECT_EQ(settings.mscId[1], 0x0f00);
}

// Names match in any case and only the first matching line counts, so the missing file under
// "LOADER" gives -1 even though a later loader line names a real file; a hit returns the item's
// index, here 2.
TEST(ConfigFile, FindConfigItemTakesTheFirstMatchOnly)
{
    TempDir dir;
    write_file(dir.file("real.bin"), "x");
    auto &table = config_table();
    table = parse("LOADER=" + dir.file("missing.bin") + "\nloader=" + dir.file("real.bin") + "\nfirmware=" +
                  dir.file("real.bin") + "\n");
    EXPECT_EQ(find_config_item("loader"), -1);
    EXPECT_EQ(find_config_item("FIRMWARE"), 2);
    EXPECT_EQ(find_config_item("boot"), -1);
    // config_table is process-wide, so it is emptied again for the tests that follow.
    table.clear();
}
