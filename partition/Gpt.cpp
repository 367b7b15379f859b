/*
 * Turns a list of partitions, given in 512-byte sectors, into the bytes of a GUID Partition Table.
 * GetGptGeometry derives the shared layout from the disk size and the logical-sector size L: a
 * master part (protective MBR, header, entry array) for the disk's start and a backup part (entry
 * array, header) for its end. BuildGpt fills the master part with random GUIDs, flags read from
 * the names and fixed unique GUIDs looked up by name. AdoptBoardGptGuids may then swap in a
 * board's GUIDs. The backup is derived from the sealed master, so BuildGptBackup must run after
 * either of them.
 */
#include "partition/Gpt.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/ByteOrder.hpp"
#include "base/TextUtil.hpp"
#include "image/Checksum.hpp"

using namespace textutil;
using namespace gpt_layout;

const unsigned char GPT_EFI_SYSTEM_TYPE_GUID[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

GptGeometry GetGptGeometry(uint32_t diskSize, uint32_t lbaSize)
{
    GptGeometry geometry;
    // An lbaSize of 0 is treated as 1 so nothing below divides by zero.
    geometry.lbaSize = lbaSize ? lbaSize : 1;
    const uint32_t L = geometry.lbaSize;
    // E + 1 logical sectors hold the 16384-byte entry array: L = 1 gives E = 31 (32 sectors of 512
    // bytes), and L = 8 gives E = 3 (4 sectors of 4096 bytes).
    geometry.entrySectors = 127 / (4 * L);
    geometry.logicalBytes = static_cast<size_t>(L) * SECTOR_SIZE;
    geometry.masterBytes = (geometry.entrySectors + 3) * geometry.logicalBytes;
    geometry.backupBytes = (geometry.entrySectors + 2) * geometry.logicalBytes;
    if (diskSize == 0)
        geometry.lastLba = 0xFFFFFFFF;
    else if (diskSize < L)
        geometry.lastLba = 0;
    else
        geometry.lastLba = diskSize / L - 1;
    // Wraps to 0 for an unknown disk size; BuildGpt's 32-bit arithmetic still yields a last usable
    // LBA of Z - E - 2.
    geometry.sectorCount = geometry.lastLba + 1;
    const uint64_t backupLogical = geometry.entrySectors + 2;
    const uint64_t wholeSectors = static_cast<uint64_t>(diskSize / L);
    // MBR, two headers and two arrays of E + 1 sectors need 2E + 5 whole logical sectors, which is
    // 67 for L = 1.
    geometry.fitsDisk = wholeSectors >= 2 * static_cast<uint64_t>(geometry.entrySectors) + 5;
    // In 512-byte sectors, so the backup header ends on the last whole logical sector; diskSize
    // 0x100000 with L = 1 gives 0xFFFDF.
    geometry.backupSector = wholeSectors >= backupLogical ? (wholeSectors - backupLogical) * L : 0;
    return geometry;
}

uint32_t GptTailMargin(uint32_t diskSize, uint32_t lbaSize)
{
    // The larger of the fixed margin and the backup part's span to the disk's end, which grows
    // when diskSize is not a multiple of L: diskSize 0x100001 with L = 8 gives backupSector
    // (0x20000 - 5) * 8 = 0xFFFD8, so 41 beats 33.
    const uint32_t margin = diskSize < 0x800000 ? 33 : 64;
    const GptGeometry geometry = GetGptGeometry(diskSize, lbaSize);
    const uint64_t backup = geometry.backupSector < diskSize ? diskSize - geometry.backupSector : 0;
    return static_cast<uint32_t>(std::max<uint64_t>(margin, backup));
}

uint64_t PartitionRoom(uint32_t flashSize, uint32_t lbaSize, bool gpt, uint64_t target, uint32_t size)
{
    if (size != 0xFFFFFFFF)
        return size;
    const uint64_t margin = gpt ? GptTailMargin(flashSize, lbaSize) : 0;
    return flashSize > target + margin ? flashSize - target - margin : 0;
}

// Values above 200 carry the size offset by 200, so 208 gives 8; anything else means 1.
uint32_t LbaSizeFromFlashInfo(uint8_t lbaByte) { return lbaByte > 200 ? lbaByte - 200u : 1u; }

namespace {

// Fills every byte or returns false: getrandom first, retrying on EINTR, then /dev/urandom for the
// bytes still missing. On false the buffer may be partly written.
bool fill_random(unsigned char *out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t got = getrandom(out + done, length - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (done == length)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (done < length) {
        ssize_t got = read(fd, out + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == length;
}

}  // namespace

bool GenerateGuid(unsigned char guid[16])
{
    if (!fill_random(guid, 16))
        return false;
    // Version 4 sits in the high nibble of the third group, stored little-endian at byte 7;
    // the variant bits 10 lead byte 8.
    guid[7] = static_cast<unsigned char>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80);
    return true;
}

void ParseGuidString(const char *digits, unsigned char guid[16])
{
    for (int i = 0; i < 16; ++i) {
        int high = hex_digit_value(digits[2 * i]);
        int low = hex_digit_value(digits[2 * i + 1]);
        guid[i] = static_cast<unsigned char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
    }
    // GPT stores the first three groups little-endian: text 00112233-4455-6677-8899-AABBCCDDEEFF
    // becomes bytes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF.
    std::swap(guid[0], guid[3]);
    std::swap(guid[1], guid[2]);
    std::swap(guid[4], guid[5]);
    std::swap(guid[6], guid[7]);
}

std::string FormatGuid(const unsigned char guid[16])
{
    char text[40];
    snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid[3],
             guid[2], guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9], guid[10], guid[11],
             guid[12], guid[13], guid[14], guid[15]);
    return text;
}

namespace {

struct PartitionFlags {
    bool bootable = false;
    bool efi = false;
    bool grow = false;
};

PartitionFlags read_flags(const char *name)
{
    PartitionFlags flags;
    // Only a name with a colon has flags, but then the whole lower-cased name is searched, so text
    // before the colon counts too, and order and case do not matter.
    if (!strchr(name, ':'))
        return flags;
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    flags.bootable = lower.find("bootable") != std::string::npos;
    flags.efi = lower.find("efi") != std::string::npos;
    flags.grow = lower.find("grow") != std::string::npos;
    return flags;
}

bool list_has_cache(const std::vector<STRUCT_PARAM_ITEM> &partitions)
{
    for (const auto &item : partitions)
        if (strncasecmp(item.name, "cache", sizeof(item.name)) == 0)
            return true;
    return false;
}

const STRUCT_CONFIG_ITEM *find_guid(const std::vector<STRUCT_CONFIG_ITEM> &guids, const char *name)
{
    for (const auto &item : guids) {
        // Lengths must match exactly, so a uuid line for boot never matches boot2; the first
        // matching line wins.
        std::string_view itemName(item.itemName, strnlen(item.itemName, sizeof(item.itemName)));
        if (itemName.size() == strlen(name) && strncasecmp(itemName.data(), name, itemName.size()) == 0)
            return &item;
    }
    return nullptr;
}

uint64_t divide_up(uint64_t value, uint32_t divisor) { return (value + divisor - 1) / divisor; }

void write_protective_mbr(unsigned char *sector)
{
    unsigned char *entry = sector + kMbrPartition;
    entry[4] = 0xEE;
    put_le32(entry + 8, 1);
    put_le32(entry + 12, 0xFFFFFFFF);
    sector[kMbrSignature] = 0x55;
    sector[kMbrSignature + 1] = 0xAA;
}

void seal_header(unsigned char *header)
{
    // The CRC field must be zero while the 92 bytes are summed; call this only once every other
    // field, the entry array CRC included, is final.
    put_le32(header + kHeaderCrc, 0);
    put_le32(header + kHeaderCrc, Crc32Update(0, header, GPT_HEADER_SIZE));
}

}  // namespace

bool BuildGpt(unsigned char *buffer, size_t bufferLength, std::vector<STRUCT_PARAM_ITEM> &partitions,
              const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t diskSize, uint32_t lbaSize,
              std::optional<bool> growAlign)
{
    if (!buffer || lbaSize == 0 || partitions.size() > GPT_ENTRY_COUNT)
        return false;
    const GptGeometry geometry = GetGptGeometry(diskSize, lbaSize);
    if (bufferLength < geometry.masterBytes)
        return false;
    const uint32_t L = lbaSize;
    const uint32_t E = geometry.entrySectors;
    const uint32_t Z = geometry.lastLba;
    const bool aligned = growAlign.has_value() ? *growAlign : list_has_cache(partitions);
    // Room left after a grow partition. When aligned it is 63 / L + 1, which is 64 for L = 1.
    // Otherwise it is E + 2, so the partition ends on the last usable LBA, e.g. 0xFFFFF - 33 =
    // 0xFFFDE for Z = 0xFFFFF.
    const uint32_t growRoom = aligned ? 63 / L + 1 : E + 2;

    memset(buffer, 0, geometry.masterBytes);
    write_protective_mbr(buffer);

    unsigned char *header = buffer + geometry.logicalBytes;
    memcpy(header + kSignature, "EFI PART", 8);
    put_le32(header + kRevision, 0x00010000);
    put_le32(header + kHeaderSize, GPT_HEADER_SIZE);
    put_le64(header + kMyLba, 1);
    put_le64(header + kAlternateLba, Z);
    // Usable space starts after the MBR, header and E + 1 array sectors, at LBA 34 for L = 1. The
    // last usable LBA stops E + 3 before the count, leaving the backup part free.
    put_le64(header + kFirstUsableLba, E + 3);
    put_le64(header + kLastUsableLba, static_cast<uint32_t>(geometry.sectorCount - (E + 3)));
    if (!GenerateGuid(header + kDiskGuid))
        return false;
    put_le64(header + kEntryArrayLba, 2);
    put_le32(header + kEntryCount, GPT_ENTRY_COUNT);
    put_le32(header + kEntrySize, GPT_ENTRY_SIZE);

    unsigned char *entries = buffer + 2 * geometry.logicalBytes;
    for (size_t i = 0; i < partitions.size(); ++i) {
        STRUCT_PARAM_ITEM &item = partitions[i];
        item.name[sizeof(item.name) - 1] = '\0';
        unsigned char *entry = entries + i * GPT_ENTRY_SIZE;
        // A GenerateGuid failure here returns false with the buffer partly filled.
        if (!GenerateGuid(entry + kTypeGuid) || !GenerateGuid(entry + kUniqueGuid))
            return false;
        // Rounded up to logical sectors: with L = 8, offset 0x2000 and size 0x8000 give first
        // 0x400 and last 0x13FF. Size 0 gives last = first - 1, an empty range.
        const uint64_t first = divide_up(item.offset, L);
        uint64_t last = item.size == 0 ? first - 1 : first + divide_up(item.size, L) - 1;
        uint64_t attributes = 0;

        const PartitionFlags flags = read_flags(item.name);
        if (flags.bootable || flags.efi)
            attributes = 4;
        if (flags.efi)
            memcpy(entry + kTypeGuid, GPT_EFI_SYSTEM_TYPE_GUID, 16);
        if (flags.grow)
            last = static_cast<uint32_t>(Z - growRoom);
        // Flags are read before this cut, and find_guid below uses the cut name, so uuid lines
        // name partitions without their flags.
        if (char *colon = strchr(item.name, ':'))
            memset(colon, 0, sizeof(item.name) - static_cast<size_t>(colon - item.name));

        put_le64(entry + kFirstLba, first);
        put_le64(entry + kLastLba, last);
        put_le64(entry + kAttributes, attributes);
        // ASCII goes into the low bytes of UTF-16LE units; the high bytes stay zero from the
        // memset.
        for (size_t c = 0; c < kNameUnits && item.name[c]; ++c)
            entry[kName + 2 * c] = static_cast<unsigned char>(item.name[c]);
        if (const STRUCT_CONFIG_ITEM *guid = find_guid(guids, item.name))
            memcpy(entry + kUniqueGuid, guid->itemValue, 16);
    }

    put_le32(header + kEntryArrayCrc, Crc32Update(0, entries, GPT_ENTRY_ARRAY_BYTES));
    seal_header(header);
    return true;
}

void AdoptBoardGptGuids(unsigned char *master, const unsigned char *boardMaster,
                        const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t lbaSize)
{
    const GptGeometry geometry = GetGptGeometry(0, lbaSize);
    unsigned char *header = master + geometry.logicalBytes;
    memcpy(header + kDiskGuid, boardMaster + geometry.logicalBytes + kDiskGuid, 16);
    unsigned char *entries = master + 2 * geometry.logicalBytes;
    const unsigned char *boardEntries = boardMaster + 2 * geometry.logicalBytes;
    static const unsigned char kUnused[16] = {};
    for (uint32_t i = 0; i < GPT_ENTRY_COUNT; ++i) {
        unsigned char *entry = entries + i * GPT_ENTRY_SIZE;
        const unsigned char *board = boardEntries + i * GPT_ENTRY_SIZE;
        // An all-zero type GUID marks an unused slot. Slots are paired with the board's by index,
        // not by name.
        if (memcmp(entry + kTypeGuid, kUnused, 16) == 0)
            continue;
        if (memcmp(entry + kTypeGuid, GPT_EFI_SYSTEM_TYPE_GUID, 16) != 0)
            memcpy(entry + kTypeGuid, board + kTypeGuid, 16);
        char name[kNameUnits + 1] = {};
        for (size_t c = 0; c < kNameUnits; ++c)
            name[c] = static_cast<char>(entry[kName + 2 * c]);
        if (!find_guid(guids, name))
            memcpy(entry + kUniqueGuid, board + kUniqueGuid, 16);
    }
    // New GUIDs invalidate both CRCs, so any backup built before this call no longer matches.
    put_le32(header + kEntryArrayCrc, Crc32Update(0, entries, GPT_ENTRY_ARRAY_BYTES));
    seal_header(header);
}

void BuildBackupGptHeader(const unsigned char *master, unsigned char *backup, uint32_t lbaSize)
{
    const GptGeometry geometry = GetGptGeometry(0, lbaSize);
    const unsigned char *primary = master + geometry.logicalBytes;
    unsigned char *header = backup + (geometry.entrySectors + 1) * geometry.logicalBytes;
    memset(header, 0, geometry.logicalBytes);
    memcpy(header, primary, GPT_HEADER_SIZE);
    // Swaps the self and alternate LBAs and puts the array just before the header: Z = 0xFFFFF
    // with L = 1 gives 0xFFFDF, which is GetGptGeometry's backupSector. The copied array CRC stays
    // valid because the array is copied unchanged.
    const uint64_t lastLba = get_le64(primary + kAlternateLba);
    put_le64(header + kMyLba, lastLba);
    put_le64(header + kAlternateLba, 1);
    put_le64(header + kEntryArrayLba, lastLba - (geometry.entrySectors + 1));
    seal_header(header);
}

void BuildGptBackup(const unsigned char *master, unsigned char *backup, uint32_t lbaSize)
{
    const GptGeometry geometry = GetGptGeometry(0, lbaSize);
    const size_t arrayBytes = (geometry.entrySectors + 1) * geometry.logicalBytes;
    memcpy(backup, master + 2 * geometry.logicalBytes, arrayBytes);
    BuildBackupGptHeader(master, backup, lbaSize);
}

bool BuildGptWithBackup(std::vector<unsigned char> &image, std::vector<STRUCT_PARAM_ITEM> &partitions,
                        const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t diskSize, uint32_t lbaSize,
                        std::optional<bool> growAlign)
{
    if (lbaSize == 0)
        return false;
    const GptGeometry geometry = GetGptGeometry(diskSize, lbaSize);
    // The backup bytes follow the master directly in the buffer, not at their disk position.
    image.assign(geometry.masterBytes + geometry.backupBytes, 0);
    if (!BuildGpt(image.data(), image.size(), partitions, guids, diskSize, lbaSize, growAlign))
        return false;
    BuildGptBackup(image.data(), image.data() + geometry.masterBytes, lbaSize);
    return true;
}

bool CheckPartitionOverlap(const std::vector<STRUCT_PARAM_ITEM> &partitions, std::string &overlapped)
{
    for (size_t i = 1; i < partitions.size(); ++i) {
        const STRUCT_PARAM_ITEM &previous = partitions[i - 1];
        // Summed in 64 bits so a size of 0xFFFFFFFF cannot wrap, and any partition after one
        // running to the end fails. Only neighbours in list order are compared.
        const uint64_t previousEnd = static_cast<uint64_t>(previous.offset) + previous.size;
        if (partitions[i].offset < previousEnd) {
            overlapped.assign(partitions[i].name, strnlen(partitions[i].name, sizeof(partitions[i].name)));
            return false;
        }
    }
    return true;
}
