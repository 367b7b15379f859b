// The device object: one connected board in mask-ROM or loader mode during a multi-stage
// operation. It holds the identity copied from the scanner's record, the transport (owned), the
// log and the image (borrowed), the flash geometry, the block-state map of the first blocks and
// the behaviour switches the handlers copy in. It reports through the progress callback and the
// log, never on the console.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Property.hpp"
#include "QXTypes.hpp"

class CQXComm;
class CQXImage;
class CQXLog;

// Last-error codes of the device object.
enum : int {
    DEVICE_ERR_COMMAND = 101,
    DEVICE_ERR_GEOMETRY_ZERO = 102,
    DEVICE_ERR_LOADER_CHECK = 103,
    DEVICE_ERR_TOTAL_ZERO = 104,
    DEVICE_ERR_CHIP_MISMATCH = 105,
    DEVICE_ERR_FLASH_BOOT = 106,
    DEVICE_ERR_FLASH_DATA = 107,
    DEVICE_ERR_FLASH_HEAD = 108,
    DEVICE_ERR_IDB_READBACK = 109,
    DEVICE_ERR_ENTRY_471 = 111,
    DEVICE_ERR_ENTRY_472 = 112,
    DEVICE_ERR_REQUEST_471 = 113,
    DEVICE_ERR_REQUEST_472 = 114,
    DEVICE_ERR_NO_FLASH = 115,
    DEVICE_ERR_PACKAGE_DATA = 117,
    DEVICE_ERR_COMPARE = 118,
    DEVICE_ERR_NO_PARAMETER = 119,
    DEVICE_ERR_FRONT_OF_IDB = 120,
    DEVICE_ERR_NO_DIRECT_LBA = 121,
    DEVICE_ERR_IMAGE_TOO_LARGE = 122,
    DEVICE_ERR_BEYOND_FLASH = 123,
    DEVICE_ERR_UBI_PAGE = 124,
    // The loader's IDBlock is longer than the distance between the places the boot ROM reads.
    DEVICE_ERR_IDB_TOO_LONG = 125,
    // The board asks for the new IDBlock form on raw NAND, which has no such layout.
    DEVICE_ERR_NEW_IDB_ON_NAND = 126,
    // Writes of a package would meet each other or the partition table.
    DEVICE_ERR_OVERLAP = 127,
    // A 471 or 472 entry that is sent asks for a delay of seconds after it: the loader is damaged.
    DEVICE_ERR_ENTRY_DELAY = 128,
};

// Filled by GetBlocksState for the caller that owns it. The bitmap has one part per chip select
// of the mask, in rising order; 64 bytes cover each started run of 512 blocks, one bit per block
// (bit 0 of byte 0 first), a set bit marking a bad block.
struct STRUCT_BLOCKS_STATE {
    uint8_t csMask = 0;
    uint32_t blockCount = 0;
    uint32_t bytesPerChipSelect = 0;
    std::vector<uint8_t> bitmap;
};

// A byte field of fixed size that exists only once written; writing null drops it.
template <size_t N>
class FixedBytes {
public:
    const uint8_t *get() const { return m_bytes.get(); }
    void set(const uint8_t *value)
    {
        if (!value) {
            m_bytes.reset();
            return;
        }
        if (!m_bytes)
            m_bytes = std::make_unique<uint8_t[]>(N);
        memmove(m_bytes.get(), value, N);
    }

private:
    std::unique_ptr<uint8_t[]> m_bytes;
};

inline constexpr int kBlockStateEntries = 50;

// The chip code a board reports (the first four bytes of its chip information) against a package's chip
// type: equal, or the type the older families' code stands for.
bool chip_code_matches(uint32_t chipCode, ENUM_QXDEVICE_TYPE deviceType);

class CQXDevice {
public:
    explicit CQXDevice(const STRUCT_QXUSB_DEVICE &device);
    virtual ~CQXDevice();
    CQXDevice(const CQXDevice &) = delete;
    CQXDevice &operator=(const CQXDevice &) = delete;

