/*
 * Judges one package item by its leading bytes. It accepts an Android sparse image, a UBI
 * erase-counter header, a "Dha" head that is also treated as UBI, or JFFS2 when the file is named
 * that way. check_item_format reads up to 64 bytes at the item's position and picks one format;
 * the first match wins. The sparse path reads further through a reader bounded to the item and
 * checks the expanded size against the partition room. The UBI paths record each item's page size
 * in facts.ubiItems for later checks; findings go to the report under tags such as "sparse", "ubi"
 * and "jffs2".
 */
#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "base/TextUtil.hpp"
#include "check/CheckParts.hpp"
#include "image/Checksum.hpp"
#include "image/SparseImage.hpp"

namespace {

constexpr size_t kUbiEcHeaderBytes = 64;
constexpr size_t kUbiEcCrcOffset = 60;
constexpr uint8_t kUbiVersion = 1;
constexpr uint16_t kJffs2Magic = 0x1985;

// Only the tail of text is lowered, so suffix must be passed in lowercase for a match.
bool ends_with(const std::string &text, const char *suffix)
{
    const size_t length = strlen(suffix);
    if (text.size() < length)
        return false;
    std::string tail = text.substr(text.size() - length);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == suffix;
}

void check_sparse(CQXImage &image, const STRUCT_UPDATE_ITEM &item, const std::string &name, const uint8_t *head,
                  uint64_t first, uint64_t room, CheckReport &report)
{
    const sparse::FileHeader header = sparse::parse_file_header(head);
    // A block size of zero or one that is not a whole number of 512-byte sectors stops the check
    // here.
    if (header.blockBytes == 0 || header.blockBytes % 512 != 0) {
        report.error("sparse", format_text("item %s: sparse block size %u is not a multiple of 512", name.c_str(),
                                           header.blockBytes));
        return;
    }
    // Bytes are rounded up to whole sectors, so 1000 expanded bytes count as 2 sectors.
    const uint64_t expanded = (header.expandedBytes() + 511) / 512;
    if (room != 0 && expanded > room) {
        report.error("sparse", format_text("item %s expands to 0x%llx sectors, past partition %s (0x%llx sectors)",
                                           name.c_str(), static_cast<unsigned long long>(expanded), name.c_str(),
                                           static_cast<unsigned long long>(room)));
        return;
    }
    // readAt refuses any read outside the item. The test is written as length <= size - offset so
    // it cannot overflow.
    auto readAt = [&](uint64_t offset, void *buffer, size_t length) {
        return offset <= item.size && length <= item.size - offset &&
               image.GetData(static_cast<long long>(item.position + offset), length, buffer);
    };
    const sparse::LayoutCheck layout =
        sparse::check_layout(header, item.size, readAt, first, room != 0 ? first + room : UINT64_MAX);
    if (!layout.ok()) {
        report.error("sparse", "item " + name + ": " + sparse::describe(layout));
        return;
    }
    report.ok("sparse", format_text("item %s is sparse, %u chunks expanding to 0x%llx sectors", name.c_str(),
                                    header.chunks, static_cast<unsigned long long>(expanded)));
}

void check_ubi(const STRUCT_UPDATE_ITEM &item, const std::string &name, const uint8_t *head, CheckReport &report,
               PackageFacts &facts)
{
    // The stored CRC sits at byte 60 and covers the 60 bytes before it.
    const uint32_t stored = get_be32(head + kUbiEcCrcOffset);
    // UBI's CRC-32 starts from all ones and is not inverted at the end, unlike zlib's.
    const uint32_t computed = ~Crc32Update(0, head, kUbiEcCrcOffset);
    const uint32_t vidOffset = get_be32(head + 16);
    const uint32_t dataOffset = get_be32(head + 20);
    if (stored != computed) {
        report.error("ubi", "item " + name + ": UBI erase-counter header CRC does not match");
        return;
    }
    if (head[4] != kUbiVersion) {
        report.error("ubi", format_text("item %s: UBI version %u is not 1", name.c_str(), head[4]));
        return;
    }
    // The VID header must lie past the 64-byte EC header on an 8-byte boundary. Data must come
    // after it and inside the item; for example, VID 2048 with data 4096 passes.
    if (vidOffset < kUbiEcHeaderBytes || vidOffset % 8 != 0 || dataOffset <= vidOffset ||
        dataOffset > item.size) {
        report.error("ubi", format_text("item %s: UBI VID header offset %u or data offset %u is impossible",
                                        name.c_str(), vidOffset, dataOffset));
        return;
    }
    // The VID offset is recorded as the item's page size.
    facts.ubiItems.push_back({name, vidOffset});
    report.ok("ubi", format_text("item %s is UBI for %u-byte pages", name.c_str(), vidOffset));
}

}  // namespace

void check_item_format(CQXImage &image, const STRUCT_UPDATE_ITEM &item, uint64_t first, uint64_t room,
                       CheckReport &report, PackageFacts &facts)
{
    const std::string name = item.partitionName.empty() ? "(" + textutil::printable(item.fileName) + ")"
                                                        : textutil::printable(item.partitionName);
    uint8_t head[kUbiEcHeaderBytes] = {};
    // An item shorter than 64 bytes fills only part of head, and the rest stays zero. That is why
    // each branch first checks headBytes.
    const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(item.size, sizeof head));
    if (item.size > image.PackageSize() || item.position > image.PackageSize() - item.size)
        return;  // reported with the item ranges
    if (!image.GetData(static_cast<long long>(item.position), headBytes, head)) {
        report.error("item", "cannot read item " + name);
        return;
    }
    const bool named_ubi = ends_with(item.fileName, ".ubi");
    const bool named_jffs2 = ends_with(item.fileName, ".jffs2") || ends_with(item.fileName, ".jffs");
    // Sparse is tested first, so a sparse item named .ubi is judged as sparse and gets no UBI
    // naming error.
    if (headBytes >= sparse::kFileHeaderBytes && get_le32(head) == sparse::kMagic) {
        check_sparse(image, item, name, head, first, room, report);
    } else if (headBytes >= 4 && memcmp(head, "UBI#", 4) == 0) {
        if (headBytes < kUbiEcHeaderBytes)
            report.error("ubi", "item " + name + " is too short for a UBI erase-counter header");
        else
            check_ubi(item, name, head, report, facts);
    } else if (headBytes >= 20 && memcmp(head, "Dha\0", 4) == 0) {
        // The writers treat this head as UBI too and take its page from the same field.
        facts.ubiItems.push_back({name, get_be32(head + 16)});
    } else if (named_ubi) {
        report.error("ubi", "item " + name + " is named as UBI but has no UBI erase-counter header");
    } else if (named_jffs2) {
        // The JFFS2 magic is accepted in either byte order.
        if (headBytes >= 2 && (get_le16(head) == kJffs2Magic || get_be16(head) == kJffs2Magic))
            report.ok("jffs2", "item " + name + " starts with the JFFS2 magic");
        else
            report.error("jffs2", "item " + name + " is named as JFFS2 but lacks the JFFS2 magic");
    }
}
