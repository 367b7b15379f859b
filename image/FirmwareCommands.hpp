// Printers and extractor shared by the SFI and EXF commands.
#pragma once
#include <cstdint>

#include "image/QXBoot.hpp"
#include "image/QXImage.hpp"

void PrintLoaderInfo(CQXBoot &boot);
bool print_update_fw_meta(CQXImage &image, uint64_t base);
bool extract_update_fw(CQXImage &image, const char *directory);
