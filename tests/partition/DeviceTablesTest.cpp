// Partition tables read back from the sectors at LBA 0 of a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PartitionList.hpp"
#include "partition/DeviceTables.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"

namespace {

// Little-endian: 0x12345678 written at 0 is stored as 78 56 34 12.
void put32(std::vector<unsigned char> &buffer, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        buffer[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Sector 0 of an environment block: a 4-byte value, then NUL-terminated strings.
std::vector<unsigned char> environment(const std::vector<std::string> &strings, size_t length = 34 * 512)
{
    // The buffer starts zeroed, so stepping one byte past each string leaves a NUL after it; an
    // empty string adds only that NUL, which is where the reader's walk stops.
    std::vector<unsigned char> buffer(length, 0);
    put32(buffer, 0, 0x12345678);
    size_t at = 4;
    for (const auto &text : strings) {
        memcpy(buffer.data() + at, text.data(), text.size());
        at += text.size() + 1;
    }
    return buffer;
}

TEST(DeviceTables, ProbeSizeAndDetection)
{
    // The probe length depends on the logical sector factor L: 34 sectors for 1, 48 for 8.
    EXPECT_EQ(PartitionProbeSectors(1), 34u);
    EXPECT_EQ(PartitionProbeSectors(8), 48u);

    struct Case {
        const char *what;
        const char *sector0;
        bool gptAtL;
        DeviceTableKind kind;
    };
    // A GPT signature at byte L*512 decides before sector 0's magic; otherwise zero or all-0xFF
    // first bytes mean no table, and any other non-zero value means an environment block.
    const Case cases[] = {
        {"GPT wins over sector 0", "PARM", true, DeviceTableKind::Gpt},
        {"PARM", "PARM", false, DeviceTableKind::Parm},
        {"QXFP", "QXFP", false, DeviceTableKind::Qxfp},
        {"anything else non-zero", "\x01\0\0\0", false, DeviceTableKind::Environment},
        {"zero", "\0\0\0\0", false, DeviceTableKind::None},
        {"erased flash", "\xFF\xFF\xFF\xFF", false, DeviceTableKind::None},
    };
    for (uint32_t L : {1u, 8u}) {
        for (const auto &c : cases) {
            std::vector<unsigned char> buffer(PartitionProbeSectors(L) * 512, 0);
            memcpy(buffer.data(), c.sector0, 4);
            if (c.gptAtL)
                memcpy(buffer.data() + L * 512, "EFI PART", 8);
            EXPECT_EQ(DetectDeviceTable(buffer.data(), buffer.size(), L), c.kind) << c.what << " L=" << L;
        }
    }
    // A signature that would lie past the end of what was read is not seen.
    std::vector<unsigned char> shortBuffer(512 + 7, 0);
    // Only seven of the eight signature bytes fit in 519 bytes, so no GPT is seen; three bytes are
    // too few even for sector 0's magic.
    memcpy(shortBuffer.data() + 512, "EFI PAR", 7);
    EXPECT_EQ(DetectDeviceTable(shortBuffer.data(), shortBuffer.size(), 1), DeviceTableKind::None);
    EXPECT_EQ(DetectDeviceTable(shortBuffer.data(), 3, 1), DeviceTableKind::None);
}

TEST(DeviceTables, GptReadBackFromBuiltTable)
{
    const std::string text =
        "mtdparts=f:0x2000@0x2000(uboot),0x2000@0x4000(boot:bootable),-@0x6000(userdata:grow)\n";
    for (uint32_t L : {1u, 8u}) {
        std::vector<STRUCT_PARAM_ITEM> list;
        ASSERT_TRUE(parse_parameter(text, list));
        GptGeometry geometry = GetGptGeometry(0x1000000, L);
        std::vector<unsigned char> buffer(PartitionProbeSectors(L) * 512, 0);
        // The probe buffer must be exactly the primary GPT region the geometry gives, so building
        // and scanning agree on its size.
        ASSERT_EQ(buffer.size(), geometry.masterBytes);
        ASSERT_TRUE(BuildGpt(buffer.data(), buffer.size(), list, {}, 0x1000000, L, std::nullopt));

        std::vector<STRUCT_PARAM_ITEM> read;
        DeviceTableScan scan;
        ASSERT_TRUE(ScanDeviceTable(buffer.data(), buffer.size(), L, read, scan));
        EXPECT_TRUE(scan.gpt);
        EXPECT_FALSE(scan.needParameter);
        // The expected end of userdata is one past logical sector lastLba - (entrySectors + 2), in
        // 512-byte units because it is multiplied by L.
        uint32_t growEnd = (geometry.lastLba - (geometry.entrySectors + 2) + 1) * L;
        EXPECT_EQ(parts_of(read), (std::vector<Part>{{"uboot", 0x2000, 0x2000},
                                                     {"boot", 0x4000, 0x2000},
                                                     {"userdata", 0x6000, growEnd - 0x6000}}))
            << "L=" << L;
    }
}

TEST(DeviceTables, GptHostileFields)
{
    std::vector<unsigned char> buffer(34 * 512, 0);
    memcpy(buffer.data() + 512, "EFI PART", 8);
    // 0xFFFFFFFF at header offset 80 is the entry count; reading must stop at the buffer end, here
    // after 128 entries of 128 bytes, since 1024 + 128*128 = 17408.
    put32(buffer, 512 + 80, 0xFFFFFFFF);  // a count far beyond the buffer
    for (size_t i = 0; i < 128; ++i) {
        unsigned char *entry = buffer.data() + 1024 + i * 128;
        entry[0] = 1;
        put32(buffer, 1024 + i * 128 + 32, 10);
        // First LBA 10, last 5: the size comes back as last - first + 1 in 32 bits, 5 - 10 + 1
        // wrapping to 0xFFFFFFFC, unchecked.
        put32(buffer, 1024 + i * 128 + 40, 5);  // last before first
        // Only the low byte of each UTF-16 unit is set; the 36-unit name has no terminator and
        // comes back cut to 31 characters.
        for (size_t c = 0; c < 36; ++c)
            entry[56 + 2 * c] = static_cast<unsigned char>('a' + c % 26);  // 36 units, no terminator
    }
    std::vector<STRUCT_PARAM_ITEM> read;
    ASSERT_TRUE(ReadGptPartitions(buffer.data(), buffer.size(), 1, read));
    ASSERT_EQ(read.size(), 128u);
    EXPECT_EQ(std::string(read[0].name), "abcdefghijklmnopqrstuvwxyzabcde");  // cut to 31
    EXPECT_EQ(read[0].offset, 10u);
    EXPECT_EQ(read[0].size, static_cast<uint32_t>(5 - 10 + 1));

    // Entries stop at the first all-zero one and at the end of the buffer.
    memset(buffer.data() + 1024 + 3 * 128, 0, 128);
    // Zeroing entry 3 stops the walk there, leaving entries 0 to 2.
    ASSERT_TRUE(ReadGptPartitions(buffer.data(), buffer.size(), 1, read));
    EXPECT_EQ(read.size(), 3u);
    // The length ends one byte short of entry 2's end, so only entries 0 and 1 are whole and read.
    ASSERT_TRUE(ReadGptPartitions(buffer.data(), 1024 + 2 * 128 + 127, 1, read));
    EXPECT_EQ(read.size(), 2u);
    // A header cut short is not read; a header at a logical sector past the buffer neither.
    EXPECT_FALSE(ReadGptPartitions(buffer.data(), 512 + 91, 1, read));
    // With L = 200 the header would sit at byte 102400, past the 17408 bytes read.
    EXPECT_FALSE(ReadGptPartitions(buffer.data(), buffer.size(), 200, read));
    DeviceTableScan scan;
    // Detection still reports GPT although reading its header fails.
    EXPECT_FALSE(ScanDeviceTable(buffer.data(), 512 + 91, 1, read, scan));
    EXPECT_TRUE(scan.gpt);
}

TEST(DeviceTables, QxfpTable)
{
    std::vector<unsigned char> buffer(34 * 512, 0);
    memcpy(buffer.data(), "QXFP", 4);
    // Header fields: first entry sector at 20, stride at 28, count at 32; in each entry the name
    // fills 32 bytes, the offset sits at 36 and the size at 40.
    put32(buffer, 20, 1);   // first entry in sector 1
    put32(buffer, 28, 64);  // entry stride
    put32(buffer, 32, 3);
    const char *names[] = {"boot", "system", nullptr};
    for (size_t i = 0; i < 3; ++i) {
        size_t at = 512 + i * 64;
        if (names[i])
            memcpy(buffer.data() + at, names[i], strlen(names[i]));
        else
            memset(buffer.data() + at, 'z', 36);  // no NUL within 32 bytes
        // Offsets 0x100, 0x200 and 0x300, each with size 0x80.
        put32(buffer, at + 36, 0x100 * (i + 1));
        put32(buffer, at + 40, 0x80);
    }
    std::vector<STRUCT_PARAM_ITEM> read;
    DeviceTableScan scan;
    ASSERT_TRUE(ScanDeviceTable(buffer.data(), buffer.size(), 1, read, scan));
    EXPECT_TRUE(scan.mcu);
    EXPECT_FALSE(scan.gpt || scan.env || scan.needParameter);
    EXPECT_EQ(parts_of(read), (std::vector<Part>{{"boot", 0x100, 0x80},
                                                 {"system", 0x200, 0x80},
                                                 {std::string(31, 'z'), 0x300, 0x80}}));

    // Tables reaching past the buffer end where they leave it; a zero stride cannot loop forever.
    struct Case {
        uint32_t first, stride, count;
        size_t expected;
    };
    // Sector 33 covers bytes 16896 to 17407, room for 8 entries of 64; a stride of 0xFFFFFFFF
    // leaves only the first entry inside; a zero stride rereads one entry up to what the buffer
    // allows, 17408 / 44 = 395, 44 being where the size field at 40 ends.
    const Case cases[] = {
        {1, 64, 3, 3},
        {33, 64, 100, 8},            // the last sector holds 8 entries of 64 bytes
        {34, 64, 1, 0},              // first entry beyond the buffer
        {0xFFFFFFFF, 64, 5, 0},
        {1, 0xFFFFFFFF, 5, 1},
        {1, 0, 0xFFFFFFFF, 34 * 512 / 44},
    };
    for (const auto &c : cases) {
        put32(buffer, 20, c.first);
        put32(buffer, 28, c.stride);
        put32(buffer, 32, c.count);
        // read is reused across cases, so the counts also show that each call replaces the list
        // instead of appending to it.
        ReadQxfpPartitions(buffer.data(), buffer.size(), read);
        EXPECT_EQ(read.size(), c.expected) << c.first << " " << c.stride << " " << c.count;
    }
    // 35 bytes stop before the count field at 32 is whole, so no entry is read.
    ReadQxfpPartitions(buffer.data(), 35, read);
    EXPECT_TRUE(read.empty());
}

TEST(DeviceTables, EnvironmentPartitionSyntax)
{
    struct Case {
        const char *what;
        std::vector<std::string> strings;
        bool seen;
        std::vector<Part> parts;
    };
    // Sizes and offsets come back in 512-byte sectors: 512k is 1024, 4m@2m is 8192 at 4096, and
    // the next piece starts at 4096 + 8192 = 12288; a plain byte count must be a multiple of 512,
    // so 1024 gives 2 but 1000 does not read.
    const Case cases[] = {
        {"units and the running offset",
         {"bootdelay=1", "mtdparts=sfc:512k(boot),4m@2m(system),-(rootfs)"},
         true,
         {{"boot", 0, 1024}, {"system", 4096, 8192}, {"rootfs", 12288, 0xFFFFFFFF}}},
        {"blkdevparts, any case, trimmed, several keys",
         {" \tBlkDevParts=mmcblk0:1M(uboot),0x10K(misc)\t ", "MTDPARTS=nand:1g(big),2G(bigger)"},
         true,
         {{"uboot", 0, 2048}, {"misc", 2048, 32}, {"big", 0, 2097152}, {"bigger", 2097152, 4194304}}},
        {"octal, hex and plain byte counts", {"mtdparts=x:010k(o),0x1000(h),1024(b)"}, true,
         {{"o", 0, 16}, {"h", 16, 8}, {"b", 24, 2}}},
        {"a dash leaves the running offset", {"mtdparts=x:-(a),1k(b)"}, true, {{"a", 0, 0xFFFFFFFF}, {"b", 0, 2}}},
        {"kernel flags after the name", {"mtdparts=x:1k(boot)ro,1k(env)lk"}, true, {{"boot", 0, 2}, {"env", 2, 2}}},
        {"a name without its closing bracket loses its last character", {"mtdparts=x:1k(bootX"}, true,
         {{"boot", 0, 2}}},
        {"a piece without a name", {"mtdparts=x:1k,1k(b)"}, true, {{"", 0, 2}, {"b", 2, 2}}},
        // Every piece stays a partition; what does not read, and offsets counted on from it, are 0xFFFFFFFF.
        {"a number that does not read",
         {"mtdparts=x:1k(a),1000(b),1k(c)", "blkdevparts=y:2k(d)"},
         true,
         {{"a", 0, 2}, {"b", 2, 0xFFFFFFFF}, {"c", 0xFFFFFFFF, 2}, {"d", 0, 4}}},
        {"sizes beyond 32 bits do not read", {"mtdparts=x:2048g(a),4294967295k(b),1k(c)"}, true,
         {{"a", 0, 0xFFFFFFFF}, {"b", 0xFFFFFFFF, 0xFFFFFFFF}, {"c", 0xFFFFFFFF, 2}}},
        {"an offset given again is known again", {"mtdparts=x:zz(a),1k(b),1k@4k(c),1k(d),1k@zz(e),1k(f)"}, true,
         {{"a", 0, 0xFFFFFFFF},
          {"b", 0xFFFFFFFF, 2},
          {"c", 8, 2},
          {"d", 10, 2},
          {"e", 0xFFFFFFFF, 2},
          {"f", 0xFFFFFFFF, 2}}},
        {"a key without a list", {"mtdparts=nolist"}, true, {}},
        {"no partition keys", {"bootcmd=run", "noequals", "   "}, false, {}},
        {"the walk ends at an empty string", {"a=b", "", "mtdparts=x:1k(late)"}, false, {}},
        {"long names are cut to 31", {"mtdparts=x:1k(" + std::string(40, 'n') + ")"}, true,
         {{std::string(31, 'n'), 0, 2}}},
    };
    // The result says whether a partition key was found, even when its list yields nothing, as
    // "mtdparts=nolist" shows.
    for (const auto &c : cases) {
        std::vector<unsigned char> buffer = environment(c.strings);
        std::vector<STRUCT_PARAM_ITEM> read;
        EXPECT_EQ(ReadEnvironmentPartitions(buffer.data(), buffer.size(), read), c.seen) << c.what;
        EXPECT_EQ(parts_of(read), c.parts) << c.what;
    }
}

TEST(DeviceTables, EnvironmentAtTheBufferEndAndFallbacks)
{
    // A string still running at the end of the buffer is not used.
    const std::string text = "mtdparts=x:1k(a)";
    // The length stops right after the text, leaving no room for its NUL.
    std::vector<unsigned char> buffer = environment({text}, 4 + text.size());
    std::vector<STRUCT_PARAM_ITEM> read;
    EXPECT_FALSE(ReadEnvironmentPartitions(buffer.data(), buffer.size(), read));
    buffer = environment({text}, 4 + text.size() + 1);
    EXPECT_TRUE(ReadEnvironmentPartitions(buffer.data(), buffer.size(), read));
    EXPECT_EQ(read.size(), 1u);

    // An environment block that yields no list: the PARM block at 8192, env still set.
    DeviceTableScan scan;
    buffer = environment({"bootcmd=boot"});
    ASSERT_TRUE(ScanDeviceTable(buffer.data(), buffer.size(), 1, read, scan));
    EXPECT_TRUE(scan.env);
    EXPECT_TRUE(scan.needParameter);
    // With no list from the environment the scan asks for the PARM block at LBA 8192 but keeps env
    // set.
    EXPECT_EQ(scan.parameterLba, 8192u);
    // read still held one entry from the call above; the empty result shows the scan replaces it.
    EXPECT_TRUE(read.empty());

    buffer = environment({"mtdparts=sfc:512k(boot)"});
    ASSERT_TRUE(ScanDeviceTable(buffer.data(), buffer.size(), 1, read, scan));
    EXPECT_TRUE(scan.env);
    EXPECT_FALSE(scan.needParameter);
    EXPECT_EQ(read.size(), 1u);

    // Sector 0 zero and no GPT at sector 1: the PARM block at 8192; "PARM": at 0.
    std::vector<unsigned char> zero(34 * 512, 0);
    // Sector 0 zero and no GPT: the PARM block is looked for at 8192.
    ASSERT_TRUE(ScanDeviceTable(zero.data(), zero.size(), 1, read, scan));
    EXPECT_FALSE(scan.gpt || scan.env || scan.mcu);
    EXPECT_TRUE(scan.needParameter);
    EXPECT_EQ(scan.parameterLba, 8192u);
    memcpy(zero.data(), "PARM", 4);
    ASSERT_TRUE(ScanDeviceTable(zero.data(), zero.size(), 1, read, scan));
    EXPECT_FALSE(scan.gpt || scan.env || scan.mcu);
    EXPECT_TRUE(scan.needParameter);
    // With "PARM" in sector 0 the block is at LBA 0 itself.
    EXPECT_EQ(scan.parameterLba, 0u);
}

}  // namespace
