// Partition tables read back from a device, given the sectors read at LBA 0: a GPT, a PARM
// block, a QXFP table or an environment block. Every reader stays inside the buffer it is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "QXTypes.hpp"

enum class DeviceTableKind { Gpt, Parm, Qxfp, Environment, None };

// 512-byte sectors to read at LBA 0 for a logical sector of lbaSize sectors (34 for 1).
uint32_t PartitionProbeSectors(uint32_t lbaSize);

// Recognises the table: "EFI PART" at sector lbaSize, else by the first 4 bytes of sector 0.
DeviceTableKind DetectDeviceTable(const unsigned char *buffer, size_t length, uint32_t lbaSize);

// The two GUIDs of a GPT entry, as stored (mixed-endian).
struct GptEntryGuids {
    unsigned char type[16];
    unsigned char unique[16];
};
// Entries of the GPT whose header is in logical sector 1; false when the header is not inside
// the buffer. Names longer than 31 characters are cut to 31. guids, when given, gets each entry's.
bool ReadGptPartitions(const unsigned char *buffer, size_t length, uint32_t lbaSize,
                       std::vector<STRUCT_PARAM_ITEM> &partitions, std::vector<GptEntryGuids> *guids = nullptr);
// Entries of a QXFP table in sector 0; entries reaching past the buffer end the table.
void ReadQxfpPartitions(const unsigned char *buffer, size_t length, std::vector<STRUCT_PARAM_ITEM> &partitions);
// The mtdparts/blkdevparts strings of an environment block; true when such a key was seen.
bool ReadEnvironmentPartitions(const unsigned char *buffer, size_t length,
                               std::vector<STRUCT_PARAM_ITEM> &partitions);

// The host-side half of reading a device's partition list: what was found at LBA 0, the list
// when it came from there, and otherwise where the PARM block must be read.
struct DeviceTableScan {
    bool gpt = false;
    bool env = false;
    bool mcu = false;
    bool needParameter = false;  // the list comes from the PARM block at parameterLba
    uint32_t parameterLba = 0;
    std::vector<GptEntryGuids> guids;  // a GPT's, entry by entry
};
// False only when a GPT was found but could not be read.
bool ScanDeviceTable(const unsigned char *buffer, size_t length, uint32_t lbaSize,
                     std::vector<STRUCT_PARAM_ITEM> &partitions, DeviceTableScan &scan);
