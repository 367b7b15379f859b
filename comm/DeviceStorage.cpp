/*
 * Reads which storages the board offers and selects one over an open CQXComm. get_device_storage
 * needs a readable capability with bit 0x02 set in its second byte. It then reads the four-byte
 * storage list, retrying only a device failure, up to three tries one second apart.
 * switch_device_storage maps a storage code to its index before switching. Both functions log
 * failures and return false.
 */
#include "comm/DeviceStorage.hpp"

#include "base/ByteOrder.hpp"
#include "base/HostServices.hpp"
#include "base/Storage.hpp"
#include "comm/QXComm.hpp"
#include "log/QXLog.hpp"

bool get_device_storage(CQXComm &comm, unsigned char *capability, uint32_t &mask)
{
    int result = comm.QXU_ReadCapability(capability);
    if (result != 0) {
        QX_LOG("Error:%s-->QXU_ReadCapability failed,err=%d", "get_device_storage", result);
        return false;
    }
    // Without this bit the function returns false with no log, and mask stays unchanged.
    if (!(capability[1] & 0x02))
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        unsigned char list[4] = {0};
        result = comm.QXU_ReadStorageList(list);
        if (result == 0) {
            // The list's four bytes are a little-endian mask, so 01 00 00 00 gives 1.
            mask = get_le32(list);
            return true;
        }
        if (result != ERR_DEVICE_FAILED) {
            QX_LOG("Error:%s-->QXU_ReadStorageList failed,err=%d", "get_device_storage", result);
            return false;
        }
        // Waiting after the last try would only delay the failure.
        if (attempt < 2)
            sleep_ms(1000);
    }
    return false;
}

bool switch_device_storage(CQXComm &comm, uint32_t code)
{
    int index = storage_code_to_index(code);
    if (index == -1) {
        QX_LOG("Error:%s-->switch_device_storage invalid storage,storage=0x%x", "switch_device_storage", code);
        return false;
    }
    int result = comm.QXU_SwitchStorage(static_cast<uint8_t>(index));
    if (result != 0) {
        QX_LOG("Error:%s-->QXU_SwitchStorage failed,err=%d", "switch_device_storage", result);
        return false;
    }
    return true;
}
