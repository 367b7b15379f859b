#pragma once
#include <cstdint>
#include <memory>
#include <string>

uint64_t get_file_size(const std::string &path);
// Reads a whole file (below 2 GiB) into a new buffer owned by the caller.
bool ReadFileToBuffer(const std::string &path, std::unique_ptr<unsigned char[]> &buffer, int &length);
