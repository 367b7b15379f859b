// Where the IDBlock copies go, how they are written and verified, and how they are erased with the
// vendor sector 3 kept in a backup record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.hpp"
#include "base/HostServices.hpp"
#include "comm/QXComm.hpp"
#include "device/IDBlockLayout.hpp"
#include "device/IDBlockPlacement.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/Checksum.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"
#include "log/QXLog.hpp"

using idblock::kNandSectorBytes;
using idblock::kSectorBytes;
using idblock::kSpareBytes;

namespace {

// Erase kinds passed as the last argument of QXU_EraseBlock. Only EraseMutilBlock picks the second
// one, and only with strong set.
constexpr uint8_t kEraseOpcode = 0x06;
constexpr uint8_t kStrongEraseOpcode = 0x0B;
// Sectors per write and read-back in WriteIDBlock. Its two buffers hold this many NAND sectors,
// each with data and spare bytes.
constexpr uint32_t kWriteChunk = 16;
// Blocks per erase command in EraseMutilBlock: 50 blocks go as runs of 16, 16, 16 and 2.
constexpr uint32_t kEraseRun = 16;
// Sectors of 0xFF per LBA write in EraseDirectLBABlock.
constexpr uint32_t kLbaWriteChunk = 32;
// Number of IDBlock copies searched for, reserved and written. m_idbBlocks holds one start block
// per copy.
constexpr int kCopies = 5;
// DownloadIDBlock returns -5 when a copy still has to move on the third rebuild-and-write attempt.
constexpr int kWriteAttempts = 3;
// LBA of the two-sector backup record of sector 3 on direct-LBA storage.
constexpr uint32_t kBackupLba = 60;
// Raw NAND blocks tried in turn for the backup record. The first one that erases and takes the
// write holds it.
constexpr uint32_t kFirstBackupBlock = 5;
constexpr uint32_t kLastBackupBlock = 9;
// Blocks EraseIDB erases when no old IDBlock gave its own count.
constexpr uint16_t kDefaultEraseBlocks = 50;
// Byte offset, in an update item's record, of the 32-bit flash address that IsEnvFirmware reads.
constexpr uint32_t kEnvFlashAddressOffset = 100;

}  // namespace

// Searches forward from first for the next block that holds an IDBlock header.
// FindValidBlocks(first, 1) proposes a block and its first four NAND sectors are read. The block
// counts when its sector 0, descrambled with Rc4Scramble, starts with the sector-0 tag and its raw
// sector 1 holds the sector-1 tag at byte 10. A rejected block moves the search to the block after
// it. Returns 0 with block set, or -1 when no further block is proposed or a read fails; a read
// failure also goes through Fail.
int8_t CQXAndroidDevice::FindIDBlock(int8_t first, int8_t &block)
{
    uint8_t sectors[4 * kNandSectorBytes];
    for (;;) {
        int8_t b = FindValidBlocks(first, 1);
        if (b < 0 || b >= kBlockStateEntries)
            return -1;
        int result = m_comm->QXU_ReadSector(static_cast<uint32_t>(b) * m_flashInfo.blockSectors, 4, sectors);
        if (result != 0) {
            Fail(DEVICE_ERR_COMMAND, "ERROR:FindIDBlock-->QXU_ReadSector failed,RetCode(%d)", result);
            return -1;
        }
        uint8_t sector0[kSectorBytes];
        // Only a copy is descrambled, so the sector-1 tag is compared on the bytes as read.
        std::memcpy(sector0, sectors, kSectorBytes);
        Rc4Scramble(sector0, kSectorBytes);
        if (get_le32(sector0) == idblock::kSector0Tag &&
            std::memcmp(sectors + kNandSectorBytes + 10, idblock::kSector1Tag, 4) == 0) {
            block = b;
            return 0;
        }
        first = static_cast<int8_t>(b + 1);
    }
}

// Collects up to kCopies IDBlock starts in ascending order, each search starting after the last
// hit. E.g. headers at blocks 2, 3 and 7 give m_idbBlocks {2, 3, 7} and m_idbFound 3. Entries past
// the count keep whatever they held before. Returns the count.
int CQXAndroidDevice::FindAllIDBlock()
{
    int found = 0;
    int8_t first = 0;
    while (found < kCopies) {
        int8_t block = 0;
        if (FindIDBlock(first, block) != 0)
            break;
        m_idbBlocks[found++] = static_cast<uint32_t>(block);
        first = static_cast<int8_t>(block + 1);
    }
    m_idbFound = found;
    return found;
}

