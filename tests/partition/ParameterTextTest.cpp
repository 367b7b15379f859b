// Parameter text: the partition list, the directives, partition GUIDs, the PARM block and the
// placement of its copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/Checksum.hpp"
#include "PartitionList.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// One row of the partition-line table: a label printed on failure, the input text, whether
// parse_parameter should report a partition line, and every part expected after parsing, in order.
struct ListCase {
    const char *what;
    std::string text;
    bool found;
    std::vector<Part> parts;
};

// The rows show that a line holding mtdparts makes the result true even with no list after it,
// while parts are read only from a line where a colon follows the word; a leading # does not hide
// that line.
TEST(ParameterList, ReadsThePartitionLine)
{
    // A name of 31 characters leaves room for the NUL in the 32-byte name field; the second piece
    // has 32 characters and is dropped, so only the first part of that row survives.
    const std::string name31(31, 'n');
    const ListCase cases[] = {
        {"two partitions, one to the end",
         "CMDLINE: mtdparts=flash:0x00002000@0x00002000(uboot),-@0x00004000(userdata:grow)\n",
         true,
         {{"uboot", 0x2000, 0x2000}, {"userdata:grow", 0x4000, 0xFFFFFFFF}}},
        {"spaces trimmed, never tabs", "mtdparts=x: 0x2000 @ 0x4000 (boot) ,0x1@0x2(\ttab)\n", true,
         {{"boot", 0x4000, 0x2000}, {"\ttab", 2, 1}}},
        {"plain digits and 0X do not read; the other pieces still count",
         "mtdparts=x:2000@0x4000(a),0X2000@0x4000(b),0x10@0x20(c),0x10@4000(d)\n", true, {{"c", 0x20, 0x10}}},
        {"pieces without @, ( or ) are skipped", "mtdparts=x:0x1(a),0x1@0x2a),0x1@0x2(b,,0x3@0x4(c)tail\n", true,
         {{"c", 4, 3}}},
        {"a dash anywhere in the size means to the end", "mtdparts=x:0x-1@0x8(a)\n", true, {{"a", 8, 0xFFFFFFFF}}},
        {"numbers beyond 32 bits do not read", "mtdparts=x:0x100000000@0x0(a),0xFFFFFFFF@0x1(b)\n", true,
         {{"b", 1, 0xFFFFFFFF}}},
        {"a commented line is used like any other",
         "#CMDLINE:mtdparts=flash:0x2000@0x0(a)\nCMDLINE:mtdparts=flash:0x1@0x1(b)\n", true, {{"a", 0, 0x2000}}},
        {"mtdparts without a colon after it: true, empty list", "mtdparts is here\nno list\n", true, {}},
        {"the colon must follow the word", "a:b mtdparts\nmtdparts:0x1@0x2(x)\n", true, {{"x", 2, 1}}},
        {"no mtdparts at all", "TYPE: GPT\nDISKSIZE: 0x100\n", false, {}},
        {"CRLF lines, the last without newline", "x\r\nmtdparts=f:0x1@0x2(a),0x3@0x4(b)\r", true,
         {{"a", 2, 1}, {"b", 4, 3}}},
        {"a name of 31 characters fits, 32 are refused",
         "mtdparts=f:0x1@0x2(" + name31 + "),0x1@0x3(" + name31 + "x)\n", true, {{name31, 2, 1}}},
        {"empty text", "", false, {}},
    };
    // Each case starts from three stale entries, so an exact match also proves parse_parameter
    // replaces the vector's content, even on the rows that return false and expect an empty list.
    for (const auto &c : cases) {
        std::vector<STRUCT_PARAM_ITEM> items(3);
        EXPECT_EQ(parse_parameter(c.text, items), c.found) << c.what;
        EXPECT_EQ(parts_of(items), c.parts) << c.what;
    }
}

