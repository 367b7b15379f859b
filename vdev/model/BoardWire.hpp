// Byte helpers and protocol constants shared by the board's transport and command code.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vdev::wire {

// Command- and status-wrapper signatures as 32-bit values; read with le32 or written with
// put_le32, they match the wrapper's bytes in little-endian order.
inline constexpr uint32_t kCbwSignature = 0x43425355;
inline constexpr uint32_t kCswSignature = 0x53425355;
// Largest data stage a command can announce (65535 sectors of 528 bytes, rounded up).
inline constexpr uint32_t kMaxDataStage = 36u << 20;
inline constexpr uint32_t kVendorStorageBase = 0xFFF00000;
inline constexpr uint32_t kLoaderCheckLba = 0xFFFFF000;
inline constexpr size_t kMaxBootEntry = 4u << 20;

// p[3] is cast to uint32_t before the 24-bit shift so that shift is unsigned; the other bytes
// promote to int, which holds them shifted by up to 16 bits. Bytes 78 56 34 12 give 0x12345678.
inline uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The same cast on p[0] keeps the top-byte shift unsigned; bytes 12 34 56 78 give 0x12345678.
inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowercase, two digits per byte, high nibble first: {0xAB, 0x01} gives "ab01", and n of 0 gives
// an empty string.
inline std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 511 characters is cut off, since vsnprintf truncates to the 512-byte buffer and
// always terminates it.
inline std::string fmt(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Direction flag and command-block length the board expects for each opcode it knows.
struct OpcodeRule {
    uint8_t opcode;
    bool in;
    uint8_t cbLength;
};
// in marks opcodes whose data stage runs device to host; cbLength is the command-block length, 6
// or 10.
inline const OpcodeRule kRules[] = {
    {0x00, true, 6},   {0x01, true, 6},   {0x03, true, 10},  {0x04, true, 10},  {0x05, false, 10},
    {0x06, false, 10}, {0x0B, false, 10}, {0x14, true, 10},  {0x15, false, 10}, {0x18, false, 10},
    {0x19, false, 10}, {0x1A, true, 6},   {0x1B, true, 6},   {0x23, false, 10}, {0x24, true, 10},
    {0x25, false, 10}, {0x28, true, 10},  {0x2A, false, 6},  {0x2B, true, 6},   {0x2C, true, 6},
    {0xAA, true, 6},   {0xBB, false, 10}, {0xFF, false, 6},
};
// Linear scan; an opcode missing from kRules gives nullptr.
inline const OpcodeRule *find_rule(uint8_t opcode)
{
    for (const auto &rule : kRules)
        if (rule.opcode == opcode)
            return &rule;
    return nullptr;
}

// Storage table indexes of the switch-storage command.
inline int storage_index(uint32_t code)
{
    // Each accepted code is a single bit: bits 0-3 give indexes 0-3, bits 8 and 9 give 8 and 9.
    // Any other code, including 0 or several bits together, gives -1.
    switch (code) {
    case 0x001: return 0;
    case 0x002: return 1;
    case 0x004: return 2;
    case 0x008: return 3;
    case 0x100: return 8;
    case 0x200: return 9;
    }
    return -1;
}

}  // namespace vdev::wire
