// The USB transport: opens the device through UsbApi, picks the interface and its bulk
// endpoints and carries the bulk-only command protocol and the control requests.
#pragma once
#include <cstdint>
#include <memory>

#include "comm/BulkWrappers.hpp"
#include "comm/QXComm.hpp"

struct libusb_device_handle;

class CQXUsbComm : public CQXComm {
public:
    // ok tells whether the device was opened; a caller that gets false only deletes the object.
    CQXUsbComm(const STRUCT_QXUSB_DEVICE &device, CQXLog *log, bool &ok);
    ~CQXUsbComm() override;

    int QXU_EraseBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t eraseOpcode) override;
    int QXU_ReadChipInfo(uint8_t *buffer) override;
    int QXU_ReadFlashID(uint8_t *buffer) override;
    int QXU_ReadOtpChip(uint8_t *buffer) override;
    int QXU_ReadFlashInfo(uint8_t *buffer, uint32_t *length = nullptr) override;
    int QXU_ReadCapability(uint8_t *buffer) override;
    int QXU_ReadLBA(uint32_t lba, uint32_t count, uint8_t *buffer, uint8_t subCode = 0) override;
    int QXU_ReadSector(uint32_t sector, uint32_t countAndSize, uint8_t *buffer) override;
    int QXU_ResetDevice(uint8_t subCode = 0) override;
    int QXU_ResetPipe(uint32_t which) override;
    int QXU_TestBadBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t *buffer) override;
    int QXU_TestDeviceReady(uint32_t *total = nullptr, uint32_t *current = nullptr, uint8_t subCode = 0) override;
    int QXU_WriteLBA(uint32_t lba, uint32_t count, const uint8_t *buffer, uint8_t subCode = 0) override;
    int QXU_WriteSector(uint32_t sector, uint32_t countAndSize, const uint8_t *buffer) override;
    int QXU_WriteSDRam(uint32_t length, const uint8_t *buffer) override;
    int QXU_RunSDRam() override;
    int QXU_ReadStorageList(uint8_t *buffer) override;
    int QXU_SwitchStorage(uint8_t storageCode) override;
    int QXU_ReadNewEfuse(uint16_t offset, uint16_t length, uint8_t *buffer, uint8_t mode) override;
    int QXU_WriteNewEfuse(uint16_t offset, uint16_t length, const uint8_t *buffer, uint8_t mode) override;
    int QXU_DeviceRequest(uint32_t requestCode, const uint8_t *data, uint32_t length, bool noCrc) override;
    int QXU_MscToQxusb() override;
    int QXU_UvcToQxusb() override;
    bool QXU_ReopenDevice(const STRUCT_QXUSB_DEVICE &device) override;
    bool QXU_ResetUsbPort() override;
    int QXU_EraseLBA(uint32_t lba, uint16_t count) override;
    int QXU_ReadComData(uint8_t *buffer, uint16_t count) override;
    int QXU_SwitchUsb3(const char *text) override;
    bool QXU_Write(const void *buffer, uint32_t length) override;
    bool QXU_Read(void *buffer, uint32_t length) override;

    // One bulk IN of up to length bytes; a short transfer is success. Returns the count, 0 on error.
    uint32_t QXU_Read_EX(void *buffer, uint32_t length);
    bool InitializeUsb(const STRUCT_QXUSB_DEVICE &device);
    void UninitializeUsb();
    void BuildCBW(STRUCT_CBW &cbw, uint8_t opcode);
    // Re-reads status wrappers until the one answering cbw arrives.
    bool ResyncCSW(const STRUCT_CBW &cbw, STRUCT_CSW &csw);

    uint8_t BulkInEndpoint() const { return m_bulkIn; }
    uint8_t BulkOutEndpoint() const { return m_bulkOut; }
    int InterfaceNumber() const { return m_interface; }

private:
    enum class DataStage { None, In, Out };

    void Log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Mask ROM or loader; logs "<name> failed,device not support" otherwise.
    bool InDownloadMode(const char *operation);
    // CLEAR_FEATURE(ENDPOINT_HALT) on both bulk pipes of a freshly claimed interface; failures are
    // only logged, since a board that refuses the request may still serve commands.
    void ClearHalts();
    // CBW out, data stage, CSW in and the signature / tag check. Returns 0, -3, -4 or -5.
    int Transact(const STRUCT_CBW &cbw, DataStage stage, void *data, uint32_t length, STRUCT_CSW &csw,
                 bool resyncOnMismatch);
    bool CswAnswers(const STRUCT_CBW &cbw, const STRUCT_CSW &csw) const;
    // Kernel driver test, detach and claim before a mode switch; false logs through the given texts.
    bool TakeInterface(const char *activeFailed, const char *detachFailed, const char *claimFailed);
    int BulkTransfer(uint8_t endpoint, void *buffer, uint32_t length, int *transferred);

    libusb_device_handle *m_handle = nullptr;
    uint8_t m_bulkIn = 0;
    uint8_t m_bulkOut = 0;
    int m_interface = -1;
    bool m_claimed = false;
};

// A transport on a copy of the record, logging to the process log, or nullptr when the device could
// not be opened.
std::unique_ptr<CQXUsbComm> open_transport(const STRUCT_QXUSB_DEVICE &device);
