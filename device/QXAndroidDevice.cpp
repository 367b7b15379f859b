/*
 * Implements the board operations of the device object. The boot download sends the boot's 471 and
 * 472 entries as vendor requests. Whole-flash erase runs per chip select, or by LBA ranges on eMMC
 * and direct-LBA storage. Other methods erase the IDBlock area, eMMC blocks, partitions and UBI
 * regions. GetBlocksState surveys bad blocks into the bitmap of BlocksStateRecord, and
 * LowerFormatDevice drives the low-level format by polling. Long loops count their commands with
 * CommandCounter and report every 8th one (first, then middle). A closing CALL_LAST report always
 * gives the full total.
 */
#include "device/QXAndroidDevice.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "base/BusyWatch.hpp"
#include "base/HostServices.hpp"
#include "comm/QXComm.hpp"
#include "device/UbiBlockRange.hpp"
#include "image/EntryDelay.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/QXImage.hpp"

namespace {

// Blocks per QXU_EraseBlock command: 100 blocks go out as six commands of 16, then one of 4.
constexpr uint32_t kEraseBlocksPerCommand = 16;
constexpr uint8_t kEraseOpcode = 0x0B;
// Blocks per bad-block test command; each run's answer fills kBitmapBytesPerRun bytes, so 64 bytes
// hold 512 blocks at one bit each.
constexpr uint32_t kTestBlocksPerCommand = 512;
constexpr uint32_t kBitmapBytesPerRun = 64;
// Sectors per LBA erase on eMMC; it stays under the 16-bit count limit kMaxLbaEraseCount.
constexpr uint32_t kLbaEraseChunk = 32768;
constexpr uint32_t kNorEraseChunk = 256;
constexpr uint32_t kIdbAreaSectors = 8192;
constexpr uint32_t kMaxLbaEraseCount = 0xFFFF;
// Sectors overwritten at the start of each block by EraseEmmcBlock, each kRawSectorBytes long: a 4
// × 528 = 2112-byte buffer of 0xFF.
constexpr uint32_t kEraseBlockSectors = 4;
constexpr uint32_t kRawSectorBytes = 528;
constexpr unsigned kReportEvery = 8;
constexpr uint8_t kLowerFormatSubCode = 0xFD;
constexpr int kFormatPollTries = 3;

// Per-kind error codes, vendor request code and log texts; row 0 serves ENTRY_471 and row 1 every
// other kind.
struct EntryTexts {
    int queryError;
    int requestError;
    uint32_t request;
    const char *queryFailed;
    const char *copyFailed;
    const char *requestFailed;
};

const EntryTexts kEntryTexts[] = {
    {DEVICE_ERR_ENTRY_471, DEVICE_ERR_REQUEST_471, 0x471, "ERROR:DownloadBoot-->GetEntry471Property failed,index(%d)",
     "ERROR:DownloadBoot-->GetEntry471Data failed,index(%d)", "ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(%d)"},
    {DEVICE_ERR_ENTRY_472, DEVICE_ERR_REQUEST_472, 0x472, "ERROR:DownloadBoot-->GetEntry472Property failed,index(%d)",
     "ERROR:DownloadBoot-->GetEntry472Data failed,index(%d)", "ERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(%d)"},
};

// Reports after every 8th command of an operation, the first one as the operation's first report.
class CommandCounter {
public:
    // Counts a command and is true on every 8th one; phase gives CALL_FIRST on its first call and
    // CALL_MIDDLE after that.
    bool due() { return ++m_commands % kReportEvery == 0; }
    ENUM_CALL_STEP phase() { return m_reported++ ? CALL_MIDDLE : CALL_FIRST; }

private:
    unsigned m_commands = 0;
    unsigned m_reported = 0;
};

}  // namespace

