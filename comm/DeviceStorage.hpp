// Storage selection on an open transport: the storage words and the upgrade flows share it.
#pragma once
#include <cstdint>

class CQXComm;

// The current storage mask; false when the capability or the storage list cannot be read, or the
// board cannot list its storages.
bool get_device_storage(CQXComm &comm, unsigned char *capability, uint32_t &mask);
bool switch_device_storage(CQXComm &comm, uint32_t code);
