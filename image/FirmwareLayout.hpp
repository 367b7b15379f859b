// Byte layouts of loader files, firmware packages and multi-storage files, written once and shared by
// the readers and the package builder. All fields are little-endian; the host is little-endian.
#pragma once
#include <bit>
#include <cstdint>

#include "QXTypes.hpp"

static_assert(std::endian::native == std::endian::little, "the file layouts are read in place");

#pragma pack(push, 1)

// ---- Loader file ------------------------------------------------------------------------------
struct STRUCT_LOADER_HEADER {
    char tag[4];               // "BOOT" or "LDR "
    uint16_t headerLength;
    uint32_t version;          // major = bits 8-15, minor = bits 0-7
    uint32_t mergeVersion;
    STRUCT_QXTIME releaseTime;
    uint32_t chipType;
    uint8_t entry471Count;
    uint32_t entry471Offset;
    uint8_t entry471Size;
    uint8_t entry472Count;
    uint32_t entry472Offset;
    uint8_t entry472Size;
    uint8_t loaderEntryCount;
    uint32_t loaderEntryOffset;
    uint8_t loaderEntrySize;
    uint8_t signFlag;          // 'S' = signed
    uint8_t codeRc4Flag;       // non-zero: loader entries stored plain
    uint8_t bootRc4Flag;       // non-zero: 471/472 entries stored unscrambled
    uint8_t noCrcFlag;         // non-zero: boot download sends no CRC-16
};
static_assert(sizeof(STRUCT_LOADER_HEADER) == 47);

struct STRUCT_LOADER_ENTRY {
    uint8_t reserved[5];
    uint16_t name[20];         // UTF-16LE; only the low byte of each unit is used
    uint32_t dataOffset;       // from the start of the loader
    uint32_t dataSize;
    uint32_t delayMs;
};
static_assert(sizeof(STRUCT_LOADER_ENTRY) == 57);

inline constexpr uint32_t LOADER_MAX_MERGE_VERSION = 0x01000000;
inline constexpr uint32_t LOADER_CRC_BYTES = 4;
inline constexpr uint32_t LOADER_PROBE_BYTES = 102;
enum : int { ENTRY_471 = 1, ENTRY_472 = 2, ENTRY_LOADER = 4 };

// ---- Firmware package -------------------------------------------------------------------------
inline constexpr uint32_t DEVICE_BLOCK_BYTES = 57;

struct STRUCT_FIRMWARE_HEADER {
    char tag[4];               // "QXFW"
    uint16_t reserved;
    uint32_t version;          // shown as bits 24-31 . 16-23 . 0-15
    uint32_t version2;
    STRUCT_QXTIME releaseTime;
    uint32_t chipType;
    uint32_t loaderOffset;
    uint32_t loaderSize;
    uint32_t imageOffset;
    uint32_t imageSizeLow;
    uint8_t deviceBlock[DEVICE_BLOCK_BYTES];  // file offsets 41..97
    uint32_t storage;
};
static_assert(sizeof(STRUCT_FIRMWARE_HEADER) == 102);

// Fields inside the device block, as offsets from its start (file offset 41).
inline constexpr uint32_t DEVICE_BLOCK_OS_TYPE = 45 - 41;
inline constexpr uint32_t DEVICE_BLOCK_WORD53 = 53 - 41;
inline constexpr uint32_t DEVICE_BLOCK_SIZE_HIGH_TAG = 55 - 41;  // "HI"
inline constexpr uint32_t DEVICE_BLOCK_SIZE_HIGH = 57 - 41;

// A signed package carries at least this many bytes after the update image.
inline constexpr uint64_t SIGNED_TRAILER_MIN_BYTES = 96;
inline constexpr uint32_t MD5_TEXT_BYTES = 32;
inline constexpr uint32_t EXTENSION_MAX_BYTES = 512;

// ---- Update image inside a package ------------------------------------------------------------
struct STRUCT_UPDATE_ITEM_RECORD {
    char partitionName[32];
    char fileName[50];         // 60 bytes in all; the last ten carry the high parts below when used
    char offsetHighTag;        // 'H'
    uint32_t offsetHigh;
    char sizeHighTag;          // 'H'
    uint32_t sizeHigh;
    uint32_t partitionSize;    // sectors; 0xFFFFFFFF = to the end of the storage
    uint32_t dataOffsetLow;    // from the update image start
    uint32_t flashAddress;     // sectors; 0xFFFFFFFF = not written to a partition
    uint32_t reserved;
    uint32_t dataSizeLow;
};
static_assert(sizeof(STRUCT_UPDATE_ITEM_RECORD) == 112);

inline constexpr uint32_t UPDATE_COUNT_EXT_TAG_OFFSET = 128;  // "Uf"
inline constexpr uint32_t UPDATE_COUNT_EXT_OFFSET = 130;
inline constexpr uint32_t UPDATE_COUNT_OFFSET = 136;
inline constexpr uint32_t UPDATE_ITEMS_OFFSET = 140;
inline constexpr uint32_t UPDATE_FILE_NAME_BYTES = 60;
inline constexpr uint32_t UPDATE_HEADER_ALIGN = 2048;
// The first read of the header has room for 16 items.
inline constexpr uint32_t UPDATE_HEADER_FIRST_READ = UPDATE_ITEMS_OFFSET + 16 * sizeof(STRUCT_UPDATE_ITEM_RECORD);
static_assert(UPDATE_HEADER_FIRST_READ == 1932);
inline constexpr uint32_t NO_FLASH_ADDRESS = 0xFFFFFFFF;

// ---- Multi-storage file -----------------------------------------------------------------------
struct STRUCT_STORAGE_FILE_HEADER {
    char tag[4];               // "SSFW"
    uint32_t reserved1;
    uint32_t entrySize;        // at most 64
    uint32_t reserved2;
    uint32_t entryCount;
    uint8_t reserved3[44];
};
static_assert(sizeof(STRUCT_STORAGE_FILE_HEADER) == 64);

struct STRUCT_STORAGE_ENTRY_RECORD {
    uint64_t offset;           // 0xFFFFFFFF marks a divider
    uint64_t size;
    uint32_t storage;
    uint8_t reserved[12];
    char name[32];
};
static_assert(sizeof(STRUCT_STORAGE_ENTRY_RECORD) == 64);
inline constexpr uint64_t STORAGE_DIVIDER_OFFSET = 0xFFFFFFFF;

#pragma pack(pop)
