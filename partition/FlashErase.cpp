/*
 * Erase helpers that run over CQXComm. erase_lba_range erases a run of sectors in commands of a
 * bounded size. erased_reads_zero checks whether the flash ID names eMMC. EraseUBIBlock turns a
 * sector range into flash blocks and erases them in batches, doing nothing on eMMC. Every failure
 * is written to the process log.
 */
#include "partition/FlashErase.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "comm/QXComm.hpp"
#include "log/QXLog.hpp"

bool erase_lba_range(CQXComm &comm, const char *writer, uint32_t first, uint32_t count, uint32_t perCommand)
{
    for (uint32_t done = 0; done < count;) {
        // The last command takes whatever is left. A count of 10000 with 4096 per command erases
        // 4096, 4096 and then 1808 sectors.
        uint32_t chunk = std::min(perCommand, count - done);
        int result = comm.QXU_EraseLBA(first + done, static_cast<uint16_t>(chunk));
        // Stops at the first failing command, so the sectors after it stay as they were.
        if (result != 0) {
            QX_LOG("Error:%s->Fail to erase partition,err=%d", writer, result);
            return false;
        }
        done += chunk;
    }
    return true;
}

bool erased_reads_zero(CQXComm &comm)
{
    uint8_t id[5] = {0};
    // A failed ID read counts as not reading zero, the same as any flash that is not eMMC.
    return comm.QXU_ReadFlashID(id) == 0 && memcmp(id, "EMMC", 4) == 0;
}

bool EraseUBIBlock(CQXComm &comm, uint32_t target, uint32_t size)
{
    uint8_t id[5] = {0};
    int result = comm.QXU_ReadFlashID(id);
    if (result != 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashID failed,RetCode(%d)", result);
        return false;
    }
    // On eMMC no block erase is done, and the call counts as a success.
    if (memcmp(id, "EMMC", 4) == 0)
        return true;
    uint8_t info[512] = {0};
    result = comm.QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", result);
        return false;
    }
    // Bytes 4 and 5 of the flash info, read as little-endian, give the sectors per block, and the
    // first four bytes are passed on to ubi_block_range. A value of zero is refused before the
    // range is worked out from it.
    uint32_t blockSectors = get_le16(info + 4);
    if (blockSectors == 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", -1);
        return false;
    }
    UbiBlockRange range = ubi_block_range(target, size, get_le32(info), blockSectors);
    for (uint32_t done = 0; done < range.count;) {
        uint32_t blocks = std::min(kUbiBlocksPerEraseCommand, range.count - done);
        result = comm.QXU_EraseBlock(0, range.first + done, blocks, 0x0B);
        // A result of kUbiSomeBlocksFailed lets the remaining batches go on; any other non-zero
        // result stops the erase.
        if (result != 0 && result != kUbiSomeBlocksFailed) {
            QX_LOG("Error:EraseUBIBlock-->QXU_EraseBlock failed,RetCode(%d)", result);
            return false;
        }
        done += blocks;
    }
    return true;
}
