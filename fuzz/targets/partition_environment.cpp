// Environment block read back from a device: NUL-terminated KEY=VALUE strings after 4 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "partition/DeviceTables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy so that any read past the end is caught.
    std::vector<unsigned char> buffer(data, data + size);
    std::vector<STRUCT_PARAM_ITEM> partitions;
    ReadEnvironmentPartitions(buffer.data(), buffer.size(), partitions);
    for (const auto &item : partitions)
        if (strnlen(item.name, sizeof(item.name)) == sizeof(item.name))
            abort();
    DeviceTableScan scan;
    ScanDeviceTable(buffer.data(), buffer.size(), 1, partitions, scan);
    return 0;
}
