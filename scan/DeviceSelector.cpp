/*
 * Parses the -s text into a DeviceSelector and matches it against scanned devices. A text starting
 * with "usb:" matches by port path only, and only when the rest passes is_usb_path. An ill-formed
 * path leaves usbPath empty and so matches no device. Any other text matches by the location ID it
 * reads as in hexadecimal, or by serial number.
 */
#include "scan/DeviceSelector.hpp"

#include <strings.h>

#include <cstring>

#include "base/Arguments.hpp"

namespace {

// A decimal number 1-255 written without leading zeros, starting at `at`; moves `at` past it.
bool take_number(const std::string &text, size_t &at)
{
    size_t start = at;
    unsigned value = 0;
    // At most three digits are read.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
        value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    // The checks refuse "0" and "07" (a leading zero) and 256. A fourth digit right after also
    // fails, so "1234" is refused instead of read as 123.
    return at > start && text[start] != '0' && value <= 255 && !(at < text.size() && text[at] >= '0' && text[at] <= '9');
}

}  // namespace

bool is_usb_path(const std::string &path)
{
    size_t at = 0;
    if (!take_number(path, at) || at >= path.size() || path[at] != '-')
        return false;
    // "1-3.2" reads bus 1, then ports 3 and 2, and returns at the end of the text; an eighth port
    // leaves the loop and fails.
    for (int ports = 1; ports <= 7; ++ports) {
        ++at;  // past '-' or '.'
        if (!take_number(path, at))
            return false;
        if (at == path.size())
            return true;
        if (path[at] != '.')
            return false;
    }
    return false;
}

DeviceSelector parse_device_selector(const std::string &text)
{
    DeviceSelector selector;
    selector.text = text;
    // number is set for usb: text too, but selector_matches only looks at it for the plain form.
    selector.number = parse_hex_prefix(text);
    const size_t prefix = strlen(kUsbPathPrefix);
    if (text.compare(0, prefix, kUsbPathPrefix) == 0) {
        selector.byPath = true;
        std::string path = text.substr(prefix);
        if (is_usb_path(path))
            selector.usbPath = path;
    }
    return selector;
}

bool selector_matches(const DeviceSelector &selector, const STRUCT_QXUSB_DEVICE &device)
{
    if (selector.byPath) {
        // strncmp is bounded by the field size, so a device path filling the whole field still
        // compares without reading past it.
        return !selector.usbPath.empty() &&
               strncmp(device.usbPath, selector.usbPath.c_str(), sizeof(device.usbPath)) == 0;
    }
    return device.locationId == selector.number || strcasecmp(device.serialNumber, selector.text.c_str()) == 0;
}
