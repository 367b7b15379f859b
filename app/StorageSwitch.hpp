// Storage selection on an open transport, shared with the upgrade flows.
#pragma once
#include <cstdint>

class CQXComm;

bool get_device_storage(CQXComm &comm, unsigned char *capability, uint32_t &mask);
bool switch_device_storage(CQXComm &comm, uint32_t code);
