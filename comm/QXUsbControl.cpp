// Control requests: loader download into mask ROM and the switches out of mass-storage and
// camera mode.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QXConstants.hpp"
#include "comm/QXUsbComm.hpp"
#include "comm/UsbApi.hpp"
#include "image/Checksum.hpp"

namespace {

// Timeout shared by every control transfer in this file.
constexpr unsigned int kControlTimeoutMs = 5000;
// Largest payload sent in one control transfer.
constexpr uint32_t kChunkBytes = 4096;

}  // namespace

// Sends data plus a big-endian CRC16 as vendor request 0x0C, host-to-device, with the low 16 bits
// of the request code in wIndex.
int CQXUsbComm::QXU_DeviceRequest(uint32_t requestCode, const uint8_t *data, uint32_t length, bool noCrc)
{
    if (m_device.usbType != QXUSB_MASKROM) {
        Log("Error:QXU_DeviceRequest failed,device not support");
        return ERR_NOT_ALLOWED_IN_MODE;
    }
    if (requestCode != 0x471 && requestCode != 0x472) {
        Log("Error:QXU_DeviceRequest failed,request not support");
        return ERR_NOT_SUPPORTED;
    }
    // A payload of 4095 mod 4096 bytes gets one zero pad byte so the CRC never starts a chunk alone.
    size_t dataBytes = length;
    // For example, length 4095 gives dataBytes 4096, the CRC at bytes 4096–4097 and a total of
    // 4098, sent as chunks of 4096 and 2.
    if (length % kChunkBytes == kChunkBytes - 1)
        ++dataBytes;
    // Five spare zero bytes leave room for the pad byte and the CRC. With noCrc the two CRC bytes
    // stay zero but are still sent, because total is always dataBytes + 2.
    std::vector<uint8_t> payload(static_cast<size_t>(length) + 5, 0);
    if (length)
        memcpy(payload.data(), data, length);
    if (!noCrc) {
        // The pad byte, when present, is covered by the CRC.
        uint16_t crc = Crc16CcittFalse(payload.data(), dataBytes);
        payload[dataBytes] = static_cast<uint8_t>(crc >> 8);
        payload[dataBytes + 1] = static_cast<uint8_t>(crc);
    }
    const size_t total = dataBytes + 2;
    const uint16_t index = static_cast<uint16_t>(requestCode);
    for (size_t sent = 0; sent < total;) {
        uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(total - sent, kChunkBytes));
        int result = m_handle ? usb_api().control_transfer(m_handle, 0x40, 0x0C, 0, index, payload.data() + sent,
                                                           chunk, kControlTimeoutMs)
                              : LIBUSB_ERROR_NO_DEVICE;
        // Any transfer shorter than the chunk, or a negative error, aborts the whole request.
        if (result != chunk) {
            Log("Error:QXU_DeviceRequest-->DeviceRequest vendor=0x%x failed,err=%d", requestCode, result);
            return ERR_CONTROL_FAILED;
        }
        sent += chunk;
    }
    // A payload that fills its last chunk exactly is closed by one extra zero byte.
    if (length % kChunkBytes == kChunkBytes - 2) {
        unsigned char zero = 0;
        int result = m_handle ? usb_api().control_transfer(m_handle, 0x40, 0x0C, 0, index, &zero, 1, kControlTimeoutMs)
                              : LIBUSB_ERROR_NO_DEVICE;
        if (result != 1) {
            Log("Error:QXU_DeviceRequest-->DeviceRequest vendor=0x%x failed,err=%d", requestCode, result);
            return ERR_CONTROL_FAILED;
        }
    }
    return ERR_SUCCESS;
}

// A missing handle or interface logs LIBUSB_ERROR_NO_DEVICE through the first text. When no kernel
// driver is bound, it returns true without claiming and leaves m_claimed unchanged; the claim
// happens only after a successful detach.
bool CQXUsbComm::TakeInterface(const char *activeFailed, const char *detachFailed, const char *claimFailed)
{
    UsbApi &usb = usb_api();
    if (!m_handle || m_interface < 0) {
        Log(activeFailed, LIBUSB_ERROR_NO_DEVICE);
        return false;
    }
    int active = usb.kernel_driver_active(m_handle, m_interface);
    if (active != 0 && active != 1) {
        Log(activeFailed, active);
        return false;
    }
    if (active == 0)
        return true;
    int result = usb.detach_kernel_driver(m_handle, m_interface);
    if (result != 0) {
        Log(detachFailed, result);
        return false;
    }
    result = usb.claim_interface(m_handle, m_interface);
    if (result != 0) {
        Log(claimFailed, result);
        return false;
    }
    m_claimed = true;
    return true;
}

int CQXUsbComm::QXU_MscToQxusb()
{
    if (m_device.usbType != QXUSB_MSC) {
        Log("Error:QXU_MscToQxusb failed,device not support");
        return ERR_NOT_ALLOWED_IN_MODE;
    }
    // A failure to take the interface is reported as ERR_NOT_ALLOWED_IN_MODE, and its libusb code
    // appears only in the log.
    if (!TakeInterface("Error:libusb_kernel_driver_active failed,err=%d", "Error:libusb_detach_kernel_driver failed,err=%d",
                       "Error:libusb_claim_interface failed,err=%d"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0xFF);
    // A 10-byte block with opcode 0xFF, subcode 0xE0 and address 0xFFFFFFFE. It uses the resync
    // path, and only status 1 fails.
    cbw.bCBWCBLength = 10;
    cbw.CBWCB[CB_SUBCODE] = 0xE0;
    put_be32(&cbw.CBWCB[CB_ADDRESS], 0xFFFFFFFE);
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, true);
    if (result != ERR_SUCCESS)
        return result;
    return csw.bCSWStatus == 1 ? ERR_DEVICE_FAILED_3 : ERR_SUCCESS;
}

int CQXUsbComm::QXU_UvcToQxusb()
{
    // Only the product ID is checked here, not the mode recorded for the device.
    if (m_device.productId != QX_CAMERA_PRODUCT_ID) {
        Log("Error:QXU_UvcToQxusb failed,device not support");
        return ERR_NOT_ALLOWED_IN_MODE;
    }
    if (!TakeInterface("Error:QXU_UvcToQxusb failed,libusb_kernel_driver_active failed,err=%d",
                       "Error:QXU_UvcToQxusb failed,libusb_detach_kernel_driver failed,err=%d",
                       "Error:QXU_UvcToQxusb failed,libusb_claim_interface failed,err=%d"))
        return ERR_NOT_ALLOWED_IN_MODE;
    unsigned char magic[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Class request, host-to-device to an interface. Any non-negative result counts as success,
    // even a short one.
    int result = usb_api().control_transfer(m_handle, 0x21, 0x01, 0x0100, 0x0600, magic, sizeof(magic),
                                            kControlTimeoutMs);
    if (result < 0) {
        Log("Error:QXU_UvcToQxusb-->libusb_control_transfer failed,cmd=21,err=%d", result);
        return ERR_CONTROL_FAILED;
    }
    // The same bytes once more on the bulk pipe; the device may already be leaving, so the
    // outcome does not matter. A camera interface without an OUT endpoint gets only the request.
    if (m_bulkOut) {
        int transferred = 0;
        BulkTransfer(m_bulkOut, magic, sizeof(magic), &transferred);
    }
    return ERR_SUCCESS;
}
