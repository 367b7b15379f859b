// The compare of VF: the sectors of a piece read back that differ from the package's bytes, and the GPT a
// board holds against the one built for it, whose random GUIDs are taken from the board before the compare.
// The first byte picks the part; the rest is the piece's bytes or the board's table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.hpp"
#include "device/SectorCompare.hpp"
#include "image/Checksum.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "FuzzInput.hpp"

using namespace gpt_layout;

// Two pieces of equal length from the input; the second is the first with the input's flips applied, so
// most sectors match and some differ.
static void sector_compare(FuzzInput &in, size_t size)
{
    const uint32_t bytes = static_cast<uint32_t>(in.u16() % 8192);
    const uint64_t lba = static_cast<uint64_t>(in.u32()) << (in.u8() % 33);
    std::vector<uint8_t> expected(bytes), read(bytes);
    in.bytes(expected.data(), bytes);
    read = expected;
    for (size_t flips = size % 16; flips > 0 && bytes > 0; --flips)
        read[in.u16() % bytes] ^= static_cast<uint8_t>(in.u8() | 1);
    const SectorDifference found = differing_sectors(lba, expected.data(), read.data(), bytes);
    uint64_t count = 0, first = 0;
    for (uint32_t at = 0; at < bytes; at += 512) {
        const uint32_t length = bytes - at < 512 ? bytes - at : 512;
        if (memcmp(expected.data() + at, read.data() + at, length) != 0 && count++ == 0)
            first = lba + at / 512;
    }
    // As many differing sectors as a sector-by-sector look finds, the first of them named, none when equal.
    if (found.count != count || (count != 0 && found.firstLba != first) ||
        (count == 0) != (memcmp(expected.data(), read.data(), bytes) == 0) || found.count > (bytes + 511) / 512u)
        abort();
}

// A table built for a board and the board's own: after taking the board's random GUIDs, the build keeps
// everything else it had (layout, names, attributes, a fixed GUID) and its header and array CRCs hold.
static void gpt_adoption(FuzzInput &in)
{
    static const uint32_t kLbaSizes[] = {1, 8};
    const uint32_t lbaSize = kLbaSizes[in.u8() % 2];
    const std::string text = "uuid: data = 614E0000-0000-4B53-8000-1D28000054A9\n"
                             "mtdparts=f:0x2000@0x2000(boot),0x2000@0x6000(esp:efi),0x4000@0xA000(data),"
                             "-@0x10000(userdata:grow)\n";
    std::vector<STRUCT_PARAM_ITEM> partitions;
    std::vector<STRUCT_CONFIG_ITEM> guids;
    if (!parse_parameter(text, partitions) || !GetParameterUuid(text, guids))
        abort();
    std::vector<unsigned char> built;
    if (!BuildGptWithBackup(built, partitions, guids, 0x100000, lbaSize, std::nullopt))
        abort();
    const GptGeometry geometry = GetGptGeometry(0x100000, lbaSize);
    // The board's master part: the build's, with the input laid over it from a chosen place.
    std::vector<unsigned char> board(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(geometry.masterBytes));
    const size_t at = in.u32() % board.size();
    const size_t length = in.u16() % (board.size() - at + 1);
    in.bytes(board.data() + at, length);

    std::vector<unsigned char> adopted(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(geometry.masterBytes));
    AdoptBoardGptGuids(adopted.data(), board.data(), guids, lbaSize);
    const unsigned char *header = adopted.data() + geometry.logicalBytes;
    const unsigned char *entries = adopted.data() + 2 * geometry.logicalBytes;
    const unsigned char *builtEntries = built.data() + 2 * geometry.logicalBytes;
    unsigned char sealed[GPT_HEADER_SIZE];
    memcpy(sealed, header, GPT_HEADER_SIZE);
    memset(sealed + kHeaderCrc, 0, 4);
    if (get_le32(header + kHeaderCrc) != Crc32Update(0, sealed, GPT_HEADER_SIZE) ||
        get_le32(header + kEntryArrayCrc) != Crc32Update(0, entries, GPT_ENTRY_ARRAY_BYTES))
        abort();
    for (uint32_t i = 0; i < GPT_ENTRY_COUNT; ++i) {
        const unsigned char *entry = entries + i * GPT_ENTRY_SIZE;
        const unsigned char *own = builtEntries + i * GPT_ENTRY_SIZE;
        // Only the GUIDs a build draws at random come from the board.
        if (memcmp(entry + kFirstLba, own + kFirstLba, GPT_ENTRY_SIZE - kFirstLba) != 0)
            abort();
        static const unsigned char kUnused[16] = {};
        if (memcmp(own + kTypeGuid, kUnused, 16) == 0 && memcmp(entry, own, GPT_ENTRY_SIZE) != 0)
            abort();
        if (memcmp(own + kTypeGuid, GPT_EFI_SYSTEM_TYPE_GUID, 16) == 0 && memcmp(entry + kTypeGuid, own + kTypeGuid, 16) != 0)
            abort();
    }
    // The fixed GUID of "data" (the third entry) stays the parameter's.
    if (memcmp(entries + 2 * GPT_ENTRY_SIZE + kUniqueGuid, guids[0].itemValue, 16) != 0)
        abort();
    // A board that holds the build itself compares equal after the adoption.
    std::vector<unsigned char> same(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(geometry.masterBytes));
    AdoptBoardGptGuids(same.data(), built.data(), guids, lbaSize);
    if (memcmp(same.data(), built.data(), geometry.masterBytes) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    if (in.u8() & 1)
        gpt_adoption(in);
    else
        sector_compare(in, size);
    return 0;
}
