// Where the station page listens: "[address:]port", the address an IPv4 address, "localhost" or an IPv6
// address in brackets. Without an address it is the loopback one, so a page nobody asked to share stays
// on this machine.
#pragma once
#include <string>

struct StationAddress {
    std::string host;  // as the server binds it: "127.0.0.1", "::1", "0.0.0.0", ...
    int port = 0;      // 0: any free port, named when the page starts
    bool loopback = true;
};

// False with the reason in *error for text that names no address and port.
bool parse_station_address(const std::string &text, StationAddress &address, std::string &error);
// "http://host:port/", with an IPv6 host in brackets.
std::string station_url(const std::string &host, int port);