TEST(ParameterList, TextEndsAtTheFirstNulByte)
{
    // The literal holds a NUL in the middle; sizeof minus one drops only the terminator the
    // compiler adds, so the buffer handed over still covers both halves.
    const char bytes[] = "mtdparts=f:0x1@0x2(a)\0,0x3@0x4(b)\n";
    std::string_view text = ParameterText(bytes, sizeof(bytes) - 1);
    // strlen stops at the embedded NUL, so the view must end there, which is why only part a is
    // read and b never is.
    EXPECT_EQ(text.size(), strlen(bytes));
    std::vector<STRUCT_PARAM_ITEM> items;
    ASSERT_TRUE(parse_parameter(text, items));
    EXPECT_EQ(parts_of(items), (std::vector<Part>{{"a", 2, 1}}));
    // A null pointer with length zero gives an empty view.
    EXPECT_EQ(ParameterText(nullptr, 0).size(), 0u);
}

// Each row gives the expected GPT flag, the disk size (0xFFFFFFFF when none is read), whether a
// GROW_ALIGN line is found, and the alignment value it sets.
TEST(ParameterDirectives, GptFlagDiskSizeAndGrowAlignment)
{
    struct Case {
        const char *text;
        bool gpt;
        uint32_t diskSize;
        bool growFound;
        bool growAlign;
    };
    // Keys match in any case and lines starting with # are skipped. For DISKSIZE the first
    // uncommented line decides, and plain digits or values over 32 bits leave 0xFFFFFFFF. For
    // GROW_ALIGN the last uncommented line decides, and only a value of exactly 1 after trimming
    // sets alignment, so 10 reads as off.
    const Case cases[] = {
        {"type: gpt\n", true, 0xFFFFFFFF, false, false},
        {"#TYPE: GPT\n", false, 0xFFFFFFFF, false, false},
        {"mtdparts=gpt(type)\n", true, 0xFFFFFFFF, false, false},
        {"DiskSize: 0x1000000\n", false, 0x1000000, false, false},
        {"#DISKSIZE: 0x10\nDISKSIZE:0x20\nDISKSIZE:0x30\n", false, 0x20, false, false},
        {"DISKSIZE: 1000\nDISKSIZE: 0x30\n", false, 0xFFFFFFFF, false, false},  // the first line decides
        {"x:y DISKSIZE 0x40\n", false, 0xFFFFFFFF, false, false},               // text after the first colon
        {"DISKSIZE: 0x1FFFFFFFF\n", false, 0xFFFFFFFF, false, false},
        {"GROW_ALIGN: 1\nGROW_ALIGN: 0\n", false, 0xFFFFFFFF, true, false},
        {"grow_align:  1 \n", false, 0xFFFFFFFF, true, true},
        {"GROW_ALIGN: 0\n#GROW_ALIGN: 1\nGROW_ALIGN:1\n", false, 0xFFFFFFFF, true, true},
        {"GROW_ALIGN: 10\n", false, 0xFFFFFFFF, true, false},
        {"#GROW_ALIGN: 1\n", false, 0xFFFFFFFF, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetParameterGptFlag(c.text), c.gpt) << c.text;
        EXPECT_EQ(GetParameterDiskSize(c.text), c.diskSize) << c.text;
        // The flag starts as the opposite of the expected value, so the check passes only if
        // GetParameterGrowAlign really wrote it; when no line is found the flag is not checked.
        bool flag = !c.growAlign;
        EXPECT_EQ(GetParameterGrowAlign(c.text, flag), c.growFound) << c.text;
        if (c.growFound) {
            EXPECT_EQ(flag, c.growAlign) << c.text;
        }
    }
}

