/*
 * Decides which IDBlock copy on a Storage a boot ROM would accept. first_good_copy walks candidate
 * places: blocks 0 to 49 on raw NAND, otherwise a sorted, de-duplicated list of LBAs. It hands
 * each place to classic_copy_good, which reads through read_copy_sector, so the same checks work
 * for consecutive LBAs, page-spread LBAs and raw NAND addresses. Sectors 0, 2 and 3 are
 * unscrambled with device_rc4 before the tag and CRCs are compared. A new-form copy, which has no
 * checksums, counts only when the data at LBA 64, or at one block's worth of sectors, is not
 * blank.
 */
#include "vdev/model/BootCopy.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vdev/model/BoardWire.hpp"
#include "vdev/model/DeviceCodecs.hpp"

namespace vdev {

namespace {

using wire::le16;
using wire::le32;

constexpr uint32_t kSector = 512;
constexpr uint32_t kRawSectorsPerPage = 4;
constexpr uint32_t kIdBlockBlocks = 50;  // raw NAND blocks a copy may start in

// IDBlock sector `index` of a copy.
bool read_copy_sector(const Storage &storage, const CopyPlace &place, uint32_t index, uint8_t *out)
{
    const StorageConfig &c = storage.config();
    uint64_t at = place.first + index;
    // Spread skips the unused tail of each page. With pageUsedSectors 2 and pageSectors 4, index 5
    // is page 2, sector 1, so it is read at first + 9. first_good_copy picks Spread only when
    // pageUsedSectors is non-zero.
    if (place.layout == CopyLayout::Spread) {
        at = place.first + uint64_t(index / c.pageUsedSectors) * c.pageSectors + index % c.pageUsedSectors;
    } else if (place.layout == CopyLayout::Raw) {
        // Only the first 4 raw sectors of each page are addressed, so a block holds pages × 4 of
        // them. With blockSectors 256 and pageSectors 8, used is 128; index 130 lands in the next
        // block at raw offset 2, and readSectors then maps that raw address onto its page.
        uint32_t used = c.blockSectors / c.pageSectors * kRawSectorsPerPage;
        uint64_t block = place.first / c.blockSectors + index / used;
        at = block * c.blockSectors + index % used;
    }
    if (place.layout == CopyLayout::Raw)
        return at <= 0xFFFFFFFF && storage.readSectors(static_cast<uint32_t>(at), 1, kSector, out);
    return storage.readLba(at, 1, out);
}

// Every first sector a copy gets on an LBA storage: the fixed places, the block-LBA places (also
// where the NAND form written by raw sector lands), the SPI NOR second copies; lowest first.
std::vector<uint64_t> lba_places(const Storage &storage)
{
    uint64_t bs = storage.config().blockSectors;
    // The loop adds 0 to 8 blocks and 64 sectors past each of them. With blockSectors 0, every
    // k*bs is 0 and every 64+k*bs is 64, and sort plus unique fold these duplicates away.
    std::vector<uint64_t> places = {64, 1088, 2112, 3136, 4160, 640, 1152};
    for (uint64_t k = 0; k <= 8; ++k) {
        places.push_back(k * bs);
        places.push_back(64 + k * bs);
    }
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    return places;
}

bool blank(const uint8_t *sector)
{
    // A sector counts as blank when it is all 0x00 or all 0xFF.
    return std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; }) ||
           std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

bool classic_copy_good(const Storage &storage, const CopyPlace &place)
{
    uint8_t head[4 * kSector];
    for (uint32_t s = 0; s < 4; ++s)
        if (!read_copy_sector(storage, place, s, head + s * kSector))
            return false;
    uint8_t *s0 = head, *s1 = head + kSector, *s2 = head + 2 * kSector, *s3 = head + 3 * kSector;
    // Sector 1 is not unscrambled: "QX28" at bytes 10-13 and its CRC are taken from the sector as
    // stored.
    device_rc4(s0, kSector);
    device_rc4(s2, kSector);
    device_rc4(s3, kSector);
    if (le32(s0) != 0x0FF0AA55 || memcmp(s1 + 10, "QX28", 4) != 0 || le16(s2 + 494) != device_crc16_xmodem(s0, kSector) ||
        le16(s2 + 496) != device_crc16_xmodem(s1, kSector) || le16(s2 + 510) != device_crc16_xmodem(s3, kSector))
        return false;
    // The loader's data and code parts, as stored (scrambled or not), follow sector 3.
    uint32_t loaderSectors = le16(s0 + 508);
    // The loader sector count comes from bytes 508-509 of the unscrambled sector 0. The CRC starts
    // at 0 and runs across all those sectors, so a count of 0 needs a stored CRC of 0.
    uint32_t crc = 0;
    uint8_t sector[kSector];
    for (uint32_t s = 0; s < loaderSectors; ++s) {
        if (!read_copy_sector(storage, place, 4 + s, sector))
            return false;
        crc = device_crc32_boot(crc, sector, kSector);
    }
    return crc == le32(s2 + 498);
}

std::optional<CopyPlace> first_good_copy(const Storage &storage, bool newForm)
{
    const StorageConfig &c = storage.config();
    if (storage.isRawNand()) {
        // At most 50 blocks, fewer on a smaller chip; newForm plays no part on raw NAND.
        for (uint32_t block = 0; block < kIdBlockBlocks && block < storage.blocksPerChip(); ++block) {
            CopyPlace place{uint64_t(block) * c.blockSectors, CopyLayout::Raw};
            if (classic_copy_good(storage, place))
                return place;
        }
        return std::nullopt;
    }
    // Spread is worth trying only when some, but not all, sectors of a page are used.
    bool spread = c.pageUsedSectors != 0 && c.pageUsedSectors < c.pageSectors;
    uint64_t bs = c.blockSectors;
    for (uint64_t lba : lba_places(storage)) {
        // At each LBA the consecutive layout is tried before the spread one.
        for (CopyLayout layout : {CopyLayout::Lba, CopyLayout::Spread}) {
            CopyPlace place{lba, layout};
            if ((layout == CopyLayout::Lba || spread) && classic_copy_good(storage, place))
                return place;
        }
        uint8_t first[kSector];
        // The new-form fallback is tried at an LBA only after the classic checks there fail.
        // Because places are sorted, the lowest LBA wins.
        if (newForm && (lba == 64 || (lba == bs && bs != 0)) && storage.readLba(lba, 1, first) && !blank(first))
            return CopyPlace{lba, CopyLayout::Lba};
    }
    return std::nullopt;
}

}  // namespace vdev
