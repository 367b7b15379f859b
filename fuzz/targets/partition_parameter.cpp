// Parameter text: the partition list, every directive reader and the GPT built from the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "partition/DeviceTables.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every reader gets the same text. Only the list, diskSize, guids and grow feed the build
    // below; the other results are just produced.
    std::string_view text = ParameterText(data, size);
    std::vector<STRUCT_PARAM_ITEM> partitions;
    parse_parameter(text, partitions);
    std::string name;
    uint32_t offset = 0, length = 0;
    parse_parameter_item(text, name, offset, length);
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(text, guids);
    bool growAlign = false;
    // grow stays empty unless the grow-align directive is read, so BuildGpt sees no value rather
    // than false.
    std::optional<bool> grow;
    if (GetParameterGrowAlign(text, growAlign))
        grow = growAlign;
    const uint32_t diskSize = GetParameterDiskSize(text);
    GetParameterGptFlag(text);
    uint32_t address = 0;
    GetParameterPartAddress(text, address);
    std::string overlapped;
    CheckPartitionOverlap(partitions, overlapped);

    // The table built from the list reads back with the same names and first sectors.
    std::vector<unsigned char> table(GetGptGeometry(diskSize, 1).masterBytes);
    // The buffer is the master part's size for diskSize at logical sector size 1.
    if (BuildGpt(table.data(), table.size(), partitions, guids, diskSize, 1, grow)) {
        std::vector<STRUCT_PARAM_ITEM> read;
        // The built table must read back with one entry per list item, in the same order, with the
        // same names and first sectors.
        if (!ReadGptPartitions(table.data(), table.size(), 1, read) || read.size() != partitions.size())
            abort();
        for (size_t i = 0; i < read.size(); ++i)
            if (strcmp(read[i].name, partitions[i].name) != 0 || read[i].offset != partitions[i].offset)
                abort();
    } else if (partitions.size() <= GPT_ENTRY_COUNT) {
        // A failed build is accepted only when the list holds more entries than GPT_ENTRY_COUNT.
        abort();
    }
    return 0;
}
