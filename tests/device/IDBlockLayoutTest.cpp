// IDBlock sectors against their layout tables, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ByteOrder.hpp"
#include "device/IDBlockLayout.hpp"
#include "image/Checksum.hpp"

using namespace idblock;

namespace {

using Sector = std::vector<uint8_t>;
// Every sector these tests build starts from this helper. Filling with a non-zero byte such as
// 0xEE shows any field a builder should have cleared but left untouched.
Sector blank(uint8_t fill = 0) { return Sector(kSectorBytes, fill); }

}  // namespace

// unit_sectors rounds a byte count up to whole 2048-byte units and gives the result in 512-byte
// sectors. For example, 2049 bytes take 2 units, which is 8 sectors. 100000 bytes take 49 units
// (100352 bytes), which is 196 sectors. Zero bytes give zero sectors.
TEST(IDBlockLayout, SizesCountWholeUnits)
{
    struct Case {
        uint32_t bytes, sectors;
    } cases[] = {{0, 0}, {1, 4}, {2048, 4}, {2049, 8}, {4096, 8}, {100000, 196}};
    for (const Case &c : cases)
        EXPECT_EQ(unit_sectors(c.bytes), c.sectors) << c.bytes;
}

// The reserved-blocks word depends on the last IDBlock block and rises in steps. Last blocks 0 to
// 10 give 12, 11 gives 24, 34 gives 36, 35 to 46 give 48, and 47 and above give 50. bcd4 keeps
// only the low four decimal digits, so 12023 encodes the same as 2023.
TEST(IDBlockLayout, ReservedBlockWordAndBcd)
{
    struct Case {
        uint16_t lastBlock, word;
    } cases[] = {{0, 12}, {4, 12}, {10, 12}, {11, 24}, {34, 36}, {35, 48}, {46, 48}, {47, 50}, {400, 50}};
    for (const Case &c : cases)
        EXPECT_EQ(reserved_blocks_word(c.lastBlock), c.word) << c.lastBlock;
    EXPECT_EQ(bcd4(2023), 0x2023);
    EXPECT_EQ(bcd4(12023), 0x2023);
    EXPECT_EQ(bcd2(9), 0x09);
    EXPECT_EQ(bcd2(31), 0x31);
}

// The two sizes given as 8 and 196 come back as 8 at offset 506 and as their sum, 204, at 508.
// Offsets 12 and 14 both hold 4. The sampled bytes are zero even though the sector started as
// 0xEE, so the builder clears the whole sector.
TEST(IDBlockLayout, Sector0CarriesTagFlagAndPartSizes)
{
    Sector s = blank(0xEE);
    make_sector0({true, 8, 196}, s.data());
    EXPECT_EQ(get_le32(&s[0]), 0x0FF0AA55u);
    EXPECT_EQ(get_le32(&s[8]), 1u);
    EXPECT_EQ(get_le16(&s[12]), 4);
    EXPECT_EQ(get_le16(&s[14]), 4);
    EXPECT_EQ(get_le16(&s[506]), 8);
    EXPECT_EQ(get_le16(&s[508]), 204);
    for (size_t i : {4u, 16u, 300u, 505u, 510u, 511u})
        EXPECT_EQ(s[i], 0) << i;
    // A false flag writes 0 at offset 8, where true wrote 1.
    make_sector0({false, 0, 4}, s.data());
    EXPECT_EQ(get_le32(&s[8]), 0u);
}

