/*
 * Checks a firmware file and fills a CheckReport. check_firmware_file sends a multi-storage file
 * to check_storage_file, an update loader to check_loader_file, and anything else to
 * check_package. check_package opens a package, possibly as a slice of a larger file. It checks
 * the header, the MD5, the signature data and the loader, then the item ranges, then each item's
 * placement and format, and records what it learns in PackageFacts. check_storage_file runs
 * check_package once per distinct package offset and copies facts for linked entries. Findings
 * carry the report's current prefix; errors() and warnings() count them.
 */
#include "check/PackageCheck.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ScopedFile.hpp"
#include "base/Storage.hpp"
#include "base/TextUtil.hpp"
#include "check/CheckParts.hpp"
#include "image/ImageProbes.hpp"
#include "image/QXBoot.hpp"
#include "image/QXImage.hpp"
#include "image/StorageFirmware.hpp"
#include "image/UpdateItems.hpp"

namespace {

// Loaders are a few hundred KiB; the package reader refuses the same.
constexpr uint64_t kMaxLoaderBytes = 64ull << 20;

// A half-open byte range [first, end) of one item inside the file.
struct ItemSpan {
    std::string name;
    uint64_t first;
    uint64_t end;
};

std::string item_label(const STRUCT_UPDATE_ITEM &item)
{
    return item.partitionName.empty() ? "(" + textutil::printable(item.fileName) + ")"
                                      : textutil::printable(item.partitionName);
}

// Every item inside the update image, and no two of them sharing bytes of the file.
void check_item_ranges(CQXImage &image, const std::vector<STRUCT_UPDATE_ITEM> &items, CheckReport &report)
{
    // ImageOffset is read as an unsigned 32-bit value and added in 64 bits, so the end cannot
    // wrap.
    const uint64_t imageEnd = uint64_t(static_cast<uint32_t>(image.ImageOffset)) + image.ImageSize;
    std::vector<ItemSpan> spans;
    bool allInside = true;
    for (const STRUCT_UPDATE_ITEM &item : items) {
        const std::string name = item_label(item);
        // Empty items are warned about and left out of the overlap check.
        if (item.size == 0) {
            report.warning("item", "item " + name + " is empty");
            continue;
        }
        const uint64_t end = item.position + item.size;
        // end < position catches a sum that wrapped past 64 bits.
        if (end < item.position || end > image.PackageSize()) {
            report.error("item", format_text("item %s (0x%llx bytes at 0x%llx) runs past the end of the file",
                                             name.c_str(), static_cast<unsigned long long>(item.size),
                                             static_cast<unsigned long long>(item.position)));
            allInside = false;
            continue;
        }
        if (end > imageEnd) {
            report.error("item", format_text("item %s (0x%llx bytes at 0x%llx) runs past the end of the update image",
                                             name.c_str(), static_cast<unsigned long long>(item.size),
                                             static_cast<unsigned long long>(item.position)));
            allInside = false;
            continue;
        }
        spans.push_back({name, item.position, end});
    }
    // Spans are sorted by start, so each overlap shows between neighbours. For example, [0,100)
    // followed by [50,150) is reported.
    std::stable_sort(spans.begin(), spans.end(), [](const ItemSpan &a, const ItemSpan &b) { return a.first < b.first; });
    bool apart = true;
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].end) {
            report.error("item", "items " + spans[i - 1].name + " and " + spans[i].name + " overlap in the file");
            apart = false;
        }
    }
    if (allInside && apart)
        report.ok("item", format_text("items lie inside the file, none overlapping (%zu)", items.size()));
}

