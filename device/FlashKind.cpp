/*
 * Reads one 512-byte sector and reports whether all its bytes are zero; a failed read gives false.
 */
#include "device/FlashKind.hpp"

#include <algorithm>

#include "comm/QXComm.hpp"

bool erased_sector_reads_zeros(CQXComm &comm, uint32_t lba)
{
    uint8_t sector[512];
    if (comm.QXU_ReadLBA(lba, 1, sector, 0) != 0)
        return false;
    return std::all_of(sector, sector + sizeof sector, [](uint8_t b) { return b == 0; });
}
