// UBI and JFFS2 images: the probes that route them to their writers, and the erase blocks a UBI region
// covers, which must cover the region whole while keeping every sector around it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "device/UbiBlockRange.hpp"
#include "image/ImageProbes.hpp"
#include "ImageFuzzSupport.hpp"

static void check_range(uint32_t target, uint32_t size, uint32_t flash, uint32_t blockSectors)
{
    const UbiBlockRange r = ubi_block_range(target, size, flash, blockSectors);
    const uint64_t eraseFirst = static_cast<uint64_t>(r.first) * blockSectors;
    const uint64_t eraseEnd = (static_cast<uint64_t>(r.first) + r.count) * blockSectors;
    if (r.first != target / blockSectors)
        abort();
    if (size == 0 || r.count == 0) {
        if (r.headCount != 0 || r.tailCount != 0)
            abort();
    }
    if (size == 0 && r.count != 0)
        abort();
    if (size != 0 && size != 0xFFFFFFFF) {
        // Every sector of the region is erased.
        const uint64_t end = static_cast<uint64_t>(target) + size;
        if (eraseFirst > target || eraseEnd < end)
            abort();
        // No whole block past the region is erased.
        if (eraseEnd - end >= blockSectors)
            abort();
        // What the last block holds past the region is kept, as far as the flash goes.
        const uint64_t keepEnd = std::min<uint64_t>(eraseEnd, flash);
        const uint64_t expectTail = keepEnd > end ? keepEnd - end : 0;
        if (r.tailCount != expectTail || (expectTail && r.tailLba != end))
            abort();
    }
    if (size == 0xFFFFFFFF && flash > target) {
        // Up to the flash's end, but the block holding its last sectors stays.
        const uint64_t lastBlock = (static_cast<uint64_t>(flash) - 1) / blockSectors;
        if (static_cast<uint64_t>(r.first) + r.count != std::max<uint64_t>(lastBlock, r.first))
            abort();
    }
    if (r.count > 0) {
        // What the first block holds before the region is kept.
        if (target % blockSectors != 0 && (r.headLba != eraseFirst || r.headLba + uint64_t(r.headCount) != target))
            abort();
        if (target % blockSectors == 0 && r.headCount != 0)
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    MemoryFile file(data, size);
    if (!file.ok())
        return 0;
    const bool jffs = is_jffs_image(file.path());
    uint32_t vidOffset = 0;
    const bool ubi = is_ubi_image(file.path(), &vidOffset);
    const bool ubiBare = is_ubi_image(file.path(), nullptr);
    if (ubi && !ubiBare)
        abort();
    if (ubi && (size < 20 || vidOffset != get_be32(data + 16)))
        abort();
    if ((jffs || ubiBare) && size < 4)
        abort();
    if (jffs && ubiBare)
        abort();

    if (size >= 16) {
        const uint32_t blockSectors = get_le32(data + 12);
        if (blockSectors != 0)
            check_range(get_le32(data), get_le32(data + 4), get_le32(data + 8), blockSectors);
        // The whole-flash form as well, from the same numbers.
        if (blockSectors != 0)
            check_range(get_le32(data), 0xFFFFFFFF, get_le32(data + 8), blockSectors);
    }
    return 0;
}
