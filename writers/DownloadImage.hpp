// The DI command's pieces: the item list from the command line and the four writers it runs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

bool get_download_item(const std::vector<std::string> &args, std::vector<std::string> &names,
                       std::vector<std::string> &paths, int &parameterIndex);
bool download_parameter(STRUCT_QXUSB_DEVICE &device, const char *path, const STRUCT_PARAM_ITEM &record);
bool download_gpt_parameter(STRUCT_QXUSB_DEVICE &device, const char *path);
bool download_image(STRUCT_QXUSB_DEVICE &device, const char *path, uint32_t offset, uint32_t size);
bool download_sparse_image(STRUCT_QXUSB_DEVICE &device, const char *path, uint32_t offset, uint32_t size);

// Writes the expected and the read bytes of a failed compare beside the log, stamped with the local time.
void save_mismatch_dumps(const void *expected, const void *read, size_t length);
