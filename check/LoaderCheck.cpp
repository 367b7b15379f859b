/*
 * Checks a loader blob. It maps ParseHeader's result codes to one error each, then asks QueryEntry
 * about every 471, 472 and loader entry and reports any that fall outside the loader. After that
 * it warns about a missing 471 or 472 entry, which a mask-ROM board needs, and about a missing
 * FlashData or FlashBoot entry. chip_text formats the chip type for these messages and for the
 * package check.
 */
#include <cstdio>

#include "check/CheckParts.hpp"
#include "image/FirmwareLayout.hpp"

std::string chip_text(uint32_t chipType)
{
    // The bytes are taken most significant first. If any byte lies outside 0x21 to 0x7E (space,
    // control characters or high bytes), the value prints as hex instead.
    char tag[5] = {static_cast<char>(chipType >> 24), static_cast<char>(chipType >> 16),
                   static_cast<char>(chipType >> 8), static_cast<char>(chipType), 0};
    for (int i = 0; i < 4; ++i)
        if (tag[i] < 0x21 || tag[i] > 0x7E)
            return format_text("0x%x", chipType);
    return tag;
}

bool check_loader(CQXBoot &boot, CheckReport &report)
{
    // A result of 0 is success, -2 a CRC mismatch and -4 a merge version too high. Every other
    // code is reported as a missing tag.
    switch (boot.ParseHeader()) {
    case 0:
        break;
    case -2:
        report.error("loader", "loader CRC does not match");
        return false;
    case -4:
        report.error("loader", "loader merge version is too high");
        return false;
    default:
        report.error("loader", "loader has no BOOT or LDR tag");
        return false;
    }
    report.ok("loader", format_text("loader CRC matches, chip %s", chip_text(boot.ChipType).c_str()));
    struct Kind {
        int kind;
        uint8_t count;
        const char *name;
    } kinds[] = {{ENTRY_471, boot.Entry471Count, "471"},
                 {ENTRY_472, boot.Entry472Count, "472"},
                 {ENTRY_LOADER, boot.LoaderEntryCount, "loader"}};
    bool whole = true;
    for (const Kind &kind : kinds) {
        for (int i = 0; i < kind.count; ++i) {
            uint32_t size = 0, delay = 0;
            // QueryEntry is called only for the bounds check; the size and delay it returns are
            // not used here.
            if (!boot.QueryEntry(kind.kind, i, size, delay)) {
                report.error("loader", format_text("loader %s entry %d lies outside the loader", kind.name, i + 1));
                whole = false;
            }
        }
    }
    if (whole)
        report.ok("loader", format_text("loader entries lie inside it (%u, %u, %u)", unsigned(uint8_t(boot.Entry471Count)),
                                        unsigned(uint8_t(boot.Entry472Count)), unsigned(uint8_t(boot.LoaderEntryCount))));
    if (boot.Entry471Count == 0 || boot.Entry472Count == 0)
        report.warning("loader", "loader lacks a 471 or 472 entry, so a mask-ROM board cannot start it");
    if (boot.LookupEntry(ENTRY_LOADER, "FlashData") < 0)
        report.warning("loader", "loader has no FlashData entry");
    if (boot.LookupEntry(ENTRY_LOADER, "FlashBoot") < 0)
        report.warning("loader", "loader has no FlashBoot entry");
    // The result is true whenever the header parsed, even if entries lie outside or warnings were
    // raised.
    return true;
}
