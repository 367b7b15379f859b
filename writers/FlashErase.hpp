// Erases ahead of an image write: LBA ranges in bounded commands, and the erase blocks of a UBI region.
#pragma once
#include <cstdint>

#include "device/UbiBlockRange.hpp"

class CQXComm;

// Erases count sectors from first in commands of at most perCommand sectors; logs failures with the writer's
// name. A count of 0 needs no command.
bool erase_lba_range(CQXComm &comm, const char *writer, uint32_t first, uint32_t count, uint32_t perCommand);

// Erases the blocks of a UBI region (ubi_block_range); eMMC storage needs no erase.
bool EraseUBIBlock(CQXComm &comm, uint32_t target, uint32_t size);

