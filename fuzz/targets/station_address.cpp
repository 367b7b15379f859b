// The station page's [address:]port text, as --http and config.ini's http key give it, and a board's text
// put into the page's state: an address read is a real one, and the state stays one JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "station/StationAddress.hpp"
#include "station/StationState.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    StationAddress address;
    std::string error;
    if (parse_station_address(text, address, error)) {
        if (address.host.empty() || address.port < 0 || address.port > 65535 || !error.empty())
            abort();
        if (address.loopback && address.host.rfind("127.", 0) != 0 && address.host != "::1" &&
            address.host.find(':') == std::string::npos)
            abort();
        if (station_url(address.host, address.port).rfind("http://", 0) != 0)
            abort();
    } else if (error.empty()) {
        abort();
    }
    StationState state("UF");
    StationBoard board;
    board.location = "12";
    board.serial = text;
    board.error = text;
    board.ended = true;
    state.board_finished(board);
    std::string json = state.json();
    if (json.find('\n') != std::string::npos || json.front() != '{' || json.back() != '}')
        abort();
    return 0;
}
