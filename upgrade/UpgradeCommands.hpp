// The multi-stage flows: DB, UL, EF, UF and VF.
#pragma once
#include <cstdint>

#include "QXTypes.hpp"

bool download_boot(STRUCT_QXUSB_DEVICE &device, const char *loaderPath);
bool upgrade_loader(STRUCT_QXUSB_DEVICE &device, const char *loaderPath, bool noReset, uint32_t storageCode);
bool erase_flash(STRUCT_QXUSB_DEVICE &device, const char *path);
bool upgrade_firmware(STRUCT_QXUSB_DEVICE &device, const char *firmwarePath, bool noReset);
// Reads every item of the package back from where UF puts it and compares, without writing.
bool verify_firmware(STRUCT_QXUSB_DEVICE &device, const char *firmwarePath);
// Opens the package (each one of a storage firmware) and checks its MD5, with UF's banner and note when
// that fails: a run on many boards checks its package once, before any board is touched.
bool check_firmware_package(const char *firmwarePath);
