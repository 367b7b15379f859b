// Where the IDBlock copies go: the direct-LBA layouts, page spreading, the NAND sector addresses and the
// chunks a copy is written and read in. Pure arithmetic, so every layout is tested without a board.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace idblock {

struct DirectSettings {
    uint32_t idbSectors = 0;
    uint32_t blockSectors = 0;
    bool atBlockLba = false;  // IdbAtBlockLba
    bool isNor = false;
    bool norSingle = false;   // NorSingleIdb
    uint32_t pageUsedSectors = 0;
    uint32_t pageSize = 0;    // sectors per page
};
struct DirectLayout {
    uint32_t first = 0;
    uint32_t distance = 0;
    uint32_t length = 0;         // sectors written per copy
    uint32_t copies = 0;
    uint32_t imageSectors = 0;   // sectors of the image before page spreading
    bool spread = false;
    uint32_t endLba() const { return first + length + (copies - 1) * distance; }
};
// nullopt when a block-based row is asked for without a block size, or pages without a page size.
std::optional<DirectLayout> direct_layout(const DirectSettings &settings);
// Page k of the result holds image sectors k × used … in its first `used` sectors, zeros after them.
std::vector<uint8_t> spread_over_pages(const uint8_t *image, uint32_t imageSectors, uint32_t usedSectors,
                                       uint32_t pageSectors, uint32_t lengthSectors);

// A run of IDBlock sectors that stays inside the used part of one block.
struct SectorChunk {
    uint32_t firstSector;  // index within the IDBlock
    uint32_t address;      // raw sector address on chip select 0
    uint32_t count;
};
std::vector<SectorChunk> nand_chunks(uint32_t firstBlock, uint32_t sectors, uint32_t blockSectors,
                                     uint32_t usedSectorsPerBlock, uint32_t maxChunk);

// The size of the IDBlock already on the device, from its plain sectors 0 and 1.
struct OldSize {
    uint32_t dataSectors = 0, codeSectors = 0;
    uint32_t rawInfoOffset = 0, rawInfoSectors = 0;
    uint32_t idbSectors = 0;
};
OldSize old_idblock_size(const uint8_t *oldSector0, const uint8_t *oldSector1);

// What an operation kind may do to the IDBlock.
struct KindRule {
    bool rewrite = false;
    bool mayMove = false;
};
KindRule operation_kind_rule(int kind);

}  // namespace idblock
