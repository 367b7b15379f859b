/*
 * Restarts the stall timer on the first answer or whenever either counter changes, then reports
 * whether the still span is under the limit.
 */
#include "base/BusyWatch.hpp"

#include "base/HostServices.hpp"

bool BusyWatch::moving(uint32_t total, uint32_t current)
{
    const time_t now = host_clock_seconds();
    if (!m_seen || total != m_total || current != m_current) {
        m_seen = true;
        m_total = total;
        m_current = current;
        m_since = now;
    }
    m_stillFor = now - m_since;
    return m_stillFor < kStallSeconds;
}
