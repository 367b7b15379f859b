// Image writers not built yet; each is replaced by its own file.
#include "console/DeviceCommandSupport.hpp"
#include "partition/PartitionCommands.hpp"

bool write_sparse_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, const char *) { return report_unavailable_command("write_sparse_lba"); }
bool write_ubi_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, uint32_t, const char *) { return report_unavailable_command("write_ubi_lba"); }
bool write_jffs_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, const char *) { return report_unavailable_command("write_jffs_lba"); }
bool write_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, const char *) { return report_unavailable_command("write_lba"); }
bool download_image_command(STRUCT_QXUSB_DEVICE &, const std::vector<std::string> &) { return report_unavailable_command("download_image"); }
