// The multi-stage flows: DB, UL, EF, UF and VF.
#pragma once
#include <cstdint>
#include <functional>

#include "QXTypes.hpp"

bool download_boot(STRUCT_QXUSB_DEVICE &device, const char *loaderPath);
bool upgrade_loader(STRUCT_QXUSB_DEVICE &device, const char *loaderPath, bool noReset, uint32_t storageCode);
bool erase_flash(STRUCT_QXUSB_DEVICE &device, const char *path);
bool upgrade_firmware(STRUCT_QXUSB_DEVICE &device, const char *firmwarePath, bool noReset);
class CQXComm;
// A step UF runs on the board after its last package and before its closing reset (the serial numbers
// of --serials); false fails the board. Empty: none.
using FirmwareClosingStep = std::function<bool(CQXComm &comm)>;
void set_firmware_closing_step(FirmwareClosingStep step);
// Reads every item of the package back from where UF puts it and compares, without writing.
bool verify_firmware(STRUCT_QXUSB_DEVICE &device, const char *firmwarePath);
// Opens the package (each one of a storage firmware) and checks its MD5, with UF's banner and note when
// that fails: a run on many boards checks its package once, before any board is touched.
bool check_firmware_package(const char *firmwarePath);
