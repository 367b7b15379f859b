/*
 * Tracks each USB port path across repeated looks at the bus to decide which boards to start. look
 * first marks ports gone from the bus as empty from now, then judges each present one. It returns
 * the ports that are unclaimed, or claimed but fresh, and not running; the caller reports started
 * and ended so that later looks skip them.
 */
#include "app/WatchPorts.hpp"

#include <set>

std::vector<std::string> WatchPorts::look(const std::vector<Seen> &present, Clock::time_point now)
{
    std::set<std::string> here;
    for (const Seen &seen : present)
        here.insert(seen.path);
    for (auto &[path, port] : m_ports) {
        if (port.present && !here.count(path)) {
            port.present = false;
            port.emptySince = now;
        }
    }
    std::vector<std::string> ready;
    for (const Seen &seen : present) {
        Port &port = m_ports[seen.path];
        if (!port.present && port.claimed && !port.fresh) {
            bool sameSerial = !seen.serial.empty() && seen.serial == port.serial;
            // Example: with a quiet time of 2 s, a board away for 3 s that comes back without its
            // old serial makes the port fresh.
            if (!sameSerial && now - port.emptySince >= m_quiet) {
                port.fresh = true;
                port.serial.clear();
            }
        }
        port.present = true;
        if (!seen.serial.empty())
            port.serial = seen.serial;
        if ((!port.claimed || port.fresh) && !port.running)
            ready.push_back(seen.path);
    }
    return ready;
}

void WatchPorts::started(const std::string &path)
{
    Port &port = m_ports[path];
    port.claimed = true;
    port.running = true;
    port.fresh = false;
}

void WatchPorts::ended(const std::string &path) { m_ports[path].running = false; }
