// The GPT built from a partition list: geometry, header, entries, flags, GUIDs and the backup.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image/Checksum.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"

namespace {

using namespace gpt_layout;

// Reads eight bytes as a little-endian value: the loop starts at p[7] and shifts each lower byte
// in below it, so the bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t le64(const unsigned char *p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}
// Keeps the low four of the eight bytes le64 reads, which is the little-endian 32-bit field that
// starts at p.
uint32_t le32(const unsigned char *p) { return static_cast<uint32_t>(le64(p) & 0xFFFFFFFF) ; }

// A table built from parameter text the way the device paths and the GPT command do.
struct Built {
    GptGeometry geometry;
    std::vector<unsigned char> buffer;  // master part, then backup part
    std::vector<STRUCT_PARAM_ITEM> partitions;

    // The primary header sits one logical sector in, after the protective MBR, so with 4096-byte
    // logical sectors it starts at byte 4096 rather than 512.
    const unsigned char *header() const { return buffer.data() + geometry.logicalBytes; }
    const unsigned char *entry(size_t i) const
    {
        // Entries start at the third logical sector, right after the header, each GPT_ENTRY_SIZE
        // bytes long.
        return buffer.data() + 2 * geometry.logicalBytes + i * GPT_ENTRY_SIZE;
    }
    // In the buffer the backup part follows the master part, though on disk it lies at
    // geometry.backupSector; it holds the entry array first and its header after it.
    const unsigned char *backup() const { return buffer.data() + geometry.masterBytes; }
};

// Parses the partition list and the uuid lines, builds the master part into a buffer sized for
// both parts, then derives the backup from it. A failed parse or build is reported as a test
// failure, but the table is still returned.
Built build(const std::string &text, uint32_t diskSize, uint32_t lbaSize)
{
    Built built;
    built.geometry = GetGptGeometry(diskSize, lbaSize);
    // The 0xCC fill marks every byte the builders leave alone, so the tests that expect zeros
    // prove that BuildGpt and BuildGptBackup clear those bytes themselves.
    built.buffer.assign(built.geometry.masterBytes + built.geometry.backupBytes, 0xCC);
    EXPECT_TRUE(parse_parameter(text, built.partitions));
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(text, guids);
    // grow stays empty unless the text has a GROW_ALIGN line, which leaves BuildGpt to choose
    // alignment by itself; FlagsGrowRoomAndGuidLines shows a partition named cache turns it on
    // then.
    bool growAlign = false;
    std::optional<bool> grow;
    if (GetParameterGrowAlign(text, growAlign))
        grow = growAlign;
    EXPECT_TRUE(BuildGpt(built.buffer.data(), built.buffer.size(), built.partitions, guids, diskSize, lbaSize, grow));
    // The backup is made from the finished master part, so this call has to follow BuildGpt.
    BuildGptBackup(built.buffer.data(), built.buffer.data() + built.geometry.masterBytes, lbaSize);
    return built;
}

std::string entry_name(const unsigned char *entry)
{
    std::string name;
    // Names are stored as UTF-16LE units: reading stops at the first zero unit or after
    // kNameUnits, and each high byte must be zero because the names here are ASCII.
    for (size_t i = 0; i < kNameUnits && (entry[kName + 2 * i] || entry[kName + 2 * i + 1]); ++i) {
        EXPECT_EQ(entry[kName + 2 * i + 1], 0);
        name += static_cast<char>(entry[kName + 2 * i]);
    }
    return name;
}

TEST(GptGeometry, SizesPerLogicalSector)
{
    struct Case {
        uint32_t L, E, master, backup;
    };
    // L is the logical sector size in 512-byte units, and master and backup count 512-byte
    // sectors: for L=8 the master part is 8 + 8 + 32 = 48 (MBR, header, 16384 bytes of entries)
    // and the backup 32 + 8 = 40.
    const Case cases[] = {{1, 31, 34, 33}, {2, 15, 36, 34}, {4, 7, 40, 36}, {8, 3, 48, 40}};
    for (const auto &c : cases) {
        GptGeometry g = GetGptGeometry(0x1000000, c.L);
        EXPECT_EQ(g.entrySectors, c.E) << c.L;
        EXPECT_EQ(g.masterBytes, c.master * 512u) << c.L;
        EXPECT_EQ(g.backupBytes, c.backup * 512u) << c.L;
        // lastLba counts logical sectors from zero, so 0x1000000 sectors of 512 bytes with L=8 end
        // at LBA 0x1FFFFF.
        EXPECT_EQ(g.lastLba, 0x1000000u / c.L - 1) << c.L;
        // backupSector is in 512-byte sectors: for L=1 it is 0x1000000 - 33.
        EXPECT_EQ(g.backupSector, 0x1000000u - c.backup) << c.L;
        EXPECT_TRUE(g.fitsDisk);
    }
    // Unknown size; the GPT command's "no DISKSIZE"; a size that is not whole logical sectors.
    EXPECT_EQ(GetGptGeometry(0, 8).lastLba, 0xFFFFFFFFu);
    // A zero size counts no sectors, while lastLba takes the largest 32-bit value; the header
    // tests read that back as the alternate LBA.
    EXPECT_EQ(GetGptGeometry(0, 8).sectorCount, 0u);
    // 0xFFFFFFFF sectors with L=1 end at LBA 0xFFFFFFFE, one below the zero-size case.
    EXPECT_EQ(GetGptGeometry(0xFFFFFFFF, 1).lastLba, 0xFFFFFFFEu);
    // 0x1000007 / 8 drops the 7 spare sectors, so lastLba is 0x1FFFFF and the backup part ends at
    // 0x200000 * 8 = 0x1000000, putting its start at 0x1000000 - 40 = 0xFFFFD8, short of the
    // disk's true end.
    GptGeometry odd = GetGptGeometry(0x1000007, 8);
    EXPECT_EQ(odd.lastLba, 0x1FFFFFu);
    EXPECT_EQ(odd.backupSector, 0xFFFFD8u);
    // With L=1 the two parts need 34 + 33 = 67 sectors, so 66 does not fit and 67 just does.
    EXPECT_FALSE(GetGptGeometry(66, 1).fitsDisk);
    EXPECT_TRUE(GetGptGeometry(67, 1).fitsDisk);

    // What a growing partition leaves free: the backup part even when its logical sectors are large.
    const struct {
        uint32_t disk, L, margin;
    } margins[] = {{0x20000, 1, 33}, {0x20000, 8, 40}, {0x20003, 8, 43}, {0x1000000, 1, 64}, {0x1000000, 8, 64}};
    // On the small disks the margin is the backup part (33 for L=1, 40 for L=8) plus the sectors
    // that do not fill a whole logical sector (0x20003 leaves 3, giving 43); both large disks
    // listed get 64 whatever L is.
    for (const auto &m : margins)
        EXPECT_EQ(GptTailMargin(m.disk, m.L), m.margin) << m.disk << " " << m.L;

    // The room a partition may fill: its size, or to the end less the margin on a GPT layout.
    struct Room {
        uint32_t flash, lbaSize;
        bool gpt;
        uint64_t target;
        uint32_t size;
        uint64_t room;
    } rooms[] = {
        {0x100000, 1, true, 0x2000, 0x4000, 0x4000},      // a given size stands, GPT or not
        {0x100000, 1, false, 0x2000, 0xFFFFFFFF, 0xFE000},
        {0x100000, 1, true, 0x2000, 0xFFFFFFFF, 0xFE000 - 33},
        {0x1000000, 8, true, 0x2000, 0xFFFFFFFF, 0xFFE000 - 64},
        {0x100000, 1, true, 0x100000 - 33, 0xFFFFFFFF, 0},  // the margin takes all that is left
        {0x100000, 1, false, 0x200000, 0xFFFFFFFF, 0},     // a target past the flash leaves nothing
    };
    // With size 0xFFFFFFFF the room runs from target to the end of flash, less GptTailMargin on a
    // GPT layout: 0x100000 - 0x2000 = 0xFE000, or 0xFE000 - 33 with the margin; it bottoms out at
    // zero.
    for (const Room &r : rooms)
        EXPECT_EQ(PartitionRoom(r.flash, r.lbaSize, r.gpt, r.target, r.size), r.room) << r.target << " " << r.gpt;

    // Only these three inputs are checked: 0 and 200 give one 512-byte sector, 208 gives eight.
    EXPECT_EQ(LbaSizeFromFlashInfo(0), 1u);
    EXPECT_EQ(LbaSizeFromFlashInfo(200), 1u);
    EXPECT_EQ(LbaSizeFromFlashInfo(208), 8u);
}

TEST(GptBuild, HeaderMbrAndSingleEntry)
{
    Built b = build("mtdparts=f:0x2000@0x2000(uboot)\n", 0x1000000, 1);
    // Protective MBR: the first partition record at byte 446 is not bootable, has type 0xEE,
    // starts at LBA 1 and claims 0xFFFFFFFF sectors, and the sector ends with the 0x55 0xAA
    // signature.
    const unsigned char *mbr = b.buffer.data();
    EXPECT_EQ(mbr[446], 0);
    EXPECT_EQ(mbr[450], 0xEE);
    EXPECT_EQ(le32(mbr + 454), 1u);
    EXPECT_EQ(le32(mbr + 458), 0xFFFFFFFFu);  // whatever the disk size
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    const unsigned char *h = b.header();
    EXPECT_EQ(memcmp(h, "EFI PART", 8), 0);
    EXPECT_EQ(le32(h + kRevision), 0x00010000u);
    EXPECT_EQ(le32(h + kHeaderSize), 92u);
    EXPECT_EQ(le64(h + kMyLba), 1u);
    // The alternate header lies at lastLba 0xFFFFFF, and the last usable LBA 0xFFFFDE sits 33
    // sectors lower, below the backup entry array and header.
    EXPECT_EQ(le64(h + kAlternateLba), 0xFFFFFFu);
    EXPECT_EQ(le64(h + kFirstUsableLba), 34u);
    EXPECT_EQ(le64(h + kLastUsableLba), 0xFFFFDEu);
    EXPECT_EQ(le64(h + kEntryArrayLba), 2u);
    EXPECT_EQ(le32(h + kEntryCount), 128u);
    EXPECT_EQ(le32(h + kEntrySize), 128u);
    // The array CRC covers all 128 entries of 128 bytes, 16384 bytes, used or not.
    EXPECT_EQ(le32(h + kEntryArrayCrc), Crc32Update(0, b.entry(0), 16384));
    // The header CRC is taken over the 92 header bytes with its own field zeroed, so the test
    // zeroes that field in a copy before recomputing it.
    std::vector<unsigned char> copy(h, h + 92);
    memset(copy.data() + kHeaderCrc, 0, 4);
    EXPECT_EQ(le32(h + kHeaderCrc), Crc32Update(0, copy.data(), 92));

    // A size of 0x2000 at 0x2000 ends at the inclusive last LBA 0x2000 + 0x2000 - 1 = 0x3FFF.
    EXPECT_EQ(le64(b.entry(0) + kFirstLba), 0x2000u);
    EXPECT_EQ(le64(b.entry(0) + kLastLba), 0x3FFFu);
    EXPECT_EQ(le64(b.entry(0) + kAttributes), 0u);
    EXPECT_EQ(entry_name(b.entry(0)), "uboot");
    // Entries past the list must be all zero, with none of the 0xCC fill left.
    for (size_t i = 1; i < 128; ++i)
        for (size_t j = 0; j < 128; ++j)
            ASSERT_EQ(b.entry(i)[j], 0) << i;
    // The rest of sectors 0 and 1 stays zero.
    for (size_t i = 0; i < 512; ++i) {
        // Only the 16-byte record at 446..461 and the signature may be non-zero in the MBR, and
        // header bytes from 92 up stay zero.
        if (i < 446 || (i > 461 && i < 510)) {
            ASSERT_EQ(mbr[i], 0) << i;
        }
        if (i >= 92) {
            ASSERT_EQ(h[i], 0) << i;
        }
    }
}

TEST(GptBuild, FlagsGrowRoomAndGuidLines)
{
    const std::string list =
        "mtdparts=f:0x2000@0x2000(uboot),0x2000@0x4000(boot:bootable),0x2000@0x6000(esp:efi),"
        "0x1000@0x8000(Misc:BOOTABLE),-@0x9000(userdata:grow)\n";
    struct Case {
        const char *what;
        std::string text;
        uint64_t userdataLast;
    };
    // With L=1 an unaligned grow ends at the last usable LBA 0xFFFFDE, while aligned growth leaves
    // 64 sectors free and stops at 0xFFFFFF - 64 = 0xFFFFBF.
    const Case cases[] = {
        {"grows to the last usable LBA", list, 0xFFFFDE},
        {"aligned grow", "GROW_ALIGN: 1\n" + list, 0xFFFFBF},
        {"the last GROW_ALIGN line wins", "GROW_ALIGN: 1\nGROW_ALIGN: 0\n" + list, 0xFFFFDE},
        {"a cache partition turns alignment on", list + "mtdparts=f:0x1@0x1(x)\n", 0xFFFFDE},
    };
    for (const auto &c : cases) {
        Built b = build(c.text, 0x1000000, 1);
        EXPECT_EQ(le64(b.entry(4) + kLastLba), c.userdataLast) << c.what;
    }
    // The cache rule: whole name, any case, only when no GROW_ALIGN line exists.
    const std::string withCache =
        "mtdparts=f:0x2000@0x2000(uboot),0x1000@0x4000(Cache),-@0x5000(userdata:grow)\n";
    // A partition named "Cache" turns alignment on with no GROW_ALIGN line, and an explicit
    // GROW_ALIGN: 0 overrides it.
    EXPECT_EQ(le64(build(withCache, 0x1000000, 1).entry(2) + kLastLba), 0xFFFFBFu);
    EXPECT_EQ(le64(build("GROW_ALIGN: 0\n" + withCache, 0x1000000, 1).entry(2) + kLastLba), 0xFFFFDEu);
    // A cache entry written with a flag does not turn alignment on.
    const std::string cacheFlagged = "mtdparts=f:0x1000@0x4000(cache:x),-@0x5000(userdata:grow)\n";
    EXPECT_EQ(le64(build(cacheFlagged, 0x1000000, 1).entry(1) + kLastLba), 0xFFFFDEu);

    // The uuid line names USERDATA in capitals and still lands on userdata, so the name match
    // ignores case.
    Built b = build("uuid: USERDATA = 614E0000-0000-4B53-8000-1D28000054A9\n" + list, 0x1000000, 1);
    // Both spellings of bootable and the efi flag set attribute value 4; uboot, with no flag,
    // keeps 0 and a type other than the EFI System GUID.
    EXPECT_EQ(le64(b.entry(1) + kAttributes), 4u);
    EXPECT_EQ(entry_name(b.entry(1)), "boot");
    EXPECT_EQ(le64(b.entry(2) + kAttributes), 4u);
    EXPECT_EQ(memcmp(b.entry(2) + kTypeGuid, GPT_EFI_SYSTEM_TYPE_GUID, 16), 0);
    EXPECT_EQ(FormatGuid(b.entry(2) + kTypeGuid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(entry_name(b.entry(2)), "esp");
    EXPECT_EQ(le64(b.entry(3) + kAttributes), 4u);
    EXPECT_EQ(entry_name(b.entry(3)), "Misc");
    EXPECT_EQ(le64(b.entry(0) + kAttributes), 0u);
    EXPECT_NE(memcmp(b.entry(0) + kTypeGuid, GPT_EFI_SYSTEM_TYPE_GUID, 16), 0);
    EXPECT_EQ(FormatGuid(b.entry(4) + kUniqueGuid), "614E0000-0000-4B53-8000-1D28000054A9");
    EXPECT_EQ(entry_name(b.entry(4)), "userdata");
    EXPECT_EQ(le64(b.entry(4) + kFirstLba), 0x9000u);
    // Names are cut in the caller's list too.
    EXPECT_STREQ(b.partitions[1].name, "boot");
    EXPECT_STREQ(b.partitions[4].name, "userdata");
}

TEST(GptBuild, LbaRoundingAndOddSizes)
{
    struct Case {
        uint32_t offset, size, L;
        uint64_t first, last;
    };
    // Offsets and sizes are in 512-byte sectors: the first LBA rounds up (0x2001 / 8 gives 0x401),
    // and the last is the first plus the size in logical sectors, rounded up, less one, so one
    // sector ends at 0x401; size 0 gives first - 1, which wraps to all ones at LBA 0.
    const Case cases[] = {
        {0x2000, 0x2000, 8, 0x400, 0x7FF},
        {0x2001, 0x1, 8, 0x401, 0x401},      // rounded up
        {0x2000, 0, 1, 0x2000, 0x1FFF},      // empty partition ends before it starts
        {0, 0, 1, 0, 0xFFFFFFFFFFFFFFFF},
        {0x22, 0xFFFFFFFF, 1, 0x22, 0x22 + 0xFFFFFFFEull},  // no grow flag: the size as given
    };
    for (const auto &c : cases) {
        // 96 bytes hold the longest line these cases print.
        char text[96];
        snprintf(text, sizeof(text), "mtdparts=f:0x%x@0x%x(p)\n", c.size, c.offset);
        Built b = build(text, 0x1000000, c.L);
        EXPECT_EQ(le64(b.entry(0) + kFirstLba), c.first) << text;
        EXPECT_EQ(le64(b.entry(0) + kLastLba), c.last) << text;
    }
}

TEST(GptBuild, LargeSectorsAndTheBackupPart)
{
    Built b = build("mtdparts=f:0x2000@0x2000(uboot),-@0x4000(userdata:grow)\n", 0x1000000, 8);
    // With L=8 the entry array takes 16384 / 4096 = 4 sectors, so the first usable LBA is 2 + 4 =
    // 6 and the last usable 0x1FFFFF - 1 - 4 = 0x1FFFFA; userdata, unaligned here, grows right to
    // it.
    EXPECT_EQ(b.geometry.lastLba, 0x1FFFFFu);
    EXPECT_EQ(b.geometry.backupSector, 0xFFFFD8u);
    EXPECT_EQ(b.geometry.backupBytes, 40u * 512);
    EXPECT_EQ(le64(b.header() + kFirstUsableLba), 6u);
    EXPECT_EQ(le64(b.header() + kLastUsableLba), 0x1FFFFAu);
    EXPECT_EQ(le64(b.entry(1) + kLastLba), 0x1FFFFAu);

    // The backup part starts with a copy of the four entry sectors and ends with the backup header
    // sector.
    const unsigned char *backupArray = b.backup();
    EXPECT_EQ(memcmp(backupArray, b.entry(0), 4 * 4096), 0);
    const unsigned char *bh = b.backup() + 4 * 4096;
    // The backup header swaps MyLba and AlternateLba and points its array at the four sectors just
    // below it, with the same array CRC as the primary.
    EXPECT_EQ(le64(bh + kMyLba), 0x1FFFFFu);
    EXPECT_EQ(le64(bh + kAlternateLba), 1u);
    EXPECT_EQ(le64(bh + kEntryArrayLba), 0x1FFFFFu - 4);
    EXPECT_EQ(le32(bh + kEntryArrayCrc), le32(b.header() + kEntryArrayCrc));
    std::vector<unsigned char> copy(bh, bh + 92);
    memset(copy.data() + kHeaderCrc, 0, 4);
    EXPECT_EQ(le32(bh + kHeaderCrc), Crc32Update(0, copy.data(), 92));
    // Everything else matches the primary header.
    for (size_t i = 0; i < 92; ++i)
        if (!(i >= kHeaderCrc && i < kHeaderCrc + 4) && !(i >= kMyLba && i < kAlternateLba + 8) &&
            !(i >= kEntryArrayLba && i < kEntryArrayLba + 8)) {
            // Skipped are the header CRC, the bytes from kMyLba through the end of kAlternateLba,
            // and the array LBA; every other header byte must match the primary.
            EXPECT_EQ(bh[i], b.header()[i]) << i;
        }
    // The rest of the 4096-byte backup header sector stays zero.
    for (size_t i = 92; i < 4096; ++i)
        ASSERT_EQ(bh[i], 0) << i;
}

TEST(GptBuild, UnknownDiskSize)
{
    // A size of 0xFFFFFFFF puts the alternate header at 0xFFFFFFFE and the last usable LBA 33
    // below, at 0xFFFFFFDD, where userdata grows; a zero size gives 0xFFFFFFFF and 0xFFFFFFDE, and
    // the MBR claims 0xFFFFFFFF in both.
    Built b = build("mtdparts=f:0x2000@0x2000(uboot),-@0x4000(userdata:grow)\n", 0xFFFFFFFF, 1);
    EXPECT_EQ(le64(b.header() + kAlternateLba), 0xFFFFFFFEu);
    EXPECT_EQ(le64(b.header() + kLastUsableLba), 0xFFFFFFDDu);
    EXPECT_EQ(le64(b.entry(1) + kLastLba), 0xFFFFFFDDu);
    EXPECT_EQ(le32(b.buffer.data() + 458), 0xFFFFFFFFu);
    Built zero = build("mtdparts=f:0x2000@0x2000(uboot)\n", 0, 1);
    EXPECT_EQ(le64(zero.header() + kAlternateLba), 0xFFFFFFFFu);
    EXPECT_EQ(le64(zero.header() + kLastUsableLba), 0xFFFFFFDEu);
    EXPECT_EQ(le32(zero.buffer.data() + 458), 0xFFFFFFFFu);
}

TEST(GptBuild, RefusesWhatCannotBeBuilt)
{
    // 128 default items fill every entry and build, and a 129th is refused.
    std::vector<STRUCT_PARAM_ITEM> partitions(128);
    std::vector<unsigned char> buffer(17408);
    EXPECT_TRUE(BuildGpt(buffer.data(), buffer.size(), partitions, {}, 0x1000000, 1, std::nullopt));
    partitions.resize(129);
    EXPECT_FALSE(BuildGpt(buffer.data(), buffer.size(), partitions, {}, 0x1000000, 1, std::nullopt));
    partitions.resize(1);
    // The buffer must hold the whole master part, 17408 bytes or 34 sectors for L=1; one byte
    // short fails, and so does a logical sector size of 0.
    EXPECT_FALSE(BuildGpt(buffer.data(), buffer.size() - 1, partitions, {}, 0x1000000, 1, std::nullopt));
    EXPECT_FALSE(BuildGpt(buffer.data(), buffer.size(), partitions, {}, 0x1000000, 0, std::nullopt));
}

TEST(GptGuids, RandomVersion4AndParsed)
{
    std::set<std::string> seen;
    // Each of 64 fresh GUIDs must show version 4 at character 14 of its printed form and the
    // variant bits 10 (8, 9, A or B) at character 19, and the set check proves all 64 differ.
    for (int i = 0; i < 64; ++i) {
        unsigned char guid[16];
        ASSERT_TRUE(GenerateGuid(guid));
        std::string text = FormatGuid(guid);
        EXPECT_EQ(text[14], '4') << text;                           // version nibble
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // variant 10
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);

    struct Case {
        const char *digits;
        const char *text;
    };
    // Parsing takes upper or lower case hex, and reads the non-hex "zz" as 00; FormatGuid prints
    // upper case with dashes.
    const Case cases[] = {
        {"C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"c12a7328f81f11d2ba4b00a0c93ec93b", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"zz2A7328F81F11D2BA4B00A0C93EC93B", "002A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    };
    for (const auto &c : cases) {
        unsigned char guid[16];
        ParseGuidString(c.digits, guid);
        EXPECT_EQ(FormatGuid(guid), c.text);
    }
    // Parsing the printed EFI System GUID yields exactly the bytes of GPT_EFI_SYSTEM_TYPE_GUID, so
    // ParseGuidString stores the fields in the byte order the table uses.
    unsigned char esp[16];
    ParseGuidString("C12A7328F81F11D2BA4B00A0C93EC93B", esp);
    EXPECT_EQ(memcmp(esp, GPT_EFI_SYSTEM_TYPE_GUID, 16), 0);
}

TEST(GptOverlap, FirstOverlappedPartitionIsNamed)
{
    struct Case {
        const char *list;
        bool ok;
        const char *name;
    };
    // CheckPartitionOverlap returns false with the name of the first partition that runs into an
    // earlier one, such as boot at 0x3000 inside uboot's 0x2000..0x3FFF, or misc on boot's last
    // sector 0x4FFF; on success the name stays empty.
    const Case cases[] = {
        {"mtdparts=f:0x2000@0x2000(uboot),0x1000@0x3000(boot)\n", false, "boot"},
        {"mtdparts=f:0x2000@0x2000(uboot),0x1000@0x4000(boot),0x1@0x4FFF(misc)\n", false, "misc"},
        {"mtdparts=f:0x2000@0x2000(uboot),0x1000@0x4000(boot),-@0x5000(userdata)\n", true, ""},
        // Nothing can follow a partition that runs to the end, even where 32 bits would wrap.
        {"mtdparts=f:-@0x5000(userdata),0x1@0x5001(late)\n", false, "late"},
        {"mtdparts=f:0x1@0x5000(only)\n", true, ""},
    };
    for (const auto &c : cases) {
        std::vector<STRUCT_PARAM_ITEM> items;
        ASSERT_TRUE(parse_parameter(c.list, items));
        std::string name;
        EXPECT_EQ(CheckPartitionOverlap(items, name), c.ok) << c.list;
        EXPECT_EQ(name, c.name) << c.list;
    }
}

}  // namespace

// A table built again for the same board differs only in its random GUIDs; taking those from the table the
// board holds makes the two equal byte for byte, both parts, while a GUID the parameter fixes, a layout and
// the EFI type stay the build's own, so a board that differs there still differs.
TEST(GptBuild, AdoptingTheBoardsRandomGuids)
{
    const std::string text = "uuid: userdata = 614E0000-0000-4B53-8000-1D28000054A9\n"
                              "mtdparts=f:0x2000@0x2000(uboot),0x2000@0x6000(esp:efi),-@0x9000(userdata:grow)\n";
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(text, guids);
    // Only userdata's unique GUID is fixed by a line; the others are drawn at random on each
    // build.
    ASSERT_EQ(guids.size(), 1u);
    for (uint32_t lbaSize : {1u, 8u}) {
        SCOPED_TRACE(lbaSize);
        const Built board = build(text, 0x1000000, lbaSize);
        Built again = build(text, 0x1000000, lbaSize);
        // Two builds of the same text differ through their random GUIDs alone.
        ASSERT_NE(again.buffer, board.buffer);
        // AdoptBoardGptGuids writes into the master part only, so the backup has to be rebuilt
        // from it before the whole buffers can match, for both sector sizes.
        AdoptBoardGptGuids(again.buffer.data(), board.buffer.data(), guids, lbaSize);
        BuildGptBackup(again.buffer.data(), again.buffer.data() + again.geometry.masterBytes, lbaSize);
        EXPECT_EQ(again.buffer, board.buffer);

        // Each change flips one bit of the board's master part at a byte the build owns:
        // userdata's fixed unique GUID, byte 3 of esp's EFI type GUID, and uboot's first LBA.
        const struct {
            const char *what;
            size_t at;  // in the master part
        } changes[] = {
            {"the fixed unique GUID", 2 * board.geometry.logicalBytes + 2 * GPT_ENTRY_SIZE + kUniqueGuid},
            {"the EFI type GUID", 2 * board.geometry.logicalBytes + 1 * GPT_ENTRY_SIZE + kTypeGuid + 3},
            {"a first LBA", 2 * board.geometry.logicalBytes + kFirstLba},
        };
        for (const auto &change : changes) {
            SCOPED_TRACE(change.what);
            Built changed = board;
            changed.buffer[change.at] ^= 1;
            Built built = build(text, 0x1000000, lbaSize);
            AdoptBoardGptGuids(built.buffer.data(), changed.buffer.data(), guids, lbaSize);
            // Adopting from the changed board must keep the build's own byte there, so it still
            // differs from the board's.
            EXPECT_NE(memcmp(built.buffer.data() + change.at, changed.buffer.data() + change.at, 1), 0);
        }
    }
}
