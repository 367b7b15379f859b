// The device selector of "-s": a location ID or serial number as ever, or the exact form
// "usb:<bus>-<port>[.<port>...]", the kernel's name of the port path ("usb:1-3.2").
#pragma once
#include <cstdint>
#include <string>

#include "QXTypes.hpp"

struct DeviceSelector {
    std::string text;       // as given
    uint32_t number = 0;    // the text read as hexadecimal: the location ID it names
    bool byPath = false;    // the text starts with "usb:"
    std::string usbPath;    // the path after "usb:" when it is well formed, else empty (matches nobody)
};

inline constexpr const char *kUsbPathPrefix = "usb:";

DeviceSelector parse_device_selector(const std::string &text);
// True when "<bus>-<port>[.<port>...]" is written as the kernel writes it: decimal numbers 1-255
// without leading zeros, one to seven ports.
bool is_usb_path(const std::string &path);
// The usb: form matches the port path only; the plain form the location ID, or the serial number
// compared case-insensitively.
bool selector_matches(const DeviceSelector &selector, const STRUCT_QXUSB_DEVICE &device);
