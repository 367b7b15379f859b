/*
 * Builds IDBlock sectors in caller-supplied 512-byte buffers. make_sector0 to make_sector3 each
 * fill one header sector, taking an old sector when given to carry counters and vendor values
 * over. set_sector2_header_crcs hashes sectors 0, 1 and 3, so it runs after they are final.
 * assemble_classic lays the sectors and loader parts into one scrambled image, and
 * append_new_entry builds the new-form image entry by entry. make_spare_data and join_nand_sectors
 * turn sectors into 528-byte NAND wire sectors, and the backup-record functions save and read back
 * sector 3.
 */
#include "device/IDBlockLayout.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"
#include "image/Checksum.hpp"

namespace idblock {

// 1 byte gives 4 sectors, 2048 gives 4, and 2049 gives 8. Zero is handled apart because bytes − 1
// would wrap.
uint32_t unit_sectors(uint32_t bytes) { return bytes == 0 ? 0 : ((bytes - 1) / 2048 + 1) * 4; }

uint16_t reserved_blocks_word(uint16_t lastIdbBlock)
{
    // Rounds lastIdbBlock + 1 down to a multiple of 12, adds 12 and caps the result at 50. Last
    // block 4 gives 0 + 12 = 12; block 40 gives 36 + 12 = 48; block 47 gives 60, capped to 50.
    return static_cast<uint16_t>(std::min((static_cast<unsigned>(lastIdbBlock) + 1) / 12 * 12 + 12, 50u));
}

uint16_t bcd4(unsigned value)
{
    unsigned result = 0;
    // Each decimal digit goes in its own nibble, lowest first, so 2024 becomes 0x2024; digits past
    // the fourth are dropped.
    for (int digit = 0; digit < 4; ++digit, value /= 10)
        result |= (value % 10) << (4 * digit);
    return static_cast<uint16_t>(result);
}

// 7 gives 0x07; 123 keeps 23 and gives 0x23.
uint8_t bcd2(unsigned value) { return static_cast<uint8_t>(bcd4(value % 100)); }

void make_sector0(const Sector0Fields &fields, uint8_t *sector)
{
    std::memset(sector, 0, kSectorBytes);
    put_le32(sector, kSector0Tag);
    // assemble_classic reads this flag back to decide whether the loader parts are scrambled.
    put_le32(sector + 8, fields.rc4 ? 1 : 0);
    put_le16(sector + 12, 4);
    put_le16(sector + 14, 4);
    // Word 508 holds data plus code sectors; assemble_classic and old_idblock_size read it as the
    // loader length. The 16-bit sum wraps above 65535.
    put_le16(sector + 506, fields.dataSectors);
    put_le16(sector + 508, static_cast<uint16_t>(fields.dataSectors + fields.codeSectors));
}

void make_sector1_nand(const Sector1Fields &fields, const uint8_t *oldSector1, uint8_t *sector)
{
    std::memset(sector, 0, kSectorBytes);
    put_le16(sector, reserved_blocks_word(fields.idbBlocks[4]));
    put_le16(sector + 2, fields.sizeWord);
    std::memcpy(sector + 10, kSector1Tag, 4);
    put_le16(sector + 18, bcd4(fields.release.usYear));
    // Month goes in the high byte and day in the low, each as two BCD digits: December 25 gives
    // 0x1225.
    put_le16(sector + 20, static_cast<uint16_t>(bcd2(fields.release.ucMonth) << 8 | bcd2(fields.release.ucDay)));
    put_le16(sector + 22, static_cast<uint16_t>(fields.loaderVersion));
    // Word 24 takes the old sector's loader version from its word 22. Word 26 is a counter raised
    // by one on each rewrite, starting at 1 without an old sector.
    put_le16(sector + 24, oldSector1 ? get_le16(oldSector1 + 22) : 0);
    put_le16(sector + 26, oldSector1 ? static_cast<uint16_t>(get_le16(oldSector1 + 26) + 1) : 1);
    put_le16(sector + 96, fields.rawInfoOffset);
    put_le16(sector + 98, fields.rawInfoSectors);
    // Shifting by 11 multiplies by 2048: 4096 MB gives 8388608.
    put_le32(sector + 484, fields.flashSizeMB << 11);
    sector[489] = fields.accessTime;
    // Block and page sizes are stored doubled: a 128 KB block is stored as 256.
    put_le16(sector + 490, static_cast<uint16_t>(fields.blockSizeKB * 2));
    sector[492] = static_cast<uint8_t>(fields.pageSizeKB * 2);
    sector[493] = fields.eccBits;
    for (int i = 0; i < 5; ++i)
        put_le16(sector + 502 + 2 * i, fields.idbBlocks[i]);
}

void make_sector1_direct(const uint8_t *oldSector1, uint8_t *sector)
{
    std::memset(sector, 0, kSectorBytes);
    // Unlike the NAND form, the first word is a fixed 12, and the counter starts at 0 without an
    // old sector.
    put_le16(sector, 12);
    std::memcpy(sector + 10, kSector1Tag, 4);
    put_le16(sector + 26, oldSector1 ? static_cast<uint16_t>(get_le16(oldSector1 + 26) + 1) : 0);
}

SizeWord size_word(uint8_t deviceType, uint16_t packageSizeField, const uint8_t *oldSector1)
{
    if (deviceType == 0x20 || deviceType == 0x21 || packageSizeField == 0)
        return {};
    // A format is asked for only when an old sector 1's size word is below the package's; without
    // an old sector none is asked for.
    return {packageSizeField, oldSector1 && get_le16(oldSector1 + 2) < packageSizeField};
}

void make_sector2(const Sector2Fields &fields, const uint8_t *oldSector2, uint8_t *sector)
{
    std::memset(sector, 0, kSectorBytes);
    put_le16(sector, 16);
    std::memcpy(sector + 2, fields.chipInfo, 16);
    if (oldSector2)
        std::memcpy(sector + 18, oldSector2 + 18, 473);
    // Copying three bytes includes the terminating zero, so 491..493 hold "VC\0". Likewise "CRC"
    // fills 506..509, leaving 494..501 for the CRCs set later.
    std::memcpy(sector + 491, "VC", 3);
    // An old sector 2's custom offset and size take precedence over the fields.
    put_le16(sector + 502, oldSector2 ? get_le16(oldSector2 + 502) : fields.storedCustomOffset);
    put_le16(sector + 504, oldSector2 ? get_le16(oldSector2 + 504) : fields.storedCustomSize);
    std::memcpy(sector + 506, "CRC", 4);
}

void set_sector2_header_crcs(uint8_t *sector2, const uint8_t *sector0, const uint8_t *sector1, const uint8_t *sector3)
{
    // The CRCs cover the sectors exactly as passed, so any change to sectors 0, 1 or 3 after this
    // call leaves them out of date.
    put_le16(sector2 + 494, Crc16Xmodem(sector0, kSectorBytes));
    put_le16(sector2 + 496, Crc16Xmodem(sector1, kSectorBytes));
    put_le16(sector2 + 510, Crc16Xmodem(sector3, kSectorBytes));
}

void set_sector2_loader_crc(uint8_t *sector2, uint32_t crc) { put_le32(sector2 + 498, crc); }

bool identifier_valid(const uint8_t *sector3)
{
    // The identifier is written as 30 bytes from 468, so this checks that its last two bytes, at
    // 496, are a CRC of its first 28.
    return sector3[467] == 30 && Crc16CcittFalse(sector3 + 468, 28) == get_le16(sector3 + 496);
}

Sector3Result make_sector3(const uint8_t *oldSector3, const uint8_t *backupSector3, const VendorFields &vendor,
                           uint8_t *sector)
{
    std::memset(sector, 0, kSectorBytes);
    bool carried = true;
    // A backup whose first byte is zero counts as absent; carried records whether the sector came
    // from a copy at all.
    if (oldSector3)
        std::memcpy(sector, oldSector3, kSectorBytes);
    else if (backupSector3 && backupSector3[0] != 0)
        std::memcpy(sector, backupSector3, kSectorBytes);
    else
        carried = false;

    Sector3Result result;
    if (vendor.serial) {
        // A serial over 30 bytes returns with ok false, before any vendor value is written, so the
        // sector holds only the carried copy.
        if (vendor.serial->size() > 30)
            return result;
        // The serial is stored as a 16-bit length plus 30 zero-padded bytes, so no byte of a
        // longer old serial remains.
        put_le16(sector, static_cast<uint16_t>(vendor.serial->size()));
        std::memset(sector + 2, 0, 30);
        std::memcpy(sector + 2, vendor.serial->data(), vendor.serial->size());
    }
    // Each vendor field is a length byte followed by its bytes: fieldA puts 6 at 498 and its bytes
    // at 499..504.
    auto put_field = [sector](size_t offset, const uint8_t *bytes, uint8_t length) {
        sector[offset] = length;
        std::memcpy(sector + offset + 1, bytes, length);
    };
    if (vendor.fieldA)
        put_field(498, vendor.fieldA->data(), 6);
    if (vendor.fieldB)
        put_field(505, vendor.fieldB->data(), 6);
    if (vendor.field15)
        put_field(451, vendor.field15->data(), 15);
    // A valid identifier carried from the device or backup is kept. A new one is written only into
    // a fresh sector or over an invalid one, and uidWritten tells which happened.
    if (vendor.identifier && !(carried && identifier_valid(sector))) {
        put_field(467, vendor.identifier->data(), 30);
        result.uidWritten = true;
    }
    result.ok = true;
    return result;
}

void scramble_units(uint8_t *data, size_t bytes)
{
    // For 1300 bytes, the units at 0 and 512 are scrambled, and the last 276 bytes stay plain.
    for (size_t offset = 0; offset + kSectorBytes <= bytes; offset += kSectorBytes)
        Rc4Scramble(data + offset, kSectorBytes);
}

void make_spare_data(const uint8_t *sectors, size_t count, uint8_t *spare)
{
    BchInit();
    uint8_t unit[BCH_SECTOR_BYTES];
    for (size_t i = 0; i < count; ++i) {
        uint8_t *own = spare + i * kSpareBytes;
        own[0] = 0xFF;
        own[1] = 0xFF;
        // Only the first sector's spare carries the marker.
        own[2] = i == 0 ? kFirstSpareMarker : 0xFF;
        std::memcpy(unit, sectors + i * kSectorBytes, kSectorBytes);
        // The BCH code covers the 512 data bytes and the first three spare bytes, so its parity,
        // stored from spare byte 3, also protects the marker.
        std::memcpy(unit + kSectorBytes, own, 3);
        BchEncode(unit, unit);
        std::memcpy(own + 3, unit + BCH_DATA_BYTES, BCH_PARITY_BYTES);
    }
}

void join_nand_sectors(const uint8_t *sectors, const uint8_t *spare, size_t count, uint8_t *wire)
{
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(wire + i * kNandSectorBytes, sectors + i * kSectorBytes, kSectorBytes);
        std::memcpy(wire + i * kNandSectorBytes + kSectorBytes, spare + i * kSpareBytes, kSpareBytes);
    }
}

