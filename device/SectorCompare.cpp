/*
 * Counts which 512-byte sectors of a read-back piece differ from the expected bytes, and remembers
 * the LBA of the first one.
 */
#include "device/SectorCompare.hpp"

#include <algorithm>
#include <cstring>

SectorDifference differing_sectors(uint64_t lba, const uint8_t *expected, const uint8_t *read, uint32_t bytes)
{
    SectorDifference found;
    for (uint32_t at = 0; at < bytes; at += 512, ++lba) {
        const uint32_t length = std::min<uint32_t>(512, bytes - at);
        if (memcmp(expected + at, read + at, length) == 0)
            continue;
        // Because of the post-increment, only the first differing sector sets firstLba.
        if (found.count++ == 0)
            found.firstLba = lba;
    }
    return found;
}
