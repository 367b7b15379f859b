/*
 * Erases the blocks of a UBI range while keeping the sectors around the region. The head and tail
 * sectors are read into memory, the blocks are erased in batches of 16, and the kept sectors are
 * written back. The failed out-parameter is set before each phase, so a nonzero result can be
 * traced to its step.
 */
#include "device/UbiBlockRange.hpp"

#include <algorithm>
#include <vector>

#include "comm/QXComm.hpp"

namespace {

// 128 sectors of 512 bytes make the 64 KiB of one command.
constexpr uint32_t kKeepSectorsPerCommand = 128;
constexpr uint8_t kEraseOpcode = 0x0B;

// Reads (or writes back) count sectors at lba from (into) the buffer, 64 KiB a command.
int move_sectors(CQXComm &comm, bool read, uint32_t lba, uint32_t count, uint8_t *buffer)
{
    for (uint32_t done = 0; done < count;) {
        uint32_t sectors = std::min(kKeepSectorsPerCommand, count - done);
        uint8_t *at = buffer + static_cast<size_t>(done) * 512;
        int result =
            read ? comm.QXU_ReadLBA(lba + done, sectors, at, 0) : comm.QXU_WriteLBA(lba + done, sectors, at, 0);
        if (result != 0)
            return result;
        done += sectors;
    }
    return 0;
}

}  // namespace

int erase_ubi_blocks(CQXComm &comm, const UbiBlockRange &range, UbiEraseStep &failed)
{
    // A zero head or tail count gives an empty buffer, and move_sectors then sends no command for
    // it.
    std::vector<uint8_t> head(static_cast<size_t>(range.headCount) * 512);
    std::vector<uint8_t> tail(static_cast<size_t>(range.tailCount) * 512);
    failed = UbiEraseStep::ReadKept;
    int result = move_sectors(comm, true, range.headLba, range.headCount, head.data());
    if (result == 0)
        result = move_sectors(comm, true, range.tailLba, range.tailCount, tail.data());
    if (result != 0)
        return result;
    failed = UbiEraseStep::Erase;
    for (uint32_t done = 0; done < range.count;) {
        // For example, a count of 40 blocks is sent as batches of 16, 16 and 8.
        uint32_t blocks = std::min(kUbiBlocksPerEraseCommand, range.count - done);
        result = comm.QXU_EraseBlock(0, range.first + done, blocks, kEraseOpcode);
        // kUbiSomeBlocksFailed means only bad blocks stayed, so the loop goes on to the next
        // batch.
        if (result != 0 && result != kUbiSomeBlocksFailed)
            return result;
        done += blocks;
    }
    failed = UbiEraseStep::WriteKept;
    result = move_sectors(comm, false, range.headLba, range.headCount, head.data());
    if (result == 0)
        result = move_sectors(comm, false, range.tailLba, range.tailCount, tail.data());
    return result;
}