TEST(ParameterDirectives, PartitionGuidLines)
{
    // Only system, the commented boot line (spaces trimmed, 32 hex digits without dashes) and the
    // 19-character name are accepted. The rest fail on 31 digits, a missing equals sign, a
    // 20-character name, a non-hex digit, an uppercase key or an empty line.
    const char *text =
        "uuid:system=614E0000-0000-4B53-8000-1D28000054A9\n"
        "#uuid: boot = 00112233445566778899aabbccddeeff \n"
        "uuid:short=614E0000-0000-4B53-8000-1D28000054A\n"             // 31 digits
        "uuid:noequals 614E0000-0000-4B53-8000-1D28000054A9\n"
        "uuid:name20charsxxxxxxxxx=614E0000-0000-4B53-8000-1D28000054A9\n"  // 20 characters
        "uuid:name19charsxxxxxxxx=614E0000-0000-4B53-8000-1D28000054A9\n"   // 19 characters
        "uuid:bad=614E0000-0000-4B53-8000-1D28000054AZ\n"
        "UUID:upper=614E0000-0000-4B53-8000-1D28000054A9\n"
        "uuid:\n";
    // Two stale entries beforehand show that the vector ends holding exactly the three accepted
    // lines.
    std::vector<STRUCT_CONFIG_ITEM> guids(2);
    ASSERT_TRUE(GetParameterUuid(text, guids));
    ASSERT_EQ(guids.size(), 3u);
    EXPECT_STREQ(guids[0].itemName, "system");
    EXPECT_EQ(FormatGuid(reinterpret_cast<unsigned char *>(guids[0].itemValue)),
              "614E0000-0000-4B53-8000-1D28000054A9");
    // The first three groups are stored byte-reversed and the last two in text order, the GPT
    // mixed-endian layout; for example 614E0000 becomes 00 00 4E 61. FormatGuid reverses this and
    // writes uppercase hex.
    const unsigned char onDisk[16] = {0x00, 0x00, 0x4E, 0x61, 0x00, 0x00, 0x53, 0x4B,
                                      0x80, 0x00, 0x1D, 0x28, 0x00, 0x00, 0x54, 0xA9};
    EXPECT_EQ(memcmp(guids[0].itemValue, onDisk, 16), 0);
    EXPECT_STREQ(guids[1].itemName, "boot");
    EXPECT_EQ(FormatGuid(reinterpret_cast<unsigned char *>(guids[1].itemValue)),
              "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_STREQ(guids[2].itemName, "name19charsxxxxxxxx");

    // With no uuid line the call returns false and leaves the vector empty.
    EXPECT_FALSE(GetParameterUuid("mtdparts=f:0x1@0x2(a)\n", guids));
    EXPECT_TRUE(guids.empty());
}

TEST(ParameterDirectives, PackagePartitionAddress)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t address;
    };
    // The value after mtdpart.addr= reads with a base prefix, so 0x2000 is hex and 010 is octal 8,
    // with leading spaces skipped. A missing key gives 0 and success. Trailing letters, an empty
    // value, or no uncommented mtdparts line with a colon fail.
    const Case cases[] = {
        {"CMDLINE: mtdpart.addr=0x2000 mtdparts=f:0x1@0x2(a)\n", true, 0x2000},
        {"mtdparts=f:0x1@0x2(a) mtdpart.addr=  4096 more\n", true, 4096},
        {"mtdparts=f:0x1@0x2(a) mtdpart.addr=010\n", true, 8},
        {"mtdparts=f:0x1@0x2(a)\n", true, 0},
        // The commented line is skipped here, unlike in parse_parameter.
        {"#mtdpart.addr=0x10 mtdparts=f:0x1@0x2(a)\nmtdparts=f:0x1@0x2(b)\n", true, 0},
        {"#mtdparts=f:0x1@0x2(a)\n", false, 0},
        {"mtdparts without colon\n", false, 0},
        {"mtdparts=f:0x1@0x2(a) mtdpart.addr=12ab\n", false, 0},
        {"mtdparts=f:0x1@0x2(a) mtdpart.addr=\n", false, 0},
    };
    for (const auto &c : cases) {
        // The sentinel makes the rows that expect 0 prove the function writes 0 itself rather than
        // leaving the old value.
        uint32_t address = 0xDEAD;
        EXPECT_EQ(GetParameterPartAddress(c.text, address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
}

TEST(ParamBlock, LayoutAndCopyPlacement)
{
    // Layout: a 4-byte tag, a 32-bit little-endian length (100 fits in byte 4), the text, then the
    // CRC in host byte order: 4 + 4 + 100 + 4 = 112 bytes.
    std::string text(100, 'p');
    std::vector<unsigned char> block = MakeParamBlock(text.data(), text.size());
    ASSERT_EQ(block.size(), 112u);
    EXPECT_EQ(memcmp(block.data(), "PARM", 4), 0);
    EXPECT_EQ(block[4], 100);
    EXPECT_EQ(block[5] | block[6] | block[7], 0);
    EXPECT_EQ(memcmp(block.data() + 8, text.data(), 100), 0);
    uint32_t crc = Crc32Boot(text.data(), text.size());
    EXPECT_EQ(memcmp(block.data() + 108, &crc, 4), 0);
    // ParamCopySectors rounds a byte count up to 512-byte sectors: 112 and 500 give 1, 513 gives
    // 2.
    EXPECT_EQ(ParamCopySectors(block.size()), 1u);
    EXPECT_EQ(ParamCopySectors(500), 1u);
    EXPECT_EQ(ParamCopySectors(513), 2u);

    // Copy k at A + k * (S / 8), plus 8192 sectors when the first 4 MiB are kept free.
    EXPECT_EQ(ParamCopySector(0, 0x2000, 0, false), 0u);
    EXPECT_EQ(ParamCopySector(0, 0x2000, 7, false), 7u * 0x400);
    // S / 8 is integer division, so 0x2007 / 8 is still 0x400, and copy 3 lands at 0x2000 + 0xC00.
    EXPECT_EQ(ParamCopySector(0x2000, 0x2007, 3, false), 0x2000u + 3 * 0x400);
    EXPECT_EQ(ParamCopySector(0, 0x2000, 1, true), 8192u + 0x400);
    // All-ones inputs give a sector past 32 bits: 0xFFFFFFFF + 8192 + 7 * 0x1FFFFFFF, so the
    // result must be computed in 64 bits.
    EXPECT_EQ(ParamCopySector(0xFFFFFFFF, 0xFFFFFFFF, 7, true), 0xFFFFFFFFull + 8192 + 7ull * 0x1FFFFFFF);

    // With eight copies, 8 sectors give each copy one sector, room for 512 bytes but not 513; 7
    // sectors give each copy none.
    EXPECT_TRUE(ParamCopiesFit(8, 512));
    EXPECT_FALSE(ParamCopiesFit(8, 513));
    EXPECT_FALSE(ParamCopiesFit(7, 1));
}

TEST(ParamBlock, PackageAreaMovedByPartitionAddress)
{
    struct Case {
        uint32_t address, size;
        size_t length;
        bool ok;
        uint32_t newSize;
    };
    // On success the area shrinks by the address and starts there. In the first row 0x4000 -
    // 0x2000 leaves 0x2000, eight copies of 0x400 sectors. In the third row, 15 / 8 gives one
    // sector, short of the 612 bytes a 600-byte text needs.
    const Case cases[] = {
        {0x2000, 0x4000, 600, true, 0x2000},  // 0x400 sectors per copy
        {0, 0x4000, 600, true, 0x4000},
        {0, 15, 600, false, 15},              // one sector per copy is too little
        {0x4001, 0x4000, 12, false, 0},       // beyond the partition
        {0x4000, 0x4000, 12, false, 0},       // nothing left
    };
    for (const auto &c : cases) {
        // flash starts at a sentinel, so finding it equal to the address proves the call wrote it;
        // failed rows check neither value.
        uint32_t size = c.size, flash = 0x1234;
        EXPECT_EQ(ApplyParamPartAddress(c.address, size, flash, c.length), c.ok) << c.address;
        if (c.ok) {
            EXPECT_EQ(size, c.newSize);
            EXPECT_EQ(flash, c.address);
        }
    }
}

TEST(ParamBlock, ReadBackHeadAndText)
{
    std::string text = "mtdparts=f:0x1@0x2(a)\n";
    std::vector<unsigned char> block = MakeParamBlock(text.data(), text.size());
    // Zero padding to two sectors makes the buffer look like sectors read back from flash.
    block.resize(1024, 0);
    uint32_t length = 0;
    ASSERT_TRUE(ReadParamBlockHead(block.data(), 512, length));
    EXPECT_EQ(length, text.size());
    // Read sectors cover head, text and CRC, so length + 12 is rounded up: 500 gives 512 bytes and
    // one sector, 501 gives two, and 0xFFFFFFFF + 12 is counted without wrapping, giving 0x800001.
    EXPECT_EQ(ParamBlockReadSectors(length), 1u);
    EXPECT_EQ(ParamBlockReadSectors(500), 1u);
    EXPECT_EQ(ParamBlockReadSectors(501), 2u);
    EXPECT_EQ(ParamBlockReadSectors(0xFFFFFFFF), 0x800001u);
    std::string copy(length, '\0');
    // The text is copied from just after the 8-byte head, and only when the bytes read cover it.
    ASSERT_TRUE(CopyParamBlockText(block.data(), 512, length, reinterpret_cast<unsigned char *>(copy.data())));
    EXPECT_EQ(copy, text);

    // The text inside a block as stored, with its CRC.
    EXPECT_EQ(ParamBlockText(block.data(), text.size() + 12), text);
    EXPECT_EQ(ParamBlockText(block.data(), 12), "");
    EXPECT_EQ(ParamBlockText(block.data(), 11), "");
    // The text stops at an embedded NUL even though the block stores all five bytes.
    std::vector<unsigned char> withNul = MakeParamBlock("ab\0cd", 5);
    EXPECT_EQ(ParamBlockText(withNul.data(), withNul.size()), "ab");

    // Hostile heads: wrong tag, too short, a length beyond what was read or what is sane.
    EXPECT_FALSE(ReadParamBlockHead(block.data(), 7, length));
    EXPECT_FALSE(CopyParamBlockText(block.data(), 8 + length - 1, length, reinterpret_cast<unsigned char *>(copy.data())));
    block[0] = 'X';
    EXPECT_FALSE(ReadParamBlockHead(block.data(), 512, length));
    block[0] = 'P';
    // Byte 6 is the third length byte, so the length grows by 0x200000, far more than the 512
    // bytes read.
    block[6] = 0x20;  // 2 MiB
    EXPECT_FALSE(ReadParamBlockHead(block.data(), 512, length));

    // HasBootSignature needs 0x55 and 0xAA at bytes 510 and 511; a 511-byte buffer cannot hold the
    // second.
    std::vector<unsigned char> sector(512, 0);
    EXPECT_FALSE(HasBootSignature(sector.data(), sector.size()));
    sector[510] = 0x55;
    sector[511] = 0xAA;
    EXPECT_TRUE(HasBootSignature(sector.data(), sector.size()));
    EXPECT_FALSE(HasBootSignature(sector.data(), 511));
}

TEST(ParameterFiles, ParseFileSetsGptFlagAndMakeParamBuffer)
{
    TempDir dir;
    const std::string gptFile = dir.file("gpt.txt");
    write_file(gptFile, "TYPE: GPT\nCMDLINE: mtdparts=f:0x2000@0x2000(uboot),-@0x4000(userdata:grow)\n");
    std::vector<STRUCT_PARAM_ITEM> items;
    // layout_flags is shared state that parse_parameter_file sets from the file's TYPE line, so it
    // is cleared first to see it turned on.
    layout_flags().gpt = false;
    ASSERT_TRUE(parse_parameter_file(gptFile, items));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(layout_flags().gpt);

    const std::string plainFile = dir.file("plain.txt");
    write_file(plainFile, "#TYPE: GPT\nmtdparts=f:0x2000@0x2000(uboot)\n");
    ASSERT_TRUE(parse_parameter_file(plainFile, items));
    EXPECT_FALSE(layout_flags().gpt);

    // Setting it true first shows a file without a partition line fails and still leaves the flag
    // false, though the file names GPT.
    layout_flags().gpt = true;
    const std::string noList = dir.file("nolist.txt");
    write_file(noList, "TYPE: GPT\n");
    EXPECT_FALSE(parse_parameter_file(noList, items));
    EXPECT_FALSE(layout_flags().gpt);
    EXPECT_FALSE(parse_parameter_file(dir.file("missing.txt"), items));

    // The block holds the file byte for byte, NULs and all.
    const std::string binary("mtdparts=f:0x1@0x2(a)\n\0tail", 27);
    write_file(dir.file("bin.txt"), binary);
    std::vector<unsigned char> block;
    ASSERT_TRUE(MakeParamBuffer(dir.file("bin.txt"), block));
    EXPECT_EQ(block, MakeParamBlock(binary.data(), binary.size()));
    EXPECT_FALSE(MakeParamBuffer(dir.file("missing.txt"), block));
}

}  // namespace
