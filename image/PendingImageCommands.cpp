// Firmware-file handlers not built yet; each is replaced by its own file.
#include "app/CommandHandlers.hpp"

bool show_firmware_info(const char *, int) { return report_unavailable_command("show_firmware_info"); }
bool extract_firmware(const char *, const char *) { return report_unavailable_command("extract_firmware"); }
bool is_sparse_image(const char *) { return false; }
bool is_ubi_image(const char *, uint32_t *) { return false; }
bool is_jffs_image(const char *) { return false; }
