/*
 * Moves a board in ROM or loader mode to its USB 3 port. A board already at super speed returns
 * true without any transport. Otherwise the board needs the switchusb3 capability. The board's
 * location, as eight hex digits, goes with the switch command. The same text is then the serial
 * the scanner waits for when the board comes back, and it must return at super speed.
 */
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/CapabilityFlags.hpp"
#include "console/Output.hpp"
#include "app/DeviceCommands.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"

bool switch_usb3(STRUCT_QXUSB_DEVICE &device)
{
    if (!check_device_mode(device, ModeSet::RomOrLoader))
        return false;
    if (device.usbSpeed == USB_SPEED_SUPER) {
        out_puts("Current device is usb3.\r");
        return true;
    }
    read_capability(device, false);
    if (!capability_flags().switchusb3) {
        print_error_banner("device doesn't have the feature,please do rcb command firstly");
        return false;
    }
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object!", "switch_usb3");
        print_error_banner("SwitchUsb3 quit,Creating comm object failed!");
        return false;
    }
    // The record borrows the reference the wait takes, so the scanner lives to the end of the handler.
    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    char location[16];
    // Eight upper-case hex digits; for example locationId 0x1A2B gives "00001A2B".
    snprintf(location, sizeof(location), "%08X", device.locationId);
    int result = comm->QXU_SwitchUsb3(location);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to switch usb3,err=%d", "switch_usb3", result);
        print_error_banner("Error:Switch usb3 failed!");
        return false;
    }
    // The old port is gone; the board comes back on its super-speed port, found by this text.
    comm.reset();
    snprintf(device.serialNumber, sizeof(device.serialNumber), "%s", location);
    if (!scanner->WaitForDeviceBySerial(device, device.usbType, device.vendorId, device.productId)) {
        QX_LOG("Error:%s->Fail to wait usb3,err=%d", "switch_usb3", 0);
        print_error_banner("Error:Wait usb3 connect failed!");
        return false;
    }
    // Finding the board again is not enough; it must also be at super speed.
    if (device.usbSpeed != USB_SPEED_SUPER) {
        QX_LOG("Error:%s->reconnected device is not at usb3", "switch_usb3");
        print_error_banner("Error:Switch usb3 failed!");
        return false;
    }
    out_puts("Switch usb3 ok.\r");
    return true;
}
