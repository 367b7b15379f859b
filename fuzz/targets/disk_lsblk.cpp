// lsblk listings as the disk module parses them: rows, fields and \xHH escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disk/QXDisk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const LsblkRow &row : parse_lsblk_rows(text)) {
        // A row always carries a name and a parsed major:minor within the ID scheme.
        if (row.name.empty() || row.major < 0 || row.minor < 0 || row.fifth.find('\\') != std::string::npos)
            abort();
    }
    for (const std::string &field : split_lsblk_fields(text))
        if (field.empty() || field.find(' ') != std::string::npos)
            abort();
    if (decode_lsblk_escapes(text).size() > text.size())
        abort();
    return 0;
}
