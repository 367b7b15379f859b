// The one-shot device handlers of the front end: information, control and raw access.
#pragma once
#include <cstdint>

#include "QXTypes.hpp"

// The device table only passes subcodes 0 to 6; RD without an argument gives 0.
bool reset_device(STRUCT_QXUSB_DEVICE &device, uint32_t subcode);
bool test_device(STRUCT_QXUSB_DEVICE &device);
// Clears the halt of the read pipe (0), the write pipe (1) or both (2).
bool reset_pipe(STRUCT_QXUSB_DEVICE &device, uint32_t pipe);
// RCB calls it with print set to true.
bool read_capability(STRUCT_QXUSB_DEVICE &device, bool print);
bool read_flash_info(STRUCT_QXUSB_DEVICE &device);
bool read_chip_info(STRUCT_QXUSB_DEVICE &device);
bool read_otp_chip(STRUCT_QXUSB_DEVICE &device);
bool read_secure_mode(STRUCT_QXUSB_DEVICE &device);
bool read_flash_id(STRUCT_QXUSB_DEVICE &device);
// The device table passes -1 when SSD has no argument, and otherwise a number from 1 to 10.
bool switch_storage(STRUCT_QXUSB_DEVICE &device, int storageNo);
bool switch_usb3(STRUCT_QXUSB_DEVICE &device);
bool lower_format(STRUCT_QXUSB_DEVICE &device);
bool write_vendor_sn(STRUCT_QXUSB_DEVICE &device, const char *serial);
bool read_vendor_sn(STRUCT_QXUSB_DEVICE &device);
// file is nullptr when RF is given no output file.
bool read_efuse(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t length, const char *file);
// file is nullptr when RL is given no output file.
bool read_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count, const char *file);
bool erase_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count);
bool read_com_log(STRUCT_QXUSB_DEVICE &device, const char *file);
// RUN passes the three addresses and the three files in matching order.
bool run_system(STRUCT_QXUSB_DEVICE &device, uint32_t ubootAddr, uint32_t trustAddr, uint32_t bootAddr,
                const char *ubootFile, const char *trustFile, const char *bootFile);
