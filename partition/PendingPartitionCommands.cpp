// Partition handlers not built yet; each is replaced by its own file.
#include "app/CommandHandlers.hpp"

bool create_gpt_by_parameter(const char *, const char *) { return report_unavailable_command("create_gpt_by_parameter"); }
bool partition_list(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("partition_list"); }
