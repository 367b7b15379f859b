// The station page's HTTP server: the page and its assets (built into the binary), /api/state and the
// live events, read-only, on threads of its own. A token, when set, is required on every request.
#pragma once
#include <memory>
#include <string>

#include "station/StationAddress.hpp"
#include "station/StationState.hpp"

class StationServer {
public:
    explicit StationServer(const StationState &state);
    StationServer(const StationServer &) = delete;
    StationServer &operator=(const StationServer &) = delete;
    ~StationServer();

    // Binds and starts serving; false with the reason in *error (the address taken, ...).
    bool start(const StationAddress &address, const std::string &token, std::string &error);
    // The port bound (the one picked when port 0 was asked for).
    int port() const;
    // Lets every open page take the state as it ended, then stops the server and its threads.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
