/*
 * Parses "[address:]port" text into a host, a port and a loopback flag, and builds a URL back from
 * a host and port. Text in brackets is split at ']'. Other text is split at its only colon, and
 * text with no colon is all port. The host must then be a numeric IPv4 or IPv6 address, with
 * "localhost" first mapped to 127.0.0.1.
 */
#include "station/StationAddress.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace {

bool parse_port(const std::string &text, int &port)
{
    // Five digits at most and no sign, so atoi cannot overflow. "70000" passes the digit test but
    // fails the range check, and an empty port fails.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = atoi(text.c_str());
    return port <= 65535;
}

}  // namespace

bool parse_station_address(const std::string &text, StationAddress &address, std::string &error)
{
    std::string host = "127.0.0.1";
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos) {
            error = "an IPv6 address goes in brackets before the port: [::1]:8080";
            return false;
        }
        host = colon ? text.substr(0, colon) : host;
        port = text.substr(colon + 1);
    }
    if (!parse_port(port, address.port)) {
        error = "the port is a number from 0 to 65535";
        return false;
    }
    if (host == "localhost")
        host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        address.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        address.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        error = "the address is an IP address or localhost";
        return false;
    }
    address.host = host;
    return true;
}

std::string station_url(const std::string &host, int port)
{
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}
