/*
 * Boot download entry point that only reports the command as unavailable and returns that result.
 */
#include "console/DeviceCommandSupport.hpp"
#include "upgrade/UpgradeCommands.hpp"

bool download_boot(STRUCT_QXUSB_DEVICE &, const char *) { return report_unavailable_command("download_boot"); }