// Places copies index to kCopies-1 on runs of m_idbBlocksPerCopy valid blocks, each run searched
// from the end of the one before. With two blocks per copy, first 0 and no bad blocks, this gives
// starts 0, 2, 4, 6, 8. An index at or past kCopies needs nothing and succeeds. A failed search
// returns false, with the copies before it already changed.
bool CQXAndroidDevice::ReserveIDBlock(int8_t first, int index)
{
    if (index >= kCopies)
        return true;
    // A copy never spans more than the surveyed blocks.
    if (m_idbBlocksPerCopy == 0 || m_idbBlocksPerCopy >= kBlockStateEntries)
        return false;
    int start = first;
    for (int i = index; i < kCopies; ++i) {
        if (start < 0 || start >= kBlockStateEntries)
            return false;
        int8_t b = FindValidBlocks(static_cast<int8_t>(start), static_cast<int8_t>(m_idbBlocksPerCopy));
        if (b < 0)
            return false;
        m_idbBlocks[i] = static_cast<uint32_t>(b);
        start = b + m_idbBlocksPerCopy;
    }
    return true;
}

// Moves copy index and every later copy. The blocks of its current run are set to 1 in
// m_blockState, then ReserveIDBlock searches again from that run's end. E.g. a two-block copy at
// block 4 marks blocks 4 and 5 and places the rest from block 6. Returns false for an index
// outside 0..4 or when no new run is found.
bool CQXAndroidDevice::RemapIDBlock(int index)
{
    if (index < 0 || index >= kCopies)
        return false;
    const uint32_t end = m_idbBlocks[index] + m_idbBlocksPerCopy;
    for (uint32_t b = m_idbBlocks[index]; b < end && b < kBlockStateEntries; ++b)
        m_blockState[b] = 1;
    return ReserveIDBlock(static_cast<int8_t>(std::min<uint32_t>(end, kBlockStateEntries)), index);
}

// For direct-LBA storage that keeps the old IDBlock form. Reads the old IDBlock and keeps its
// sector 3, the CRC-16 of that sector, and the custom offset and size from bytes 502 and 504 of
// sector 2; BufferWriteBack later writes these into the backup record. With no IDBlock found,
// FindBackupSector3 takes over. Returns false only when the old data cannot be read.
bool CQXAndroidDevice::KeepDirectSector3()
{
    if (!GetOldIDBData())
        return false;
    if (m_idbFound == 0) {
        FindBackupSector3();
        return true;
    }
    const uint8_t *old2 = m_oldSectors[2].get();
    const uint8_t *old3 = m_oldSectors[3].get();
    m_backupSector3Crc = Crc16Xmodem(old3, kSectorBytes);
    m_sector3CustomOffset = get_le16(old2 + 502);
    m_sector3CustomSize = get_le16(old2 + 504);
    std::memcpy(m_backupSector3, old3, kSectorBytes);
    return true;
}

