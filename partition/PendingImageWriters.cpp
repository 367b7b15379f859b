// Image writers not built yet; each is replaced by its own file.
#include "console/DeviceCommandSupport.hpp"
#include "partition/PartitionCommands.hpp"

bool download_image_command(STRUCT_QXUSB_DEVICE &, const std::vector<std::string> &) { return report_unavailable_command("download_image"); }
