// One extra line after a command's own texts that says why a board cannot be used: a device node
// the user may not open, or a board on the bus that the USB library could not list or use.
#pragma once
#include <vector>

#include "comm/UsbOpenWatch.hpp"

class CQXScan;

// One line per device the USB library refused to open for want of access rights.
void print_denied_hints(const std::vector<DeniedUsbDevice> &denied);
// One line per device of ours that sysfs lists; for when the USB library found none.
void print_unusable_board_hints(const CQXScan &scanner);
// After a listing: with nothing listed, the boards sysfs shows; otherwise the listed devices that
// cannot be opened (those without a serial number were not opened by the search, so are tried).
void print_listing_hints(CQXScan &scanner, UsbOpenWatch &watch);
