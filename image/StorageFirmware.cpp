#include "image/StorageFirmware.hpp"

#include <cstring>

int read_storage_table(FILE *file, uint64_t fileSize, STRUCT_STORAGE_TABLE &table)
{
    table = STRUCT_STORAGE_TABLE{};
    STRUCT_STORAGE_FILE_HEADER header;
    if (fileSize < sizeof(header) || fseeko(file, 0, SEEK_SET) != 0 || fread(&header, 1, sizeof(header), file) != sizeof(header))
        return STORAGE_TABLE_SHORT;
    if (std::memcmp(header.tag, "SSFW", 4) != 0)
        return STORAGE_TABLE_BAD_TAG;
    // A zero record size cannot describe a package and would let any count through the size check.
    if (header.entrySize > sizeof(STRUCT_STORAGE_ENTRY_RECORD) || (header.entrySize == 0 && header.entryCount != 0))
        return STORAGE_TABLE_BAD_ENTRY_SIZE;
    // The records must all lie inside the file, which also bounds what the count can make us allocate.
    if (uint64_t(header.entrySize) * header.entryCount > fileSize - sizeof(header))
        return STORAGE_TABLE_SHORT;
    table.entrySize = header.entrySize;
    table.entries.reserve(header.entryCount);
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        STRUCT_STORAGE_ENTRY_RECORD record{};
        if (fread(&record, 1, header.entrySize, file) != header.entrySize)
            return STORAGE_TABLE_SHORT;
        STRUCT_STORAGE_ENTRY entry;
        entry.offset = record.offset;
        entry.size = record.size;
        entry.storage = record.storage;
        entry.name.assign(record.name, strnlen(record.name, sizeof(record.name)));
        table.entries.push_back(entry);
    }
    return STORAGE_TABLE_OK;
}
