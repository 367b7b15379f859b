// SN and RSN: the serial-number item of the loader's vendor storage.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "comm/QXUsbComm.hpp"
#include "comm/VendorSerial.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

// Needs the device in ROM or loader mode and a transport of its own, made per call. Any failure is
// logged, printed and returns false; success echoes the serial.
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
    // A nonzero result is an error code, shown to the user as it is.
    int result = write_vendor_serial(*comm, serial);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to write sn,err=%d", "write_vendor_sn", result);
        out_printf("ERROR:failed to write sn,err=%d!\r\n", result);
        return false;
    }
    out_printf("Write sn(%s) OK.\r\n", serial);
    return true;
}

// Same mode and transport checks as write_vendor_sn; the device fills in both the serial and its
// length.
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
    std::string serial;
    uint16_t size = 0;
    int result = read_vendor_serial(*comm, &serial, &size);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read sn,err=%d", "read_vendor_sn", result);
        out_printf("ERROR:failed to read sn,err=%d!\r\n", result);
        return false;
    }
    // The length comes from the device, so it is checked after a successful read; an item over
    // kVendorSerialMaxLength is refused rather than printed.
    if (size > kVendorSerialMaxLength) {
        QX_LOG("Error:%s->Fail to check sn size,size=%d", "read_vendor_sn", size);
        out_printf("ERROR:sn is limited by 60,%d is too long!\r\n", size);
        return false;
    }
    out_printf("sn is %s.\r\n", serial.c_str());
    return true;
}
