// Multi-stage flows not built yet; each is replaced by its own file.
#include "console/DeviceCommandSupport.hpp"
#include "upgrade/UpgradeCommands.hpp"

bool upgrade_loader(STRUCT_QXUSB_DEVICE &, const char *, bool, uint32_t) { return report_unavailable_command("upgrade_loader"); }
bool erase_flash(STRUCT_QXUSB_DEVICE &, const char *) { return report_unavailable_command("erase_flash"); }
bool upgrade_firmware(STRUCT_QXUSB_DEVICE &, const char *, bool) { return report_unavailable_command("upgrade_firmware"); }
