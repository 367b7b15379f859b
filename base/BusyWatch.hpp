// Tells a busy board whose progress still moves from one that is stuck, so the polls that wait for a
// board to become ready end instead of waiting forever.
#pragma once
#include <cstdint>
#include <ctime>

class BusyWatch {
public:
    // How long a board may answer busy with the same counters before the wait gives up.
    static constexpr time_t kStallSeconds = 60;

    // Takes the counters of one busy answer; false once they have stood still for kStallSeconds
    // (measured on the host clock, so waits in virtual time end as quickly).
    bool moving(uint32_t total, uint32_t current);
    // Seconds the counters have stood still at the last answer.
    time_t stillFor() const { return m_stillFor; }

private:
    bool m_seen = false;
    uint32_t m_total = 0;
    uint32_t m_current = 0;
    time_t m_since = 0;
    time_t m_stillFor = 0;
};