// Readies an IDBlock write before anything is written. It checks that chip select 1 has flash. On
// direct-LBA storage it only keeps sector 3. On raw NAND it maps the blocks, finds the old copies,
// saves the old sector 3 and decides where the new copies go. Maskrom (UsbType 1) erases the old
// copies and places all five from block 0. The loader (UsbType 2) needs an old IDBlock and keeps
// its places when the copy size is unchanged. Returns 0, or a negative code naming the failed
// step; noIdb is set only when maskrom found no IDBlock.
int CQXAndroidDevice::PrepareIDB(bool &noIdb)
{
    BchInit();
    m_IdbEndLba = 0;
    m_idbCopies = {};
    m_idbSectorsPerBlock = m_flashInfo.idbSectorsPerBlock;
    // Bit n of csMask marks chip select n+1 as present. Each present one is logged with the same
    // size and maker.
    for (int n = 0; n < 8; ++n)
        if (m_flashInfo.csMask >> n & 1)
            Log("INFO:CS(%d)\t\t(%dMB)\t\t(%s)", n + 1, m_flashInfo.flashSizeMB, m_flashInfo.manufacturerName);
    if (!(m_flashInfo.csMask & 1)) {
        Fail(DEVICE_ERR_NO_FLASH, "ERROR:PrepareIDB-->No Found 1st Flash CS");
        return -2;
    }

    // A new-form IDBlock keeps nothing of the old one, so only the old form needs sector 3 saved.
    if (m_DirectLba) {
        if (m_NewIdb)
            return 0;
        return KeepDirectSector3() ? 0 : -3;
    }

    if (!BuildBlockStateMap(0)) {
        Log("ERROR:PrepareIDB-->BuildBlockStateMap failed");
        return -5;
    }
    m_UidWritten = false;
    FindAllIDBlock();
    // Every old copy's block may need erasing once the new copies stand. EraseStaleCopies drops
    // the ones the new runs cover.
    m_staleIdbBlocks.assign(m_idbBlocks, m_idbBlocks + m_idbFound);
    // The backup buffer starts with its first sector as zeros and the rest as 0xFF, before any old
    // sector 3 is copied in.
    std::memset(m_backupSector3, 0, kSectorBytes);
    std::memset(m_backupSector3 + kSectorBytes, 0xFF, sizeof(m_backupSector3) - kSectorBytes);

    if (m_idbFound > 0) {
        uint8_t sectors[4 * kNandSectorBytes];
        if (!GetWriteBackData(m_idbFound, sectors)) {
            Log("ERROR:PrepareIDB-->GetWriteBackData failed");
            return -1;
        }
        uint8_t *sector2 = sectors + 2 * kNandSectorBytes;
        uint8_t *sector3 = sectors + 3 * kNandSectorBytes;
        Rc4Scramble(sector2, kSectorBytes);
        Rc4Scramble(sector3, kSectorBytes);
        // Bytes 506-509 must read "CRC" followed by its terminating zero. Only then do bytes 510,
        // 502 and 504 give the stored CRC, the custom offset and the custom size.
        m_oldSector2CrcSet = std::memcmp(sector2 + 506, "CRC", 4) == 0;
        if (m_oldSector2CrcSet)
            m_oldSector2Crc = get_le16(sector2 + 510);
        // A stored CRC that disagrees with sector 3 is only logged; the sector is kept either way.
        m_backupSector3Crc = Crc16Xmodem(sector3, kSectorBytes);
        if (m_oldSector2CrcSet) {
            m_sector3CustomOffset = get_le16(sector2 + 502);
            m_sector3CustomSize = get_le16(sector2 + 504);
            if (m_oldSector2Crc != m_backupSector3Crc)
                Log("ERROR:PrepareIDB-->Check sector3 crc failed");
        }
        std::memcpy(m_backupSector3, sector3, kSectorBytes);
    } else {
        FindBackupBuffer();
    }

    // The operation kind's rule decides whether the copies are rewritten at all, and whether they
    // may move from where they are.
    const idblock::KindRule rule = idblock::operation_kind_rule(static_cast<int>(m_OperationKind));
    // The new form has no layout of copies in blocks: refuse it before any block is erased.
    if (rule.rewrite && m_NewIdb) {
        Fail(DEVICE_ERR_NEW_IDB_ON_NAND, "ERROR:PrepareIDB-->New IDB is not supported on raw NAND");
        return -20;
    }
    if (m_UsbType == 1) {
        if (m_idbFound > 0) {
            if (!GetOldSectorData()) {
                Log("ERROR:PrepareIDB-->Maskrom-->GetOldSectorData failed");
                return -6;
            }
            if (!rule.rewrite)
                return 0;
            // Maskrom erases one block per found copy, the block FindIDBlock reads the header
            // from. The stale list is then cleared because nothing old is left to erase later.
            for (int i = 0; i < m_idbFound; ++i) {
                int result = m_comm->QXU_EraseBlock(0, m_idbBlocks[i], 1, kEraseOpcode);
                if (result != 0) {
                    Fail(DEVICE_ERR_COMMAND, "ERROR:PrepareIDB-->Maskrom-->QXU_EraseBlock failed,RetCode(%d)", result);
                    return -7;
                }
            }
            m_staleIdbBlocks.clear();
        } else {
            noIdb = true;
            if (!rule.rewrite)
                return 0;
        }
        // CalcIDBCount(true) lets the size change; ReserveIDBlock(0, 0) then places all five
        // copies from block 0.
        if (!CalcIDBCount(true)) {
            Log("ERROR:PrepareIDB-->Maskrom-->CalcIDBCount failed");
            return -14;
        }
        if (!ReserveIDBlock(0, 0)) {
            Log("ERROR:PrepareIDB-->Maskrom-->ReserveIDBlock failed");
            return -8;
        }
        return 0;
    }
    if (m_UsbType != 2) {
        Log("ERROR:PrepareIDB-->UsbType is invalid");
        return -13;
    }

    // The loader path can only rewrite over an IDBlock it found, and it does not erase the old
    // copies here.
    if (m_idbFound == 0) {
        Log("ERROR:PrepareIDB-->Loader-->No Found IDB");
        return -12;
    }
    if (!GetOldSectorData()) {
        Log("ERROR:PrepareIDB-->Loader-->GetOldSectorData failed");
        return -9;
    }
    if (!rule.rewrite)
        return 0;
    if (!CalcIDBCount(rule.mayMove)) {
        Log("ERROR:PrepareIDB-->Loader-->CalcIDBCount failed");
        return -16;
    }
    // Blocks per old copy, rounded up and at least 1: 300 sectors at 128 sectors per block give
    // (300 - 1) / 128 + 1 = 3.
    const uint32_t oldSectors = idblock::old_idblock_size(m_oldSectors[0].get(), m_oldSectors[1].get()).idbSectors;
    const uint32_t oldPerCopy = oldSectors == 0 ? 1 : (oldSectors - 1) / m_idbSectorsPerBlock + 1;
    const bool same = oldPerCopy == m_idbBlocksPerCopy;

    // When copies may not move, the fifth copy must start below the block count kept in the first
    // 16 bits of the old sector 1, or -17 is returned. When moving is allowed it returns 0.
    auto limitCheck = [&]() {
        if (rule.mayMove)
            return 0;
        if (m_idbBlocks[4] >= get_le16(m_oldSectors[1].get())) {
            Log("ERROR:PrepareIDB-->ReserveIDBlock beyond reserved block limit");
            return -17;
        }
        return 0;
    };

    // All five copies found. An unchanged size keeps every place. A changed size places all five
    // anew from block 0 if the rule allows it, or returns -19 if it does not.
    if (m_idbFound == kCopies) {
        if (same)
            return limitCheck();
        if (!rule.mayMove) {
            Log("ERROR:PrepareIDB-->Check PhyBlokcPerIDB2 failed");
            return -19;
        }
        if (!ReserveIDBlock(0, 0)) {
            Log("ERROR:PrepareIDB-->Loader-->ReserveIDBlock2 failed");
            return -15;
        }
        return 0;
    }
    // Some copies missing, size unchanged: the found copies stay and the rest go after the last
    // found one. E.g. 2-block copies found at blocks 2 and 4 put copy 2 from block 6.
    if (same) {
        const uint8_t next = static_cast<uint8_t>(m_idbBlocks[m_idbFound - 1] + oldPerCopy);
        if (!ReserveIDBlock(static_cast<int8_t>(next), m_idbFound)) {
            Log("ERROR:PrepareIDB-->Loader-->ReserveIDBlock failed");
            return -11;
        }
        return limitCheck();
    }
    // Some copies missing and the size changed: all copies move from block 0, but only where the
    // rule allows it.
    if (!rule.mayMove) {
        Log("ERROR:PrepareIDB-->Check PhyBlokcPerIDB failed");
        return -18;
    }
    if (!ReserveIDBlock(0, 0)) {
        Log("ERROR:PrepareIDB-->Loader-->ReserveIDBlock failed");
        return -11;
    }
    return 0;
}