    // Identity, from the record; the step engine refreshes it after a re-enumeration.
    QX_PLAIN_PROPERTY(CQXDevice, uint16_t, VendorId, 3);
    QX_PLAIN_PROPERTY(CQXDevice, uint16_t, ProductId, 3);
    QX_PLAIN_PROPERTY(CQXDevice, ENUM_QXDEVICE_TYPE, DeviceType, 3);
    QX_PLAIN_PROPERTY(CQXDevice, ENUM_QXUSB_TYPE, UsbType, 3);
    QX_PLAIN_PROPERTY(CQXDevice, ENUM_USB_SPEED, UsbSpeed, 3);
    QX_PLAIN_PROPERTY(CQXDevice, uint16_t, BcdUsb, 3);
    QX_PROPERTY(CQXDevice, uint32_t, LocationId, 3);
    QX_PLAIN_PROPERTY(CQXDevice, std::string, LocationText, 3);
    QX_PLAIN_PROPERTY(CQXDevice, std::string, SerialNumber, 3);
    QX_PLAIN_PROPERTY(CQXDevice, std::string, DescriptorText, 3);
    // The port path ("1-3.2"), so the waits of a flow find the board on its own port.
    QX_PLAIN_PROPERTY(CQXDevice, std::string, UsbPath, 3);
    QX_PLAIN_PROPERTY(CQXDevice, ENUM_OS_TYPE, OsType, 3);
    QX_PLAIN_PROPERTY(CQXDevice, uint32_t, OperationKind, 2);
    QX_PLAIN_PROPERTY(CQXDevice, ENUM_MISC_MODIFY_FLAG, MiscModifyFlag, 2);
    QX_PLAIN_PROPERTY(CQXDevice, bool, UidWritten, 1);
    QX_PLAIN_PROPERTY(CQXDevice, bool, IsEmmc, 1);
    QX_PLAIN_PROPERTY(CQXDevice, bool, IsNor, 1);

    // Fields of IDBlock sector 3, owned copies of fixed size.
    QX_PROPERTY(CQXDevice, const uint8_t *, VendorSn, 3);
    QX_PROPERTY(CQXDevice, uint8_t, VendorSnLength, 3);
    QX_PROPERTY(CQXDevice, const uint8_t *, VendorField15, 3);
    QX_READONLY_PROPERTY(CQXDevice, uint32_t, VendorField15Size);
    QX_PROPERTY(CQXDevice, const uint8_t *, VendorUid, 3);
    QX_READONLY_PROPERTY(CQXDevice, uint32_t, VendorUidSize);
    QX_PROPERTY(CQXDevice, const uint8_t *, VendorAddrA, 3);
    QX_READONLY_PROPERTY(CQXDevice, uint32_t, VendorAddrASize);
    QX_PROPERTY(CQXDevice, const uint8_t *, VendorAddrB, 3);
    QX_READONLY_PROPERTY(CQXDevice, uint32_t, VendorAddrBSize);

    QX_PROPERTY(CQXDevice, STRUCT_BLOCKS_STATE *, BlocksStateRecord, 3);
    QX_PLAIN_PROPERTY(CQXDevice, uint32_t, IdbEndLba, 1);
    QX_READONLY_PROPERTY(CQXDevice, CQXComm *, CommObject);
    QX_READONLY_PROPERTY(CQXDevice, CQXLog *, LogObject);
    QX_WRITEONLY_PROPERTY(CQXDevice, ProgressPromptCB, ProgressCallback);

    // Capability bits, written by ReadCapability.
    QX_PLAIN_PROPERTY(CQXDevice, bool, DirectLba, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, First4Access, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, IdbAtBlockLba, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, CapabilityBit7, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, NewIdb, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, SwitchStorageCapable, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, Usb3Capable, 3);

