// The station page's files, built into the binary from station/assets/ (station/Station.cmake), so the
// page needs no network.
#pragma once
#include <cstddef>

struct StationAsset {
    const char *path;  // as requested: "/", "/station.js", ...
    const char *contentType;
    const char *body;
    size_t size;
};

// The asset at this request path, or nullptr.
const StationAsset *find_station_asset(const char *path);
