// Partition handlers not built yet; each is replaced by its own file.
#include "app/CommandHandlers.hpp"

bool partition_list(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("partition_list"); }