    // Switches the handlers copy from their settings; the device never reads settings itself.
    QX_PLAIN_PROPERTY(CQXDevice, bool, GptFlag, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, ReadbackCheckOff, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, CloseCheckIdb, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, Usb3TransferOn, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, NorSingleIdb, 3);
    QX_PLAIN_PROPERTY(CQXDevice, uint32_t, ForceDataBand, 3);
    QX_PLAIN_PROPERTY(CQXDevice, bool, ProbeDataBand, 3);

    QX_PLAIN_PROPERTY(CQXDevice, int, LastError, 1);

public:
    // The IDBlock and image-download operations join these as they are built.
    virtual int DownloadBoot() = 0;
    virtual int EraseAllBlocks() = 0;
    virtual int GetBlocksState() = 0;
    virtual bool ReadCapability();

    // False, storing nothing, without a transport. Takes ownership of the transport otherwise.
    bool SetObject(CQXImage *image, CQXComm *comm, CQXLog *log);
    bool GetFlashInfo();
    bool TestDevice();
    bool CheckChip();
    bool ResetDevice(uint8_t subCode = 0);
    bool SetResetFlag();
    bool PowerOffDevice();
    bool SwitchUsb3();
    bool BuildBlockStateMap(uint8_t chipSelect);
    // Start of the first run of count usable blocks from first, or -1.
    int8_t FindValidBlocks(int8_t first, int8_t count);

    const STRUCT_FLASH_INFO &FlashInfo() const { return m_flashInfo; }
    const uint8_t *BlockStateMap() const { return m_blockState; }
    // The 16 bytes CheckChip read, or null before.
    const uint8_t *ChipInfo() const { return m_chipInfo.get(); }
    // The flash information record as read, in whole sectors.
    const std::vector<uint8_t> &RawFlashInfo() const { return m_rawFlashInfo; }
    // The 5 bytes of the flash ID GetFlashInfo read (zeros before).
    const std::array<uint8_t, 5> &FlashId() const { return m_flashId; }

    // "1-2-3" for location 0x123: the digits after the leading zeros, each as a decimal number.
    static std::string MakeLocationText(uint32_t locationId);

    // IDBlock construction, placement, writing and erasing.
    virtual int DownloadIDBlock(bool &writtenDirectly) = 0;
    virtual int PrepareIDB(bool &noIdb) = 0;
    virtual bool BufferWriteBack() = 0;
    virtual int EraseIDB() = 0;
    virtual bool FindBackupBuffer() = 0;
    virtual int FindAllIDBlock() = 0;
    virtual int8_t FindIDBlock(int8_t first, int8_t &block) = 0;
    virtual bool ReserveIDBlock(int8_t first, int index) = 0;
    virtual bool RemapIDBlock(int index) = 0;
    virtual bool MakeSector0(uint8_t *sector) = 0;
    virtual bool MakeSector1(uint8_t *sector) = 0;
    virtual bool MakeSector2(uint8_t *sector) = 0;
    virtual bool MakeSector3(uint8_t *sector) = 0;
    virtual int MakeIDBlockData(uint8_t *buffer) = 0;
    virtual bool MakeSpareData(const uint8_t *sectors, uint32_t count, uint8_t *spare) = 0;
    virtual int WriteIDBlock(const uint8_t *image, const uint8_t *spare, uint32_t sectors, bool eraseFirst) = 0;