// The fresh sector (no old sector given) encodes the fields as follows. Offset 0 is
// reserved_blocks_word(4), which is 12. The release year and month-day go in as BCD. Only the low
// 16 bits of loaderVersion are stored. Flash size in MB becomes 512-byte sectors (1024 << 11). A
// 128 KB block becomes 256 sectors and a 2 KB page becomes 4 sectors. The write count starts at 1.
TEST(IDBlockLayout, NandSector1CountsWritesFromTheOldOne)
{
    Sector1Fields f;
    const uint16_t blocks[5] = {0, 1, 2, 3, 4};
    std::memcpy(f.idbBlocks, blocks, sizeof blocks);
    f.sizeWord = 0x1234;
    f.release = {2023, 9, 5, 10, 11, 12};
    f.loaderVersion = 0xABCD0102;
    f.rawInfoOffset = 208;
    f.rawInfoSectors = 1;
    f.flashSizeMB = 1024;
    f.accessTime = 40;
    f.blockSizeKB = 128;
    f.pageSizeKB = 2;
    f.eccBits = 16;

    Sector fresh = blank(0xEE);
    make_sector1_nand(f, nullptr, fresh.data());
    EXPECT_EQ(get_le16(&fresh[0]), 12);
    EXPECT_EQ(get_le16(&fresh[2]), 0x1234);
    EXPECT_EQ(std::memcmp(&fresh[10], "QX28", 4), 0);
    EXPECT_EQ(get_le16(&fresh[18]), 0x2023);
    EXPECT_EQ(get_le16(&fresh[20]), 0x0905);
    EXPECT_EQ(get_le16(&fresh[22]), 0x0102);
    EXPECT_EQ(get_le16(&fresh[24]), 0);
    EXPECT_EQ(get_le16(&fresh[26]), 1);
    EXPECT_EQ(get_le16(&fresh[96]), 208);
    EXPECT_EQ(get_le16(&fresh[98]), 1);
    EXPECT_EQ(get_le32(&fresh[484]), 1024u << 11);
    EXPECT_EQ(fresh[488], 0);
    EXPECT_EQ(fresh[489], 40);
    EXPECT_EQ(get_le16(&fresh[490]), 256);
    EXPECT_EQ(fresh[492], 4);
    EXPECT_EQ(fresh[493], 16);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get_le16(&fresh[502 + 2 * i]), i);

    // Given an old sector, the old word at offset 22 moves to offset 24 and the count at 26 goes
    // up by one, from 41 to 42.
    Sector old = blank();
    put_le16(&old[22], 0x0077);
    put_le16(&old[26], 41);
    Sector again = blank();
    make_sector1_nand(f, old.data(), again.data());
    EXPECT_EQ(get_le16(&again[24]), 0x0077);
    EXPECT_EQ(get_le16(&again[26]), 42);

    // The direct form carries only the word 12 and the tag, with every other byte zero. Its count
    // at 26 still follows an old sector.
    Sector direct = blank(0xEE);
    make_sector1_direct(nullptr, direct.data());
    Sector expected = blank();
    expected[0] = 12;
    std::memcpy(&expected[10], "QX28", 4);
    EXPECT_EQ(direct, expected);
    make_sector1_direct(old.data(), direct.data());
    EXPECT_EQ(get_le16(&direct[26]), 42);
}

// Only type 0x10 with a non-zero package size yields a size word. A format is requested only when
// an old sector exists and its stored word (0x100) is below the package size (0x200). A larger old
// word (0x300) or no old sector gives the word without a format.
TEST(IDBlockLayout, SizeWordAndTheFormatAfterIt)
{
    Sector smaller = blank(), larger = blank();
    put_le16(&smaller[2], 0x100);
    put_le16(&larger[2], 0x300);
    struct Case {
        uint8_t type;
        uint16_t package;
        const uint8_t *old;
        uint16_t word;
        bool format;
    } cases[] = {
        {0x20, 0x200, smaller.data(), 0, false}, {0x21, 0x200, nullptr, 0, false},
        {0x10, 0, smaller.data(), 0, false},     {0x10, 0x200, nullptr, 0x200, false},
        {0x10, 0x200, smaller.data(), 0x200, true}, {0x10, 0x200, larger.data(), 0x200, false},
    };
    for (const Case &c : cases) {
        SizeWord w = size_word(c.type, c.package, c.old);
        EXPECT_EQ(w.value, c.word) << int(c.type) << " " << c.package;
        EXPECT_EQ(w.formatAfter, c.format) << int(c.type) << " " << c.package;
    }
}

