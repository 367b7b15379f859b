/*
 * Prints one record for each device the scanner holds, both as a tab-separated text line and as a
 * JSON object through out_record. The mode and speed enumerations are turned into names for both
 * forms.
 */
#include "app/DeviceListing.hpp"

#include <cstdio>

#include "console/Output.hpp"
#include "scan/QXScan.hpp"

namespace {

const char *mode_name(ENUM_QXUSB_TYPE type)
{
    // Any type other than maskrom or loader is shown as Msc.
    return type == QXUSB_MASKROM ? "Maskrom" : type == QXUSB_LOADER ? "Loader" : "Msc";
}

const char *speed_name(ENUM_USB_SPEED speed)
{
    switch (speed) {
    case USB_SPEED_LOW: return "low";
    case USB_SPEED_FULL: return "full";
    case USB_SPEED_HIGH: return "high";
    case USB_SPEED_SUPER: return "super";
    }
    // Reached for any speed outside the four named ones.
    return "unknown";
}

std::string hex4(unsigned value)
{
    char text[16];
    // Zero-padded to four hex digits: 0x1f gives "001f".
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

void print_device_list(CQXScan &scanner)
{
    int count = scanner.DeviceCount;
    // Indices that GetDevice cannot fill are skipped, but DevNo stays index + 1, so the numbers
    // match the scanner's positions and may have gaps.
    for (int index = 0; index < count; ++index) {
        STRUCT_QXUSB_DEVICE record{};
        if (!scanner.GetDevice(index, record))
            continue;
        char line[256];
        snprintf(line, sizeof line, "DevNo=%d\tVid=0x%x,Pid=0x%x,LocationID=%x\tMode=%s\tSerialNo=%s\r\n", index + 1,
                 record.vendorId, record.productId, record.locationId, mode_name(record.usbType), record.serialNumber);
        char location[16];
        // The location appears in the JSON both as a hex string and as a plain number.
        snprintf(location, sizeof location, "%x", record.locationId);
        out_record("device",
                   JsonObject()
                       .add("devNo", index + 1)
                       .add("location", location)
                       .add("locationId", record.locationId)
                       .add("usbPath", record.usbPath)
                       .add("mode", mode_name(record.usbType))
                       .add("vid", hex4(record.vendorId))
                       .add("pid", hex4(record.productId))
                       .add("serial", record.serialNumber)
                       .add("speed", speed_name(record.usbSpeed)),
                   line);
    }
}
