// Storage names and codes: one bit of the 32-bit storage mask per medium.
#pragma once
#include <cstdint>
#include <string>

uint32_t storage_name_to_code(const std::string &name);
// Every name storage_name_to_code knows, in its order, joined by "|".
std::string storage_lookup_names();
std::string storage_code_to_name(uint32_t mask);
std::string storage_mask_to_names(uint32_t mask);
int storage_code_to_index(uint32_t mask);
