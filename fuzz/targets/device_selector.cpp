// The "-s" selector: any text, read as the plain form or as "usb:<bus>-<port>[.<port>...]". A path form is
// taken only as the kernel writes it (formatting its numbers again gives the same text), it matches the
// record with that path and no other, and never a record by serial number or location.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/DeviceSelector.hpp"
#include "scan/QXScan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    DeviceSelector selector = parse_device_selector(text);
    STRUCT_QXUSB_DEVICE record{};
    record.locationId = selector.number;
    text.substr(0, sizeof record.serialNumber - 1).copy(record.serialNumber, sizeof record.serialNumber - 1);
    if (!selector.byPath) {
        if (!selector_matches(selector, record))  // its own location always matches
            abort();
        return 0;
    }
    if (selector.usbPath.empty()) {
        if (selector_matches(selector, record))
            abort();
        return 0;
    }
    // Take the numbers apart and write them as enumeration does.
    std::vector<unsigned> numbers;
    unsigned value = 0;
    for (char c : selector.usbPath + ".") {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
        } else {
            if (value < 1 || value > 255)
                abort();
            numbers.push_back(value);
            value = 0;
        }
    }
    if (numbers.size() < 2 || numbers.size() > 8)
        abort();
    uint8_t ports[7] = {0};
    for (size_t i = 1; i < numbers.size(); ++i)
        ports[i - 1] = static_cast<uint8_t>(numbers[i]);
    format_usb_path(static_cast<uint8_t>(numbers[0]), ports, static_cast<int>(numbers.size() - 1), record.usbPath);
    if (selector.usbPath != record.usbPath || !selector_matches(selector, record))
        abort();
    // Matching is by path alone: a record elsewhere with this text as its serial is not taken.
    STRUCT_QXUSB_DEVICE other = record;
    other.usbPath[strlen(other.usbPath) - 1] ^= 1;
    if (selector_matches(selector, other))
        abort();
    return 0;
}
