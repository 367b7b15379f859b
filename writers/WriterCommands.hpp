// The words of the image writers: PL, the writers behind WL, and DI.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

bool partition_list(STRUCT_QXUSB_DEVICE &device);
bool write_sparse_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
bool write_ubi_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, uint32_t vidHeaderOffset,
                   const char *path);
bool write_jffs_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
bool write_lba(STRUCT_QXUSB_DEVICE &device, uint32_t begin, uint32_t size, const char *path);
// DI: the arguments after the word.
bool download_image_command(STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &args);