// Sets env when the package has an item named env whose flash address reads 0; DownloadIDBlock
// skips the IDBlock for such a package. No image, or a loader file, gives true with env false. A
// bad header, an unreadable list or an empty list gives false and leaves env false.
bool CQXAndroidDevice::IsEnvFirmware(bool &env)
{
    env = false;
    if (!m_image || m_image->IsLoaderFile)
        return true;
    std::vector<STRUCT_UPDATE_ITEM> items;
    int result = read_update_items(*m_image, items);
    if (result == UPDATE_ITEMS_NO_HEADER)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:IsEnvFirmware-->GetData for header failed");
    if (result != UPDATE_ITEMS_OK)
        return Fail(DEVICE_ERR_PACKAGE_DATA, "ERROR:IsEnvFirmware-->GetData failed");
    if (items.empty()) {
        Log("ERROR:IsEnvFirmware-->No Found item");
        return false;
    }
    for (const auto &item : items) {
        const auto *record = reinterpret_cast<const uint8_t *>(&item.record);
        if (item.partitionName == "env" && get_le32(record + kEnvFlashAddressOffset) == 0) {
            env = true;
            break;
        }
    }
    return true;
}

// Writes the new IDBlock. On direct-LBA storage an env package skips the write; any other package
// is laid out by LBA through WriteIDBWithDirect. writtenDirectly is set in both cases. On raw NAND
// the image and its spare bytes are built, and all five copies are written with erase and
// read-back. A -1 from WriteIDBlock means a copy moved, so the image is rebuilt and written again,
// up to kWriteAttempts times. Afterwards, old copies outside the new runs are erased, and the
// device is low-formatted when asked for.
int CQXAndroidDevice::DownloadIDBlock(bool &writtenDirectly)
{
    if (m_DirectLba) {
        if (m_NewIdb)
            Log("INFO:DownloadIDBlock-->New IDB");
        bool env = false;
        IsEnvFirmware(env);
        if (env) {
            m_envFirmware = true;
            Log("INFO:DownloadIDBlock-->Env Skip");
            writtenDirectly = true;
            return 0;
        }
        if (!CalcIDBCount(true)) {
            Log("ERROR:DownloadIDBlock-->CalcIDBCount failed");
            return -1;
        }
        if (WriteIDBWithDirect() != 0) {
            Log("ERROR:DownloadIDBlock-->WriteIDBWithDirect failed");
            return -2;
        }
        writtenDirectly = true;
        return 0;
    }

    const size_t sectors = m_idbSectors;
    std::vector<uint8_t> image(sectors * kSectorBytes);
    std::vector<uint8_t> spare(sectors * kSpareBytes);
    for (int attempt = 1;; ++attempt) {
        // Each attempt starts from a zero image and all-0xFF spare bytes, so nothing of the
        // previous build stays.
        std::fill(image.begin(), image.end(), 0);
        std::fill(spare.begin(), spare.end(), 0xFF);
        // Sector 1 lists the copies' blocks, so a moved copy needs a new image.
        int result = MakeIDBlockData(image.data());
        if (result != 0) {
            Log("ERROR:DownloadIDBlock-->MakeIDBlockData,RetCode(%d)", result);
            return -2;
        }
        if (!MakeSpareData(image.data(), static_cast<uint32_t>(sectors), spare.data())) {
            Log("ERROR:DownloadIDBlock-->MakeSpareData failed");
            return -3;
        }
        result = WriteIDBlock(image.data(), spare.data(), static_cast<uint32_t>(sectors), true);
        if (result == -1) {
            if (attempt == kWriteAttempts)
                return -5;
            continue;
        }
        if (result != 0)
            return -4;
        break;
    }
    // Old copies outside the new runs are erased only after every new copy was written and
    // verified.
    if (!EraseStaleCopies())
        return -7;
    if (m_formatAfterIdb && !LowerFormatDevice()) {
        Log("ERROR:DownloadIDBlock-->LowerFormatDevice failed");
        return -6;
    }
    return 0;
}

