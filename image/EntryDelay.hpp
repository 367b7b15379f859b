// The wait a loader asks for after each entry it sends to the boot ROM, and its limit.
#pragma once
#include <cstdint>
#include <optional>

class CQXBoot;

// Loaders wait a few milliseconds after an entry, for the memory it sets up; a delay of seconds or more
// comes from a damaged loader file (0xFFFFFFFF would wait 49 days).
constexpr uint32_t kMaxEntryDelayMs = 5000;

struct OverlongEntryDelay {
    int kind;    // ENTRY_471 or ENTRY_472
    int index;   // from 0
    uint32_t delayMs;
};

// The first 471 or 472 entry that is sent (its data size is above 0) and asks for a delay above the limit.
// An entry of size 0 is never sent and its delay never slept, so it cannot be the one. Entries that cannot
// be queried are left to the boot download, which reports them.
std::optional<OverlongEntryDelay> find_overlong_entry_delay(CQXBoot &boot);
