/*
 * Finds where a board's direct-LBA IDBlock copies lie, asking only the board. The flash
 * information and ID fill direct_layout's settings, and a layout for a one-sector IDBlock gives
 * the places. The two header sectors at each place give the length of any IDBlock there, and the
 * layout is computed again for the longest.
 */
#include "device/IdbCopyPlaces.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "device/IDBlockLayout.hpp"
#include "device/IDBlockPlacement.hpp"
#include "image/Checksum.hpp"

namespace {

constexpr uint32_t kSectorBytes = 512;

// The sectors of the IDBlock whose plain header sectors 0 and 1 start at lba, 0 when none is there.
uint32_t idblock_sectors_at(CQXComm &comm, uint32_t lba)
{
    // Only sector 0 is descrambled. A failed read or a missing tag gives 0, which leaves the
    // running maximum unchanged.
    uint8_t sectors[2 * kSectorBytes] = {};
    if (comm.QXU_ReadLBA(lba, 2, sectors) != 0)
        return 0;
    Rc4Scramble(sectors, kSectorBytes);
    if (get_le32(sectors) != idblock::kSector0Tag || std::memcmp(sectors + kSectorBytes + 10, idblock::kSector1Tag, 4) != 0)
        return 0;
    return idblock::old_idblock_size(sectors, sectors + kSectorBytes).idbSectors;
}

}  // namespace

std::optional<IdbCopies> board_idb_copy_places(CQXComm &comm, bool atBlockLba, bool norSingle)
{
    uint8_t info[512] = {};
    uint8_t id[5] = {};
    // Information bytes 0-3 give the flash size in sectors, 4-5 the sectors per block, 6 the page
    // size and 11 the used sectors per page.
    if (comm.QXU_ReadFlashInfo(info) != 0 || comm.QXU_ReadFlashID(id) != 0)
        return std::nullopt;
    idblock::DirectSettings settings;
    settings.blockSectors = get_le16(info + 4);
    settings.pageSize = info[6];
    settings.pageUsedSectors = info[11];
    settings.atBlockLba = atBlockLba;
    settings.isNor = std::memcmp(id, "NOR", 3) == 0;
    settings.norSingle = norSingle;
    // The places first, from a one-sector IDBlock; then as long as the longest one found there.
    settings.idbSectors = 1;
    const auto places = idblock::direct_layout(settings);
    // No layout gives zero copies, which callers treat as no places to keep.
    if (!places)
        return IdbCopies{};
    const uint32_t flashSectors = get_le32(info);
    for (uint32_t k = 0; k < places->copies; ++k) {
        const uint32_t lba = places->first + k * places->distance;
        // A place whose two header sectors would run past the flash is not read.
        if (lba + 2 <= flashSectors)
            settings.idbSectors = std::max(settings.idbSectors, idblock_sectors_at(comm, lba));
    }
    const auto layout = idblock::direct_layout(settings);
    if (!layout)
        return IdbCopies{};
    return IdbCopies{layout->first, layout->distance, layout->length, layout->copies};
}