// Walks the entries of one kind in index order. It queries each entry's size and delay and refuses
// a delay above kMaxEntryDelayMs. When sending, it copies the data into a heap buffer, sends it
// with the boot's NoBootCrc flag, then sleeps the delay. It stops at the first failure: -2 for the
// query or delay, -3 for the copy, -4 for the request.
int CQXAndroidDevice::SendEntries(int kind, bool send)
{
    const EntryTexts &texts = kEntryTexts[kind == ENTRY_471 ? 0 : 1];
    // With no image or no boot, it fails as a query failure of index 0.
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    if (!boot) {
        Fail(texts.queryError, texts.queryFailed, 0);
        return -2;
    }
    const int count = kind == ENTRY_471 ? boot->Entry471Count : boot->Entry472Count;
    const bool noCrc = boot->NoBootCrc;
    for (int index = 0; index < count; ++index) {
        uint32_t size = 0;
        uint32_t delay = 0;
        if (!boot->QueryEntry(kind, index, size, delay)) {
            Fail(texts.queryError, texts.queryFailed, index);
            return -2;
        }
        // An entry of size 0 is neither sent nor waited for, whatever delay it names.
        if (size != 0 && delay > kMaxEntryDelayMs) {
            Log("ERROR:DownloadBoot-->entry delay of %u ms is more than %u ms,index(%d)", delay, kMaxEntryDelayMs, index);
            Fail(DEVICE_ERR_ENTRY_DELAY, texts.queryFailed, index);
            return -2;
        }
        if (size == 0 || !send)
            continue;
        std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
        if (!boot->CopyEntryData(kind, index, data.get())) {
            Fail(texts.queryError, texts.copyFailed, index);
            return -3;
        }
        if (m_comm->QXU_DeviceRequest(texts.request, data.get(), size, noCrc) != 0) {
            Fail(texts.requestError, texts.requestFailed, index);
            return -4;
        }
        // The buffer is freed before the sleep, so only one entry's data is held at a time.
        data.reset();
        if (delay)
            sleep_ms(delay);
    }
    return 0;
}

// Two dry passes check both kinds before any data goes out. A bad delay in a 472 entry therefore
// stops the download before the 471 entries reach the board. Then 471 is sent before 472, followed
// by a one-second wait.
int CQXAndroidDevice::DownloadBoot()
{
    int result = SendEntries(ENTRY_471, false);
    if (result == 0)
        result = SendEntries(ENTRY_472, false);
    if (result == 0)
        result = SendEntries(ENTRY_471);
    if (result == 0)
        result = SendEntries(ENTRY_472);
    if (result != 0)
        return result;
    sleep_seconds(1);
    return 0;
}

int CQXAndroidDevice::EraseAllBlocks()
{
    const uint8_t mask = m_flashInfo.csMask;
    // Used as a count of chip selects, not as an index: mask 0x05 selects chip selects 0 and 2, so
    // it is 2.
    const long long chipSelects = std::popcount(mask);
    const uint32_t blockCount = m_flashInfo.blockCount;
    if (m_IsEmmc || m_DirectLba) {
        if (EraseEmmc())
            return 0;
        Log("ERROR:EraseAllBlocks-->EraseEmmc failed");
        return -1;
    }
    CommandCounter counter;
    // Counts the chip selects already erased, so the progress stays contiguous when the mask has
    // gaps. With mask 0x05 and 1024 blocks, block 128 of chip select 2 reports 128 + 1024 of 2048.
    long long finished = 0;
    for (uint8_t chipSelect = 0; chipSelect < 8; ++chipSelect) {
        if (!(mask >> chipSelect & 1))
            continue;
        uint32_t start = 0;
        for (uint32_t left = blockCount; left > 0;) {
            uint32_t k = std::min(left, kEraseBlocksPerCommand);
            int result = m_comm->QXU_EraseBlock(chipSelect, start, k, kEraseOpcode);
            // -7: a block of the range did not erase; it stays marked bad on the device.
            if (result != 0 && result != ERR_DEVICE_FAILED_2) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:EraseAllBlocks-->QXU_EraseBlock failed,RetCode(%d)", result);
                return -1;
            }
            start += k;
            left -= k;
            if (counter.due())
                Report(ERASEFLASH_PROGRESS, chipSelects * blockCount, start + finished * blockCount, counter.phase());
        }
        ++finished;
    }
    Report(ERASEFLASH_PROGRESS, chipSelects * blockCount, finished * blockCount, CALL_LAST);
    return 0;
}

bool CQXAndroidDevice::EraseEmmc()
{
    // flashSizeMB × 2048 sectors of 512 bytes. For example, 4096 MB gives 8388608 sectors, erased
    // as 256 commands of 32768; NOR goes in steps of 256.
    const uint32_t total = m_flashInfo.flashSizeMB * 2048;
    const uint32_t chunk = m_IsNor ? kNorEraseChunk : kLbaEraseChunk;
    CommandCounter counter;
    for (uint32_t offset = 0; offset < total;) {
        uint32_t k = std::min(total - offset, chunk);
        // k never exceeds chunk (at most 32768), so it fits the 16-bit count.
        int result = m_comm->QXU_EraseLBA(offset, static_cast<uint16_t>(k));
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:EraseEmmc-->QXU_EraseLBA failed,RetCode(%d),offset=0x%x,count=0x%x",
                        result, offset, k);
        offset += k;
        if (counter.due())
            Report(ERASEFLASH_PROGRESS, total, offset, counter.phase());
    }
    Report(ERASEFLASH_PROGRESS, total, total, CALL_LAST);
    return true;
}