// Erases one block for each old copy that no new run covers; a block inside a new run was just
// rewritten and is left alone. Stops at the first failed erase and leaves the list as it was, so a
// later call tries every entry again. On success the list is emptied.
bool CQXAndroidDevice::EraseStaleCopies()
{
    // A copy of the old IDBlock outside the new runs would still be found, with its old sector 3.
    for (uint32_t block : m_staleIdbBlocks) {
        bool inside = false;
        for (int i = 0; i < kCopies && !inside; ++i)
            inside = block >= m_idbBlocks[i] && block < m_idbBlocks[i] + m_idbBlocksPerCopy;
        if (inside)
            continue;
        int result = m_comm->QXU_EraseBlock(0, block, 1, kEraseOpcode);
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:DownloadIDBlock-->QXU_EraseBlock failed,Block(%u),RetCode(%d)",
                        block, result);
    }
    m_staleIdbBlocks.clear();
    return true;
}

// Erases all m_idbBlocksPerCopy blocks of copy index on chip select 0 in one command, and returns
// that command's result.
int CQXAndroidDevice::EraseIdbCopy(int index)
{
    return m_comm->QXU_EraseBlock(0, m_idbBlocks[index], m_idbBlocksPerCopy, kEraseOpcode);
}

// Writes the image and its spare bytes to each of the five copies in turn. nand_chunks splits a
// copy into writes of at most kWriteChunk sectors, join_nand_sectors interleaves data and spare
// per sector, and each chunk is read back and compared. A failing copy is erased and moved with
// RemapIDBlock, and -1 tells the caller to rebuild the image. Other codes: -2 after a failed first
// erase; -3, -5 or -7 when no new place is found after a write, read or compare failure; -4, -6 or
// -8 when the erase before the move fails.
int CQXAndroidDevice::WriteIDBlock(const uint8_t *image, const uint8_t *spare, uint32_t sectors, bool eraseFirst)
{
    std::vector<uint8_t> written(kWriteChunk * kNandSectorBytes);
    std::vector<uint8_t> read(kWriteChunk * kNandSectorBytes);
    // A failed copy is erased and moved; -1 asks the caller to rebuild the image and start again.
    auto moveCopy = [&](int index, const char *eraseFailed, int eraseResult, int remapResult) {
        int result = EraseIdbCopy(index);
        if (result != 0 && result != ERR_DEVICE_FAILED_2) {
            Log(eraseFailed, result);
            return eraseResult;
        }
        return RemapIDBlock(index) ? -1 : remapResult;
    };
    for (int i = 0; i < kCopies; ++i) {
        if (eraseFirst) {
            int result = EraseIdbCopy(i);
            if (result != 0) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:WriteIDBlock-->QXU_EraseBlock failed,RetCode(%d)", result);
                return RemapIDBlock(i) ? -1 : -2;
            }
        }
        auto chunks = idblock::nand_chunks(m_idbBlocks[i], sectors, m_flashInfo.blockSectors,
                                           m_flashInfo.idbSectorsPerBlock, kWriteChunk);
        for (const auto &chunk : chunks) {
            // The 0xFF fill leaves blank any sectors of the buffer that a short chunk does not
            // use.
            std::fill(written.begin(), written.end(), 0xFF);
            idblock::join_nand_sectors(image + static_cast<size_t>(chunk.firstSector) * kSectorBytes,
                                       spare + static_cast<size_t>(chunk.firstSector) * kSpareBytes, chunk.count,
                                       written.data());
            int result = m_comm->QXU_WriteSector(chunk.address, chunk.count, written.data());
            if (result != 0) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:WriteIDBlock-->QXU_WriteSector failed,RetCode(%d)", result);
                return moveCopy(i, "ERROR:WriteIDBlock-->QXU_WriteSector-->QXU_EraseBlock failed,RetCode(%d)", -4, -3);
            }
            std::fill(read.begin(), read.end(), 0xFF);
            result = m_comm->QXU_ReadSector(chunk.address, chunk.count, read.data());
            if (result != 0) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:WriteIDBlock-->QXU_ReadSector failed,RetCode(%d)", result);
                return moveCopy(i, "ERROR:WriteIDBlock-->QXU_ReadSector-->QXU_EraseBlock failed,RetCode(%d)", -6, -5);
            }
            for (uint32_t s = 0; s < chunk.count; ++s) {
                const uint8_t *expected = written.data() + s * kNandSectorBytes;
                const uint8_t *actual = read.data() + s * kNandSectorBytes;
                // Only the data bytes of each NAND sector are compared; the spare part is written
                // but not checked.
                if (std::memcmp(expected, actual, kSectorBytes) == 0)
                    continue;
                m_LastError = DEVICE_ERR_IDB_READBACK;
                if (m_log)
                    m_log->SaveCompareDumps(expected, actual, kSectorBytes, "IDB");
                Log("ERROR:WriteIDBlock-->memcmp failed");
                return moveCopy(i, "ERROR:WriteIDBlock-->CheckData-->QXU_EraseBlock failed,RetCode(%d)", -8, -7);
            }
        }
    }
    return 0;
}

