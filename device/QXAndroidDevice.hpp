// The device object of the product line: boot download, whole-flash and LBA erases, the bad-block
// survey and the low-level format.
#pragma once
#include "device/QXDevice.hpp"

class CQXAndroidDevice : public CQXDevice {
public:
    explicit CQXAndroidDevice(const STRUCT_QXUSB_DEVICE &device) : CQXDevice(device) {}
    ~CQXAndroidDevice() override = default;

    // 0; -2 an entry's size and delay could not be read; -3 its data; -4 a vendor request failed.
    int DownloadBoot() override;
    // 0 or -1.
    int EraseAllBlocks() override;
    // Fills the record set through BlocksStateRecord; 0 or -1.
    int GetBlocksState() override;

    bool EraseEmmc();
    bool EraseEmmcIDB();
    // 0, or the result of the write that failed.
    int EraseEmmcBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount);
    // sectorsPerCommand must not be 0.
    bool ErasePartition(uint32_t firstLba, uint32_t sectorCount, uint32_t sectorsPerCommand);
    bool LowerFormatDevice();

    // IDBlock operations. noIdb: a mask-ROM device holds no IDBlock; writtenDirectly: the copies went
    // to fixed LBAs, or an Env package skipped them. 0 or a negative code.
    int PrepareIDB(bool &noIdb);
    int DownloadIDBlock(bool &writtenDirectly);
    // Keeps the vendor sector of an erased IDBlock; never fails.
    bool BufferWriteBack();
    int EraseIDB();
    // Writes and checks every partition image of the package; 0 or a negative code.
    int DownloadImage();

private:
    int SendEntries(int kind);
};
