// The udev properties and sysfs attributes that name a USB device, as udev's rules (usb_id,
// path_id) and the kernel give them, so that programs that find boards through libudev (pyudev,
// labgrid, `udevadm info`) find the virtual ones as they find real ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vdev {

struct UsbIdentity {
    std::string controller;  // sysfs path of the host controller, "/devices/pci0000:00/0000:00:14.0"
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    std::string manufacturer, product, serial;  // serial empty: the device reports none
    std::vector<uint8_t> configDescriptor;      // whole, with its interface descriptors
};

// "pci-0000:00:14.0-usb-0:3.2" for bus 1, ports 3.2: path_id names the port chain, never the bus.
std::string udev_id_path(const UsbIdentity &id);
// Record lines ("E: KEY=value\n") of the properties udev's built-ins add to a usb_device.
std::string udev_id_properties(const UsbIdentity &id);
// Record lines ("A: name=value\n") of the sysfs attributes that name a device beyond its numbers
// and IDs: its strings (serial only when it reports one), class and removability.
std::string sysfs_name_attributes(const UsbIdentity &id);

}  // namespace vdev
