// Which boards a run of many boards starts, port by port (ports named by their USB path). A board is
// started once: re-enumerating during its run and after it, it stays the board of its port. One that
// comes back with the serial number it last showed is the same board however long it was away;
// otherwise a board that appears once the port has been empty for the quiet time is a new one, started
// at once, or when the run on its port ends.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

class WatchPorts {
public:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        std::string path;
        std::string serial;
    };

    explicit WatchPorts(std::chrono::milliseconds quiet) : m_quiet(quiet) {}

    // One look at the bus: the ports whose board is to be started now, in the order given.
    std::vector<std::string> look(const std::vector<Seen> &present, Clock::time_point now);
    void started(const std::string &path);
    void ended(const std::string &path);

private:
    struct Port {
        bool present = false;
        bool claimed = false;  // its board was started (and may have ended)
        bool running = false;
        bool fresh = false;    // a new board came while the port was claimed
        Clock::time_point emptySince;
        std::string serial;    // the last serial number its board showed
    };

    std::chrono::milliseconds m_quiet;
    std::map<std::string, Port> m_ports;
};
