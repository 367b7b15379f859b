#pragma once
#include <span>
#include <string>

void print_usage();
// The lines print_usage writes, each without the line end puts adds.
std::span<const char *const> usage_lines();