// Collects the flash geometry and direct-LBA flags that direct_layout needs. The IDBlock length
// comes from the caller, so a layout can be computed for any length, as IdbCopyPlaces does.
idblock::DirectSettings CQXAndroidDevice::DirectIdbSettings(uint32_t idbSectors) const
{
    idblock::DirectSettings settings;
    settings.idbSectors = idbSectors;
    settings.blockSectors = m_flashInfo.blockSectors;
    settings.atBlockLba = m_IdbAtBlockLba;
    settings.isNor = m_IsNor;
    settings.norSingle = m_NorSingleIdb;
    settings.pageUsedSectors = m_flashInfo.pageUsedSectors;
    settings.pageSize = m_flashInfo.pageSize;
    return settings;
}

// Lays out the IDBlock copies on direct-LBA storage. direct_layout gives the first LBA, the
// distance between copies, the sectors per copy and the copy count. The image is built in the old
// or new form, spread over pages when the layout asks, and written unchanged at first + k *
// distance. E.g. first 64, distance 512 and three copies write at 64, 576 and 1088. Returns -2 for
// a missing or too short layout or a failed build, and -3 for a failed write.
int CQXAndroidDevice::WriteIDBWithDirect()
{
    auto layout = idblock::direct_layout(DirectIdbSettings(m_idbSectors));
    // The image must hold at least m_idbSectors sectors, or the IDBlock would be cut.
    if (!layout || layout->imageSectors == 0 || layout->imageSectors < m_idbSectors) {
        Log("ERROR:WriteIDBWithDirect-->No layout,idbsectors(%u),blocksize(%u)", m_idbSectors, m_flashInfo.blockSectors);
        return -2;
    }
    // The boot ROM reads the copies at fixed places: a longer copy would overwrite the next one.
    if (layout->copies > 1 && layout->length > layout->distance) {
        Fail(DEVICE_ERR_IDB_TOO_LONG, "ERROR:WriteIDBWithDirect-->IDB is longer than its place,sectors(%u),place(%u)",
             layout->length, layout->distance);
        return -2;
    }
    std::vector<uint8_t> image(static_cast<size_t>(layout->imageSectors) * kSectorBytes, 0);
    int result = m_NewIdb ? MakeNewIDBlockData(image.data(), image.size()) : MakeIDBlockData(image.data());
    if (result != 0) {
        Log("ERROR:WriteIDBWithDirect-->MakeIDBlockData,RetCode(%d)", result);
        return -2;
    }
    // A spread image replaces the built one; each copy then writes layout->length sectors of it.
    if (layout->spread)
        image = idblock::spread_over_pages(image.data(), layout->imageSectors, m_flashInfo.pageUsedSectors,
                                           m_flashInfo.pageSize, layout->length);
    for (uint32_t k = 0; k < layout->copies; ++k) {
        const uint32_t lba = layout->first + k * layout->distance;
        result = m_comm->QXU_WriteLBA(lba, layout->length, image.data(), 0);
        if (result != 0) {
            Fail(DEVICE_ERR_COMMAND, "ERROR:WriteIDBWithDirect-->QXU_WriteLBA failed,ret(%d),lba(%d)", result, lba);
            return -3;
        }
    }
    // The end LBA and the copy places are set only after every copy was written. The image passes
    // refuse partitions over them.
    m_IdbEndLba = layout->endLba();
    m_idbCopies = {layout->first, layout->distance, layout->length, layout->copies};
    return 0;
}