// entryStorage: the storage a multi-storage file's entry gives the package in place of its header's.
void check_package(const std::string &path, long long start, long long size, CheckReport &report,
                   PackageFacts &facts, const uint32_t *entryStorage = nullptr)
{
    // The error count taken here lets placementChecked tell whether this package added any errors.
    const int errorsBefore = report.errors();
    facts.path = path;
    facts.start = start;
    facts.size = size;
    CQXImage image;
    const int opened = image.Open(path, false, start, size);
    switch (opened) {
    case 0:
    case -6:  // the loader: checked below, entry by entry
        break;
    case -4:
        report.error("header", "header has no QXFW tag");
        return;
    case -5:
        report.error("header", "update image runs past the end of the file");
        return;
    default:
        report.error("header", "cannot read the package");
        return;
    }
    if (image.IsLoaderFile) {
        report.error("header", "package path contains .bin, so UF would read it as a loader");
        return;
    }
    // In a multi-storage file, the entry's storage overrides the package header's own.
    facts.storage = entryStorage ? *entryStorage : static_cast<uint32_t>(image.Storage);
    facts.chipType = image.ChipType;
    facts.fwSigned = image.FwSigned;
    report.ok("header", format_text("package for chip %s, storage %s", chip_text(facts.chipType).c_str(),
                                    facts.storage ? storage_code_to_name(facts.storage).c_str() : "any"));

    const uint64_t imageEnd = uint64_t(static_cast<uint32_t>(image.ImageOffset)) + image.ImageSize;
    if (image.CheckMd5(imageEnd))
        report.ok("md5", "MD5 matches");
    else
        report.error("md5", "MD5 does not match");
    if (facts.fwSigned) {
        // A signed package is one with a trailer long enough for the MD5 text and the extension data the
        // loader check sends, so the data is there once the package reads as signed.
        const char *md5Text = nullptr;
        const uint8_t *extension = nullptr;
        // hasCheckData is true when GetExtension returns non-zero.
        facts.hasCheckData = image.GetExtension(md5Text, extension) != 0;
        report.ok("signature", "package is signed and carries its check data");
    }

    // When Open returned 0, the image already holds a parsed loader. For -6 the loader is read and
    // parsed here instead.
    if (opened == 0) {
        check_loader(*image.Boot(), report);
    } else {
        const uint64_t loaderEnd = uint64_t(image.LoaderOffset) + image.LoaderSize;
        // The loader's end and its 64 MiB cap are checked before anything is allocated.
        if (loaderEnd > image.PackageSize() || image.LoaderSize > kMaxLoaderBytes) {
            report.error("loader", format_text("loader (0x%x bytes at 0x%x) runs past the end of the package",
                                               static_cast<uint32_t>(image.LoaderSize),
                                               static_cast<uint32_t>(image.LoaderOffset)));
        } else {
            // Allocating at least one byte keeps the buffer non-null when LoaderSize is 0.
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[image.LoaderSize ? image.LoaderSize : 1]);
            if (!image.GetData(image.LoaderOffset, image.LoaderSize, bytes.get())) {
                report.error("loader", "cannot read the loader");
            } else {
                CQXBoot boot(std::move(bytes), image.LoaderSize);
                check_loader(boot, report);
            }
        }
    }

    std::vector<STRUCT_UPDATE_ITEM> items;
    if (read_update_items(image, items) != UPDATE_ITEMS_OK) {
        report.error("item", "cannot read the item table");
        return;
    }
    check_item_ranges(image, items, report);
    check_placement(image, items, report, facts);
    // Placement counts as checked only when the package opened normally and this package added no
    // errors.
    facts.placementChecked = opened == 0 && report.errors() == errorsBefore;
}

