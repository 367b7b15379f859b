// The serial-number item of the loader's vendor storage, as SN writes it and RSN reads it: one item
// (ID 1, its size, the text from byte 8) through the vendor-storage LBA. SN, RSN and the serial step
// of UF share it.
#pragma once
#include <cstdint>
#include <string>

class CQXComm;

// The longest serial number the item holds: RSN refuses a longer one.
constexpr uint16_t kVendorSerialMaxLength = 60;

// The transport's result (0: written).
int write_vendor_serial(CQXComm &comm, const std::string &serial);
// The transport's result; on 0, *size is the item's size as the board answers it and *serial its text
// up to the first zero byte (the whole of it when the size is within the limit).
int read_vendor_serial(CQXComm &comm, std::string *serial, uint16_t *size);