// Puts back the saved sector 3 after the IDBlock is gone, as a two-sector backup record with the
// CRC of sector 3 at bytes 4-5. It does nothing while an IDBlock is still found, or when there is
// nothing to keep. Direct-LBA storage writes the record at kBackupLba. Raw NAND adds spare bytes
// and tries blocks kFirstBackupBlock to kLastBackupBlock until one erases and takes the write. A
// record that no place took is saved to a file by SaveLostRecord; a written one clears the saved
// file's name. Always returns true.
bool CQXAndroidDevice::BufferWriteBack()
{
    uint8_t record[2 * kSectorBytes];
    if (m_DirectLba) {
        // The cached old sector 3 is dropped so GetOldIDBData reads the board as it is now.
        m_oldSectors[3].reset();
        GetOldIDBData();
        if (m_idbFound > 0) {
            Log("ERROR:BufferWriteBack-->Found IDB");
            return true;
        }
        // No custom area and an all-zero first sector mean there is no sector 3 to put back.
        const bool blank = std::all_of(m_backupSector3, m_backupSector3 + kSectorBytes, [](uint8_t b) { return b == 0; });
        if (m_sector3CustomOffset == 0 && m_sector3CustomSize == 0 && blank)
            return true;
        idblock::make_backup_record(m_backupSector3, static_cast<uint16_t>(m_sector3CustomOffset),
                                    static_cast<uint16_t>(m_sector3CustomSize), record);
        put_le16(record + 4, m_backupSector3Crc);
        int result = m_comm->QXU_WriteLBA(kBackupLba, 2, record, 0);
        if (result != 0) {
            Log("ERROR:BufferWriteBack-->QXU_WriteLBA failed,RetCode(%d)", result);
            SaveLostRecord(record, sizeof(record));
        } else {
            m_lostRecordFile.reset();
        }
        return true;
    }

    if (FindAllIDBlock() > 0) {
        Log("ERROR:BufferWriteBack-->Found IDB");
        return true;
    }
    // A zero CRC is taken as no saved sector 3.
    if (m_backupSector3Crc == 0) {
        Log("INFO:BufferWriteBack-->Crc is zero");
        return true;
    }
    idblock::make_backup_record(m_backupSector3, static_cast<uint16_t>(m_sector3CustomOffset),
                                static_cast<uint16_t>(m_sector3CustomSize), record);
    put_le16(record + 4, m_backupSector3Crc);
    uint8_t spare[2 * kSpareBytes];
    std::memset(spare, 0xFF, sizeof(spare));
    // Spare bytes are made separately for each sector, each treated as a one-sector image.
    MakeSpareData(record, 1, spare);
    MakeSpareData(record + kSectorBytes, 1, spare + kSpareBytes);
    uint8_t wire[2 * kNandSectorBytes];
    idblock::join_nand_sectors(record, spare, 2, wire);
    // A failed erase or write only moves on to the next block.
    for (uint32_t block = kFirstBackupBlock; block <= kLastBackupBlock; ++block) {
        int result = m_comm->QXU_EraseBlock(0, block, 1, kEraseOpcode);
        if (result != 0) {
            Log("ERROR:BufferWriteBack-->QXU_EraseBlock failed,Block(%d),RetCode(%d)", block, result);
            continue;
        }
        result = m_comm->QXU_WriteSector(block * m_flashInfo.blockSectors, 2, wire);
        if (result == 0) {
            m_lostRecordFile.reset();
            return true;
        }
        Log("ERROR:BufferWriteBack-->QXU_WriteSector failed,RetCode(%d)", result);
    }
    Log("ERROR:BufferWriteBack failed");
    SaveLostRecord(record, sizeof(record));
    return true;
}