// Without an old sector, sector 2 holds 16, then 16 chip bytes, then zeros, the "VC" tag, the
// stored custom offset and size, and the "CRC" tag. With an old sector, bytes 18 to 490 and the
// words at 502 and 504 come from it instead of from the fields.
TEST(IDBlockLayout, Sector2KeepsTheOldMiddleAndChecksumsTheOthers)
{
    Sector2Fields f;
    for (int i = 0; i < 16; ++i)
        f.chipInfo[i] = static_cast<uint8_t>(0xA0 + i);
    f.storedCustomOffset = 7;
    f.storedCustomSize = 9;
    Sector s = blank(0xEE);
    make_sector2(f, nullptr, s.data());
    EXPECT_EQ(get_le16(&s[0]), 16);
    EXPECT_EQ(s[2], 0xA0);
    EXPECT_EQ(s[17], 0xAF);
    EXPECT_EQ(s[18], 0);
    EXPECT_EQ(std::memcmp(&s[491], "VC\0", 3), 0);
    EXPECT_EQ(get_le16(&s[502]), 7);
    EXPECT_EQ(get_le16(&s[504]), 9);
    EXPECT_EQ(std::memcmp(&s[506], "CRC\0", 4), 0);

    Sector old = blank(0x5A);
    put_le16(&old[502], 100);
    put_le16(&old[504], 200);
    make_sector2(f, old.data(), s.data());
    EXPECT_EQ(s[18], 0x5A);
    EXPECT_EQ(s[490], 0x5A);
    EXPECT_EQ(s[491], 'V');
    EXPECT_EQ(get_le16(&s[502]), 100);
    EXPECT_EQ(get_le16(&s[504]), 200);

    // Each header checksum is a CRC-16/XMODEM over one whole sector. Sector 0 goes to 494, sector
    // 1 to 496 and sector 3 to 510. The loader's 32-bit value goes to 498.
    Sector s0 = blank(1), s1 = blank(2), s3 = blank(3);
    set_sector2_header_crcs(s.data(), s0.data(), s1.data(), s3.data());
    set_sector2_loader_crc(s.data(), 0x11223344);
    EXPECT_EQ(get_le16(&s[494]), Crc16Xmodem(s0.data(), 512));
    EXPECT_EQ(get_le16(&s[496]), Crc16Xmodem(s1.data(), 512));
    EXPECT_EQ(get_le32(&s[498]), 0x11223344u);
    EXPECT_EQ(get_le16(&s[510]), Crc16Xmodem(s3.data(), 512));
}

namespace {

// Sets up an identifier that passes the builder's check. The length byte 30 sits at 467 and 28
// bytes follow at 468. A CRC-16/CCITT-FALSE over those 28 bytes fills the last two of the 30
// bytes, at 496.
Sector sector3_with_valid_identifier()
{
    Sector s = blank();
    s[467] = 30;
    for (int i = 0; i < 28; ++i)
        s[468 + i] = static_cast<uint8_t>('a' + i % 26);
    put_le16(&s[496], Crc16CcittFalse(&s[468], 28));
    return s;
}

// The 30 bytes are all the same value, so the last two are not a computed checksum. The tests only
// look at whether these bytes get written.
std::array<uint8_t, 30> identifier(uint8_t fill)
{
    std::array<uint8_t, 30> id;
    id.fill(fill);
    return id;
}

}  // namespace

