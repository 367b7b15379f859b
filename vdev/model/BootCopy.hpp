// What the boot ROM checks before it runs a loader from storage: each IDBlock copy in turn, at every
// place a writer puts one, until one holds together. A classic copy holds together when sector 0
// unscrambles to the tag, sector 1 carries "QX28", the scrambled sector 2 holds the CRC-16 of
// sectors 0, 1 and 3 and the boot CRC-32 of the loader sectors that follow sector 3, and all of them
// read back. A new-form IDBlock (the loader's entries as they are) carries no checksums: any data
// that is not blank where a first copy starts counts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "vdev/model/Storage.hpp"

namespace vdev {

// How a copy's sectors lie on the storage.
enum class CopyLayout {
    Lba,     // consecutive LBAs
    Spread,  // only the used sectors of each page
    Raw,     // raw NAND sectors, the used part of each block, block after block
};

struct CopyPlace {
    uint64_t first = 0;  // LBA, or raw sector address
    CopyLayout layout = CopyLayout::Lba;
};

// The first copy of the storage that the boot ROM accepts, in the order it tries them.
std::optional<CopyPlace> first_good_copy(const Storage &storage, bool newForm);
// A classic copy whose every checksum holds.
bool classic_copy_good(const Storage &storage, const CopyPlace &place);

}  // namespace vdev
