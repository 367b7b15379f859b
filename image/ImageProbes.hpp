// Byte-level probes that tell package, multi-storage, loader, sparse, UBI and JFFS files apart.
#pragma once
#include <cstddef>
#include <cstdint>

// Reads exactly `total` bytes from the start of the file; logs under `probeName` and answers false
// when the file cannot be opened or is shorter.
bool read_file_prefix(const char *probeName, const char *path, void *buffer, size_t total);

bool is_update_firmware(const char *path);
bool is_storage_firmware(const char *path);
// The image kinds WL routes to a writer.
bool is_sparse_image(const char *path);
bool is_ubi_image(const char *path, uint32_t *vidHeaderOffset);
bool is_jffs_image(const char *path);

