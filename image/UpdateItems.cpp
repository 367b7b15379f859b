/*
 * Reads the item table at the start of a package's update image. update_item_count takes the
 * 32-bit count from the first bytes and adds a 16-bit extension when the "Uf" tag is present;
 * update_header_size turns the count into a header length rounded up to the alignment.
 * read_update_items reads that first block, then the whole header, through CQXImage::GetData. It
 * builds one STRUCT_UPDATE_ITEM per record, with trimmed names and the position and size worked
 * out from the record.
 */
#include "image/UpdateItems.hpp"

#include <cstddef>
#include <cstring>
#include <memory>

namespace {
// Real packages hold a few dozen items; a header claiming more than this is refused, not read.
constexpr uint64_t kMaxHeaderBytes = 16ull << 20;
}

uint64_t update_item_count(const uint8_t *firstRead)
{
    uint32_t count;
    // memcpy avoids unaligned reads; the value is taken in host byte order.
    std::memcpy(&count, firstRead + UPDATE_COUNT_OFFSET, sizeof(count));
    uint64_t total = count;
    // A count of 40 with the tag and an extension of 3 gives 43 items.
    if (std::memcmp(firstRead + UPDATE_COUNT_EXT_TAG_OFFSET, "Uf", 2) == 0) {
        uint16_t extension;
        std::memcpy(&extension, firstRead + UPDATE_COUNT_EXT_OFFSET, sizeof(extension));
        total += extension;
    }
    return total;
}

uint64_t update_header_size(uint64_t itemCount)
{
    // 64-bit arithmetic, so even a count of 2^32 - 1 plus 65535 cannot overflow before rounding up
    // to UPDATE_HEADER_ALIGN.
    uint64_t bytes = UPDATE_ITEMS_OFFSET + itemCount * sizeof(STRUCT_UPDATE_ITEM_RECORD);
    return (bytes + UPDATE_HEADER_ALIGN - 1) / UPDATE_HEADER_ALIGN * UPDATE_HEADER_ALIGN;
}

int read_update_items(CQXImage &image, std::vector<STRUCT_UPDATE_ITEM> &items)
{
    items.clear();
    // The property yields a uint32_t, so widening it to long long keeps the offset non-negative.
    const long long imageOffset = static_cast<uint32_t>(image.ImageOffset);
    uint8_t first[UPDATE_HEADER_FIRST_READ];
    if (!image.GetData(imageOffset, sizeof(first), first))
        return UPDATE_ITEMS_NO_HEADER;
    uint64_t count = update_item_count(first);
    uint64_t headerSize = update_header_size(count);
    // The cap bounds the allocation below, and the package-size check keeps the full read inside
    // the package.
    if (headerSize > kMaxHeaderBytes || uint64_t(imageOffset) + headerSize > image.PackageSize())
        return UPDATE_ITEMS_NO_ENTRIES;
    std::unique_ptr<uint8_t[]> header(new uint8_t[headerSize]);
    if (!image.GetData(imageOffset, headerSize, header.get()))
        return UPDATE_ITEMS_NO_ENTRIES;
    items.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        STRUCT_UPDATE_ITEM item;
        // Every record lies inside the buffer, because headerSize covers UPDATE_ITEMS_OFFSET plus
        // count records.
        std::memcpy(&item.record, header.get() + UPDATE_ITEMS_OFFSET + i * sizeof(STRUCT_UPDATE_ITEM_RECORD),
                    sizeof(item.record));
        const char *name = item.record.partitionName;
        // strnlen stops at the field's end, so a name that fills the field without a terminator is
        // still read safely.
        item.partitionName.assign(name, strnlen(name, sizeof(item.record.partitionName)));
        // The file name field runs on over the high-part bytes when those are unused.
        const char *file = reinterpret_cast<const char *>(&item.record) + offsetof(STRUCT_UPDATE_ITEM_RECORD, fileName);
        item.fileName.assign(file, strnlen(file, UPDATE_FILE_NAME_BYTES));
        // The position needs the image, while the size comes from the record alone.
        item.position = update_item_position(image, item.record);
        item.size = update_item_size(item.record);
        items.push_back(item);
    }
    return UPDATE_ITEMS_OK;
}
