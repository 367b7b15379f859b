// Storage names and codes, error notes and number arguments.
#include <gtest/gtest.h>

#include "app/Usage.hpp"
#include "base/Arguments.hpp"
#include "base/ErrorNotes.hpp"
#include "base/Storage.hpp"

TEST(Storage, NamesAndCodes)
{
    struct {
        const char *name;
        uint32_t code;
    } names[] = {{"flash", 0x1}, {"EMMC", 0x2}, {"sd", 0x4}, {"SD1", 0x8},    {"SpiNor", 0x200}, {"SPINAND", 0x100},
                 {"RAM", 0x40},  {"usb", 0x80}, {"SATA", 0x400}, {"PCIE", 0x800}, {"NAND", 0},     {"", 0}};
    // Names are matched in any case. "NAND" and the empty name have no code and give 0.
    for (const auto &n : names)
        EXPECT_EQ(storage_name_to_code(n.name), n.code) << n.name;

    // A code with two bits still gets one name: 0x300 (SPINAND|SPINOR) gives SPINOR, 0xC0
    // (RAM|USB) gives RAM, and 0x1000 gives none.
    EXPECT_EQ(storage_code_to_name(0x300), "SPINOR");
    EXPECT_EQ(storage_code_to_name(0xC0), "RAM");
    EXPECT_EQ(storage_code_to_name(0x1000), "");
    // Listed from low bit to high, but SD1, RAM and USB are left out, so 0xC8 (SD1|RAM|USB) gives
    // an empty string.
    EXPECT_EQ(storage_mask_to_names(0xFFF), "FLASH|EMMC|SD|SPINAND|SPINOR|SATA|PCIE");
    EXPECT_EQ(storage_mask_to_names(0xC8), "");
    EXPECT_EQ(storage_code_to_index(0x300), 9);
    EXPECT_EQ(storage_code_to_index(0x100), 8);
    EXPECT_EQ(storage_code_to_index(0x8), 3);
    EXPECT_EQ(storage_code_to_index(0x40), -1);
}

TEST(ErrorNotes, KnownAndUnknownCodes)
{
    EXPECT_EQ(get_error_note(101), "Note:Communication issues,Certainly please check usb,Completely please check device");
    EXPECT_EQ(get_error_note(123), "Note:Definition of partition in the firmware is larger than flash");
    EXPECT_EQ(get_error_note(209), "Note:invalid tag of loader,please check loader");
    // Codes next to known ones (102, 121, 202, 210) and 0 or -1 have no note.
    for (int code : {0, 102, 121, 202, 210, -1})
        EXPECT_EQ(get_error_note(code), "") << code;
}

TEST(Arguments, NumbersInCNotation)
{
    struct {
        const char *text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"", true, 0},          {"0", true, 0},       {"17", true, 17},      {"0x1F", true, 0x1F}, {"010", true, 8},
        {"-1", true, 0xFFFFFFFF}, {"0x", false, 0},   {"-", false, 0},       {"12a", false, 0},    {"1 ", false, 0},
        {"08", false, 0},       {"\xc3\xa9", false, 0}, {"0x100000000", true, 0},
        {"99999999999999999999999", true, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        // The preset 12345 makes sure a valid parse really writes the value, for example 0 for "".
        uint32_t value = 12345;
        EXPECT_EQ(parse_number_argument(c.text, value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_EQ(parse_hex_prefix("1a2"), 0x1a2u);
    EXPECT_EQ(parse_hex_prefix("serial"), 0u);
    // Hex digits are read until the first other character: "12zz" gives 0x12, and "serial" stops
    // at 's' and gives 0.
    EXPECT_EQ(parse_hex_prefix("12zz"), 0x12u);
}
