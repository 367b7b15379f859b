/*
 * Holds the per-device state and the basic USB commands that the device classes build on. The
 * constructor copies the enumerated USB descriptor. SetObject must then supply the comm object
 * before any command runs, since every command goes through m_comm. Log and Fail both pass through
 * LogLine, which keeps the last line; Fail also sets m_LastError and returns false so bool methods
 * can return it directly. GetFlashInfo, CheckChip and ReadCapability fill the geometry, chip-info
 * cache and capability flags that the IDBlock code reads, while TestDevice polls readiness and
 * reports progress.
 */
#include "device/QXDevice.hpp"

#include <cstdarg>
#include <cstdio>

#include "QXConstants.hpp"
#include "base/BusyWatch.hpp"
#include "base/ByteOrder.hpp"
#include "base/HostServices.hpp"
#include "comm/QXComm.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"

namespace {

// The flash info record is read into this many bytes, and a longer reported length is cut down to
// it.
constexpr uint32_t kFlashInfoBytes = 512;
constexpr uint32_t kFlashInfoLogged = 11;
// RunLoaderCheck writes this one LBA and reads it back.
constexpr uint32_t kLoaderCheckLba = 0xFFFFF000;
// TestDevice gives up after this many failures in a row that are not busy answers.
constexpr int kReadyTries = 3;

}  // namespace

CQXDevice::CQXDevice(const STRUCT_QXUSB_DEVICE &device)
{
    m_VendorId = device.vendorId;
    m_ProductId = device.productId;
    m_BcdUsb = device.bcdUsb;
    SetLocationId(device.locationId);
    m_UsbType = device.usbType;
    m_DeviceType = device.deviceType;
    m_UsbSpeed = device.usbSpeed;
    // strnlen stops at the first NUL or at the array's end, so a field filling its whole array is
    // still copied without reading past it.
    m_SerialNumber.assign(device.serialNumber, strnlen(device.serialNumber, sizeof(device.serialNumber)));
    m_DescriptorText.assign(device.descriptorText, strnlen(device.descriptorText, sizeof(device.descriptorText)));
    m_UsbPath.assign(device.usbPath, strnlen(device.usbPath, sizeof(device.usbPath)));
    // Only the part of m_backupSector3 after its first SECTOR_SIZE bytes is filled with 0xFF here.
    memset(m_backupSector3 + SECTOR_SIZE, 0xFF, sizeof(m_backupSector3) - SECTOR_SIZE);
}

CQXDevice::~CQXDevice() = default;

// Writes each hex nibble of locationId, high to low, as a decimal number joined by '-', skipping
// only leading zero nibbles. So 0x1230 gives "1-2-3-0", a nibble 0xA gives "10", and 0 gives an
// empty string.
std::string CQXDevice::MakeLocationText(uint32_t locationId)
{
    std::string text;
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned digit = (locationId >> shift) & 0xF;
        if (!started && digit == 0)
            continue;
        if (started)
            text += '-';
        started = true;
        text += std::to_string(digit);
    }
    return text;
}

void CQXDevice::SetLocationId(uint32_t locationId)
{
    m_locationId = locationId;
    m_LocationText = MakeLocationText(locationId);
}

void CQXDevice::LogLine(const char *format, va_list args)
{
    char line[1024];
    // Longer lines are cut to fit 1024 bytes. The line is kept in m_lastLogLine even without a log
    // and is passed on through "%s", so percent signs in it are not formatted again.
    vsnprintf(line, sizeof(line), format, args);
    m_lastLogLine = line;
    if (m_log)
        m_log->Record("%s", line);
}

void CQXDevice::Log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
}

// Returns false so bool methods can end with return Fail(...); the code stays in m_LastError for
// the caller to read.
bool CQXDevice::Fail(int code, const char *format, ...)
{
    m_LastError = code;
    va_list args;
    va_start(args, format);
    LogLine(format, args);
    va_end(args);
    return false;
}

// Does nothing without a callback; every report carries this device's location id.
void CQXDevice::Report(ENUM_PROGRESS_PROMPT kind, long long total, long long current, ENUM_CALL_STEP phase)
{
    if (m_progress)
        m_progress(m_locationId, kind, total, current, phase);
}

bool CQXDevice::SetObject(CQXImage *image, CQXComm *comm, CQXLog *log)
{
    if (!comm)
        return false;
    m_image = image;
    // Resetting to the pointer already held would delete it, so the reset happens only for a
    // different object, which releases the previous one.
    if (m_comm.get() != comm)
        m_comm.reset(comm);
    m_log = log;
    // Without an image the OS type is 0.
    m_OsType = image ? static_cast<ENUM_OS_TYPE>(image->OsType) : 0;
    return true;
}

