#include "partition/FlashErase.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "comm/QXComm.hpp"
#include "log/QXLog.hpp"

namespace {
constexpr uint32_t kBlocksPerEraseCommand = 16;
constexpr int kSomeBlocksFailed = -7;  // the range was erased except its bad blocks
}  // namespace

bool erase_lba_range(CQXComm &comm, const char *writer, uint32_t first, uint32_t count, uint32_t perCommand)
{
    for (uint32_t done = 0; done < count;) {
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

UbiBlockRange ubi_block_range(uint32_t target, uint32_t size, uint32_t flashSectors, uint32_t blockSectors)
{
    UbiBlockRange range{target / blockSectors, 0};
    if (size != 0xFFFFFFFF) {
        range.count = static_cast<uint32_t>((static_cast<uint64_t>(size) + blockSectors - 1) / blockSectors);
        // A block that runs past the partition's end holds what follows it (a partition read from a GPT
        // ends where the backup table starts): it is left alone.
        uint64_t endBlock = (static_cast<uint64_t>(target) + size) / blockSectors;
        if (range.first + static_cast<uint64_t>(range.count) > endBlock)
            range.count = endBlock > range.first ? static_cast<uint32_t>(endBlock - range.first) : 0;
    } else if (flashSectors > target) {
        uint32_t blocks = (flashSectors - target + blockSectors - 1) / blockSectors;
        range.count = blocks > 0 ? blocks - 1 : 0;
    }
    return range;
}

bool erased_reads_zero(CQXComm &comm)
{
    uint8_t id[5] = {0};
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
    if (memcmp(id, "EMMC", 4) == 0)
        return true;
    uint8_t info[512] = {0};
    result = comm.QXU_ReadFlashInfo(info);
    if (result != 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", result);
        return false;
    }
    uint32_t blockSectors = get_le16(info + 4);
    if (blockSectors == 0) {
        QX_LOG("Error:EraseUBIBlock-->QXU_ReadFlashInfo err=%d", -1);
        return false;
    }
    UbiBlockRange range = ubi_block_range(target, size, get_le32(info), blockSectors);
    for (uint32_t done = 0; done < range.count;) {
        uint32_t blocks = std::min(kBlocksPerEraseCommand, range.count - done);
        result = comm.QXU_EraseBlock(0, range.first + done, blocks, 0x0B);
        if (result != 0 && result != kSomeBlocksFailed) {
            QX_LOG("Error:EraseUBIBlock-->QXU_EraseBlock failed,RetCode(%d)", result);
            return false;
        }
        done += blocks;
    }
    return true;
}
