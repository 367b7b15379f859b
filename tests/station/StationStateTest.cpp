// The station page's address, and the state the parent's loop writes and the page reads: one tile per
// port, counters that count boards (not tiles), records only once a store keeps them.
#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "station/StationAddress.hpp"
#include "station/StationState.hpp"

TEST(StationAddress, ParsesAddressesAndTellsLoopback)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080, true},
        {":8080", true, "127.0.0.1", 8080, true},
        {"localhost:0", true, "127.0.0.1", 0, true},
        {"127.0.0.2:80", true, "127.0.0.2", 80, true},
        {"[::1]:8080", true, "::1", 8080, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
        {"[::]:8080", true, "::", 8080, false},
        {"[fe80::1]:8080", true, "fe80::1", 8080, false},
        {"example.com:80", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:8x", false, "", 0, false},
        {"::1:8080", false, "", 0, false},
        {"[::1]8080", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StationAddress address;
        std::string error;
        ASSERT_EQ(parse_station_address(c.text, address, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.loopback, c.loopback);
    }
    EXPECT_EQ(station_url("::1", 8080), "http://[::1]:8080/");
    EXPECT_EQ(station_url("127.0.0.1", 80), "http://127.0.0.1:80/");
}

namespace {

StationBoard board(const std::string &location, const std::string &serial)
{
    StationBoard shown;
    shown.location = location;
    shown.usbPath = "1-" + location.substr(1);
    shown.serial = serial;
    shown.started = StationBoard::Clock::now();
    return shown;
}

std::string tile(const std::string &state, size_t index)
{
    std::string tiles = json_field(state, "tiles");
    // The tiles are flat objects: the index-th one is between its braces.
    size_t start = 0;
    for (size_t i = 0; i <= index; ++i) {
        start = tiles.find('{', start + (i ? 1 : 0));
        if (start == std::string::npos)
            return "";
    }
    return tiles.substr(start, tiles.find('}', start) - start + 1);
}

}  // namespace

// A board goes from waiting to running to its end; a second board on the same port takes the tile over
// and the counters count both; a board whose process never started counts too.
TEST(StationState, TilesFollowBoardsAndCountersCountThem)
{
    StationState state("UF");
    StationBoard first = board("12", "S1");
    state.board_started(first);
    EXPECT_EQ(json_text(json_field(tile(state.json(), 0), "state")), "waiting");
    first.step = "Download Firmware";
    first.stepState = "start";
    first.percent = 40;
    first.bytes = 4000000;
    uint64_t before = state.version();
    state.board_changed(first);
    EXPECT_GT(state.version(), before);
    std::string running = tile(state.json(), 0);
    EXPECT_EQ(json_text(json_field(running, "state")), "running");
    EXPECT_EQ(json_field(running, "percent"), "40");
    EXPECT_EQ(json_text(json_field(running, "usbPath")), "1-2");
    // The same event twice changes nothing the page shows: no wake-up for the readers.
    before = state.version();
    state.board_changed(first);
    EXPECT_EQ(state.version(), before);

    first.ended = true;
    first.ok = false;
    first.seconds = 2;
    first.error = "Download Firmware Fail";
    state.board_finished(first);
    std::string failed = tile(state.json(), 0);
    EXPECT_EQ(json_text(json_field(failed, "state")), "failed");
    EXPECT_EQ(json_text(json_field(failed, "error")), "Download Firmware Fail");
    EXPECT_EQ(json_field(failed, "megabytesPerSecond"), "2.000");
    EXPECT_EQ(json_field(failed, "percent"), "");

    StationBoard second = board("12", "S2");
    state.board_started(second);
    second.ended = second.ok = true;
    state.board_finished(second);
    StationBoard neverStarted = board("13", "");
    neverStarted.ended = true;
    neverStarted.error = "could not start its process (Resource temporarily unavailable)";
    state.board_finished(neverStarted);
    state.end();

    std::string json = state.json();
    EXPECT_EQ(json_field(json, "ended"), "true");
    EXPECT_EQ(json_text(json_field(tile(json, 0), "serial")), "S2");
    EXPECT_EQ(json_text(json_field(tile(json, 0), "state")), "ok");
    EXPECT_EQ(json_text(json_field(tile(json, 1), "state")), "failed");
    EXPECT_EQ(tile(json, 2), "");
    std::string counters = json_field(json, "counters");
    EXPECT_EQ(json_field(counters, "boards"), "3");
    EXPECT_EQ(json_field(counters, "ok"), "1");
    EXPECT_EQ(json_field(counters, "failed"), "2");
    EXPECT_EQ(json_field(counters, "running"), "0");
    EXPECT_EQ(json_field(counters, "yield"), "33.333");
    EXPECT_EQ(json_field(json, "records"), "");  // no store, no records section
}

// Text from a board stays text in the JSON: quotes, markup and control bytes are escaped, never cut.
TEST(StationState, HostileSerialStaysText)
{
    StationState state("UF");
    std::string hostile = "<script>alert(\"x\")</script>'\x1b[2J&amp;";
    state.board_started(board("12", hostile));
    EXPECT_EQ(json_text(json_field(tile(state.json(), 0), "serial")), hostile);
}

// With a store the page lists the newest records first, at most ten.
TEST(StationState, KeepsTheLastRecords)
{
    StationState state("UF");
    state.keep_records();
    EXPECT_EQ(json_field(state.json(), "records"), "[]");
    for (int i = 1; i <= 12; ++i)
        state.record({std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i % 10), "12", "S" + std::to_string(i),
                      i % 2 == 0, i % 2 ? "Download Firmware Fail" : ""});
    std::string records = json_field(state.json(), "records");
    EXPECT_EQ(records.find("{\"id\":\"12\""), 1u) << records;
    EXPECT_EQ(records.find("\"id\":\"2\""), std::string::npos) << records;
    EXPECT_NE(records.find("{\"id\":\"3\",\"time\":\"2026-01-01T00:00:03\",\"location\":\"12\",\"serial\":\"S3\","
                           "\"ok\":false,\"error\":\"Download Firmware Fail\"}]"),
              std::string::npos)
        << records;
}

// A reader waiting for a change wakes when the state moves or the run ends, and not before.
TEST(StationState, ReadersWakeOnChangeAndEnd)
{
    StationState state("UL");
    uint64_t seen = state.version();
    EXPECT_EQ(state.wait_for_change(seen, std::chrono::milliseconds(0)), seen);
    state.board_started(board("12", ""));
    EXPECT_GT(state.wait_for_change(seen, std::chrono::hours(1)), seen);
    seen = state.version();
    state.end();
    EXPECT_TRUE(state.ended());
    EXPECT_GT(state.wait_for_change(seen, std::chrono::hours(1)), seen);
}
