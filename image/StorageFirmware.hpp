// Multi-storage firmware files: a table of packages, one per storage medium, with dividers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/FirmwareLayout.hpp"

struct STRUCT_STORAGE_ENTRY {
    uint64_t offset;
    uint64_t size;
    uint32_t storage;
    std::string name;
    bool IsDivider() const { return offset == STORAGE_DIVIDER_OFFSET; }
};

struct STRUCT_STORAGE_TABLE {
    uint32_t entrySize = 0;
    std::vector<STRUCT_STORAGE_ENTRY> entries;
};

enum : int {
    STORAGE_TABLE_OK = 0,
    STORAGE_TABLE_SHORT = -1,      // the header or an entry record lies past the end of the file
    STORAGE_TABLE_BAD_TAG = -2,
    STORAGE_TABLE_BAD_ENTRY_SIZE = -3,  // above 64 bytes, or 0 with entries
};

// Reads the header and entry records of an open multi-storage file. Entry records shorter than 64
// bytes read as zero beyond their size. Package ranges are not checked here (see CQXImage::Open).
int read_storage_table(FILE *file, uint64_t fileSize, STRUCT_STORAGE_TABLE &table);
