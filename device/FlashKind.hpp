// What an erased sector of the storage holds, read from the storage itself; shared by the device object
// and the front end's writers, which decide by it whether the zero fills of a sparse image are written.
#pragma once
#include <cstdint>

class CQXComm;

// Reads the sector at lba, just erased, and tells whether it holds zeros. eMMC, SD, SATA and PCIe storage
// mostly reads zeros where it was erased, but an eMMC part may erase to 0xFF as raw NAND, SPI NAND and SPI NOR
// do, whatever its flash ID says; a read that fails counts as not zeros, so the zeros get written.
bool erased_sector_reads_zeros(CQXComm &comm, uint32_t lba);
