// What the station page shows, shared between the parent's loop, which writes it, and the page's
// server threads, which read it. A write copies a few fields under a short lock and wakes the readers;
// everything slower (rendering JSON, sending it) happens on the server's threads, on a copy.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

// One board as the parent knows it at one moment.
struct StationBoard {
    using Clock = std::chrono::steady_clock;

    std::string location;  // as LD shows it; the board's tile is its port's
    std::string usbPath;   // the kernel's port path, as -s usb:<path> takes it
    std::string serial;
    std::string step;       // the current step's name
    std::string stepState;  // start, success or fail
    int percent = -1;       // of the current step's transfer; -1 while it reports none
    long long bytes = 0;
    Clock::time_point started;
    bool ended = false;
    bool ok = false;
    double seconds = 0;  // once ended
    std::string error;   // once failed: zentool's error for the board
};

// One stored record of a board's run (with --record), as the page lists the last few.
struct StationRecord {
    std::string id;
    std::string time;
    std::string location;
    std::string serial;
    bool ok = false;
    std::string error;
};

class StationState {
public:
    using Clock = std::chrono::steady_clock;

    explicit StationState(std::string command);
    StationState(const StationState &) = delete;
    StationState &operator=(const StationState &) = delete;

    // The parent's loop. A board that starts on a port takes the port's tile.
    void board_started(const StationBoard &board);
    void board_changed(const StationBoard &board);
    void board_finished(const StationBoard &board);
    // A record kept for a board; the page shows records only once there is a store to keep them.
    void keep_records();
    void record(const StationRecord &record);
    // No more boards: readers send what they have and finish.
    void end();

    // The server's threads.
    uint64_t version() const;
    bool ended() const;
    // Waits until the state moves past `seen`, the run ends or the timeout passes; the version now.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const;
    // The /api/state object (docs/station.md), and the version it shows.
    std::string json(uint64_t *shown = nullptr) const;

    // The last records the page lists.
    static constexpr size_t kRecordsShown = 10;

private:
    // Takes the board into its port's tile; true when anything the page shows changed.
    bool take(const StationBoard &board);
    void changed();

    const std::string m_command;
    const Clock::time_point m_started;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    uint64_t m_version = 1;
    bool m_ended = false;
    std::vector<StationBoard> m_tiles;  // in the order the ports were first seen
    std::map<std::string, size_t> m_tileOf;
    std::set<std::string> m_running;  // ports whose board started and has not ended
    size_t m_boards = 0;
    size_t m_ok = 0;
    size_t m_failed = 0;
    bool m_keepsRecords = false;
    std::vector<StationRecord> m_records;  // newest last
};