bool assemble_classic(const ClassicParts &parts, uint8_t *image, size_t imageSectors)
{
    const uint32_t dataSectors = unit_sectors(parts.dataBytes);
    const uint32_t codeSectors = unit_sectors(parts.codeBytes);
    const uint32_t loaderSectors = get_le16(parts.sector0 + 508);
    // Needs the 4 header sectors plus the larger of D + C and word 508. Data of 3000 bytes (8
    // sectors) and code of 5000 bytes (12 sectors), with word 508 at 20, need 24 sectors.
    size_t needed = 4 + static_cast<size_t>(std::max(dataSectors + codeSectors, loaderSectors));
    // The raw copy goes after the loader parts; on them or on the header it would overwrite them.
    if (parts.rawInfo && parts.rawInfoOffset < 4ull + dataSectors + codeSectors)
        return false;
    if (parts.rawInfo)
        needed = std::max<size_t>(needed, static_cast<size_t>(parts.rawInfoOffset) + parts.rawInfoSectors);
    if (needed > imageSectors)
        return false;

    std::memcpy(image, parts.sector0, kSectorBytes);
    std::memcpy(image + kSectorBytes, parts.sector1, kSectorBytes);
    std::memcpy(image + 3 * kSectorBytes, parts.sector3, kSectorBytes);
    uint8_t *data = image + 4 * kSectorBytes;
    // The code part starts after the data part's whole units, matching sector 0's D count, not
    // right after its bytes.
    uint8_t *code = data + static_cast<size_t>(dataSectors) * kSectorBytes;
    std::memcpy(data, parts.data, parts.dataBytes);
    std::memcpy(code, parts.code, parts.codeBytes);
    if (get_le32(parts.sector0 + 8) != 0) {
        scramble_units(data, parts.dataBytes);
        scramble_units(code, parts.codeBytes);
    }
    uint8_t *sector2 = image + 2 * kSectorBytes;
    std::memcpy(sector2, parts.sector2, kSectorBytes);
    // The loader CRC covers word-508 sectors from the data part. It is taken after the parts are
    // scrambled and before sector 2 itself is scrambled.
    set_sector2_loader_crc(sector2, Crc32Boot(data, static_cast<size_t>(loaderSectors) * kSectorBytes));
    // Sectors 0, 2 and 3 are scrambled one by one; sector 1 stays plain.
    Rc4Scramble(image, kSectorBytes);
    Rc4Scramble(sector2, kSectorBytes);
    Rc4Scramble(image + 3 * kSectorBytes, kSectorBytes);
    // The raw copy is placed last and left unscrambled.
    if (parts.rawInfo)
        std::memcpy(image + static_cast<size_t>(parts.rawInfoOffset) * kSectorBytes, parts.rawInfo,
                    static_cast<size_t>(parts.rawInfoSectors) * kSectorBytes);
    return true;
}

