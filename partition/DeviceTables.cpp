/*
 * Reads a device's partition list from the sectors read at LBA 0. DetectDeviceTable recognises the
 * table kind, and ScanDeviceTable uses that kind to run the matching reader (GPT, QXFP or
 * environment block) or to report where the PARM block must be read instead. Every offset read
 * from the data is checked against the buffer length before it is used. Sizes and offsets come out
 * in 512-byte sectors, taken from GPT LBAs multiplied by lbaSize, from QXFP fields as stored, and
 * from environment strings with their units turned into sectors.
 */
#include "partition/DeviceTables.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/ByteOrder.hpp"
#include "base/TextUtil.hpp"

using namespace textutil;

namespace {

// QXFP table header fields in sector 0 and the fields of one entry.
constexpr size_t kQxfpFirstSector = 20, kQxfpEntryStride = 28, kQxfpEntryCount = 32;
// Byte offsets within a QXFP sector 0 and within one entry. Each entry is read as 44 bytes: a name
// of up to 31 characters at its start, then its offset at byte 36 and its size at byte 40.
constexpr size_t kQxfpEntryOffset = 36, kQxfpEntrySize = 40, kQxfpEntryBytes = 44;

// GPT fields the reader needs.
constexpr size_t kGptEntryCount = 80, kGptHeaderBytes = 92;
// Byte offsets within a GPT header and within one 128-byte entry. The name is 36 UTF-16 units
// starting at byte 56, and the first and last LBA are at bytes 32 and 40, of which only the low 32
// bits are read.
constexpr size_t kGptFirstLba = 32, kGptLastLba = 40, kGptName = 56, kGptNameUnits = 36, kGptEntryBytes = 128;

// Where the PARM block is read when the sectors at LBA 0 give no partition list of their own.
constexpr uint32_t kParameterFallbackLba = 8192;

void set_name(STRUCT_PARAM_ITEM &item, std::string_view name)
{
    // The name is cut to 31 bytes so that the 32-byte field always ends in a zero byte.
    memset(item.name, 0, sizeof(item.name));
    if (!name.empty())
        memcpy(item.name, name.data(), std::min(name.size(), sizeof(item.name) - 1));
}

bool all_zero(const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (bytes[i])
            return false;
    return true;
}

}  // namespace

uint32_t PartitionProbeSectors(uint32_t lbaSize)
{
    // A logical sector holds 4 * lbaSize GPT entries. The result covers sector 0, the header and
    // enough sectors for 128 entries. For lbaSize 1 that is (31 + 3) * 1 = 34 sectors, and for
    // lbaSize 8 it is (3 + 3) * 8 = 48 sectors.
    if (lbaSize == 0)
        lbaSize = 1;
    return (127 / (4 * lbaSize) + 3) * lbaSize;
}

DeviceTableKind DetectDeviceTable(const unsigned char *buffer, size_t length, uint32_t lbaSize)
{
    if (!buffer)
        return DeviceTableKind::None;
    const uint64_t header = static_cast<uint64_t>(lbaSize) * SECTOR_SIZE;
    // The GPT is checked first, because its sector 0 holds a protective MBR and no "PARM" or
    // "QXFP" tag.
    if (lbaSize && header + 8 <= length && memcmp(buffer + header, "EFI PART", 8) == 0)
        return DeviceTableKind::Gpt;
    // Zeros on eMMC, 0xFF on erased flash: no table at all, not an environment block.
    static const unsigned char kErased[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (length < 4 || all_zero(buffer, 4) || memcmp(buffer, kErased, 4) == 0)
        return DeviceTableKind::None;
    if (memcmp(buffer, "PARM", 4) == 0)
        return DeviceTableKind::Parm;
    if (memcmp(buffer, "QXFP", 4) == 0)
        return DeviceTableKind::Qxfp;
    // Any other non-blank start is taken to be an environment block.
    return DeviceTableKind::Environment;
}

bool ReadGptPartitions(const unsigned char *buffer, size_t length, uint32_t lbaSize,
                       std::vector<STRUCT_PARAM_ITEM> &partitions, std::vector<GptEntryGuids> *guids)
{
    partitions.clear();
    if (guids)
        guids->clear();
    const uint64_t headerOffset = static_cast<uint64_t>(lbaSize) * SECTOR_SIZE;
    if (!buffer || lbaSize == 0 || headerOffset + kGptHeaderBytes > length)
        return false;
    const uint32_t count = get_le32(buffer + headerOffset + kGptEntryCount);
    // The entry array is read from logical sector 2, the sector right after the header; the
    // header's own array-LBA field is not read.
    const uint64_t arrayOffset = 2 * headerOffset;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = arrayOffset + i * kGptEntryBytes;
        if (at + kGptEntryBytes > length)
            break;
        const unsigned char *entry = buffer + at;
        // An all-zero entry ends the list, so entries after an unused slot are never read.
        if (all_zero(entry, kGptEntryBytes))
            break;
        char name[kGptNameUnits + 1] = {};
        for (size_t c = 0; c < kGptNameUnits; ++c) {
            // Only the low byte of each UTF-16 unit is kept, and a unit of zero ends the name.
            if (entry[kGptName + 2 * c] == 0 && entry[kGptName + 2 * c + 1] == 0)
                break;
            name[c] = static_cast<char>(entry[kGptName + 2 * c]);
        }
        const uint32_t first = get_le32(entry + kGptFirstLba);
        const uint32_t last = get_le32(entry + kGptLastLba);
        STRUCT_PARAM_ITEM item{};
        // A name cut at a low byte of zero is still cut where the text ends.
        set_name(item, std::string_view(name, strnlen(name, sizeof(name))));
        item.offset = lbaSize * first;
        // The last LBA is inclusive. With lbaSize 1, first 2048 and last 4095 give an offset of
        // 2048 and a size of 2048 sectors.
        item.size = lbaSize * (last - first + 1);
        partitions.push_back(item);
        if (guids) {
            GptEntryGuids ids;
            memcpy(ids.type, entry, 16);
            memcpy(ids.unique, entry + 16, 16);
            guids->push_back(ids);
        }
    }
    return true;
}

