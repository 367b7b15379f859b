/*
 * Serves the station page for a run of many boards. Command-line options override the config.ini
 * keys http and http_token. open checks the address and token, then builds a StationState and a
 * StationServer that reads it. As an observer, the page turns each BoardRun into a StationBoard
 * for that state and adds a record entry when a finished board has a record ID. close ends the
 * state before stopping the server and is also run by the destructor.
 */
#include "app/StationPage.hpp"

#include <string.h>
#include <strings.h>

#include "base/Config.hpp"
#include "base/Json.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "record/RecordReport.hpp"
#include "record/RecordStore.hpp"
#include "station/StationServer.hpp"
#include "station/StationState.hpp"

namespace {

std::string g_address;  // --http as given
std::string g_token;    // --http-token as given
// True once --http was given, even with an empty value, so the config key is not used then.
bool g_addressGiven = false;

std::string config_value(const char *key)
{
    // The first key matching case-insensitively wins; an absent key gives "".
    for (const STRUCT_CONFIG_ITEM &item : config_table())
        if (strcasecmp(item.itemName, key) == 0)
            return item.itemValue;
    return "";
}

StationBoard station_board(const BoardRun &board)
{
    StationBoard shown;
    shown.location = board.location;
    shown.usbPath = board.usbPath;
    shown.serial = board.serial;
    shown.step = board.stepName;
    // The last word of step gives the state; for example "Download Success" gives "success". A
    // step with no space, or with another last word, gives "".
    size_t space = board.step.rfind(' ');
    std::string state = space == std::string::npos ? "" : board.step.substr(space + 1);
    shown.stepState = state == "Start" ? "start" : state == "Success" ? "success" : state == "Fail" ? "fail" : "";
    shown.percent = board.percent;
    shown.bytes = board.bytes();
    shown.started = board.started;
    shown.ended = !board.running();
    shown.ok = board.ok;
    shown.seconds = board.seconds;
    shown.error = board.error;
    return shown;
}

}  // namespace

bool take_station_option(const std::vector<char *> &args, size_t i, size_t *taken)
{
    *taken = 0;
    bool address = strcmp(args[i], "--http") == 0;
    // Any other word returns true with *taken 0, so the caller tries its next option.
    if (!address && strcmp(args[i], "--http-token") != 0)
        return true;
    if (i + 1 >= args.size() || !args[i + 1])
        return false;
    (address ? g_address : g_token) = args[i + 1];
    g_addressGiven = g_addressGiven || address;
    *taken = 2;
    return true;
}

const char *station_option_given()
{
    if (g_addressGiven)
        return "--http";
    // A token counts only when it is not empty.
    return g_token.empty() ? nullptr : "--http-token";
}

StationPage::StationPage() = default;

StationPage::~StationPage() { close(); }

bool StationPage::open(const std::string &command)
{
    std::string text = g_addressGiven ? g_address : config_value("http");
    std::string token = !g_token.empty() ? g_token : config_value("http_token");
    // With no address the page stays off. That is an error only when a token came from the command
    // line; config.ini's http_token alone is ignored.
    if (text.empty()) {
        if (g_token.empty())
            return true;
        print_error_banner("--http-token goes with --http!");
        return false;
    }
    StationAddress address;
    std::string problem;
    if (!parse_station_address(text, address, problem)) {
        print_error_banner(("--http " + text + ": " + problem + "!").c_str());
        return false;
    }
    // A loopback address may go without a token.
    if (!address.loopback && token.empty()) {
        print_error_banner(("--http " + text + " serves other machines: give it an access token "
                            "(--http-token or http_token in config.ini)!").c_str());
        return false;
    }
    // The token travels in an address, a cookie and a header: characters that mean something there are out.
    if (token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") != std::string::npos) {
        print_error_banner("--http-token takes letters, digits, '-', '.', '_' and '~' only!");
        return false;
    }
    // The state comes first because the server is built on a reference to it.
    m_state = std::make_unique<StationState>(command);
    m_server = std::make_unique<StationServer>(*m_state);
    if (!m_server->start(address, token, problem)) {
        // m_state stays, but observer() returns nullptr because m_server is empty.
        m_server.reset();
        print_error_banner(("The station page " + problem + "!").c_str());
        return false;
    }
    out_printf("Station page: %s\r\n", station_url(address.host, m_server->port()).c_str());
    out_flush();
    return true;
}

void StationPage::close()
{
    // Nothing to do without a running server, so a second call, or the destructor after close,
    // does nothing.
    if (!m_server)
        return;
    // end() comes before stop() so that open pages get the run's last state.
    m_state->end();
    m_server->stop();
    m_server.reset();
}

void StationPage::keep_records()
{
    if (m_state)
        m_state->keep_records();
}

void StationPage::recorded(const StationRecord &record)
{
    if (m_state)
        m_state->record(record);
}

// Uses m_state unchecked: observer() hands this object out only while m_server exists, and open
// creates m_state before it.
void StationPage::started(const BoardRun &board) { m_state->board_started(station_board(board)); }

void StationPage::event(const BoardRun &board, const std::string &) { m_state->board_changed(station_board(board)); }

void StationPage::finished(const BoardRun &board)
{
    m_state->board_finished(station_board(board));
    // A recordId of 0 means the board has no record, so only the board's state is updated.
    if (!board.recordId)
        return;
    StationRecord record;
    record.id = std::to_string(board.recordId);
    record.time = record_time_text(record_clock_ms());
    record.location = board.location;
    // The serial handed out from the pool, when there is one, is preferred over the board's own.
    record.serial = board.serialGiven.empty() ? board.serial : board.serialGiven;
    record.ok = board.ok;
    record.error = board.error;
    m_state->record(record);
}
