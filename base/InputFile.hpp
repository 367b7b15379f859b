// Opens a file to be read whole: a regular file or a block device, never a directory or a FIFO, whose
// size is known before the first byte is sent to a device.
#pragma once
#include <cstdint>

#include "base/ScopedFile.hpp"

struct InputFile {
    ScopedFile file;
    uint64_t size = 0;
    int error = 0;  // errno when file is empty
};
InputFile open_input_file(const char *path);

// The part of a path after its last "/".
const char *file_name_part(const char *path);
