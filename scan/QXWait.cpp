// Waiting for a device to come back after it re-enumerates.
#include <cstring>
#include <ctime>

#include "base/HostServices.hpp"
#include "comm/UsbApi.hpp"
#include "scan/QXScan.hpp"

namespace {

constexpr unsigned int kPollMs = 50;
constexpr int kHitsNeeded = 8;

}  // namespace

bool CQXScan::WaitForDevice(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid, uint16_t pid)
{
    return WaitLoop(device, mode, vid, pid, false);
}

bool CQXScan::WaitForDeviceBySerial(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid, uint16_t pid)
{
    return WaitLoop(device, mode, vid, pid, true);
}

bool CQXScan::WaitLoop(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid, uint16_t pid, bool bySerial)
{
    const int limit = (!bySerial && mode == QXUSB_MSC) ? m_mscTimeout : m_qxusbTimeout;
    const time_t start = host_clock_seconds();
    std::vector<STRUCT_QXUSB_DEVICE> list;
    int hits = 0;
    for (;;) {
        if (host_clock_seconds() - start > limit) {
            ReleaseAll(list);
            return false;
        }
        ReleaseAll(list);
        int count = 0;
        EnumerateUsbDevice(list, count);

        const STRUCT_QXUSB_DEVICE *found = nullptr;
        for (const STRUCT_QXUSB_DEVICE &candidate : list) {
            if (bySerial) {
                size_t length = strlen(device.serialNumber);
                if (strlen(candidate.serialNumber) != length ||
                    (length != 0 && memcmp(candidate.serialNumber, device.serialNumber, length) != 0))
                    continue;
            } else if (candidate.locationId != device.locationId ||
                       (device.usbPath[0] != '\0' && strcmp(candidate.usbPath, device.usbPath) != 0)) {
                // The port path, where the record has one, tells apart ports whose location digits are equal.
                continue;
            }
            if ((vid != 0 || pid != 0) && (candidate.vendorId != vid || candidate.productId != pid))
                continue;
            ENUM_QXDEVICE_TYPE type = 0;
            uint32_t candidateMode = QXUSB_NONE;
            if (LookupDownloadType(candidate.vendorId, candidate.productId, type))
                candidateMode = (candidate.bcdUsb & 1) ? QXUSB_LOADER : QXUSB_MASKROM;
            else if (!bySerial && InMscTable(candidate.vendorId, candidate.productId))
                candidateMode = QXUSB_MSC;
            if (candidateMode != mode)
                continue;
            // A mask ROM without a serial number is a board that has not started its loader yet;
            // it only counts when a mask-ROM device is what the record already is.
            if (!bySerial && device.usbType != QXUSB_MASKROM && mode == QXUSB_MASKROM &&
                candidate.serialNumber[0] == '\0')
                continue;
            found = &candidate;
            break;
        }
        if (!found) {
            hits = 0;
            sleep_ms(kPollMs);
            continue;
        }
        if (++hits < kHitsNeeded) {
            sleep_ms(kPollMs);
            continue;
        }
        device.vendorId = found->vendorId;
        device.productId = found->productId;
        device.bcdUsb = found->bcdUsb;
        device.locationId = found->locationId;
        device.usbSpeed = found->usbSpeed;
        memcpy(device.serialNumber, found->serialNumber, sizeof(device.serialNumber));
        memcpy(device.usbPath, found->usbPath, sizeof(device.usbPath));
        device.usbDevice = usb_api().ref_device(found->usbDevice);
        m_waitReferences.push_back(device.usbDevice);
        device.usbType = mode;
        ENUM_QXDEVICE_TYPE type = 0;
        if (!bySerial && mode == QXUSB_MSC)
            device.deviceType = 0;
        else if (LookupDownloadType(device.vendorId, device.productId, type))
            device.deviceType = type;
        ReleaseAll(list);
        return true;
    }
}
