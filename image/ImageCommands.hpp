// The host words of the image subsystem: SFI and EXF.
#pragma once

bool show_firmware_info(const char *path, int entryNo);
bool extract_firmware(const char *path, const char *outputDir);
