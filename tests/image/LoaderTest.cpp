/*
 * Runs CQXBoot against loader bytes made by the package builder. Each test builds the standard
 * loader and may patch bytes in its header or first loader record. It then rewrites the trailing
 * CRC with fix_crc, so the parser sees only the intended change and not a checksum failure.
 * Finally it checks what ParseHeader returns and how the entry accessors behave afterwards. The
 * last test writes small files and calls is_update_loader on each path.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ImageFixtures.hpp"
#include "image/Checksum.hpp"
#include "image/QXBoot.hpp"

using namespace imagetest;

namespace {

// The vector is copied into an owning array, which is moved into the CQXBoot together with the
// byte count. An empty input still gets a real one-byte allocation while the size passed stays 0.
// This lets the "no data" case reach ParseHeader with a valid pointer, separate from the
// null-pointer case tested below.
std::unique_ptr<CQXBoot> make_boot(const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    // Skipped when empty, since data() of an empty vector may be null.
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::make_unique<CQXBoot>(std::move(copy), static_cast<uint32_t>(bytes.size()));
}

// Crc32Boot covers every byte except the last four, and the result is stored there in host byte
// order. The input must therefore hold at least four bytes.
void fix_crc(std::vector<uint8_t> &bytes)
{
    uint32_t crc = Crc32Boot(bytes.data(), bytes.size() - 4);
    std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
}

TEST(Loader, ParsesHeaderPropertiesAndEntries)
{
    zenpack::LoaderSpec spec = standard_loader_spec();
    // Both flags are set so that Signed and NoBootCrc can be seen true. The two RC4-off flags stay
    // clear, which is why the 471 data below comes back scrambled.
    spec.isSigned = true;
    spec.noBootCrc = true;
    std::vector<uint8_t> bytes = build_loader_bytes(spec);
    ASSERT_EQ(bytes.size(), 1834u);
    auto boot = make_boot(bytes);
    ASSERT_EQ(boot->ParseHeader(), 0);
    EXPECT_TRUE(static_cast<bool>(boot->Signed));
    EXPECT_TRUE(static_cast<bool>(boot->NoBootCrc));
    EXPECT_FALSE(static_cast<bool>(boot->BootRc4Off));
    EXPECT_FALSE(static_cast<bool>(boot->CodeRc4Off));
    EXPECT_EQ(static_cast<uint32_t>(boot->Version), 0x0205u);
    EXPECT_EQ(static_cast<uint32_t>(boot->ChipType), kChipZT01);
    STRUCT_QXTIME time = boot->ReleaseTime;
    EXPECT_EQ(time.usYear, 2026);
    EXPECT_EQ(time.ucSecond, 5);
    EXPECT_EQ(static_cast<uint8_t>(boot->Entry471Count), 1);
    EXPECT_EQ(static_cast<uint8_t>(boot->Entry472Count), 1);
    EXPECT_EQ(static_cast<uint8_t>(boot->LoaderEntryCount), 2);

    uint32_t size = 0, delay = 0;
    // For the DDR entry this gives the spec's size and delay: 300 bytes and 5.
    ASSERT_TRUE(boot->QueryEntry(ENTRY_471, 0, size, delay));
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(delay, 5u);
    // 471 entries are stored scrambled (boot RC4 flag clear): one pass restores the input.
    std::vector<uint8_t> data(size);
    ASSERT_TRUE(boot->CopyEntryData(ENTRY_471, 0, data.data()));
    Rc4Scramble(data.data(), data.size());
    EXPECT_EQ(data, pattern(300, 1));

    // Twenty chars hold at most 19 name characters plus the terminator, as the next test shows.
    char name[20];
    ASSERT_TRUE(boot->ReadEntryName(ENTRY_LOADER, 1, name));
    EXPECT_STREQ(name, "FlashBoot");
    // A null buffer still succeeds, so the call can check that an entry exists without copying its
    // name.
    EXPECT_TRUE(boot->ReadEntryName(ENTRY_LOADER, 1, nullptr));
    // Names match regardless of case. The result is the index within that entry kind, or -1 when
    // the kind has no such name or the kind itself is unknown.
    EXPECT_EQ(boot->LookupEntry(ENTRY_LOADER, "flashboot"), 1);
    EXPECT_EQ(boot->LookupEntry(ENTRY_LOADER, "FLASHDATA"), 0);
    EXPECT_EQ(boot->LookupEntry(ENTRY_471, "FlashBoot"), -1);
    EXPECT_EQ(boot->LookupEntry(3, "DDR"), -1);

    // Unknown kind, index past the count, negative index.
    EXPECT_FALSE(boot->QueryEntry(3, 0, size, delay));
    // Index 2 equals LoaderEntryCount, one past the last loader entry.
    EXPECT_FALSE(boot->QueryEntry(ENTRY_LOADER, 2, size, delay));
    EXPECT_FALSE(boot->QueryEntry(ENTRY_LOADER, -1, size, delay));
    // Only one 472 entry exists, so index 1 is refused.
    EXPECT_FALSE(boot->CopyEntryData(ENTRY_472, 1, data.data()));
    // Kind 0 is not an accepted entry kind.
    EXPECT_FALSE(boot->ReadEntryName(0, 0, name));
}

TEST(Loader, NameKeepsLowBytesAndAtMost19Characters)
{
    std::vector<uint8_t> bytes = build_loader_bytes(standard_loader_spec());
    // First loader record: name units at record offset 5; write 20 units with a high byte set.
    STRUCT_LOADER_HEADER header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    uint8_t *units = bytes.data() + header.loaderEntryOffset + 5;
    for (int i = 0; i < 20; ++i) {
        // Each unit is two bytes with the low byte first: 'a'+i, then 0x04. The parser keeps only
        // the low bytes and stops after 19, so the twentieth letter 't' is dropped.
        units[2 * i] = static_cast<uint8_t>('a' + i);
        units[2 * i + 1] = 0x04;
    }
    // The patched name lies inside the CRC range, so without this ParseHeader would fail with -2
    // first.
    fix_crc(bytes);
    auto boot = make_boot(bytes);
    ASSERT_EQ(boot->ParseHeader(), 0);
    char name[20];
    ASSERT_TRUE(boot->ReadEntryName(ENTRY_LOADER, 0, name));
    EXPECT_STREQ(name, "abcdefghijklmnopqrs");
}

TEST(Loader, ParseHeaderFailures)
{
    // Each case changes a freshly built loader and names the ParseHeader result it expects. A
    // trailer mismatch, or fewer than four bytes, gives -2. An unknown tag gives -3, even on a
    // bare four-byte CRC. The field at offset 10 is refused above 0x01000000 only under the "LDR "
    // tag; the value 0x01000000 itself passes, and a BOOT loader ignores the field. Empty input
    // gives -1.
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        int result;
    } cases[] = {
        {"changed trailer, right tag", [](std::vector<uint8_t> &b) { b.back() ^= 1; }, -2},
        {"unknown tag", [](std::vector<uint8_t> &b) { std::memcpy(b.data(), "BOOX", 4), fix_crc(b); }, -3},
        {"LDR above merge limit",
         [](std::vector<uint8_t> &b) {
             std::memcpy(b.data(), "LDR ", 4);
             uint32_t merge = 0x01000001;
             std::memcpy(b.data() + 10, &merge, 4);
             fix_crc(b);
         },
         -4},
        {"LDR at merge limit",
         [](std::vector<uint8_t> &b) {
             std::memcpy(b.data(), "LDR ", 4);
             uint32_t merge = 0x01000000;
             std::memcpy(b.data() + 10, &merge, 4);
             fix_crc(b);
         },
         0},
        {"BOOT above merge limit",
         [](std::vector<uint8_t> &b) {
             uint32_t merge = 0x01000001;
             std::memcpy(b.data() + 10, &merge, 4);
             fix_crc(b);
         },
         0},
        {"CRC only, no header", [](std::vector<uint8_t> &b) { b.assign(4, 0); }, -3},
        {"shorter than a CRC", [](std::vector<uint8_t> &b) { b.assign(3, 0); }, -2},
        {"no data", [](std::vector<uint8_t> &b) { b.clear(); }, -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = build_loader_bytes(standard_loader_spec());
        c.change(bytes);
        EXPECT_EQ(make_boot(bytes)->ParseHeader(), c.result) << c.what;
    }
    // A null pointer gives -1 even with a nonzero length, the same result as empty input.
    CQXBoot none(nullptr, 100);
    EXPECT_EQ(none.ParseHeader(), -1);
}

TEST(Loader, SignFlagIsTheUpperCaseSOnly)
{
    // Byte 43 holds the sign flag. Only an upper-case 'S' sets Signed; 's' and 1 leave it clear.
    for (uint8_t flag : {uint8_t('S'), uint8_t('s'), uint8_t(1)}) {
        std::vector<uint8_t> bytes = build_loader_bytes(standard_loader_spec());
        bytes[43] = flag;
        fix_crc(bytes);
        auto boot = make_boot(bytes);
        ASSERT_EQ(boot->ParseHeader(), 0);
        EXPECT_EQ(static_cast<bool>(boot->Signed), flag == 'S') << int(flag);
    }
}

TEST(Loader, EntriesOutsideTheBytesAreRefused)
{
    // fieldOffset counts from the loader start for header fields and from the first loader record
    // when inRecord is set.
    struct Case {
        const char *what;
        uint32_t fieldOffset;  // inside the header or the first loader record
        bool inRecord;
        uint32_t value;
    } cases[] = {
        {"table past the end", 38, false, 0xFFFFFF00},
        {"record size pushes the second record out", 42, false, 255},
        {"data offset past the end", 45, true, 0x7FFFFFFF},
        {"data size past the end", 49, true, 0xFFFFFFF0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = build_loader_bytes(standard_loader_spec());
        STRUCT_LOADER_HEADER header;
        std::memcpy(&header, bytes.data(), sizeof(header));
        uint32_t at = c.inRecord ? header.loaderEntryOffset + c.fieldOffset : c.fieldOffset;
        // The field at 42 is one byte wide, so only a byte is written there. The other fields take
        // four bytes in host order.
        if (c.fieldOffset == 42)
            bytes[at] = static_cast<uint8_t>(c.value);
        else
            std::memcpy(bytes.data() + at, &c.value, 4);
        fix_crc(bytes);
        auto boot = make_boot(bytes);
        // Parsing still succeeds because out-of-range entries are refused when accessed, not
        // during ParseHeader.
        ASSERT_EQ(boot->ParseHeader(), 0) << c.what;
        // A larger record size moves the second record, not the first, so index 1 is the one
        // checked.
        int index = c.fieldOffset == 42 ? 1 : 0;
        uint32_t size, delay;
        char name[20];
        std::vector<uint8_t> sink(4096);
        EXPECT_FALSE(boot->QueryEntry(ENTRY_LOADER, index, size, delay)) << c.what;
        EXPECT_FALSE(boot->CopyEntryData(ENTRY_LOADER, index, sink.data())) << c.what;
        EXPECT_FALSE(boot->ReadEntryName(ENTRY_LOADER, index, name)) << c.what;
        // The 471 entry is still readable, so the refusal applies to the bad entry alone and not
        // to the whole loader.
        EXPECT_TRUE(boot->QueryEntry(ENTRY_471, 0, size, delay)) << c.what;
    }
}

// A file counts as a loader only if 102 bytes can be read and it starts with a loader tag. "LDR "
// plus 98 bytes passes. BOOT plus 97 bytes is one byte short, QXFW has the wrong tag, and a
// missing file is false.
TEST(Loader, ProbeNeedsTheFullPrefixAndATag)
{
    testsupport::TempDir dir;
    std::vector<uint8_t> loader = build_loader_bytes(standard_loader_spec());
    struct Case {
        std::string content;
        bool expected;
    } cases[] = {
        {as_string(loader), true},
        {"LDR " + std::string(98, 'x'), true},
        {"BOOT" + std::string(97, 'x'), false},  // 101 bytes: short read
        {"QXFW" + std::string(98, 'x'), false},
    };
    for (const Case &c : cases) {
        testsupport::write_file(dir.file("probe"), c.content);
        EXPECT_EQ(is_update_loader(dir.file("probe").c_str()), c.expected) << c.content.substr(0, 4);
    }
    EXPECT_FALSE(is_update_loader(dir.file("missing").c_str()));
}

}  // namespace
