// GPT read back from a device. The first byte picks the logical sector size; the rest is laid
// over the header and entry array of the sectors read at LBA 0. The raw input is also scanned
// as a whole buffer of whatever length it has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "partition/DeviceTables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const uint32_t sizes[] = {1, 2, 4, 8, 3, 16, 32, 55};
    const uint32_t L = sizes[data[0] % 8];
    std::vector<unsigned char> buffer(PartitionProbeSectors(L) * 512, 0);
    const size_t header = L * 512;
    memcpy(buffer.data() + header, "EFI PART", 8);
    const size_t room = buffer.size() - header - 8;
    memcpy(buffer.data() + header + 8, data + 1, std::min(size - 1, room));
    std::vector<STRUCT_PARAM_ITEM> partitions;
    if (!ReadGptPartitions(buffer.data(), buffer.size(), L, partitions) ||
        partitions.size() > (buffer.size() - 2 * header) / 128)
        abort();
    for (const auto &item : partitions)
        if (strnlen(item.name, sizeof(item.name)) == sizeof(item.name))
            abort();

    std::vector<unsigned char> raw(data + 1, data + size);
    DeviceTableScan scan;
    ScanDeviceTable(raw.data(), raw.size(), L, partitions, scan);
    return 0;
}
