// The sector ranges a package download writes or erases, and the checks made on them before the first
// write: nothing may land on another item, on the partition table or on the IDBlock copies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SectorClaim {
    std::string name;
    size_t owner = 0;    // the copies of one parameter block share an owner and may not meet each other
    uint64_t first = 0;  // sectors [first, end)
    uint64_t end = 0;
    bool empty() const { return end <= first; }
    bool overlaps(const SectorClaim &other) const
    {
        return !empty() && !other.empty() && first < other.end && other.first < end;
    }
};

// The first two claims of different owners, in the order given, whose ranges meet.
std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<SectorClaim> &claims);

// The IDBlock copies written in direct-LBA mode.
struct IdbCopies {
    uint32_t first = 0, distance = 0, length = 0, copies = 0;
    // The first copy the claim meets, or nullopt.
    std::optional<uint32_t> hit_by(const SectorClaim &claim) const;
};