// Each vendor field is a length byte followed by its bytes. The serial is at 0/2, the 15-byte
// field at 451/452, fieldA at 498/499 and fieldB at 505/506. A valid identifier in the old sector
// (bytes 467 to 497) is kept over the vendor's one. Bytes the vendor fields do not cover, such as
// 100, come from the old sector.
TEST(IDBlockLayout, Sector3SetsVendorFieldsAndKeepsAValidIdentifier)
{
    VendorFields vendor;
    vendor.serial = "SN-0001";
    vendor.fieldA = std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6};
    vendor.fieldB = std::array<uint8_t, 6>{7, 8, 9, 10, 11, 12};
    vendor.field15 = std::array<uint8_t, 15>{};
    vendor.field15->fill(0x15);
    vendor.identifier = identifier(0x33);

    Sector old = sector3_with_valid_identifier();
    old[100] = 0x77;  // carried over unchanged
    Sector s = blank();
    Sector3Result r = make_sector3(old.data(), nullptr, vendor, s.data());
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.uidWritten);
    EXPECT_EQ(get_le16(&s[0]), 7);
    EXPECT_EQ(std::memcmp(&s[2], "SN-0001", 7), 0);
    EXPECT_EQ(s[100], 0x77);
    EXPECT_EQ(s[451], 15);
    EXPECT_EQ(s[452], 0x15);
    EXPECT_EQ(s[466], 0x15);
    EXPECT_EQ(std::memcmp(&s[467], &old[467], 31), 0);
    EXPECT_EQ(s[498], 6);
    EXPECT_EQ(s[499], 1);
    EXPECT_EQ(s[505], 6);
    EXPECT_EQ(s[511], 12);

    // From the backup when there is no old sector; an invalid identifier is rewritten.
    Sector backup = sector3_with_valid_identifier();
    // Flipping one bit breaks the identifier's CRC, so the vendor identifier replaces it and
    // uidWritten reports that.
    backup[470] ^= 1;
    r = make_sector3(nullptr, backup.data(), vendor, s.data());
    EXPECT_TRUE(r.uidWritten);
    EXPECT_EQ(s[467], 30);
    EXPECT_EQ(s[468], 0x33);

    // A blank start always takes the identifier; without one nothing is written there.
    r = make_sector3(nullptr, nullptr, vendor, s.data());
    EXPECT_TRUE(r.uidWritten);
    // Empty vendor fields over no old or backup sector leave the output all zero.
    r = make_sector3(nullptr, nullptr, VendorFields{}, s.data());
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.uidWritten);
    EXPECT_EQ(s, blank());

    // The serial length limit is 30 bytes: 31 fails and 30 passes.
    vendor.serial = std::string(31, 'x');
    EXPECT_FALSE(make_sector3(old.data(), nullptr, vendor, s.data()).ok);
    vendor.serial = std::string(30, 'x');
    EXPECT_TRUE(make_sector3(old.data(), nullptr, vendor, s.data()).ok);
}

// Of 1000 bytes, only the first full 512-byte unit is scrambled, with its own key stream starting
// fresh. The trailing 488 bytes stay plain.
TEST(IDBlockLayout, ScramblingLeavesAPartialUnitPlain)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> scrambled = data;
    scramble_units(scrambled.data(), scrambled.size());
    std::vector<uint8_t> first(data.begin(), data.begin() + 512);
    Rc4Scramble(first.data(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), scrambled.begin()));
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), scrambled.begin() + 512));
}

// Each sector gets 16 spare bytes. Bytes 0 and 1 are 0xFF. Byte 2 is 0x69 on the first sector only
// and 0xFF after it. Bytes 3 to 15 are the BCH parity over the 512 data bytes plus those first 3
// spare bytes. BchInit must run before BchEncode.
TEST(IDBlockLayout, SpareBytesMarkTheFirstSectorAndCarryParity)
{
    std::vector<uint8_t> sectors(3 * 512);
    for (size_t i = 0; i < sectors.size(); ++i)
        sectors[i] = static_cast<uint8_t>(i % 251);
    std::vector<uint8_t> spare(3 * 16, 0xFF);
    make_spare_data(sectors.data(), 3, spare.data());
    BchInit();
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t *own = &spare[i * 16];
        EXPECT_EQ(own[0], 0xFF);
        EXPECT_EQ(own[1], 0xFF);
        EXPECT_EQ(own[2], i == 0 ? 0x69 : 0xFF);
        uint8_t unit[528];
        std::memcpy(unit, &sectors[i * 512], 512);
        std::memcpy(unit + 512, own, 3);
        BchEncode(unit, unit);
        EXPECT_EQ(std::memcmp(unit + 515, own + 3, 13), 0) << i;
    }
    // Parity follows the data: sectors 1 and 2 differ, so do their parities.
    EXPECT_NE(std::memcmp(&spare[16 + 3], &spare[32 + 3], 13), 0);

    // Joining interleaves each 512-byte sector with its 16 spare bytes into 528-byte raw sectors.
    std::vector<uint8_t> wire(3 * 528);
    join_nand_sectors(sectors.data(), spare.data(), 3, wire.data());
    EXPECT_EQ(std::memcmp(&wire[528], &sectors[512], 512), 0);
    EXPECT_EQ(std::memcmp(&wire[528 + 512], &spare[16], 16), 0);
}

