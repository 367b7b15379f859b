// The USB devices the kernel lists in sysfs, read without the USB library: what is on the bus even
// when the library cannot see or use it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SysfsUsbDevice {
    std::string name;  // "1-2.3": bus, then the port path
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    unsigned busNumber = 0;
    unsigned deviceNumber = 0;
};

// Every device under <root>/bus/usb/devices except root hubs and interfaces, sorted by name.
// Entries whose attributes are missing or malformed are left out.
std::vector<SysfsUsbDevice> list_sysfs_usb_devices(const std::string &root);

// The sysfs root the front end reads ("/sys"); tests point it at a fixture.
const std::string &sysfs_root();
void set_sysfs_root(const std::string &root);
