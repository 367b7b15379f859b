// The IDBlock's sectors, byte for byte: what the boot ROM reads on flash. Pure functions over buffers, so
// the device object only gathers their inputs and each layout is written (and tested) once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "QXTypes.hpp"

namespace idblock {

inline constexpr size_t kSectorBytes = 512;
inline constexpr size_t kSpareBytes = 16;
inline constexpr size_t kNandSectorBytes = kSectorBytes + kSpareBytes;
inline constexpr uint32_t kSector0Tag = 0x0FF0AA55;
inline constexpr char kSector1Tag[4] = {'Q', 'X', '2', '8'};
inline constexpr uint8_t kFirstSpareMarker = 0x69;

// Loader parts occupy whole 2048-byte units: 0 bytes → 0 sectors, else ((bytes − 1) / 2048 + 1) × 4.
uint32_t unit_sectors(uint32_t bytes);
// The reserved-block word of the NAND sector 1, from the last IDBlock block.
uint16_t reserved_blocks_word(uint16_t lastIdbBlock);
// The four (two) low decimal digits as BCD.
uint16_t bcd4(unsigned value);
uint8_t bcd2(unsigned value);

struct Sector0Fields {
    bool rc4 = false;
    uint16_t dataSectors = 0;  // D
    uint16_t codeSectors = 0;  // C
};
void make_sector0(const Sector0Fields &fields, uint8_t *sector);

struct Sector1Fields {
    uint16_t idbBlocks[5] = {};
    uint16_t sizeWord = 0;
    STRUCT_QXTIME release{};
    uint32_t loaderVersion = 0;
    uint16_t rawInfoOffset = 0;   // R, 0 without a raw flash-information copy
    uint16_t rawInfoSectors = 0;  // L
    uint32_t flashSizeMB = 0;
    uint8_t accessTime = 0;
    uint16_t blockSizeKB = 0;
    uint8_t pageSizeKB = 0;
    uint8_t eccBits = 0;
};
// oldSector1 may be null (no IDBlock on the device yet).
void make_sector1_nand(const Sector1Fields &fields, const uint8_t *oldSector1, uint8_t *sector);
void make_sector1_direct(const uint8_t *oldSector1, uint8_t *sector);

// The size word of the NAND sector 1 and whether the device must be low-level formatted after the IDBlock
// (the package asks for a larger size than the old IDBlock held).
struct SizeWord {
    uint16_t value = 0;
    bool formatAfter = false;
};
SizeWord size_word(uint8_t deviceType, uint16_t packageSizeField, const uint8_t *oldSector1);

struct Sector2Fields {
    uint8_t chipInfo[16] = {};
    uint16_t storedCustomOffset = 0;  // used without an old sector 2
    uint16_t storedCustomSize = 0;
};
// The CRC fields stay zero; set_sector2_checksums fills them once the other sectors are final.
void make_sector2(const Sector2Fields &fields, const uint8_t *oldSector2, uint8_t *sector);
void set_sector2_header_crcs(uint8_t *sector2, const uint8_t *sector0, const uint8_t *sector1, const uint8_t *sector3);
void set_sector2_loader_crc(uint8_t *sector2, uint32_t crc);

// The vendor values a rewrite may set; an unset value is carried over.
struct VendorFields {
    std::optional<std::string> serial;  // at most 30 bytes
    std::optional<std::array<uint8_t, 6>> fieldA;
    std::optional<std::array<uint8_t, 6>> fieldB;
    std::optional<std::array<uint8_t, 15>> field15;
    std::optional<std::array<uint8_t, 30>> identifier;
};
struct Sector3Result {
    bool ok = false;           // false: the serial is longer than 30 bytes
    bool uidWritten = false;   // the identifier was (re)written
};
// Starts from the old sector 3, else from the backup when its first byte is set, else zeros.
Sector3Result make_sector3(const uint8_t *oldSector3, const uint8_t *backupSector3, const VendorFields &vendor,
                           uint8_t *sector);
// The identifier field holds a length of 30 and its own CRC.
bool identifier_valid(const uint8_t *sector3);

// Scrambles whole 512-byte units one key stream each; a final partial unit stays plain.
void scramble_units(uint8_t *data, size_t bytes);

// 16 spare bytes per 512-byte sector: 0xFF 0xFF, the first-sector marker, 13 BCH parity bytes over the data and
// the first three spare bytes. The spare buffer comes pre-filled with 0xFF.
void make_spare_data(const uint8_t *sectors, size_t count, uint8_t *spare);
// Interleaves data and spare into 528-byte wire sectors.
void join_nand_sectors(const uint8_t *sectors, const uint8_t *spare, size_t count, uint8_t *wire);

// The classic IDBlock from its built sectors and the loader parts: header sectors 0, 2 and 3 scrambled,
// the parts scrambled in whole units when sector 0 asks for it, sector 2's loader CRC over D + C sectors,
// the raw flash-information copy at its offset. image holds idbSectors × 512 zeroed bytes.
struct ClassicParts {
    const uint8_t *sector0 = nullptr, *sector1 = nullptr, *sector2 = nullptr, *sector3 = nullptr;
    const uint8_t *data = nullptr;  // "FlashData", dataBytes long
    uint32_t dataBytes = 0;
    const uint8_t *code = nullptr;  // "FlashBoot", codeBytes long
    uint32_t codeBytes = 0;
    const uint8_t *rawInfo = nullptr;  // optional: rawInfoSectors × 512 bytes placed at sector rawInfoOffset
    uint32_t rawInfoOffset = 0;
    uint32_t rawInfoSectors = 0;
};
// False when the parts do not fit in imageSectors, or the raw copy would lie on the header or the loader.
bool assemble_classic(const ClassicParts &parts, uint8_t *image, size_t imageSectors);

// Appends a loader entry to the new-form IDBlock: scrambled in whole units when asked, padded to 2048 bytes.
void append_new_entry(std::vector<uint8_t> &image, const uint8_t *data, uint32_t bytes, bool rc4);

// The two-sector "CRC" record that keeps sector 3 while the IDBlock is rewritten.
struct BackupSector3 {
    uint8_t sector3[kSectorBytes] = {};
    uint16_t crc = 0;  // Crc16Xmodem of sector3
    uint16_t customOffset = 0;
    uint16_t customSize = 0;
    bool crcMismatch = false;  // the stored CRC did not match; crc holds the computed one
};
void make_backup_record(const uint8_t *sector3, uint16_t customOffset, uint16_t customSize, uint8_t *record1024);
// Reads a "CRC" record (two sectors) or a legacy "QX28" record (one sector); nullopt for neither.
std::optional<BackupSector3> parse_backup_record(const uint8_t *first, const uint8_t *second);

}  // namespace idblock