bool CQXAndroidDevice::EraseEmmcIDB()
{
    // A storage smaller than the IDBlock area (1-2 MiB SPI NOR) is erased up to its end.
    const uint32_t size = m_flashInfo.flashSize;
    // A flashSize of 0 is treated as unknown, and the full 8192 sectors are erased. With flashSize
    // 2048 on NOR, the area is 2048, erased as 8 commands of 256. Other storage erases the whole
    // area in one command.
    const uint32_t area = size != 0 ? std::min(kIdbAreaSectors, size) : kIdbAreaSectors;
    const uint32_t chunk = m_IsNor ? kNorEraseChunk : kIdbAreaSectors;
    for (uint32_t offset = 0; offset < area; offset += chunk) {
        int result = m_comm->QXU_EraseLBA(offset, static_cast<uint16_t>(std::min(chunk, area - offset)));
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:EraseEmmcIDB-->QXU_EraseLBA failed,err=%d", result);
    }
    return true;
}

// Blanks blocks by writing 0xFF over their first 4 sectors rather than sending an erase command.
// The absolute block is chipSelect × blockCount + firstBlock + i. For example, chip select 1,
// blockCount 1024, first 3 and 256 sectors per block give block 1027 at sector 262912. The first
// failure ends the loop, and the blocks before it stay written.
int CQXAndroidDevice::EraseEmmcBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount)
{
    std::vector<uint8_t> blank(kEraseBlockSectors * kRawSectorBytes, 0xFF);
    for (uint32_t i = 0; i < blockCount; ++i) {
        uint64_t block = static_cast<uint64_t>(chipSelect) * m_flashInfo.blockCount + firstBlock + i;
        uint64_t sector = block * m_flashInfo.blockSectors;
        // A sector address beyond 32 bits would wrap onto blocks nobody asked to erase.
        int result = sector > UINT32_MAX ? ERR_OUT_OF_RANGE
                                         : m_comm->QXU_WriteSector(static_cast<uint32_t>(sector), kEraseBlockSectors,
                                                                   blank.data());
        if (result != 0) {
            Fail(DEVICE_ERR_COMMAND, "ERROR:EraseEmmcBlock-->QXU_WriteSector failed,RetCode(%d)", result);
            return result;
        }
    }
    return 0;
}

bool CQXAndroidDevice::ErasePartition(uint32_t firstLba, uint32_t sectorCount, uint32_t sectorsPerCommand)
{
    // The count field of an LBA erase has 16 bits; a larger step would be cut short on the wire.
    if (sectorsPerCommand == 0 || sectorsPerCommand > kMaxLbaEraseCount) {
        Log("ERROR:ErasePartition-->invalid sectors per command(%u)", sectorsPerCommand);
        return false;
    }
    // 100000 sectors at 32768 per command take three full commands and one of 1696. A sectorCount
    // of 0 sends nothing and succeeds.
    while (sectorCount > 0) {
        uint32_t k = std::min(sectorCount, sectorsPerCommand);
        int result = m_comm->QXU_EraseLBA(firstLba, static_cast<uint16_t>(k));
        if (result != 0)
            return Fail(DEVICE_ERR_COMMAND, "ERROR:ErasePartition-->erase partition failed,err=%d", result);
        firstLba += k;
        sectorCount -= k;
    }
    return true;
}

bool CQXAndroidDevice::EraseUbiRegion(uint32_t target, uint32_t size, uint32_t /*pageBytes*/)
{
    uint8_t id[5] = {0};
    int result = m_comm->QXU_ReadFlashID(id);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "Error:EraseUbiRegion-->QXU_ReadFlashID failed,RetCode(%d)", result);
    // eMMC, recognised by "EMMC" in the first four ID bytes, and an unknown block size both
    // succeed without erasing.
    if (memcmp(id, "EMMC", 4) == 0 || m_flashInfo.blockSectors == 0)
        return true;
    const UbiBlockRange range = ubi_block_range(target, size, m_flashInfo.flashSize, m_flashInfo.blockSectors);
    UbiEraseStep step = UbiEraseStep::Erase;
    // On failure, erase_ubi_blocks leaves in step the command that failed, which picks the log
    // text below.
    result = erase_ubi_blocks(*m_comm, range, step);
    if (result == 0)
        return true;
    static constexpr UbiEraseTexts kFailed = {"Error:EraseUbiRegion-->QXU_ReadLBA failed,RetCode(%d)",
                                              "Error:EraseUbiRegion-->QXU_EraseBlock failed,RetCode(%d)",
                                              "Error:EraseUbiRegion-->QXU_WriteLBA failed,RetCode(%d)"};
    return Fail(DEVICE_ERR_COMMAND, kFailed[static_cast<size_t>(step)], result);
}

