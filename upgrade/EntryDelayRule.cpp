/*
 * Turns the first overlong entry delay that find_overlong_entry_delay reports into a refusal: a
 * log line naming the handler and a banner, each giving the entry kind, its number and its delay
 * against kMaxEntryDelayMs.
 */
#include "upgrade/EntryDelayRule.hpp"

#include <cstdio>

#include "console/Console.hpp"
#include "image/EntryDelay.hpp"
#include "image/FirmwareLayout.hpp"
#include "log/QXLog.hpp"

bool loader_entry_delays_fit(CQXBoot &boot, const char *handler)
{
    const std::optional<OverlongEntryDelay> found = find_overlong_entry_delay(boot);
    if (!found)
        return true;
    const char *kind = found->kind == ENTRY_471 ? "471" : "472";
    // index counts from zero; both texts show it counting from one.
    QX_LOG("Error:%s->Loader %s entry %d asks for a delay of %u ms,more than %u ms", handler, kind, found->index + 1,
           found->delayMs, kMaxEntryDelayMs);
    char message[160];
    snprintf(message, sizeof(message), "Loader refused,its %s entry %d asks for a delay of %u ms,more than %u ms!", kind,
             found->index + 1, found->delayMs, kMaxEntryDelayMs);
    print_error_banner(message);
    return false;
}
