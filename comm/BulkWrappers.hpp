// The bulk-only command and status wrappers. The wrappers are little-endian; multi-byte
// fields inside the command block are big-endian and go through the put_be helpers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/ByteOrder.hpp"

static_assert(std::endian::native == std::endian::little, "wrappers are laid out for a little-endian host");

inline constexpr uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
inline constexpr uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"
inline constexpr uint32_t CBW_BYTES = 31;
inline constexpr uint32_t CSW_BYTES = 13;

#pragma pack(push, 1)
struct STRUCT_CBW {
    uint32_t dCBWSignature;
    uint32_t dCBWTag;
    uint32_t dCBWDataTransferLength;
    uint8_t bmCBWFlags;
    uint8_t bCBWLUN;
    uint8_t bCBWCBLength;
    uint8_t CBWCB[16];
};
struct STRUCT_CSW {
    uint32_t dCSWSignature;
    uint32_t dCSWTag;
    uint32_t dCSWDataResidue;
    uint8_t bCSWStatus;
};
#pragma pack(pop)
static_assert(sizeof(STRUCT_CBW) == CBW_BYTES);
static_assert(sizeof(STRUCT_CSW) == CSW_BYTES);

// Command block field offsets.
inline constexpr int CB_OPCODE = 0;
inline constexpr int CB_SUBCODE = 1;
inline constexpr int CB_ADDRESS = 2;   // 4 bytes, big-endian
inline constexpr int CB_COUNT = 7;     // 2 bytes, big-endian
inline constexpr int CB_PARITY = 9;    // 4 bytes, little-endian
inline constexpr int CB_EFUSE_OFFSET = 13;  // 2 bytes, big-endian

// Direction flag and command-block length of an opcode; unknown opcodes give 0 and 0.
struct CBW_OPCODE_FORM {
    uint8_t flags;
    uint8_t cbLength;
};
CBW_OPCODE_FORM cbw_opcode_form(uint8_t opcode);

// Parity word of a parity-mode LBA write: 0x55AA plus the sum of the data's little-endian words.
uint32_t lba_parity_word(const uint8_t *data, size_t length);
