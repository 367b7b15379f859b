/*
 * Prints one hint line per USB board that cannot be used, going by the scanner's listing.
 * print_listing_hints picks the path: with nothing listed it walks sysfs for devices the scanner
 * claims as its own and points at their /dev/bus/usb nodes. Otherwise it tries to open each listed
 * device without a serial number through the watch, so that refusals are recorded, and then prints
 * one line per refused device.
 */
#include "app/UsbDiagnostics.hpp"

#include <cstdio>

#include "app/InstallFiles.hpp"
#include "console/Output.hpp"
#include "comm/UsbApi.hpp"
#include "scan/QXScan.hpp"
#include "scan/SysfsUsb.hpp"

namespace {

const char *const kDeniedHint =
    "Hint: no permission to open the USB device %04x:%04x on bus %u port %s; install the udev rule %s or run "
    "as root\r\n";
const char *const kUnusableHint =
    "Hint: the USB device %04x:%04x on bus %u port %s is present but could not be used; check the access rights "
    "of /dev/bus/usb/%03u/%03u (install the udev rule %s or run as root)\r\n";

}  // namespace

void print_denied_hints(const std::vector<DeniedUsbDevice> &denied)
{
    for (const DeniedUsbDevice &device : denied)
        out_printf(kDeniedHint, device.vendorId, device.productId, device.bus, device.ports.c_str(), kUdevRulesName);
}

void print_unusable_board_hints(const CQXScan &scanner)
{
    for (const SysfsUsbDevice &device : list_sysfs_usb_devices(sysfs_root())) {
        if (!scanner.IsOwnDevice(device.vendorId, device.productId))
            continue;
        // For a name such as "1-2.3" the ports are "2.3"; with no "-", find gives npos, which plus
        // one wraps to 0, so the whole name is kept.
        std::string ports = device.name.substr(device.name.find('-') + 1);
        out_printf(kUnusableHint, device.vendorId, device.productId, device.busNumber, ports.c_str(), device.busNumber,
               device.deviceNumber, kUdevRulesName);
    }
}

void print_listing_hints(CQXScan &scanner, UsbOpenWatch &watch)
{
    if (scanner.DeviceCount == 0) {
        print_unusable_board_hints(scanner);
        return;
    }
    STRUCT_QXUSB_DEVICE device{};
    for (int index = 0; scanner.GetDevice(index, device); ++index) {
        if (device.serialNumber[0] != '\0')
            continue;
        libusb_device_handle *handle = nullptr;
        if (watch.open(device.usbDevice, &handle) == 0)
            watch.close(handle);
    }
    print_denied_hints(watch.denied());
}