// The 1024-byte record starts with "CRC" and the custom offset and size, and sector 3 follows in
// the second 512 bytes.
TEST(IDBlockLayout, BackupRecordsRoundTripAndTheLegacyFormConverts)
{
    Sector sector3 = sector3_with_valid_identifier();
    sector3[0] = 5;
    sector3[35] = 0x35;
    uint8_t record[1024];
    make_backup_record(sector3.data(), 12, 34, record);
    EXPECT_EQ(std::memcmp(record, "CRC\0", 4), 0);
    auto parsed = parse_backup_record(record, record + 512);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->crcMismatch);
    EXPECT_EQ(parsed->customOffset, 12);
    EXPECT_EQ(parsed->customSize, 34);
    EXPECT_EQ(std::memcmp(parsed->sector3, sector3.data(), 512), 0);

    record[600] ^= 0xFF;  // a damaged copy is still taken, with the computed CRC
    parsed = parse_backup_record(record, record + 512);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->crcMismatch);
    EXPECT_EQ(parsed->crc, Crc16Xmodem(record + 512, 512));

    // The legacy form is one sector. It holds "QX28", sector 3's bytes 0 to 31, then its bytes 38
    // to 511, and a CRC over the first 510 bytes. Converting it back leaves bytes 32 to 37 zero,
    // and crc is then taken over the converted sector.
    Sector legacy = blank();
    std::memcpy(&legacy[0], "QX28", 4);
    std::memcpy(&legacy[4], sector3.data(), 32);
    std::memcpy(&legacy[36], &sector3[38], 474);
    put_le16(&legacy[510], Crc16Xmodem(legacy.data(), 510));
    parsed = parse_backup_record(legacy.data(), nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->crcMismatch);
    Sector converted = sector3;
    std::memset(&converted[32], 0, 6);
    EXPECT_EQ(std::memcmp(parsed->sector3, converted.data(), 512), 0);
    EXPECT_EQ(parsed->crc, Crc16Xmodem(converted.data(), 512));

    // An erased (all 0xFF) sector is not taken as any record form.
    Sector other = blank(0xFF);
    EXPECT_FALSE(parse_backup_record(other.data(), other.data()));
}

namespace {

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

}  // namespace

