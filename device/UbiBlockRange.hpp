// The erase blocks a UBI region covers, shared by the front end's erase and the device object's.
#pragma once
#include <cstdint>

struct UbiBlockRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

// The blocks of [target, target + size), never one that runs past its end; size 0xFFFFFFFF runs to the
// end of the flash, leaving the block that holds its last sectors alone. blockSectors must not be 0.
inline UbiBlockRange ubi_block_range(uint32_t target, uint32_t size, uint32_t flashSectors, uint32_t blockSectors)
{
    UbiBlockRange range{target / blockSectors, 0};
    if (size != 0xFFFFFFFF) {
        range.count = static_cast<uint32_t>((static_cast<uint64_t>(size) + blockSectors - 1) / blockSectors);
        // A block that runs past the region's end holds what follows it (a partition read from a GPT ends
        // where the backup table starts): it is left alone.
        uint64_t endBlock = (static_cast<uint64_t>(target) + size) / blockSectors;
        if (range.first + static_cast<uint64_t>(range.count) > endBlock)
            range.count = endBlock > range.first ? static_cast<uint32_t>(endBlock - range.first) : 0;
    } else if (flashSectors > target) {
        uint32_t blocks = (flashSectors - target + blockSectors - 1) / blockSectors;
        range.count = blocks > 0 ? blocks - 1 : 0;
    }
    return range;
}

// Blocks per erase command of a UBI region, and the answer that means only bad blocks stayed.
constexpr uint32_t kUbiBlocksPerEraseCommand = 16;
constexpr int kUbiSomeBlocksFailed = -7;