void ReadQxfpPartitions(const unsigned char *buffer, size_t length, std::vector<STRUCT_PARAM_ITEM> &partitions)
{
    partitions.clear();
    if (!buffer || length < kQxfpEntryCount + 4)
        return;
    // The first entry's byte offset is a sector number multiplied by 512. The distance from one
    // entry to the next comes from the header and is not fixed at 44.
    const uint64_t first = static_cast<uint64_t>(get_le32(buffer + kQxfpFirstSector)) * SECTOR_SIZE;
    const uint64_t stride = get_le32(buffer + kQxfpEntryStride);
    // With a small stride every entry could lie inside the buffer; no table holds more entries
    // than fit side by side.
    const uint64_t count = std::min<uint64_t>(get_le32(buffer + kQxfpEntryCount), length / kQxfpEntryBytes);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = first + i * stride;
        if (at + kQxfpEntryBytes > length)
            break;
        const unsigned char *entry = buffer + at;
        STRUCT_PARAM_ITEM item{};
        const char *text = reinterpret_cast<const char *>(entry);
        set_name(item, std::string_view(text, strnlen(text, sizeof(item.name))));
        item.offset = get_le32(entry + kQxfpEntryOffset);
        item.size = get_le32(entry + kQxfpEntrySize);
        partitions.push_back(item);
    }
}

namespace {

std::string_view trim_environment(std::string_view text)
{
    // Spaces are removed before tabs on each side, so only a run of spaces followed by a run of
    // tabs is removed in front; " \t x" keeps " x".
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.front() == '\t')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    while (!text.empty() && text.back() == '\t')
        text.remove_suffix(1);
    return text;
}

// A size or offset with its unit, in sectors. Without a unit the number counts bytes, as the
// kernel reads it, and must then be whole sectors.
bool read_environment_number(std::string_view text, uint32_t &sectors)
{
    if (text.empty())
        return false;
    uint64_t multiplier = 0;
    switch (text.back()) {
    // The multipliers turn units into 512-byte sectors: 1K is 2 sectors, so "4M" gives 4 * 2048 =
    // 8192 sectors.
    case 'k': case 'K': multiplier = 2; break;
    case 'm': case 'M': multiplier = 2048; break;
    case 'g': case 'G': multiplier = 2097152; break;
    default: break;
    }
    uint32_t value = 0;
    if (multiplier) {
        if (!read_c_number(text.substr(0, text.size() - 1), value))
            return false;
        // The value is widened to 64 bits before the multiply, so a result above 32 bits is caught
        // and rejected instead of wrapping.
        const uint64_t result = value * multiplier;
        if (result > 0xFFFFFFFFull)
            return false;
        sectors = static_cast<uint32_t>(result);
        return true;
    }
    // "262144" gives 512 sectors, while "1000" fails because it is not a whole number of sectors.
    if (!read_c_number(text, value) || value % SECTOR_SIZE != 0)
        return false;
    sectors = value / SECTOR_SIZE;
    return true;
}