// The layout is 4 header sectors, then data (8 sectors), then code (4 sectors), then the raw copy
// at sector 16. Dropping the last 4 sectors leaves no room for the raw copy, so assembly fails.
// Sectors 0, 2 and 3 are scrambled and sector 1 is not. Applying Rc4Scramble again restores them,
// which the checks below rely on.
TEST(IDBlockLayout, ClassicImagePlacesPartsAndScramblesWholeUnitsOnly)
{
    std::vector<uint8_t> data = pattern(4096, 1), code = pattern(1000, 2), raw = pattern(512, 3);
    const uint32_t d = unit_sectors(4096), c = unit_sectors(1000);
    ASSERT_EQ(d, 8u);
    ASSERT_EQ(c, 4u);
    Sector s0 = blank(), s1 = blank(9), s2 = blank(), s3 = blank(7);
    make_sector0({true, static_cast<uint16_t>(d), static_cast<uint16_t>(c)}, s0.data());
    make_sector2(Sector2Fields{}, nullptr, s2.data());
    set_sector2_header_crcs(s2.data(), s0.data(), s1.data(), s3.data());

    const size_t sectors = 4 + d + c + 4;  // a one-sector raw copy rounds up to 4
    std::vector<uint8_t> image(sectors * 512);
    ClassicParts parts{s0.data(), s1.data(), s2.data(), s3.data(), data.data(), 4096, code.data(), 1000,
                       raw.data(), 4 + d + c, 1};
    ASSERT_TRUE(assemble_classic(parts, image.data(), sectors));
    EXPECT_FALSE(assemble_classic(parts, image.data(), sectors - 4));

    auto sector = [&](size_t n) { return Sector(image.begin() + n * 512, image.begin() + (n + 1) * 512); };
    Sector plain0 = sector(0), plain2 = sector(2), plain3 = sector(3);
    Rc4Scramble(plain0.data(), 512);
    Rc4Scramble(plain2.data(), 512);
    Rc4Scramble(plain3.data(), 512);
    EXPECT_EQ(plain0, s0);
    EXPECT_EQ(sector(1), s1);
    EXPECT_EQ(plain3, s3);
    // The loader CRC-32 covers the data and code sectors as they are stored, that is, after
    // scrambling.
    EXPECT_EQ(get_le32(&plain2[498]), Crc32Boot(&image[4 * 512], (d + c) * 512));
    EXPECT_EQ(get_le16(&plain2[494]), Crc16Xmodem(s0.data(), 512));

    // Data: all 8 units scrambled. Code: the first 512 bytes scrambled, the last 488 plain, then zeros.
    std::vector<uint8_t> back(image.begin() + 4 * 512, image.begin() + (4 + d) * 512);
    scramble_units(back.data(), back.size());
    EXPECT_EQ(back, data);
    const uint8_t *codeAt = &image[(4 + d) * 512];
    EXPECT_NE(std::memcmp(codeAt, code.data(), 512), 0);
    EXPECT_EQ(std::memcmp(codeAt + 512, code.data() + 512, 488), 0);
    EXPECT_TRUE(std::all_of(codeAt + 1000, codeAt + c * 512, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(sector(4 + d + c), raw);
}

// Each entry is padded with zeros to whole 2048-byte units. 3000 bytes take 4096, 2048 takes 2048
// and 1 byte takes 2048, giving 8192 in all.
TEST(IDBlockLayout, NewFormPadsEveryEntryToWholeUnits)
{
    std::vector<uint8_t> image;
    std::vector<uint8_t> head = pattern(3000, 1), second = pattern(2048, 2), third = pattern(1, 3);
    append_new_entry(image, head.data(), 3000, false);
    append_new_entry(image, second.data(), 2048, false);
    append_new_entry(image, third.data(), 1, false);
    ASSERT_EQ(image.size(), 4096u + 2048 + 2048);
    EXPECT_EQ(std::memcmp(image.data(), head.data(), 3000), 0);
    EXPECT_EQ(image[3000], 0);
    EXPECT_EQ(std::memcmp(&image[4096], second.data(), 2048), 0);
    EXPECT_EQ(image[6144], third[0]);
    EXPECT_EQ(image[6145], 0);

    // With the flag set, the entry is scrambled in whole 512-byte units only, so scrambling the
    // same 3000 bytes again restores them.
    std::vector<uint8_t> scrambled;
    append_new_entry(scrambled, head.data(), 3000, true);
    scramble_units(scrambled.data(), 3000);
    EXPECT_EQ(std::memcmp(scrambled.data(), head.data(), 3000), 0);
}

// A raw flash-information copy placed on the header or the loader parts would overwrite them.
TEST(IDBlockLayout, ClassicImageRefusesARawCopyOnTheHeaderOrLoader)
{
    // Data and code take 4 sectors each, so sectors 0 to 11 hold the headers and loader and any
    // raw offset there is refused. Offset 64 lies past the 64-sector image.
    std::vector<uint8_t> data = pattern(2048, 1), code = pattern(2048, 2), raw = pattern(512, 3);
    Sector s0 = blank(), s1 = blank(), s2 = blank(), s3 = blank();
    make_sector0({false, 4, 4}, s0.data());
    const size_t sectors = 64;
    std::vector<uint8_t> image(sectors * 512);
    struct Case {
        uint32_t offset;
        bool fits;
    } cases[] = {{0, false}, {3, false}, {4, false}, {11, false}, {12, true}, {63, true}, {64, false}};
    for (const Case &c : cases) {
        ClassicParts parts{s0.data(), s1.data(), s2.data(), s3.data(), data.data(), 2048, code.data(), 2048,
                           raw.data(), c.offset, 1};
        EXPECT_EQ(assemble_classic(parts, image.data(), sectors), c.fits) << c.offset;
    }
}