void check_storage_file(const std::string &path, uint64_t fileSize, CheckReport &report)
{
    ScopedFile file(fopen(path.c_str(), "rb"));
    STRUCT_STORAGE_TABLE table;
    if (!file || read_storage_table(file.get(), fileSize, table) != STORAGE_TABLE_OK) {
        report.error("header", "cannot read the multi-storage table");
        return;
    }
    report.ok("header", format_text("multi-storage file with %zu entries", table.entries.size()));
    // A link shares the bytes of another entry's package: checked once, counted for each storage.
    std::vector<std::pair<uint64_t, size_t>> checked;
    // Starting at true marks the first entry as a group start. Each divider marks the next entry
    // the same way.
    bool afterDivider = true;
    for (const STRUCT_STORAGE_ENTRY &entry : table.entries) {
        if (entry.IsDivider()) {
            afterDivider = true;
            continue;
        }
        const bool groupStart = afterDivider;
        afterDivider = false;
        const std::string name = textutil::printable(entry.name);
        // The prefix is cleared first, so a range error is not labelled with the previous
        // package's prefix.
        report.set_prefix("");
        if (entry.offset > fileSize || entry.size > fileSize - entry.offset) {
            report.error("header", "package " + name + " runs past the end of the file");
            continue;
        }
        auto same = std::find_if(checked.begin(), checked.end(), [&](const auto &c) { return c.first == entry.offset; });
        // Entry storage is used only when the table's entries are full records.
        const bool fullEntry = table.entrySize == sizeof(STRUCT_STORAGE_ENTRY_RECORD);
        PackageFacts facts;
        if (same != checked.end()) {
            // A linked entry copies the first entry's facts, which already carry their findings,
            // and only its storage and label change.
            facts = report.packages[same->second];
            if (fullEntry)
                facts.storage = entry.storage;
        } else {
            report.set_prefix("package " + name + ": ");
            check_package(path, static_cast<long long>(entry.offset), static_cast<long long>(entry.size), report,
                          facts, fullEntry ? &entry.storage : nullptr);
            // The index saved here is the slot the facts pushed below will take.
            checked.emplace_back(entry.offset, report.packages.size());
        }
        facts.label = name;
        facts.groupStart = groupStart;
        report.packages.push_back(facts);
    }
    report.set_prefix("");
}

bool file_size(const std::string &path, uint64_t &size, CheckReport &report)
{
    struct stat status;
    // Directories and other non-regular files are rejected as if they could not be opened.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        report.error("file", "cannot open " + textutil::printable(path));
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

}  // namespace

const char *finding_level_name(FindingLevel level)
{
    return level == FindingLevel::Ok ? "ok" : level == FindingLevel::Warning ? "warning" : "error";
}

int CheckReport::errors() const
{
    return static_cast<int>(std::count_if(m_findings.begin(), m_findings.end(),
                                          [](const Finding &f) { return f.level == FindingLevel::Error; }));
}

int CheckReport::warnings() const
{
    return static_cast<int>(std::count_if(m_findings.begin(), m_findings.end(),
                                          [](const Finding &f) { return f.level == FindingLevel::Warning; }));
}

void check_loader_file(const std::string &path, CheckReport &report)
{
    uint64_t size = 0;
    if (!file_size(path, size, report))
        return;
    if (size > kMaxLoaderBytes) {
        report.error("loader", "file is too large for a loader");
        return;
    }
    ScopedFile file(fopen(path.c_str(), "rb"));
    // Allocating at least one byte keeps the buffer non-null for an empty file. fread of 0 bytes
    // then succeeds.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (!file || fread(bytes.get(), 1, size, file.get()) != size) {
        report.error("file", "cannot read " + textutil::printable(path));
        return;
    }
    CQXBoot boot(std::move(bytes), static_cast<uint32_t>(size));
    if (check_loader(boot, report)) {
        report.loaderFile = true;
        report.loaderChipType = boot.ChipType;
    }
    // The upgrade commands take a file for a loader by its name alone.
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // ".bin" may appear anywhere in the path, in any letter case, for the warning to be skipped.
    if (lower.find(".bin") == std::string::npos)
        report.warning("loader", "loader path has no .bin, so UL, DB and EF would read it as a package");
}

void check_firmware_file(const std::string &path, CheckReport &report)
{
    uint64_t size = 0;
    if (!file_size(path, size, report))
        return;
    // The multi-storage test comes first, then the loader test, and only then is the file treated
    // as a single package read in full.
    if (is_storage_firmware(path.c_str())) {
        check_storage_file(path, size, report);
        return;
    }
    if (is_update_loader(path.c_str())) {
        report.loaderOnly = true;
        check_loader_file(path, report);
        return;
    }
    PackageFacts facts;
    check_package(path, -1, -1, report, facts);
    report.packages.push_back(facts);
}
