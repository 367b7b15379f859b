// Reading a device's partition list back over USB: the PARM block and the tables at LBA 0.
#pragma once
#include <cstdint>
#include <vector>

#include "QXTypes.hpp"
#include "partition/DeviceTables.hpp"

// With length 0xFFFFFFFF on entry only the block's text length is stored (block may be null);
// otherwise the text is copied into block, which holds at least length bytes.
bool get_parameter_loader(const STRUCT_QXUSB_DEVICE &device, unsigned char *block, uint32_t &length, bool at8192);
bool get_parameter_device(const STRUCT_QXUSB_DEVICE &device, std::vector<STRUCT_PARAM_ITEM> &partitions, bool &gpt,
                          bool &env, bool &mcu,
                          std::vector<GptEntryGuids> *guids = nullptr);
