// What an erased sector of the storage holds, told from the flash ID and the flash information; shared by
// the device object and the front end's writers.
#pragma once
#include <cstdint>
#include <cstring>

// Raw NAND (its flash information names ECC bits), SPI NAND and SPI NOR erase to 0xFF; eMMC, SD, SATA and
// PCIe storage reads zeros where it was erased.
inline bool erases_to_ones(const uint8_t flashId[5], uint8_t eccBits)
{
    return memcmp(flashId, "NOR", 3) == 0 || memcmp(flashId, "SNAND", 5) == 0 || eccBits != 0;
}
