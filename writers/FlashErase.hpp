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

// Whether erased sectors read 0xFF (raw NAND, SPI NAND, SPI NOR), so zeros an image holds must be written;
// other storage reads zeros after an erase. eccBits is byte 7 of the flash information the caller read
// already. A device that cannot say its flash ID is taken as such flash.
bool storage_erases_to_ones(CQXComm &comm, uint8_t eccBits);