void append_new_entry(std::vector<uint8_t> &image, const uint8_t *data, uint32_t bytes, bool rc4)
{
    size_t start = image.size();
    // Grows by whole zero-filled 2048-byte units, so the next entry starts on a unit boundary.
    image.resize(start + static_cast<size_t>(unit_sectors(bytes)) * kSectorBytes, 0);
    if (bytes)  // an empty first entry leaves the image without storage to copy to
        std::memcpy(image.data() + start, data, bytes);
    if (rc4)
        scramble_units(image.data() + start, bytes);
}

void make_backup_record(const uint8_t *sector3, uint16_t customOffset, uint16_t customSize, uint8_t *record1024)
{
    std::memset(record1024, 0, 2 * kSectorBytes);
    // Writes "CRC\0" at 0, sector 3's CRC at 4, the custom offset at 6 and size at 8, and the
    // sector 3 copy in the second 512 bytes; parse_backup_record reads the same offsets.
    std::memcpy(record1024, "CRC", 4);
    put_le16(record1024 + 4, Crc16Xmodem(sector3, kSectorBytes));
    put_le16(record1024 + 6, customOffset);
    put_le16(record1024 + 8, customSize);
    std::memcpy(record1024 + kSectorBytes, sector3, kSectorBytes);
}

std::optional<BackupSector3> parse_backup_record(const uint8_t *first, const uint8_t *second)
{
    BackupSector3 backup;
    if (std::memcmp(first, kSector1Tag, 4) == 0) {
        // The legacy form keeps its own CRC over bytes 0..509 at 510. Its sector 3 has a gap:
        // bytes 0..31 come from offset 4 and 38..511 from offset 36, leaving 32..37 zero.
        backup.crcMismatch = Crc16Xmodem(first, 510) != get_le16(first + 510);
        std::memcpy(backup.sector3, first + 4, 32);
        std::memcpy(backup.sector3 + 38, first + 36, 474);
        // The CRC is computed from the rebuilt sector, since the legacy form stores none for it.
        backup.crc = Crc16Xmodem(backup.sector3, kSectorBytes);
        return backup;
    }
    if (std::memcmp(first, "CRC", 4) == 0) {
        uint16_t stored = get_le16(first + 4);
        backup.crc = Crc16Xmodem(second, kSectorBytes);
        backup.crcMismatch = backup.crc != stored;
        backup.customOffset = get_le16(first + 6);
        backup.customSize = get_le16(first + 8);
        std::memcpy(backup.sector3, second, kSectorBytes);
        return backup;
    }
    return std::nullopt;
}

}  // namespace idblock
