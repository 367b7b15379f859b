// Device information and raw access handlers not built yet; each is replaced by its own file.
#include "app/CommandHandlers.hpp"

bool reset_device(STRUCT_QXUSB_DEVICE &, uint32_t) { return report_unavailable_command("reset_device"); }
bool test_device(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("test_device"); }
bool read_capability(STRUCT_QXUSB_DEVICE &, bool) { return report_unavailable_command("read_capability"); }
bool read_flash_info(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_flash_info"); }
bool read_chip_info(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_chip_info"); }
bool read_otp_chip(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_otp_chip"); }
bool read_secure_mode(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_secure_mode"); }
bool read_flash_id(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_flash_id"); }
bool switch_storage(STRUCT_QXUSB_DEVICE &, int) { return report_unavailable_command("switch_storage"); }
bool switch_usb3(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("switch_usb3"); }
bool lower_format(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("lower_format"); }
bool write_vendor_sn(STRUCT_QXUSB_DEVICE &, const char *) { return report_unavailable_command("write_vendor_sn"); }
bool read_vendor_sn(STRUCT_QXUSB_DEVICE &) { return report_unavailable_command("read_vendor_sn"); }
bool read_efuse(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, const char *) { return report_unavailable_command("read_efuse"); }
bool read_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, const char *) { return report_unavailable_command("read_lba"); }
bool erase_lba(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t) { return report_unavailable_command("erase_lba"); }
bool read_com_log(STRUCT_QXUSB_DEVICE &, const char *) { return report_unavailable_command("read_com_log"); }
bool run_system(STRUCT_QXUSB_DEVICE &, uint32_t, uint32_t, uint32_t, const char *, const char *, const char *)
{
    return report_unavailable_command("run_system");
}