int CQXAndroidDevice::GetBlocksState()
{
    STRUCT_BLOCKS_STATE *record = BlocksStateRecord;
    if (!record) {
        Log("ERROR:GetBlocksState-->No buffer to save block state");
        return -1;
    }
    const uint8_t mask = m_flashInfo.csMask;
    const uint32_t blockCount = m_flashInfo.blockCount;
    const uint32_t chipSelects = std::popcount(mask);
    // Runs of 512 blocks, rounded up: 1100 blocks give 3 runs, so 192 bytes per chip select. Mask
    // 0x03 then gives a 384-byte bitmap. A blockCount of 0 gives an empty bitmap and sends no
    // commands.
    const uint32_t runs = blockCount == 0 ? 0 : (blockCount - 1) / kTestBlocksPerCommand + 1;
    record->csMask = mask;
    record->blockCount = blockCount;
    record->bytesPerChipSelect = runs * kBitmapBytesPerRun;
    try {
        record->bitmap.assign(static_cast<size_t>(chipSelects) * record->bytesPerChipSelect, 0);
    } catch (const std::bad_alloc &) {
        // Only a geometry no flash has asks for this much.
        Log("ERROR:GetBlocksState-->No memory for %u blocks", blockCount);
        return -1;
    }

    const long long total = static_cast<long long>(chipSelects) * blockCount;
    CommandCounter counter;
    uint32_t position = 0;
    for (uint8_t chipSelect = 0; chipSelect < 8; ++chipSelect) {
        if (!(mask >> chipSelect & 1))
            continue;
        // Each chip select's part is placed by its ordinal among the set mask bits, not by its
        // number, so the bitmap has no holes for unused chip selects.
        uint8_t *part = record->bitmap.data() + static_cast<size_t>(position) * record->bytesPerChipSelect;
        uint32_t start = 0;
        for (uint32_t run = 0, left = blockCount; left > 0; ++run) {
            uint32_t k = std::min(left, kTestBlocksPerCommand);
            int result = m_comm->QXU_TestBadBlock(chipSelect, start, k, part + run * kBitmapBytesPerRun);
            // As in EraseAllBlocks, -7 is taken as an answer and the survey goes on.
            if (result != 0 && result != ERR_DEVICE_FAILED_2) {
                Fail(DEVICE_ERR_COMMAND, "ERROR:GetBlocksState-->QXU_TestBadBlock failed,RetCode(%d)", result);
                return -1;
            }
            start += k;
            left -= k;
            if (counter.due())
                Report(TESTBLOCK_PROGRESS, total, start + static_cast<long long>(position) * blockCount, counter.phase());
        }
        ++position;
    }
    Report(TESTBLOCK_PROGRESS, total, total, CALL_LAST);
    return 0;
}

// The first poll carries sub-code 0xFD, which starts the format. An error result of
// ERR_DEVICE_FAILED means busy and comes with total and current counters. A ready answer ends the
// loop: if no busy answer has come yet, the board does not support the format, and it still
// returns true. Other errors are retried one second apart; three in a row fail with
// DEVICE_ERR_COMMAND.
bool CQXAndroidDevice::LowerFormatDevice()
{
    uint8_t subCode = kLowerFormatSubCode;
    bool reported = false;
    uint32_t lastTotal = 0;
    int failures = 0;
    BusyWatch busy;
    for (;;) {
        uint32_t total = 0;
        uint32_t current = 0;
        int result = m_comm->QXU_TestDeviceReady(&total, &current, subCode);
        if (result == 0) {
            if (subCode == kLowerFormatSubCode) {
                Log("ERROR:LowerFormatDevice-->Not support lowerformat");
                return true;
            }
            // The ready answer carries no counters: close with the total the busy polls gave.
            if (reported)
                Report(LOWERFORMAT_PROGRESS, lastTotal, lastTotal, CALL_LAST);
            return true;
        }
        if (result != ERR_DEVICE_FAILED) {
            Log("ERROR:LowerFormatDevice-->QXU_TestDeviceReady failed,subCode(0x%x),RetCode(%d)", subCode, result);
            sleep_seconds(1);
            if (++failures == kFormatPollTries) {
                m_LastError = DEVICE_ERR_COMMAND;
                return false;
            }
            continue;
        }
        // A busy answer resets the count, so only consecutive errors end the format.
        failures = 0;
        // A format that advances may take as long as it needs; one that stands still ends here.
        if (!busy.moving(total, current))
            return Fail(DEVICE_ERR_COMMAND,
                        "ERROR:LowerFormatDevice-->QXU_TestDeviceReady failed,no progress for %d seconds,Total=%d,Current=%d",
                        static_cast<int>(busy.stillFor()), total, current);
        // Once the format runs, polls only ask for its progress.
        subCode = 0;
        Report(LOWERFORMAT_PROGRESS, total, current, reported ? CALL_MIDDLE : CALL_FIRST);
        reported = true;
        lastTotal = total;
        sleep_seconds(1);
    }
}
