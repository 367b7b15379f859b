/*
 * Checks sector claims for collisions, both between claims of different owners and between one
 * claim and the evenly spaced IDBlock copies.
 */
#include "device/SectorClaims.hpp"

std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<SectorClaim> &claims)
{
    for (size_t i = 0; i < claims.size(); ++i)
        for (size_t j = i + 1; j < claims.size(); ++j)
            if (claims[i].owner != claims[j].owner && claims[i].overlaps(claims[j]))
                return std::make_pair(i, j);
    return std::nullopt;
}

std::optional<uint32_t> IdbCopies::hit_by(const SectorClaim &claim) const
{
    for (uint32_t k = 0; k < copies; ++k) {
        // Copy k starts at first + k * distance, worked in 64 bits so that the sum cannot wrap.
        const uint64_t start = first + static_cast<uint64_t>(k) * distance;
        if (claim.overlaps(SectorClaim{std::string(), 0, start, start + length}))
            return static_cast<uint32_t>(start);
    }
    return std::nullopt;
}