    // The IDBlock placement as PrepareIDB left it.
    const uint32_t *IdbBlocks() const { return m_idbBlocks; }
    // The last line the object logged (kept without a log too): the reason of its last refusal.
    const std::string &LastLogLine() const { return m_lastLogLine; }
    uint16_t IdbBlocksPerCopy() const { return m_idbBlocksPerCopy; }
    uint32_t IdbSectors() const { return m_idbSectors; }

protected:
    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void LogLine(const char *format, va_list args);
    void Report(ENUM_PROGRESS_PROMPT kind, long long total, long long current, ENUM_CALL_STEP phase);
    // Sets LastError and logs the line; returns false for the caller to pass on.
    bool Fail(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    bool RunLoaderCheck();

    CQXImage *m_image = nullptr;
    std::unique_ptr<CQXComm> m_comm;
    CQXLog *m_log = nullptr;
    ProgressPromptCB m_progress = nullptr;

    std::unique_ptr<uint8_t[]> m_chipInfo;  // 16 bytes
    STRUCT_FLASH_INFO m_flashInfo{};
    uint8_t m_blockState[kBlockStateEntries] = {};  // 1: the block must not be used

    // IDBlock placement.
    uint32_t m_idbBlocks[5] = {};
    uint16_t m_idbSectorsPerBlock = 0;
    uint16_t m_idbBlocksPerCopy = 1;
    uint32_t m_idbSectors = 0;

    std::vector<uint8_t> m_rawFlashInfo;  // whole sectors
    std::array<uint8_t, 5> m_flashId{};
    std::string m_lastLogLine;
    uint32_t m_rawFlashInfoOffset = 0;    // sector offset inside the IDBlock

    // Write-back state: the old sector 3 and the 16 bytes after it, kept 0xFF.
    uint8_t m_backupSector3[SECTOR_SIZE + 16] = {};
    uint16_t m_backupSector3Crc = 0;
    bool m_oldSector2CrcSet = false;
    uint32_t m_oldSector2Crc = 0;
    uint32_t m_sector3CustomOffset = 0;
    uint32_t m_sector3CustomSize = 0;
    uint16_t m_sector1Word2 = 0;
    uint16_t m_sector1Word4 = 0;

private:
    uint32_t GetLocationId() { return m_locationId; }
    void SetLocationId(uint32_t locationId);
    const uint8_t *GetVendorSn() { return m_vendorSn.get(); }
    void SetVendorSn(const uint8_t *value) { m_vendorSn.set(value); }
    uint8_t GetVendorSnLength() { return m_vendorSnLength; }
    void SetVendorSnLength(uint8_t length) { m_vendorSnLength = length > 30 ? 30 : length; }
    const uint8_t *GetVendorField15() { return m_vendorField15.get(); }
    void SetVendorField15(const uint8_t *value) { m_vendorField15.set(value); }
    uint32_t GetVendorField15Size() { return 15; }
    const uint8_t *GetVendorUid() { return m_vendorUid.get(); }
    void SetVendorUid(const uint8_t *value) { m_vendorUid.set(value); }
    uint32_t GetVendorUidSize() { return 30; }
    const uint8_t *GetVendorAddrA() { return m_vendorAddrA.get(); }
    void SetVendorAddrA(const uint8_t *value) { m_vendorAddrA.set(value); }
    uint32_t GetVendorAddrASize() { return 6; }
    const uint8_t *GetVendorAddrB() { return m_vendorAddrB.get(); }
    void SetVendorAddrB(const uint8_t *value) { m_vendorAddrB.set(value); }
    uint32_t GetVendorAddrBSize() { return 6; }
    STRUCT_BLOCKS_STATE *GetBlocksStateRecord() { return m_blocksState; }
    void SetBlocksStateRecord(STRUCT_BLOCKS_STATE *record)
    {
        if (record)
            m_blocksState = record;
    }
    CQXComm *GetCommObject() { return m_comm.get(); }
    CQXLog *GetLogObject() { return m_log; }
    void SetProgressCallback(ProgressPromptCB callback)
    {
        if (callback)
            m_progress = callback;
    }

    uint32_t m_locationId = 0;
    FixedBytes<30> m_vendorSn;
    uint8_t m_vendorSnLength = 0;
    FixedBytes<15> m_vendorField15;
    FixedBytes<30> m_vendorUid;
    FixedBytes<6> m_vendorAddrA;
    FixedBytes<6> m_vendorAddrB;
    STRUCT_BLOCKS_STATE *m_blocksState = nullptr;
};
