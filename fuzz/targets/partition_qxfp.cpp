// QXFP table read back from a device: header fields in sector 0, entries wherever they claim.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "partition/DeviceTables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> buffer(data, data + size);
    if (buffer.size() >= 4)
        memcpy(buffer.data(), "QXFP", 4);
    std::vector<STRUCT_PARAM_ITEM> partitions;
    ReadQxfpPartitions(buffer.data(), buffer.size(), partitions);
    if (partitions.size() > buffer.size() / 44)
        abort();
    for (const auto &item : partitions)
        if (strnlen(item.name, sizeof(item.name)) == sizeof(item.name))
            abort();
    DeviceTableScan scan;
    ScanDeviceTable(buffer.data(), buffer.size(), 1, partitions, scan);
    return 0;
}
