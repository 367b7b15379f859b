// The removable-disk words (SLD, SLV, ...). The selector, when given, is the disk ID.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

bool is_disk_command(const std::string &upperWord);
bool run_disk_command(const std::string &upperWord, const std::vector<std::string> &args, bool hasSelector,
                      uint32_t selector);
