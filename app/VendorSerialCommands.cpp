// SN and RSN: the serial-number item of the loader's vendor storage.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

namespace {

constexpr uint32_t kVendorStorageLba = 0xFFF00001;
constexpr uint16_t kSerialItemId = 1;
constexpr size_t kItemHeaderBytes = 8;
constexpr uint16_t kMaxSerialLength = 60;

}  // namespace

bool write_vendor_sn(STRUCT_QXUSB_DEVICE &device, const char *serial)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Write Sn quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "write_vendor_sn");
        return false;
    }
    size_t length = strlen(serial);
    std::vector<uint8_t> item(((length + 7) / SECTOR_SIZE) * SECTOR_SIZE + SECTOR_SIZE, 0);
    put_le16(&item[0], kSerialItemId);
    put_le16(&item[4], static_cast<uint16_t>(length));
    memcpy(&item[kItemHeaderBytes], serial, length);
    int result = comm->QXU_WriteLBA(kVendorStorageLba, static_cast<uint32_t>(item.size() / SECTOR_SIZE), item.data(), 0);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to write sn,err=%d", "write_vendor_sn", result);
        out_printf("ERROR:failed to write sn,err=%d!\r\n", result);
        return false;
    }
    out_printf("Write sn(%s) OK.\r\n", serial);
    return true;
}

bool read_vendor_sn(STRUCT_QXUSB_DEVICE &device)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Read Sn quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "read_vendor_sn");
        return false;
    }
    uint8_t sector[SECTOR_SIZE + 1] = {0};  // one spare zero ends the text
    put_le16(&sector[0], kSerialItemId);
    put_le16(&sector[4], SECTOR_SIZE);
    int result = comm->QXU_ReadLBA(kVendorStorageLba, 1, sector, 0);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read sn,err=%d", "read_vendor_sn", result);
        out_printf("ERROR:failed to read sn,err=%d!\r\n", result);
        return false;
    }
    uint16_t size = static_cast<uint16_t>(sector[4] | (sector[5] << 8));
    if (size > kMaxSerialLength) {
        QX_LOG("Error:%s->Fail to check sn size,size=%d", "read_vendor_sn", size);
        out_printf("ERROR:sn is limited by 60,%d is too long!\r\n", size);
        return false;
    }
    out_printf("sn is %s.\r\n", reinterpret_cast<const char *>(&sector[kItemHeaderBytes]));
    return true;
}
