// The bulk device command set: one command block layout, one skeleton, per-command status maps.
#include <cstring>
#include <vector>

#include "base/Config.hpp"
#include "comm/QXUsbComm.hpp"

namespace {

// Both sector commands reject more than 32 sectors. At the default 528-byte size that caps one
// transfer at 32 * 528 = 16896 bytes.
constexpr uint32_t kMaxSectorCount = 32;
// Blocks per erase command. The count is checked before the command block is built, so an
// oversized request never reaches the device.
constexpr uint32_t kMaxEraseBlocks = 16;
// Upper bound for one bad-block test. The reply stays a fixed 64 bytes whatever count is asked
// for.
constexpr uint32_t kMaxBadBlockCount = 512;
// The flash info reply may run from kFlashInfoMin to this many bytes. The caller's buffer must
// hold this many, since the whole span is read in one bulk IN.
constexpr uint32_t kFlashInfoMax = 512;
constexpr uint32_t kFlashInfoMin = 11;

// The status byte 1 maps to the command's failure code; other values pass.
int status_one_to(const STRUCT_CSW &csw, int code) { return csw.bCSWStatus == 1 ? code : ERR_SUCCESS; }

// Commands that move or change storage data fail on any status but 0: a board that answers a read with
// status 2 sent no data worth keeping, and one that answers a write so did not take it.
int any_status_to(const STRUCT_CSW &csw, int code) { return csw.bCSWStatus != 0 ? code : ERR_SUCCESS; }

// The high 16 bits of countAndSize give the bytes per sector, and 0 selects 528. For example,
// 0x02000004 gives size 0x200 = 512 and count 4, so 2048 bytes; 0x00000004 gives 4 * 528 = 2112
// bytes.
uint32_t sector_bytes(uint32_t countAndSize)
{
    uint32_t size = countAndSize >> 16;
    return size == 0 ? 528 : size;
}

}  // namespace

// Uses the resync path, so a status wrapper left over from an earlier command is skipped rather
// than failing the tag check. The counters are filled only when both pointers are given.
int CQXUsbComm::QXU_TestDeviceReady(uint32_t *total, uint32_t *current, uint8_t subCode)
{
    if (!InDownloadMode("QXU_TestDeviceReady"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x00);
    cbw.CBWCB[CB_SUBCODE] = subCode;
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, true);
    if (result != ERR_SUCCESS)
        return result;
    // A busy device reports its progress too, so the counters are taken before the status.
    if (total && current) {
        // The residue field is read as raw bytes in memory order and decoded big-endian. The first
        // two bytes give total and the next two give current, independent of host byte order.
        const uint8_t *residue = reinterpret_cast<const uint8_t *>(&csw.dCSWDataResidue);
        *total = get_be16(residue);
        *current = get_be16(residue + 2);
    }
    // Only status 1 is a failure here. Status 2 or higher comes back as ERR_SUCCESS, with the
    // progress counters already stored.
    return status_one_to(csw, ERR_DEVICE_FAILED);
}

int CQXUsbComm::QXU_ReadFlashID(uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadFlashID"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x01);
    cbw.dCBWDataTransferLength = 5;
    STRUCT_CSW csw;
    // The status byte is not examined. Any CSW that passes the signature and tag check returns
    // success with the 5 ID bytes in buffer.
    return Transact(cbw, DataStage::In, buffer, 5, csw, false);
}

int CQXUsbComm::QXU_TestBadBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t *buffer)
{
    if (!InDownloadMode("QXU_TestBadBlock"))
        return ERR_NOT_ALLOWED_IN_MODE;
    // chipSelect travels in the LUN byte, so it is limited to 0–3. Because blockCount is capped at
    // 512, the 16-bit count field below never truncates it.
    if (blockCount > kMaxBadBlockCount || chipSelect > 3)
        return ERR_OUT_OF_RANGE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x03);
    cbw.dCBWDataTransferLength = 64;
    cbw.bCBWLUN = chipSelect;
    put_be32(&cbw.CBWCB[CB_ADDRESS], firstBlock);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(blockCount));
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::In, buffer, 64, csw, false);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_2);
}

