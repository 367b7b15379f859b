// The transport seam: every exchange with a device goes through one CQXComm.
#pragma once
#include <cstdint>

#include "QXTypes.hpp"

class CQXLog;

class CQXComm {
public:
    // Operations in the order every transport implements them.
    virtual int QXU_EraseBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t eraseOpcode) = 0;
    virtual int QXU_ReadChipInfo(uint8_t *buffer) = 0;
    virtual int QXU_ReadFlashID(uint8_t *buffer) = 0;
    virtual int QXU_ReadOtpChip(uint8_t *buffer) = 0;
    virtual int QXU_ReadFlashInfo(uint8_t *buffer, uint32_t *length = nullptr) = 0;
    virtual int QXU_ReadCapability(uint8_t *buffer) = 0;
    virtual int QXU_ReadLBA(uint32_t lba, uint32_t count, uint8_t *buffer, uint8_t subCode = 0) = 0;
    // countAndSize: sector count in the low 16 bits, bytes per sector in the high 16 (0 = 528).
    virtual int QXU_ReadSector(uint32_t sector, uint32_t countAndSize, uint8_t *buffer) = 0;
    virtual int QXU_ResetDevice(uint8_t subCode = 0) = 0;
    // which: 0 read pipe, 1 write pipe, 2 both.
    virtual int QXU_ResetPipe(uint32_t which) = 0;
    virtual int QXU_TestBadBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t *buffer) = 0;
    virtual int QXU_TestDeviceReady(uint32_t *total = nullptr, uint32_t *current = nullptr, uint8_t subCode = 0) = 0;
    virtual int QXU_WriteLBA(uint32_t lba, uint32_t count, const uint8_t *buffer, uint8_t subCode = 0) = 0;
    virtual int QXU_WriteSector(uint32_t sector, uint32_t countAndSize, const uint8_t *buffer) = 0;
    virtual int QXU_WriteSDRam(uint32_t length, const uint8_t *buffer) = 0;
    virtual int QXU_RunSDRam() = 0;
    virtual int QXU_ReadStorageList(uint8_t *buffer) = 0;
    virtual int QXU_SwitchStorage(uint8_t storageCode) = 0;
    virtual int QXU_ReadNewEfuse(uint16_t offset, uint16_t length, uint8_t *buffer, uint8_t mode) = 0;
    virtual int QXU_WriteNewEfuse(uint16_t offset, uint16_t length, const uint8_t *buffer, uint8_t mode) = 0;
    // Loader code into a mask-ROM device by vendor control requests (0x471 / 0x472).
    virtual int QXU_DeviceRequest(uint32_t requestCode, const uint8_t *data, uint32_t length, bool noCrc) = 0;
    virtual int QXU_MscToQxusb() = 0;
    virtual int QXU_UvcToQxusb() = 0;
    virtual bool QXU_ReopenDevice(const STRUCT_QXUSB_DEVICE &device) = 0;
    virtual bool QXU_ResetUsbPort() = 0;
    virtual int QXU_EraseLBA(uint32_t lba, uint16_t count) = 0;
    virtual int QXU_ReadComData(uint8_t *buffer, uint16_t count) = 0;
    virtual int QXU_SwitchUsb3(const char *text) = 0;
    virtual ~CQXComm() = default;
    virtual bool QXU_Write(const void *buffer, uint32_t length) = 0;
    virtual bool QXU_Read(void *buffer, uint32_t length) = 0;

    CQXComm(const CQXComm &) = delete;
    CQXComm &operator=(const CQXComm &) = delete;

    const STRUCT_QXUSB_DEVICE &Device() const { return m_device; }

protected:
    // The record starts cleared; the transport fills it when it opens the device.
    explicit CQXComm(CQXLog *log) : m_device{}, m_log(log) {}

    STRUCT_QXUSB_DEVICE m_device;
    CQXLog *m_log;  // not owned; may be absent
};