// One key's partition list. Every piece is a partition, so the ones after a piece that does not
// read stay findable by name; a number that does not read is 0xFFFFFFFF, and so is every offset
// counted on from it, since that offset is not known either.
void read_environment_list(std::string_view value, std::vector<STRUCT_PARAM_ITEM> &partitions)
{
    constexpr uint32_t kUnread = 0xFFFFFFFF;
    // What comes before the colon is skipped, and the pieces after it are read one by one. In
    // "x:1M(a),512k@4M(b),-(c)", a is 2048 sectors at 0, b is 1024 sectors at 8192, and c takes
    // the rest at 9216.
    size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return;
    uint32_t running = 0;
    bool runningKnown = true;
    for_each_piece(value.substr(colon + 1), ',', [&](std::string_view piece) {
        size_t open = piece.find('(');
        std::string_view numbers = piece.substr(0, open);
        std::string_view name;
        if (open != std::string_view::npos) {
            name = piece.substr(open + 1);
            // The name ends at its ")"; kernel flags such as "ro" may follow it.
            size_t close = name.find(')');
            if (close != std::string_view::npos)
                name = name.substr(0, close);
            else if (!name.empty())
                name.remove_suffix(1);
        }
        STRUCT_PARAM_ITEM item{};
        size_t at = numbers.find('@');
        std::string_view sizeText = numbers.substr(0, at);
        // A size of "-" means up to the end of the device, so the size is stored as kUnread and
        // running does not move on.
        bool toTheEnd = sizeText == "-";
        bool sizeRead = toTheEnd || read_environment_number(sizeText, item.size);
        if (toTheEnd || !sizeRead)
            item.size = kUnread;
        if (at != std::string_view::npos) {
            bool offsetRead = read_environment_number(numbers.substr(at + 1), item.offset);
            if (!offsetRead)
                item.offset = kUnread;
            // An explicit offset makes the next pieces count on from this piece's end, and they
            // are known only when both of this piece's numbers were read.
            running = item.offset + item.size;
            runningKnown = offsetRead && sizeRead;
        } else {
            item.offset = runningKnown ? running : kUnread;
            if (!sizeRead)
                runningKnown = false;
            else if (!toTheEnd)
                running += item.size;
        }
        set_name(item, name);
        partitions.push_back(item);
    });
}

}  // namespace

bool ReadEnvironmentPartitions(const unsigned char *buffer, size_t length, std::vector<STRUCT_PARAM_ITEM> &partitions)
{
    partitions.clear();
    if (!buffer || length < 4)
        return false;
    bool seen = false;
    size_t position = 4;
    // The first four bytes are skipped. After that the block is read as strings ending in zero
    // bytes, and an empty string, meaning two zero bytes in a row, ends the block.
    while (position < length) {
        const void *nul = memchr(buffer + position, 0, length - position);
        // A string running off the end of what was read is incomplete: it is not used.
        if (!nul)
            break;
        const size_t end = static_cast<size_t>(static_cast<const unsigned char *>(nul) - buffer);
        std::string_view text(reinterpret_cast<const char *>(buffer + position), end - position);
        position = end + 1;
        if (text.empty())
            break;
        text = trim_environment(text);
        size_t equals = text.find('=');
        if (text.empty() || equals == std::string_view::npos)
            continue;
        std::string_view key = text.substr(0, equals);
        // Keys are compared without regard to case. A block holding both keys gets both lists
        // appended, in the order the keys appear, because read_environment_list appends and does
        // not clear.
        if (!(key.size() == 8 && strncasecmp(key.data(), "mtdparts", 8) == 0) &&
            !(key.size() == 11 && strncasecmp(key.data(), "blkdevparts", 11) == 0))
            continue;
        seen = true;
        read_environment_list(text.substr(equals + 1), partitions);
    }
    return seen;
}

bool ScanDeviceTable(const unsigned char *buffer, size_t length, uint32_t lbaSize,
                     std::vector<STRUCT_PARAM_ITEM> &partitions, DeviceTableScan &scan)
{
    // Clears both outputs first, so no result from an earlier call carries over into this one.
    scan = DeviceTableScan{};
    partitions.clear();
    switch (DetectDeviceTable(buffer, length, lbaSize)) {
    case DeviceTableKind::Gpt:
        scan.gpt = true;
        // Detection needed only 8 bytes of the header, but the reader needs 92. A buffer that ends
        // in between is the one case that returns false.
        return ReadGptPartitions(buffer, length, lbaSize, partitions, &scan.guids);
    case DeviceTableKind::Qxfp:
        scan.mcu = true;
        ReadQxfpPartitions(buffer, length, partitions);
        return true;
    case DeviceTableKind::Environment:
        scan.env = true;
        // An environment block with no mtdparts or blkdevparts list, or with an empty one, is
        // handled like no table at all.
        if (ReadEnvironmentPartitions(buffer, length, partitions) && !partitions.empty())
            return true;
        partitions.clear();
        scan.needParameter = true;
        scan.parameterLba = kParameterFallbackLba;
        return true;
    case DeviceTableKind::Parm:
        scan.needParameter = true;
        // The PARM block starts at LBA 0 itself, so the buffer already read from there is not
        // parsed here.
        scan.parameterLba = 0;
        return true;
    case DeviceTableKind::None:
        break;
    }
    scan.needParameter = true;
    scan.parameterLba = kParameterFallbackLba;
    return true;
}
