/*
 * Writes and reads the serial-number item at the vendor-storage LBA. The item is an 8-byte header,
 * with the item ID at byte 0 and the text length at byte 4 (both little-endian), followed by the
 * text.
 */
#include "comm/VendorSerial.hpp"

#include <cstring>
#include <vector>

#include "QXTypes.hpp"
#include "base/ByteOrder.hpp"
#include "comm/QXComm.hpp"

namespace {

constexpr uint32_t kVendorStorageLba = 0xFFF00001;
constexpr uint16_t kSerialItemId = 1;
constexpr size_t kItemHeaderBytes = 8;

}  // namespace

int write_vendor_serial(CQXComm &comm, const std::string &serial)
{
    size_t length = serial.size();
    // (length + 7) rounded down to whole sectors plus one more sector is always larger than length
    // + 7, so the header and text fit, and the rest stays zero.
    std::vector<uint8_t> item(((length + 7) / SECTOR_SIZE) * SECTOR_SIZE + SECTOR_SIZE, 0);
    put_le16(&item[0], kSerialItemId);
    put_le16(&item[4], static_cast<uint16_t>(length));
    memcpy(&item[kItemHeaderBytes], serial.data(), length);
    return comm.QXU_WriteLBA(kVendorStorageLba, static_cast<uint32_t>(item.size() / SECTOR_SIZE), item.data(), 0);
}

int read_vendor_serial(CQXComm &comm, std::string *serial, uint16_t *size)
{
    uint8_t sector[SECTOR_SIZE + 1] = {0};  // one spare zero ends the text
    put_le16(&sector[0], kSerialItemId);
    put_le16(&sector[4], SECTOR_SIZE);
    int result = comm.QXU_ReadLBA(kVendorStorageLba, 1, sector, 0);
    if (result != 0)
        return result;
    *size = static_cast<uint16_t>(sector[4] | (sector[5] << 8));
    *serial = reinterpret_cast<const char *>(&sector[kItemHeaderBytes]);
    return 0;
}
