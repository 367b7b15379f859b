// Multi-storage files: the entry table, and SFI over every entry (which opens the packages inside).
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ImageFuzzSupport.hpp"
#include "image/ImageCommands.hpp"
#include "image/StorageFirmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    MemoryFile file(data, size);
    if (!file.ok())
        return 0;
    FILE *stream = fopen(file.path(), "rb");
    if (!stream)
        return 0;
    STRUCT_STORAGE_TABLE table;
    // The table is read from its own stream, which is closed before the displays; the displays
    // take only the path.
    int result = read_storage_table(stream, size, table);
    fclose(stream);
    // Entry -1 runs on every input that opened, whatever the table read returned. Entry displays
    // follow only after STORAGE_TABLE_OK, with indexes capped below 8.
    show_firmware_info(file.path(), -1);
    if (result == STORAGE_TABLE_OK) {
        int count = static_cast<int>(table.entries.size());
        for (int entry = 0; entry <= count && entry < 8; ++entry)
            show_firmware_info(file.path(), entry);
    }
    return 0;
}
