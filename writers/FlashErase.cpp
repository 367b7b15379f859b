/*
 * Sends erase commands ahead of an image write. erase_lba_range splits a sector range into
 * commands of at most perCommand sectors. EraseUBIBlock reads the flash ID, skips storage whose ID
 * starts with EMMC, reads the geometry, and hands the block range from ubi_block_range to
 * erase_ubi_blocks. Both functions log a failure and return false.
 */
#include "writers/FlashErase.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "comm/QXComm.hpp"
#include "log/QXLog.hpp"

bool erase_lba_range(CQXComm &comm, const char *writer, uint32_t first, uint32_t count, uint32_t perCommand)
{
    for (uint32_t done = 0; done < count;) {
        // The last command takes the remainder. For example, count 600 with perCommand 256 gives
        // 256, 256 and 88. Each chunk must fit the 16-bit sector count that the command takes.
        uint32_t chunk = std::min(perCommand, count - done);
        int result = comm.QXU_EraseLBA(first + done, static_cast<uint16_t>(chunk));
        if (result != 0) {
            QX_LOG("Error:%s->Fail to erase partition,err=%d", writer, result);
            return false;
        }
        done += chunk;
    }
    return true;
}

bool EraseUBIBlock(CQXComm &comm, uint32_t target, uint32_t size)
{
    uint8_t id[5] = {0};
    int result = comm.QXU_ReadFlashID(id);
    if (result != 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashID failed,RetCode(%d)", result);
        return false;
    }
    if (memcmp(id, "EMMC", 4) == 0)
        return true;
    uint8_t info[512] = {0};
    result = comm.QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", result);
        return false;
    }
    // Bytes 4-5 of the info hold the sectors per erase block; a zero would give no block range, so
    // it is refused.
    uint32_t blockSectors = get_le16(info + 4);
    if (blockSectors == 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", -1);
        return false;
    }
    UbiBlockRange range = ubi_block_range(target, size, get_le32(info), blockSectors);
    UbiEraseStep step = UbiEraseStep::Erase;
    // erase_ubi_blocks sets step to the stage it stopped at, and step then indexes kFailed to pick
    // the matching message.
    result = erase_ubi_blocks(comm, range, step);
    if (result != 0) {
        static constexpr UbiEraseTexts kFailed = {"Error:EraseUBIBlock-->QXU_ReadLBA failed,RetCode(%d)",
                                                  "Error:EraseUBIBlock-->QXU_EraseBlock failed,RetCode(%d)",
                                                  "Error:EraseUBIBlock-->QXU_WriteLBA failed,RetCode(%d)"};
        QX_LOG(kFailed[static_cast<size_t>(step)], result);
        return false;
    }
    return true;
}