void CQXAndroidDevice::SaveLostRecord(const uint8_t *record, size_t bytes)
{
    // The IDBlock is erased or about to be: these bytes are the only copy of the vendor sector left. A flow
    // that writes the record back twice (EF: after each erase) keeps the one file it saved of them.
    if (m_lostRecordFile && !m_lostRecordFile->empty() &&
        std::equal(record, record + bytes, m_lostRecordSaved.begin(), m_lostRecordSaved.end()))
        return;
    // The name is emptied before saving, so a failed save or a missing log leaves nothing to
    // match, and the next call tries again.
    m_lostRecordFile = std::string();
    m_lostRecordSaved.clear();
    if (!m_log)
        return;
    time_t now = host_clock_seconds();
    struct tm local {};
    localtime_r(&now, &local);
    char name[64];
    const unsigned location = static_cast<uint32_t>(LocationId);
    // The file goes in the log folder as sector3_<location in hex>_<local date>-<time>.bin.
    snprintf(name, sizeof(name), "sector3_%x_%04d%02d%02d-%02d%02d%02d.bin", location, local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string path = m_log->LogSavePath;
    // A path without a trailing slash gets one before the name.
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    if (!m_log->SaveBuffer(path, record, bytes)) {
        Log("ERROR:BufferWriteBack-->Fail to save sector3 record,path=%s", path.c_str());
        return;
    }
    Log("INFO:BufferWriteBack-->Sector3 record saved,path=%s", path.c_str());
    // The path and bytes are kept so the next call with the same record can skip saving.
    m_lostRecordFile = path;
    m_lostRecordSaved.assign(record, record + bytes);
}

// Erases the IDBlock area from block 0. The count is the first 16 bits of the old sector 1 when an
// old IDBlock was found, else kDefaultEraseBlocks. eMMC with direct LBA overwrites the blocks with
// 0xFF and then calls EraseEmmcIDB; eMMC without direct LBA uses EraseEmmcBlock. Other storage
// calls EraseEmmcIDB first when direct LBA is on, then erases the blocks with plain erase
// commands. Returns 0 or -1.
int CQXAndroidDevice::EraseIDB()
{
    uint32_t blocks = kDefaultEraseBlocks;
    if (m_idbFound > 0 && m_oldSectors[1])
        blocks = get_le16(m_oldSectors[1].get());
    if (m_IsEmmc) {
        if (m_DirectLba) {
            if (EraseDirectLBABlock(0, blocks) != 0) {
                Log("ERROR:EraseIDB-->EraseDirectLBABlock failed");
                return -1;
            }
            if (!EraseEmmcIDB()) {
                Log("ERROR:EraseIDB-->EraseEmmcIDB failed");
                return -1;
            }
            return 0;
        }
        if (EraseEmmcBlock(0, 0, blocks) != 0) {
            Log("ERROR:EraseIDB-->EraseEmmcBlock failed");
            return -1;
        }
        return 0;
    }
    if (m_DirectLba && !EraseEmmcIDB()) {
        Log("ERROR:EraseIDB-->EraseEmmcIDB failed 2");
        return -1;
    }
    if (!EraseMutilBlock(0, 0, blocks, false)) {
        Log("ERROR:EraseIDB-->EraseMutilBlock failed");
        return -1;
    }
    return 0;
}

// Erases by overwriting with 0xFF: each block from firstBlock is written from LBA block *
// blockSectors in pieces of up to kLbaWriteChunk sectors. With 40 sectors per block, block 2 takes
// writes of 32 sectors at 80 and 8 sectors at 112. Returns 0, or the code of the first failed
// write.
int CQXAndroidDevice::EraseDirectLBABlock(uint32_t firstBlock, uint32_t blockCount)
{
    const uint32_t blockSectors = m_flashInfo.blockSectors;
    std::vector<uint8_t> blank(kLbaWriteChunk * kSectorBytes, 0xFF);
    for (uint32_t b = firstBlock; b < firstBlock + blockCount; ++b) {
        for (uint32_t done = 0; done < blockSectors;) {
            uint32_t k = std::min(blockSectors - done, kLbaWriteChunk);
            int result = m_comm->QXU_WriteLBA(b * blockSectors + done, k, blank.data(), 0);
            if (result != 0) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:EraseDirectLBABlock-->QXU_WriteLBA failed,RetCode(%d)", result);
                return result;
            }
            done += k;
        }
    }
    return 0;
}

// Erases blockCount blocks from firstBlock in runs of at most kEraseRun blocks; a zero count sends
// no command. A run answering ERR_DEVICE_FAILED_2 counts as done, and any other failure returns
// false.
bool CQXAndroidDevice::EraseMutilBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, bool strong)
{
    const uint8_t opcode = strong ? kStrongEraseOpcode : kEraseOpcode;
    while (blockCount > 0) {
        uint32_t k = std::min(blockCount, kEraseRun);
        int result = m_comm->QXU_EraseBlock(chipSelect, firstBlock, k, opcode);
        // -7: a block of the run did not erase; it stays marked bad on the device.
        if (result != 0 && result != ERR_DEVICE_FAILED_2)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:EraseMutilBlock-->QXU_EraseBlock failed,RetCode(%d)", result);
        firstBlock += k;
        blockCount -= k;
    }
    return true;
}
