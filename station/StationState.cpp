/*
 * Keeps the station's shared state under one mutex: a tile for each board location, counters, a
 * bounded list of records and an ended flag. A version number is bumped on every change. Writers
 * report through board_started, board_changed, board_finished, record, keep_records and end.
 * Readers wait on the version with wait_for_change and take a JSON snapshot, which is copied under
 * the lock and formatted outside it.
 */
#include "station/StationState.hpp"

#include "base/Json.hpp"

namespace {

const char *tile_state(const StationBoard &board)
{
    // An ended board shows ok or failed. A running one shows waiting until it reports its first
    // step.
    if (board.ended)
        return board.ok ? "ok" : "failed";
    return board.step.empty() ? "waiting" : "running";
}

std::string tile_json(const StationBoard &board, StationBoard::Clock::time_point now)
{
    // A running board's time is measured live from started; an ended one uses the seconds it
    // reported.
    double seconds = board.ended ? board.seconds : std::chrono::duration<double>(now - board.started).count();
    JsonObject tile;
    tile.add("location", board.location)
        .add("usbPath", board.usbPath)
        .add("serial", board.serial)
        .add("state", tile_state(board))
        .add("step", board.step)
        .add("stepState", board.stepState);
    // Percent is shown only while the board runs and only when it is 0 or more.
    if (board.percent >= 0 && !board.ended)
        tile.add("percent", board.percent);
    tile.add("bytes", board.bytes)
        .add_fixed3("seconds", seconds)
        .add_fixed3("megabytesPerSecond", seconds > 0 ? static_cast<double>(board.bytes) / seconds / 1e6 : 0.0)
        .add_if(board.ended && !board.ok, "error", board.error);
    return tile.text();
}

std::string record_json(const StationRecord &record)
{
    return JsonObject()
        .add("id", record.id)
        .add("time", record.time)
        .add("location", record.location)
        .add("serial", record.serial)
        .add("ok", record.ok)
        .add_if(!record.ok, "error", record.error)
        .text();
}

}  // namespace

StationState::StationState(std::string command) : m_command(std::move(command)), m_started(Clock::now()) {}

bool StationState::take(const StationBoard &board)
{
    // The map links a location to its index in m_tiles. A new location gets the current size as
    // its index, and tiles are never removed, so the indexes stay valid.
    auto [at, added] = m_tileOf.try_emplace(board.location, m_tiles.size());
    if (added) {
        m_tiles.push_back(board);
        return true;
    }
    StationBoard &tile = m_tiles[at->second];
    // Only these fields count as a change. An update that differs only in ok, error or seconds is
    // dropped and bumps no version.
    bool same = tile.serial == board.serial && tile.step == board.step && tile.stepState == board.stepState &&
                tile.percent == board.percent && tile.bytes == board.bytes && tile.ended == board.ended &&
                tile.started == board.started && tile.usbPath == board.usbPath;
    if (same)
        return false;
    tile = board;
    return true;
}

void StationState::changed()
{
    // Every caller holds m_mutex, so the version and the wake-up stay in step with the data.
    ++m_version;
    m_wake.notify_all();
}

void StationState::board_started(const StationBoard &board)
{
    std::lock_guard lock(m_mutex);
    // A start always bumps the version and counts the board, even when the tile was already the
    // same.
    ++m_boards;
    m_running.insert(board.location);
    take(board);
    changed();
}

void StationState::board_changed(const StationBoard &board)
{
    std::lock_guard lock(m_mutex);
    if (take(board))
        changed();
}

void StationState::board_finished(const StationBoard &board)
{
    std::lock_guard lock(m_mutex);
    // A board whose process could not start ends without having started.
    if (!m_running.erase(board.location))
        ++m_boards;
    // The conditional picks which counter to increment.
    ++(board.ok ? m_ok : m_failed);
    take(board);
    changed();
}

void StationState::keep_records()
{
    std::lock_guard lock(m_mutex);
    m_keepsRecords = true;
    changed();
}

void StationState::record(const StationRecord &record)
{
    std::lock_guard lock(m_mutex);
    m_keepsRecords = true;
    m_records.push_back(record);
    // Keeps the newest kRecordsShown records by dropping the oldest.
    if (m_records.size() > kRecordsShown)
        m_records.erase(m_records.begin());
    changed();
}

void StationState::end()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    changed();
}

uint64_t StationState::version() const
{
    std::lock_guard lock(m_mutex);
    return m_version;
}

bool StationState::ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

uint64_t StationState::wait_for_change(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // Returns on a new version, on the end, or when the timeout passes. The caller compares the
    // result with seen to tell which.
    m_wake.wait_for(lock, timeout, [&] { return m_version != seen || m_ended; });
    return m_version;
}

std::string StationState::json(uint64_t *shown) const
{
    // The members are copied under the lock and formatted after it is released, so writers do not
    // wait on JSON building.
    std::vector<StationBoard> tiles;
    std::vector<StationRecord> records;
    size_t boards, ok, failed;
    bool ended, keepsRecords;
    {
        std::lock_guard lock(m_mutex);
        tiles = m_tiles;
        records = m_records;
        boards = m_boards;
        ok = m_ok;
        failed = m_failed;
        ended = m_ended;
        keepsRecords = m_keepsRecords;
        if (shown)
            *shown = m_version;
    }
    Clock::time_point now = Clock::now();
    double seconds = std::chrono::duration<double>(now - m_started).count();
    size_t done = ok + failed;
    JsonObject counters;
    counters.add("boards", static_cast<unsigned long long>(boards))
        .add("running", static_cast<unsigned long long>(boards - done))
        .add("ok", static_cast<unsigned long long>(ok))
        .add("failed", static_cast<unsigned long long>(failed));
    // Yield appears only once a board has finished: 9 ok and 1 failed gives 90.000.
    if (done)
        counters.add_fixed3("yield", 100.0 * static_cast<double>(ok) / static_cast<double>(done));
    // Finished boards per hour of station time: 10 boards in 1800 s gives 20.000.
    counters.add_fixed3("boardsPerHour", seconds > 0 ? static_cast<double>(done) * 3600.0 / seconds : 0.0);
    std::string list = "[";
    for (const StationBoard &tile : tiles)
        list += (list.size() > 1 ? "," : "") + tile_json(tile, now);
    list += "]";
    JsonObject state;
    state.add("type", "station")
        .add("command", m_command)
        .add("ended", ended)
        .add_fixed3("seconds", seconds)
        .add_raw("counters", counters.text())
        .add_raw("tiles", list);
    // Records appear only once records are kept, and they are listed newest first.
    if (keepsRecords) {
        std::string shownRecords = "[";
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            shownRecords += (shownRecords.size() > 1 ? "," : "") + record_json(*it);
        state.add_raw("records", shownRecords + "]");
    }
    return state.text();
}
