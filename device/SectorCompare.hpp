// The compare of a verify: which 512-byte sectors of a piece read back differ from what the package puts
// there. A pure function, so the fuzz target drives it without a board.
#pragma once
#include <cstdint>

struct SectorDifference {
    uint64_t firstLba = 0;  // the first differing sector, when count is not 0
    uint64_t count = 0;
};

// The piece of bytes bytes starts at sector lba; its last sector may be partial, and counts when its bytes
// differ.
SectorDifference differing_sectors(uint64_t lba, const uint8_t *expected, const uint8_t *read, uint32_t bytes);
