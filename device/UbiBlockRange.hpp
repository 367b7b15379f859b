// The erase blocks a UBI region covers, shared by the front end's erase and the device object's.
#pragma once
#include <cstdint>

class CQXComm;

struct UbiBlockRange {
    uint32_t first = 0;
    uint32_t count = 0;
    // Sectors of the first and the last block that lie outside the region: read before the erase and
    // written back after it, so only the region itself is erased.
    uint32_t headLba = 0, headCount = 0;
    uint32_t tailLba = 0, tailCount = 0;
};

// The blocks of [target, target + size), the partly covered ones at either end included; size 0xFFFFFFFF
// runs to the end of the flash, leaving the block that holds its last sectors (and the backup GPT) alone.
// blockSectors must not be 0.
inline UbiBlockRange ubi_block_range(uint32_t target, uint32_t size, uint32_t flashSectors, uint32_t blockSectors)
{
    UbiBlockRange range{target / blockSectors, 0};
    if (size == 0)
        return range;
    if (size != 0xFFFFFFFF) {
        const uint64_t end = static_cast<uint64_t>(target) + size;
        const uint64_t endBlock = (end + blockSectors - 1) / blockSectors;
        range.count = static_cast<uint32_t>(endBlock - range.first);
        // What follows the region in its last block stays, as far as the flash goes.
        const uint64_t blockEnd = endBlock * blockSectors;
        const uint64_t keepEnd = blockEnd < flashSectors ? blockEnd : flashSectors;
        if (keepEnd > end) {
            range.tailLba = static_cast<uint32_t>(end);
            range.tailCount = static_cast<uint32_t>(keepEnd - end);
        }
    } else if (flashSectors > target) {
        // Every block from the region's first up to the one holding the flash's last sector, counted in
        // blocks (not from the region's start, which misses one when neither end is block-aligned) and
        // without rounding the flash size up, which wraps near 2^32 sectors.
        range.count = (flashSectors - 1) / blockSectors - range.first;
    }
    if (range.count > 0 && target % blockSectors != 0) {
        range.headLba = range.first * blockSectors;
        range.headCount = target - range.headLba;
    }
    return range;
}

// Blocks per erase command of a UBI region, and the answer that means only bad blocks stayed.
constexpr uint32_t kUbiBlocksPerEraseCommand = 16;
constexpr int kUbiSomeBlocksFailed = -7;

// Which command of erase_ubi_blocks failed, and a caller's failure text for each, in that order.
enum class UbiEraseStep { ReadKept, Erase, WriteKept };
using UbiEraseTexts = const char *const[3];

// Reads the sectors the range keeps, erases its blocks (chip select 0, 16 a command; a block that failed
// to erase does not stop the rest) and writes the kept sectors back. 0, or the failing command's result.
int erase_ubi_blocks(CQXComm &comm, const UbiBlockRange &range, UbiEraseStep &failed);
