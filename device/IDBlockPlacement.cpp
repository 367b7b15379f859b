/*
 * Works out where IDBlock copies lie. direct_layout turns the device settings into a start,
 * spacing, length and copy count. spread_over_pages lays an image over partly used pages, and
 * nand_chunks splits a copy into runs inside one block's used sectors. old_idblock_size reads an
 * existing IDBlock's size from sectors 0 and 1, and operation_kind_rule says whether a kind may
 * rewrite or move it.
 */
#include "device/IDBlockPlacement.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"

namespace idblock {

namespace {

uint32_t round_up(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }
uint32_t ceil_div(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit; }

}  // namespace

std::optional<DirectLayout> direct_layout(const DirectSettings &s)
{
    // By default, two copies of idbSectors each start at sector 64, 1024 apart.
    DirectLayout layout{64, 1024, s.idbSectors, 2, s.idbSectors, false};
    if (s.atBlockLba) {
        if (s.blockSectors == 0)
            return std::nullopt;
        layout.first = s.blockSectors;
        // Each copy starts on a block and copies are spaced by whole blocks: 300 sectors with
        // 256-sector blocks gives first 256 and distance 512.
        layout.distance = std::max(s.blockSectors, round_up(s.idbSectors, s.blockSectors));
        layout.length = layout.distance;
    }
    layout.imageSectors = layout.length;
    if (s.isNor) {
        if (s.norSingle)
            layout.copies = 1;
        else
            layout.distance = std::max(640u, round_up(layout.first + layout.distance, 128)) - layout.first;
    }
    if (s.pageUsedSectors != 0 && s.pageUsedSectors < s.pageSize) {
        layout.spread = true;
        // When only part of each page holds data, a copy spans more sectors: 300 sectors with 2
        // used of 4 gives 150 pages, or 600 sectors. If that outgrows the spacing, the spacing is
        // rounded up to whole blocks.
        layout.length = ceil_div(layout.length, s.pageUsedSectors) * s.pageSize;
        if (layout.distance < layout.length) {
            if (s.blockSectors == 0)
                return std::nullopt;
            layout.distance = round_up(layout.length, s.blockSectors);
        }
    }
    return layout;
}

std::vector<uint8_t> spread_over_pages(const uint8_t *image, uint32_t imageSectors, uint32_t usedSectors,
                                       uint32_t pageSectors, uint32_t lengthSectors)
{
    std::vector<uint8_t> spread(static_cast<size_t>(lengthSectors) * 512, 0);
    // Page k takes image sectors from k × used, the last page takes what remains, and the rest
    // stays zero. A page that would run past lengthSectors ends the loop.
    for (uint32_t page = 0; page * usedSectors < imageSectors; ++page) {
        uint32_t count = std::min(usedSectors, imageSectors - page * usedSectors);
        size_t to = static_cast<size_t>(page) * pageSectors * 512;
        if (to + static_cast<size_t>(count) * 512 > spread.size())
            break;
        std::memcpy(spread.data() + to, image + static_cast<size_t>(page) * usedSectors * 512,
                    static_cast<size_t>(count) * 512);
    }
    return spread;
}

std::vector<SectorChunk> nand_chunks(uint32_t firstBlock, uint32_t sectors, uint32_t blockSectors,
                                     uint32_t usedSectorsPerBlock, uint32_t maxChunk)
{
    std::vector<SectorChunk> chunks;
    if (usedSectorsPerBlock == 0 || maxChunk == 0)
        return chunks;
    for (uint32_t s = 0; s < sectors;) {
        uint32_t inBlock = s % usedSectorsPerBlock;
        // A chunk ends at the nearest of: the sectors left, maxChunk, or the end of the block's
        // used part.
        uint32_t count = std::min({sectors - s, maxChunk, usedSectorsPerBlock - inBlock});
        // Sector s lies in block firstBlock + s / used at offset s % used. With 64 used sectors,
        // 256-sector blocks, first block 2 and s 70, the address is 3 × 256 + 6 = 774.
        uint32_t address = (firstBlock + s / usedSectorsPerBlock) * blockSectors + inBlock;
        chunks.push_back({s, address, count});
        s += count;
    }
    return chunks;
}

OldSize old_idblock_size(const uint8_t *oldSector0, const uint8_t *oldSector1)
{
    OldSize size;
    size.dataSectors = get_le16(oldSector0 + 506);
    uint32_t loaderSectors = get_le16(oldSector0 + 508);
    // A word 508 below the data count gives zero code sectors instead of wrapping.
    size.codeSectors = loaderSectors >= size.dataSectors ? loaderSectors - size.dataSectors : 0;
    uint32_t offset = oldSector1 ? get_le16(oldSector1 + 96) : 0;
    uint32_t length = oldSector1 ? get_le16(oldSector1 + 98) : 0;
    // A raw copy counts only at a nonzero offset divisible by 4 with length 1..512. The size then
    // runs to its end rounded to 4 sectors: offset 40, length 5 gives 48. Otherwise it is word 508
    // plus 4 header sectors.
    if (offset != 0 && offset % 4 == 0 && length >= 1 && length <= 512) {
        size.rawInfoOffset = offset;
        size.rawInfoSectors = length;
        size.idbSectors = offset + ((length - 1) / 4 + 1) * 4;
    } else {
        size.idbSectors = loaderSectors + 4;
    }
    return size;
}

KindRule operation_kind_rule(int kind)
{
    switch (kind) {
    case 5:
    case 10:
    case 14:
    case 17:
        return {true, false};
    case 1:
    case 2:
    case 20:
        return {true, true};
    // Kinds not listed may neither rewrite nor move the IDBlock.
    default:
        return {};
    }
}

}  // namespace idblock
