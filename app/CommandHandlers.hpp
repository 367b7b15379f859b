// The handlers the dispatcher routes to. Each lives in the folder of its subsystem.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

// Firmware inspection (image/).
bool show_firmware_info(const char *path, int entryNo);
bool extract_firmware(const char *path, const char *outputDir);
bool download_boot(STRUCT_QXUSB_DEVICE &device, const char *loaderPath);

// Image kind probes used by WL (image/).
bool is_sparse_image(const char *path);
bool is_ubi_image(const char *path, uint32_t *vidHeaderOffset);
bool is_jffs_image(const char *path);

// Partition layouts and image writers (partition/).
bool create_gpt_by_parameter(const char *parameterPath, const char *outputPath);
bool partition_list(STRUCT_QXUSB_DEVICE &device);
bool write_sparse_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
bool write_ubi_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, uint32_t vidHeaderOffset,
                   const char *path);
bool write_jffs_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
bool write_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
// DI: the arguments after the word.
bool download_image_command(STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &args);

// Removable disks (disk/). The selector, when given, is the disk ID.
bool is_disk_command(const std::string &upperWord);
bool run_disk_command(const std::string &upperWord, const std::vector<std::string> &args, bool hasSelector,
                      uint32_t selector);

// Device discovery (scan/).
bool switch_device(STRUCT_QXUSB_DEVICE &device);

// Device information, control and raw access (app/).
bool reset_device(STRUCT_QXUSB_DEVICE &device, uint32_t subcode);
bool test_device(STRUCT_QXUSB_DEVICE &device);
bool read_capability(STRUCT_QXUSB_DEVICE &device, bool print);
bool read_flash_info(STRUCT_QXUSB_DEVICE &device);
bool read_chip_info(STRUCT_QXUSB_DEVICE &device);
bool read_otp_chip(STRUCT_QXUSB_DEVICE &device);
bool read_secure_mode(STRUCT_QXUSB_DEVICE &device);
bool read_flash_id(STRUCT_QXUSB_DEVICE &device);
bool switch_storage(STRUCT_QXUSB_DEVICE &device, int storageNo);
bool switch_usb3(STRUCT_QXUSB_DEVICE &device);
bool lower_format(STRUCT_QXUSB_DEVICE &device);
bool write_vendor_sn(STRUCT_QXUSB_DEVICE &device, const char *serial);
bool read_vendor_sn(STRUCT_QXUSB_DEVICE &device);
bool read_efuse(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t length, const char *file);
bool read_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count, const char *file);
bool erase_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t count);
bool read_com_log(STRUCT_QXUSB_DEVICE &device, const char *file);
bool run_system(STRUCT_QXUSB_DEVICE &device, uint32_t ubootAddr, uint32_t trustAddr, uint32_t bootAddr,
                const char *ubootFile, const char *trustFile, const char *bootFile);

// Multi-stage flows (upgrade/).
bool upgrade_loader(STRUCT_QXUSB_DEVICE &device, const char *loaderPath, bool noReset, uint32_t storageCode);
bool erase_flash(STRUCT_QXUSB_DEVICE &device, const char *path);
bool upgrade_firmware(STRUCT_QXUSB_DEVICE &device, const char *firmwarePath, bool noReset);

// Stands in for a handler whose subsystem is not built yet.
bool report_unavailable_command(const char *handlerName);
