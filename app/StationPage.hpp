// --http <address:port> with --all or --watch: the parent serves the station page (station/) while the
// boards run, fed by the events it reads anyway. --http-token, or the config.ini keys http and
// http_token, set the same.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/BoardsObserver.hpp"

class StationServer;
class StationState;
struct StationRecord;

// Takes --http ADDRESS or --http-token TOKEN at args[i]; *taken is how many arguments it used (0: none).
// False for the option without its argument.
bool take_station_option(const std::vector<char *> &args, size_t i, size_t *taken);
// The option given on the command line (config.ini's keys apply to --all and --watch alone).
const char *station_option_given();

class StationPage : public BoardsObserver {
public:
    StationPage();
    ~StationPage() override;

    // Starts the page when --http or config.ini's http key asks for one; false after printing why it
    // cannot (no token for an address other than loopback, the address taken, ...). Prints the page's
    // address.
    bool open(const std::string &command);
    // The observer to hand the runner: nullptr without a page.
    BoardsObserver *observer() { return m_server ? this : nullptr; }
    // The run is over: open pages get its last state, then the server stops.
    void close();

    // For --record: once a store keeps records, the page lists the last ones (nothing is shown without).
    void keep_records();
    void recorded(const StationRecord &record);

    void started(const BoardRun &board) override;
    void event(const BoardRun &board, const std::string &line) override;
    void finished(const BoardRun &board) override;

private:
    std::unique_ptr<StationState> m_state;
    std::unique_ptr<StationServer> m_server;
};
