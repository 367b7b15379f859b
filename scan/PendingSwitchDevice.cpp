/*
 * switch_device only hands back the result of report_unavailable_command.
 */
#include "app/CommandHandlers.hpp"

bool switch_device(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("switch_device"); }
