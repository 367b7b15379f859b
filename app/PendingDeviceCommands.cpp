/*
 * Reports switch_usb3 as unavailable.
 */
#include "app/CommandHandlers.hpp"

bool switch_usb3(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("switch_usb3"); }