int CQXUsbComm::QXU_ReadSector(uint32_t sector, uint32_t countAndSize, uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadSector"))
        return ERR_NOT_ALLOWED_IN_MODE;
    // The low 16 bits are the sector count. With a count of 0 the data stage length is 0.
    uint32_t count = countAndSize & 0xFFFF;
    if (count > kMaxSectorCount)
        return ERR_OUT_OF_RANGE;
    // At most 32 * 65535 bytes, which fits in 32 bits, so the product cannot wrap.
    uint32_t length = count * sector_bytes(countAndSize);
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x04);
    cbw.dCBWDataTransferLength = length;
    put_be32(&cbw.CBWCB[CB_ADDRESS], sector);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(count));
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::In, buffer, length, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_WriteSector(uint32_t sector, uint32_t countAndSize, const uint8_t *buffer)
{
    if (!InDownloadMode("QXU_WriteSector"))
        return ERR_NOT_ALLOWED_IN_MODE;
    uint32_t count = countAndSize & 0xFFFF;
    if (count > kMaxSectorCount)
        return ERR_OUT_OF_RANGE;
    uint32_t length = count * sector_bytes(countAndSize);
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x05);
    cbw.dCBWDataTransferLength = length;
    put_be32(&cbw.CBWCB[CB_ADDRESS], sector);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(count));
    STRUCT_CSW csw;
    // Transact takes one non-const pointer for both directions, hence the cast on the caller's
    // const data.
    int result = Transact(cbw, DataStage::Out, const_cast<uint8_t *>(buffer), length, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_EraseBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, uint8_t eraseOpcode)
{
    if (!InDownloadMode("QXU_EraseBlock"))
        return ERR_NOT_ALLOWED_IN_MODE;
    if (blockCount > kMaxEraseBlocks)
        return ERR_OUT_OF_RANGE;
    STRUCT_CBW cbw;
    // The caller picks the erase opcode, and it becomes the command byte. The rest of the block
    // uses the same address and count layout as the sector commands.
    BuildCBW(cbw, eraseOpcode);
    cbw.bCBWLUN = chipSelect;
    put_be32(&cbw.CBWCB[CB_ADDRESS], firstBlock);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(blockCount));
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_2);
}

