// Reading command-line numbers: unsigned C notation, nothing may follow, empty is 0, "-1" is all ones.
#pragma once
#include <cstdint>
#include <string>

bool parse_number_argument(const std::string &text, uint32_t &value);
uint32_t parse_hex_prefix(const std::string &text);
std::string to_upper(std::string text);
std::string to_lower(std::string text);
