#include "vdev/umockdev/UdevIdentity.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vdev {

namespace {

bool plain_char(unsigned char c)
{
    return std::isalnum(c) || std::strchr("#+-.:=@_", c) != nullptr;
}

// usb_id's form of a descriptor string: whitespace runs become one '_' (none at either end), any
// other character outside the plain set becomes '_'.
std::string sanitized(const std::string &text)
{
    std::string out;
    bool space = false;
    for (unsigned char c : text) {
        if (std::isspace(c)) {
            space = !out.empty();
            continue;
        }
        if (space)
            out += '_';
        space = false;
        out += plain_char(c) ? static_cast<char>(c) : '_';
    }
    return out;
}

// The `_ENC` form: every character outside the plain set as \xHH.
std::string encoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (plain_char(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// An attribute value of the testbed record is unescaped by the testbed; the real file ends with a newline.
std::string attribute(const std::string &name, const std::string &value)
{
    std::string out = "A: " + name + "=";
    for (unsigned char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char octal[8];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\\n\n";
}

std::string hex4(uint16_t value)
{
    char text[8];
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

// ":ff0605:" for one vendor-class interface, as usb_id lists the interfaces of the configuration.
std::string interface_list(const std::vector<uint8_t> &config)
{
    std::string list = ":";
    for (size_t at = 0; at + 1 < config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] != 4 || at + 8 > config.size())
            continue;
        char entry[16];
        snprintf(entry, sizeof entry, "%02x%02x%02x:", config[at + 5], config[at + 6], config[at + 7]);
        if (list.find(std::string(":") + entry) == std::string::npos)
            list += entry;
    }
    return list;
}

}  // namespace

std::string udev_id_path(const UsbIdentity &id)
{
    // The controller's path_id part is its PCI address: the last element of its sysfs path.
    std::string pci = id.controller.substr(id.controller.rfind('/') + 1);
    std::string path = "pci-" + pci + "-usb-0:";
    for (size_t i = 0; i < id.ports.size(); ++i)
        path += (i ? "." : "") + std::to_string(id.ports[i]);
    return path;
}

std::string udev_id_properties(const UsbIdentity &id)
{
    std::string vendor = sanitized(id.manufacturer), model = sanitized(id.product);
    if (vendor.empty())
        vendor = hex4(id.vendorId);
    if (model.empty())
        model = hex4(id.productId);
    std::string serial = sanitized(id.serial);
    std::string path = udev_id_path(id);
    std::string tag;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-')
            tag += static_cast<char>(c);
        else if (!tag.empty() && tag.back() != '_')
            tag += '_';
    }
    std::string out;
    out += "E: ID_VENDOR=" + vendor + "\n";
    out += "E: ID_VENDOR_ENC=" + encoded(id.manufacturer) + "\n";
    out += "E: ID_VENDOR_ID=" + hex4(id.vendorId) + "\n";
    out += "E: ID_MODEL=" + model + "\n";
    out += "E: ID_MODEL_ENC=" + encoded(id.product) + "\n";
    out += "E: ID_MODEL_ID=" + hex4(id.productId) + "\n";
    out += "E: ID_REVISION=" + hex4(id.bcdDevice) + "\n";
    out += "E: ID_SERIAL=" + vendor + "_" + model + (serial.empty() ? "" : "_" + serial) + "\n";
    if (!serial.empty())
        out += "E: ID_SERIAL_SHORT=" + serial + "\n";
    out += "E: ID_BUS=usb\n";
    out += "E: ID_USB_INTERFACES=" + interface_list(id.configDescriptor) + "\n";
    out += "E: ID_PATH=" + path + "\n";
    out += "E: ID_PATH_TAG=" + tag + "\n";
    return out;
}

std::string sysfs_name_attributes(const UsbIdentity &id)
{
    std::string out = attribute("manufacturer", id.manufacturer) + attribute("product", id.product);
    if (!id.serial.empty())
        out += attribute("serial", id.serial);
    out += attribute("bDeviceClass", "00") + attribute("bNumConfigurations", "1");
    // A board hangs on a hub port a user can reach.
    out += attribute("removable", "removable") + attribute("authorized", "1");
    return out;
}

}  // namespace vdev