int CQXUsbComm::QXU_ReadLBA(uint32_t lba, uint32_t count, uint8_t *buffer, uint8_t subCode)
{
    if (!InDownloadMode("QXU_ReadLBA"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x14);
    // Unlike the sector commands, count is not range-checked. The 16-bit count field and the data
    // stage use only its low 16 bits.
    cbw.dCBWDataTransferLength = count * SECTOR_SIZE;
    cbw.CBWCB[CB_SUBCODE] = subCode;
    put_be32(&cbw.CBWCB[CB_ADDRESS], lba);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(count));
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::In, buffer, (count & 0xFFFF) * SECTOR_SIZE, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_WriteLBA(uint32_t lba, uint32_t count, const uint8_t *buffer, uint8_t subCode)
{
    if (!InDownloadMode("QXU_WriteLBA"))
        return ERR_NOT_ALLOWED_IN_MODE;
    uint32_t length = count * SECTOR_SIZE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x15);
    cbw.dCBWDataTransferLength = length;
    cbw.CBWCB[CB_SUBCODE] = subCode;
    put_be32(&cbw.CBWCB[CB_ADDRESS], lba);
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(count));
    // With the lbaParity setting on, the command block grows to 13 bytes. A word computed over the
    // whole outgoing buffer is appended, written little-endian unlike the other fields.
    if (process_settings().lbaParity) {
        cbw.bCBWCBLength = 13;
        put_le32(&cbw.CBWCB[CB_PARITY], lba_parity_word(buffer, length));
    }
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::Out, const_cast<uint8_t *>(buffer), length, csw, false);
    if (result != ERR_SUCCESS)
        return result;
    // Status 2 is checked before the general test so callers get ERR_DEVICE_FAILED_4 for it. Every
    // other nonzero status gives ERR_DEVICE_FAILED_3.
    if (csw.bCSWStatus == 2)
        return ERR_DEVICE_FAILED_4;
    return any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_WriteSDRam(uint32_t length, const uint8_t *buffer)
{
    if (!InDownloadMode("QXU_WriteSDRam"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x18);
    cbw.dCBWDataTransferLength = length;
    cbw.CBWCB[CB_SUBCODE] = 0xAA;
    // The count field carries the byte length truncated to 16 bits, and the data stage sends only
    // length & 0xFFFF bytes. For example, 0x10010 sends 16 bytes.
    put_be16(&cbw.CBWCB[CB_COUNT], static_cast<uint16_t>(length));
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::Out, const_cast<uint8_t *>(buffer), length & 0xFFFF, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_RunSDRam()
{
    if (!InDownloadMode("QXU_RunSDRam"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x19);
    // Same 0xAA subcode as QXU_WriteSDRam. There is no data stage, and only status 1 fails.
    cbw.CBWCB[CB_SUBCODE] = 0xAA;
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_3);
}

// Built by hand instead of through Transact because the reply length varies. The CBW announces 11
// bytes, but one bulk IN of up to 512 is read and any short transfer of at least 11 bytes is
// accepted.
int CQXUsbComm::QXU_ReadFlashInfo(uint8_t *buffer, uint32_t *length)
{
    if (!InDownloadMode("QXU_ReadFlashInfo"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x1A);
    cbw.dCBWDataTransferLength = kFlashInfoMin;
    if (!QXU_Write(&cbw, CBW_BYTES))
        return ERR_CMD_OR_DATA_OUT;
    uint32_t got = QXU_Read_EX(buffer, kFlashInfoMax);
    if (got < kFlashInfoMin)
        return ERR_DATA_IN_OR_STATUS;
    // The received length is stored before the status wrapper is read, so *length can be set even
    // when the call then fails.
    if (length)
        *length = got;
    STRUCT_CSW csw;
    if (!QXU_Read(&csw, CSW_BYTES))
        return ERR_DATA_IN_OR_STATUS;
    if (!CswAnswers(cbw, csw))
        return ERR_CSW_WRONG;
    // Byte 6 can pack two values: a nonzero high nibble moves to byte 11 and the low nibble stays
    // in byte 6. Otherwise byte 6 is copied to byte 11 unchanged. For example, 0x25 gives byte 6 =
    // 5 and byte 11 = 2, while 0x04 gives 4 in both.
    uint8_t pageByte = buffer[6];
    if (pageByte >> 4) {
        buffer[11] = pageByte >> 4;
        buffer[6] = pageByte & 0x0F;
    } else {
        buffer[11] = pageByte;
    }
    return ERR_SUCCESS;
}

int CQXUsbComm::QXU_ReadChipInfo(uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadChipInfo"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x1B);
    cbw.dCBWDataTransferLength = 16;
    STRUCT_CSW csw;
    // A 16-byte reply is returned. As with the flash ID, the status byte is not examined.
    return Transact(cbw, DataStage::In, buffer, 16, csw, false);
}

int CQXUsbComm::QXU_WriteNewEfuse(uint16_t offset, uint16_t length, const uint8_t *buffer, uint8_t mode)
{
    // The efuse commands check only for mask ROM, not the loader mode that InDownloadMode also
    // accepts.
    if (m_device.usbType != QXUSB_MASKROM) {
        Log("Error:QXU_WriteNewEfuse failed,device not support");
        return ERR_NOT_ALLOWED_IN_MODE;
    }
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x23);
    cbw.dCBWDataTransferLength = length;
    cbw.CBWCB[CB_SUBCODE] = mode;
    // Mode 0 writes offset as a 16-bit field at CB_EFUSE_OFFSET. Any other mode widens it into the
    // 32-bit address field.
    if (mode == 0)
        put_be16(&cbw.CBWCB[CB_EFUSE_OFFSET], offset);
    else
        put_be32(&cbw.CBWCB[CB_ADDRESS], offset);
    put_be16(&cbw.CBWCB[CB_COUNT], length);
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::Out, const_cast<uint8_t *>(buffer), length, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_ReadNewEfuse(uint16_t offset, uint16_t length, uint8_t *buffer, uint8_t mode)
{
    if (m_device.usbType != QXUSB_MASKROM) {
        Log("Error:QXU_ReadNewEfuse failed,device not support");
        return ERR_NOT_ALLOWED_IN_MODE;
    }
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x24);
    cbw.CBWCB[CB_SUBCODE] = mode;
    STRUCT_CSW csw;
    // Has no data stage, and offset and length are unused. Status 0 or 1 is written to buffer[0]
    // as the answer, so buffer needs one byte; status 2 or higher is a failure.
    if (mode == 2) {  // secure-mode query: the answer is the status itself
        int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
        if (result != ERR_SUCCESS)
            return result;
        if (csw.bCSWStatus > 1)
            return ERR_DEVICE_FAILED_3;
        buffer[0] = csw.bCSWStatus;
        return ERR_SUCCESS;
    }
    cbw.dCBWDataTransferLength = length;
    // Only nonzero modes place the offset in the command block on a read.
    if (mode != 0)
        put_be32(&cbw.CBWCB[CB_ADDRESS], offset);
    put_be16(&cbw.CBWCB[CB_COUNT], length);
    int result = Transact(cbw, DataStage::In, buffer, length, csw, false);
    if (result != ERR_SUCCESS)
        return result;
    return csw.bCSWStatus != 0 ? ERR_DEVICE_FAILED_3 : ERR_SUCCESS;
}

int CQXUsbComm::QXU_EraseLBA(uint32_t lba, uint16_t count)
{
    if (!InDownloadMode("QXU_EraseLBA"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x25);
    put_be32(&cbw.CBWCB[CB_ADDRESS], lba);
    // count is already 16 bits, so the count field holds it without truncation.
    put_be16(&cbw.CBWCB[CB_COUNT], count);
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_ReadComData(uint8_t *buffer, uint16_t count)
{
    if (!InDownloadMode("QXU_ReadComData"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x28);
    // The data length field stays 0 although count sectors come back.
    put_be16(&cbw.CBWCB[CB_COUNT], count);
    STRUCT_CSW csw;
    // Widened to 32 bits before multiplying, so the byte count follows the full 16-bit sector
    // count.
    int result = Transact(cbw, DataStage::In, buffer, static_cast<uint32_t>(count) * SECTOR_SIZE, csw, false);
    return result != ERR_SUCCESS ? result : any_status_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_SwitchStorage(uint8_t storageCode)
{
    if (!InDownloadMode("QXU_SwitchStorage"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x2A);
    // The storage code travels in the subcode byte. There is no data stage, and only status 1
    // fails.
    cbw.CBWCB[CB_SUBCODE] = storageCode;
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_ReadStorageList(uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadStorageList"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x2B);
    cbw.dCBWDataTransferLength = 4;
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::In, buffer, 4, csw, false);
    if (result != ERR_SUCCESS)
        return result;
    // Any nonzero status fails, and it maps to ERR_DEVICE_FAILED rather than the _3 code used by
    // the other data commands.
    return csw.bCSWStatus != 0 ? ERR_DEVICE_FAILED : ERR_SUCCESS;
}

int CQXUsbComm::QXU_ReadOtpChip(uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadOtpChip"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0x2C);
    cbw.dCBWDataTransferLength = 32;
    STRUCT_CSW csw;
    // A 32-byte reply is returned, with the status byte not examined.
    return Transact(cbw, DataStage::In, buffer, 32, csw, false);
}

int CQXUsbComm::QXU_ReadCapability(uint8_t *buffer)
{
    if (!InDownloadMode("QXU_ReadCapability"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0xAA);
    cbw.dCBWDataTransferLength = 8;
    if (!QXU_Write(&cbw, CBW_BYTES))
        return ERR_CMD_OR_DATA_OUT;
    // The reply is read into a CSW-sized scratch buffer and exactly 8 bytes are required. A longer
    // answer is rejected as a wrong length, and only the 8 bytes reach the caller's buffer.
    uint8_t reply[CSW_BYTES] = {0};
    if (QXU_Read_EX(reply, sizeof(reply)) != 8)
        return ERR_DATA_IN_OR_STATUS;
    memcpy(buffer, reply, 8);
    STRUCT_CSW csw;
    if (!QXU_Read(&csw, CSW_BYTES))
        return ERR_DATA_IN_OR_STATUS;
    return CswAnswers(cbw, csw) ? ERR_SUCCESS : ERR_CSW_WRONG;
}

int CQXUsbComm::QXU_SwitchUsb3(const char *text)
{
    if (!InDownloadMode("QXU_SwitchUsb3"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0xBB);
    // Up to 8 characters are copied from CBWCB[1] without a terminator. A null or empty text
    // leaves those bytes as BuildCBW set them.
    size_t length = text ? strnlen(text, 8) : 0;
    if (length)
        memcpy(&cbw.CBWCB[1], text, length);
    STRUCT_CSW csw;
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, false);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_3);
}

int CQXUsbComm::QXU_ResetDevice(uint8_t subCode)
{
    if (!InDownloadMode("QXU_ResetDevice"))
        return ERR_NOT_ALLOWED_IN_MODE;
    STRUCT_CBW cbw;
    BuildCBW(cbw, 0xFF);
    cbw.CBWCB[CB_SUBCODE] = subCode;
    STRUCT_CSW csw;
    // Uses the resync path like QXU_TestDeviceReady, so a stale status wrapper is skipped. Only
    // status 1 fails.
    int result = Transact(cbw, DataStage::None, nullptr, 0, csw, true);
    return result != ERR_SUCCESS ? result : status_one_to(csw, ERR_DEVICE_FAILED_3);
}