bool CQXDevice::GetFlashInfo()
{
    uint8_t record[kFlashInfoBytes] = {};
    uint32_t length = 0;
    int result = m_comm->QXU_ReadFlashInfo(record, &length);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:GetFlashInfo-->QXU_ReadFlashInfo failed,RetCode(%d)", result);
    if (length > kFlashInfoBytes)
        length = kFlashInfoBytes;
    // Fields sit at fixed offsets: size at 0-3, block size at 4-5, page size at 6, ECC bits at 7,
    // access time at 8, LBA factor at 9, CS mask at 10 and used sectors per page at 11.
    uint16_t blockSize = get_le16(record + 4);
    uint8_t pageSize = record[6];
    // Both must be nonzero because block and page counts below divide by them.
    if (blockSize == 0 || pageSize == 0)
        return Fail(DEVICE_ERR_GEOMETRY_ZERO, "ERROR:GetFlashInfo-->QXU_ReadFlashInfo failed,pagesize or blocksize is zero");

    STRUCT_FLASH_INFO &info = m_flashInfo;
    memcpy(info.manufacturerName, "UNKNOWN", 8);
    info.flashSize = get_le32(record);
    info.blockSize = blockSize;
    info.pageSize = pageSize;
    info.pageUsedSectors = record[11];
    // flashSize counts sectors, as GetOldIDBData compares it with LBAs. Shifting by 11 divides by
    // 2048, so 4194304 sectors give 2048.
    info.flashSizeMB = info.flashSize >> 11;
    info.blockSizeKB = static_cast<uint16_t>(blockSize >> 1);
    info.pageSizeKB = pageSize >> 1;
    info.blockSectors = blockSize;
    // Values up to 200 give 1 and larger ones give the excess: 204 gives 4.
    info.lbaSizeFactor = record[9] <= 200 ? 1 : record[9] - 200u;
    info.blockCount = info.flashSize / blockSize;
    info.eccBits = record[7];
    info.accessTime = record[8];
    info.csMask = record[10];
    // Four sectors are used per page. A 256-sector block with 8-sector pages holds 32 pages, so
    // 128 IDB sectors per block; the division truncates.
    info.idbSectorsPerBlock = static_cast<uint16_t>((blockSize / pageSize) * 4);

    // The raw copy is zero-padded to whole SECTOR_SIZE units. A length of 0 leaves it empty, which
    // the IDBlock code treats as no raw info.
    m_rawFlashInfo.assign((length + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE, 0);
    memcpy(m_rawFlashInfo.data(), record, length);

    std::string dump;
    CQXLog::PrintBuffer(dump, record, kFlashInfoLogged, 16);
    Log("INFO:FlashInfo:%s", dump.c_str());

    uint8_t flashId[5] = {};
    result = m_comm->QXU_ReadFlashID(flashId);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:GetFlashInfo-->QXU_ReadFlashID failed,RetCode(%d)", result);
    memcpy(m_flashId.data(), flashId, m_flashId.size());
    // EMMC is tested first; on that path m_IsNor is not touched and keeps its earlier value.
    if (memcmp(flashId, "EMMC", 4) == 0) {
        Log("INFO:Emmc Storage");
        m_IsEmmc = true;
    } else {
        m_IsEmmc = false;
        m_IsNor = memcmp(flashId, "NOR", 3) == 0;
        if (m_IsNor)
            Log("INFO:Nor Storage");
    }
    return true;
}

// Sends one sector holding up to 256 bytes of the image's extension data and, at offset 256, 32
// characters of its MD5 text, then reads the same LBA back after one second. The check passes only
// when the first 256 bytes read back equal the 256 after them. Needs m_image, which TestDevice
// checks before calling.
bool CQXDevice::RunLoaderCheck()
{
    // The loader of a signed package waits for the package's check data before it serves anything.
    uint8_t block[SECTOR_SIZE] = {};
    const char *md5Text = nullptr;
    const uint8_t *extension = nullptr;
    uint32_t extensionLength = m_image->GetExtension(md5Text, extension);
    if (extension)
        memcpy(block, extension, extensionLength < 256 ? extensionLength : 256);
    if (md5Text)
        memcpy(block + 256, md5Text, 32);
    int result = m_comm->QXU_WriteLBA(kLoaderCheckLba, 1, block, 0);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:TestDevice-->QXU_WriteLBA failed,RetCode(%d)", result);
    sleep_seconds(1);
    result = m_comm->QXU_ReadLBA(kLoaderCheckLba, 1, block, 0);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:TestDevice-->QXU_ReadLBA failed,RetCode(%d)", result);
    if (memcmp(block, block + 256, 256) != 0)
        return Fail(DEVICE_ERR_LOADER_CHECK, "ERROR:TestDevice-->Loader check failed!");
    return true;
}

// Polls readiness: 0 means ready, and ERR_DEVICE_FAILED means busy with counters, shown as
// progress. Any other result is retried, and three in a row fail; a progress step resets that
// count.
bool CQXDevice::TestDevice()
{
    const uint32_t location = m_locationId;
    bool progressShown = false;
    uint32_t shownTotal = 0;
    int failures = 0;
    BusyWatch busy;
    for (;;) {
        uint32_t total = 0;
        uint32_t current = 0;
        int result = m_comm->QXU_TestDeviceReady(&total, &current, 0);
        if (result == 0) {
            // A ready answer carries no counters; the closing report completes the total shown so far.
            if (progressShown && m_progress)
                m_progress(location, TESTDEVICE_PROGRESS, shownTotal, shownTotal, CALL_LAST);
            return true;
        }
        if (result != ERR_DEVICE_FAILED) {
            Log("ERROR:TestDevice-->QXU_TestDeviceReady failed,RetCode(%d)", result);
            sleep_seconds(1);
            if (++failures == kReadyTries) {
                m_LastError = DEVICE_ERR_COMMAND;
                return false;
            }
            continue;
        }
        // A current above total is a bad answer and returns false without setting m_LastError.
        if (current > total) {
            Log("ERROR:TestDevice-->QXU_TestDeviceReady failed,Total=%d,Current=%d", total, current);
            return false;
        }
        // Counters are followed for any USB type but the loader, and for a loader with a nonzero
        // total. A loader reporting total 0 is either signed firmware awaiting RunLoaderCheck or a
        // failure.
        if (m_UsbType != QXUSB_LOADER || total != 0) {
            // When busy.moving reports the counters stalled, the stall time from busy.stillFor
            // goes into the error.
            if (!busy.moving(total, current))
                return Fail(DEVICE_ERR_COMMAND,
                            "ERROR:TestDevice-->QXU_TestDeviceReady failed,no progress for %d seconds,Total=%d,Current=%d",
                            static_cast<int>(busy.stillFor()), total, current);
            if (m_progress)
                m_progress(location, TESTDEVICE_PROGRESS, total, current, progressShown ? CALL_MIDDLE : CALL_FIRST);
            progressShown = true;
            shownTotal = total;
            sleep_seconds(1);
            failures = 0;
            continue;
        }
        if (m_image && m_image->FwSigned)
            return RunLoaderCheck();
        return Fail(DEVICE_ERR_TOTAL_ZERO, "ERROR:TestDevice-->QXU_TestDeviceReady failed,Total is zero");
    }
}

// An equal code matches directly. Otherwise the first row of QX_CHIP_CODE_ROWS with this chip code
// gives the device type. A code in no row translates to 0, so it matches only a device type of 0.
bool chip_code_matches(uint32_t chipCode, ENUM_QXDEVICE_TYPE deviceType)
{
    if (chipCode == deviceType)
        return true;
    ENUM_QXDEVICE_TYPE translated = 0;
    for (const auto &row : QX_CHIP_CODE_ROWS) {
        if (row.chipCode == chipCode) {
            translated = row.deviceType;
            break;
        }
    }
    return translated == deviceType;
}

bool CQXDevice::CheckChip()
{
    uint8_t info[16] = {};
    int result = m_comm->QXU_ReadChipInfo(info);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:CheckChip-->QXU_ReadChipInfo failed,RetCode(%d)", result);
    // The cache is allocated once and refreshed on each check, so MakeSector2 can use it without
    // reading again.
    if (!m_chipInfo)
        m_chipInfo = std::make_unique<uint8_t[]>(16);
    memcpy(m_chipInfo.get(), info, 16);
    // The chip code is the first little-endian word of the 16 bytes.
    uint32_t chipCode = get_le32(info);
    if (chip_code_matches(chipCode, m_DeviceType))
        return true;
    return Fail(DEVICE_ERR_CHIP_MISMATCH, "ERROR:CheckChip-->Chip is not match,firmware(0x%x),device(0x%x)", m_DeviceType,
                chipCode);
}

// Each listed bit number selects byte bit / 8 and bit bit % 8, counted from the least significant,
// so bit 12 is bit 4 of byte 1. Bits not in the table are ignored, and a failed read leaves every
// flag and m_LastError as they were.
bool CQXDevice::ReadCapability()
{
    struct CapabilityBit {
        int bit;
        bool CQXDevice::*attribute;
    };
    static const CapabilityBit kBits[] = {
        {0, &CQXDevice::m_DirectLba},     {2, &CQXDevice::m_First4Access},         {6, &CQXDevice::m_IdbAtBlockLba},
        {7, &CQXDevice::m_CapabilityBit7}, {8, &CQXDevice::m_NewIdb},               {9, &CQXDevice::m_SwitchStorageCapable},
        {12, &CQXDevice::m_Usb3Capable},
    };
    uint8_t capability[8] = {};
    int result = m_comm->QXU_ReadCapability(capability);
    if (result != 0) {
        Log("ERROR:ReadCapability-->QXU_ReadCapability failed,err(%d)", result);
        return false;
    }
    for (const auto &entry : kBits)
        this->*entry.attribute = (capability[entry.bit / 8] >> (entry.bit % 8)) & 1;
    return true;
}

bool CQXDevice::ResetDevice(uint8_t subCode)
{
    int result = m_comm->QXU_ResetDevice(subCode);
    if (result == 0)
        return true;
    Log("ERROR:ResetDevice-->QXU_ResetDevice failed,RetCode(%d)", result);
    // The device may leave the bus before its status arrives.
    if (result == -2 || result == ERR_DATA_IN_OR_STATUS)
        return true;
    m_LastError = DEVICE_ERR_COMMAND;
    return false;
}

bool CQXDevice::SetResetFlag()
{
    // Sub-code 1 goes through the same command as ResetDevice, but here a lost status counts as
    // failure.
    int result = m_comm->QXU_ResetDevice(1);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:SetResetFlag-->QXU_ResetDevice failed,RetCode(%d)", result);
    return true;
}

bool CQXDevice::PowerOffDevice()
{
    int result = m_comm->QXU_ResetDevice(2);
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:PowerOffDevice-->QXU_ResetDevice failed,RetCode(%d)", result);
    return true;
}

bool CQXDevice::SwitchUsb3()
{
    std::string text;
    // Dashes are dropped, so "1-2-3-0" becomes "1230" and a two-digit part such as "10" runs into
    // its neighbours.
    for (char c : m_LocationText)
        if (c != '-')
            text += c;
    int result = m_comm->QXU_SwitchUsb3(text.c_str());
    if (result != 0)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:SwitchUsb3-->QXU_SwitchUsb3 failed,RetCode(%d)", result);
    return true;
}

bool CQXDevice::BuildBlockStateMap(uint8_t chipSelect)
{
    uint8_t bitmap[64] = {};
    // Tests 512 blocks from 0 on chipSelect into a 64-byte bitmap, one bit per block.
    int result = m_comm->QXU_TestBadBlock(chipSelect, 0, 512, bitmap);
    // A zero result leaves m_blockState untouched; only ERR_DEVICE_FAILED_2 means the bitmap
    // carries marks.
    if (result == 0)
        return true;
    if (result != ERR_DEVICE_FAILED_2)
        return Fail(DEVICE_ERR_COMMAND, "ERROR:BuildBlockStateMap-->QXU_TestBadBlock failed,RetCode(%d)", result);
    // Set bits, least significant first, mark entries as 1, and this loop never clears them, so
    // marks from several chip selects add up.
    for (int i = 0; i < kBlockStateEntries; ++i)
        if ((bitmap[i / 8] >> (i % 8)) & 1)
            m_blockState[i] = 1;
    return true;
}

// Finds the first run of count zero entries at or after first; a nonzero entry restarts the run
// just after it. With first 0, count 3 and states 0,1,0,0,0, the run restarts at 2 and completes
// at 4, returning 2. Invalid arguments, no run, or a run that ends on the last entry give -1.
int8_t CQXDevice::FindValidBlocks(int8_t first, int8_t count)
{
    if (first < 0 || count < 1)
        return -1;
    int start = first;
    for (int i = first; i < kBlockStateEntries; ++i) {
        if (m_blockState[i]) {
            start = i + 1;
            continue;
        }
        if (i - start + 1 == count)
            return i == kBlockStateEntries - 1 ? -1 : static_cast<int8_t>(start);
    }
    return -1;
}
