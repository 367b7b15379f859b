// Where the IDBlock copies of a board's direct-LBA storage lie, for the writers that place partitions beside
// them without building an IDBlock themselves.
#pragma once
#include <cstdint>
#include <optional>

#include "comm/QXComm.hpp"
#include "device/SectorClaims.hpp"

// The copy places of the board's storage kind (the flash ID tells SPI NOR), each as long as the longest
// IDBlock found at one of them, or one sector when none holds one. Reads the flash information, the flash ID
// and the first sectors of each place; nullopt when the board does not answer.
std::optional<IdbCopies> board_idb_copy_places(CQXComm &comm, bool atBlockLba, bool norSingle);
