/*
 * Scans the 471 entries and then the 472 entries in index order, querying each one's size and
 * delay from the parsed loader, and returns the first sent entry whose delay exceeds
 * kMaxEntryDelayMs.
 */
#include "image/EntryDelay.hpp"

#include "image/FirmwareLayout.hpp"
#include "image/QXBoot.hpp"

std::optional<OverlongEntryDelay> find_overlong_entry_delay(CQXBoot &boot)
{
    for (int kind : {ENTRY_471, ENTRY_472}) {
        const int count = kind == ENTRY_471 ? boot.Entry471Count : boot.Entry472Count;
        for (int index = 0; index < count; ++index) {
            uint32_t size = 0, delay = 0;
            if (boot.QueryEntry(kind, index, size, delay) && size != 0 && delay > kMaxEntryDelayMs)
                return OverlongEntryDelay{kind, index, delay};
        }
    }
    return std::nullopt;
}
