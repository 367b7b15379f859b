// The firmware upgrade is not built yet; it gets its own file.
#include "console/DeviceCommandSupport.hpp"
#include "upgrade/UpgradeCommands.hpp"

bool upgrade_firmware(STRUCT_QXUSB_DEVICE &, const char *, bool) { return report_unavailable_command("upgrade_firmware"); }
