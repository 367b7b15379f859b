/*
 * Lists the USB devices that sysfs shows under a root directory by reading each entry's name and
 * four text attributes, without opening any device. Directory names are filtered down to devices
 * behind a port, each attribute is parsed with a range check, and entries that fail any check are
 * skipped. The list comes back sorted by name. The root the rest of the program reads is a
 * file-level string that tests can replace.
 */
#include "scan/SysfsUsb.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ScopedFile.hpp"

namespace {

std::string g_sysfsRoot = "/sys";

// One sysfs attribute: a short text ending in a newline.
bool read_attribute(const std::string &path, std::string &value)
{
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    char text[32];
    size_t length = fread(text, 1, sizeof text, file.get());
    // An empty read fails. So does a read that fills all 32 bytes, because the value may have been
    // cut short; such a value is refused rather than truncated.
    if (length == 0 || length == sizeof text)
        return false;
    value.assign(text, length);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return !value.empty();
}

bool read_number(const std::string &path, int base, unsigned long maximum, unsigned long &number)
{
    std::string text;
    // The first character must be a hex digit, which turns away a leading space or sign that
    // strtoul would otherwise skip or accept; with base 10 a letter still passes here but stops
    // strtoul and fails the end check below.
    if (!read_attribute(path, text) || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    number = strtoul(text.c_str(), &end, base);
    // The whole text must be used: "12ab" read in base 10 stops at 'a' and fails. An in-range
    // value such as "ffff" for an ID, or "255" for a bus number, passes.
    return *end == '\0' && number <= maximum;
}

// "B-P[.P...]": a device behind a port, not a root hub ("usbB") nor an interface ("B-P:C.I").
bool is_device_name(const std::string &name)
{
    // Examples: "usb1" has no dash; "-1" and "1-" put it at an end; "1-1:1.0" fails on ':';
    // "1.2-3" fails because dots are allowed only after the dash; "1-2.3" passes.
    size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dash && !std::isdigit(static_cast<unsigned char>(name[i])) && !(i > dash && name[i] == '.'))
            return false;
    return true;
}

}  // namespace

std::vector<SysfsUsbDevice> list_sysfs_usb_devices(const std::string &root)
{
    std::vector<SysfsUsbDevice> devices;
    std::string folder = root + "/bus/usb/devices";
    DIR *directory = opendir(folder.c_str());
    if (!directory)
        return devices;
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (!is_device_name(name))
            continue;
        std::string base = folder + "/" + name + "/";
        unsigned long vendorId = 0, productId = 0, busNumber = 0, deviceNumber = 0;
        if (!read_number(base + "idVendor", 16, 0xFFFF, vendorId) ||
            !read_number(base + "idProduct", 16, 0xFFFF, productId) ||
            !read_number(base + "busnum", 10, 255, busNumber) || !read_number(base + "devnum", 10, 255, deviceNumber))
            continue;
        devices.push_back({name, static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId),
                           static_cast<unsigned>(busNumber), static_cast<unsigned>(deviceNumber)});
    }
    closedir(directory);
    // readdir gives no fixed order, so the list is sorted by name. The comparison is on strings,
    // so "1-10" sorts before "1-2".
    std::sort(devices.begin(), devices.end(),
              [](const SysfsUsbDevice &a, const SysfsUsbDevice &b) { return a.name < b.name; });
    return devices;
}

const std::string &sysfs_root() { return g_sysfsRoot; }

void set_sysfs_root(const std::string &root) { g_sysfsRoot = root; }
