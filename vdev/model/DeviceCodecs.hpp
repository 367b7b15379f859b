// The board's own checksum and scrambling code. Written apart from the product's image/ code on
// purpose: a device that shared the host's routines would hide the host's mistakes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "QXConstants.hpp"

namespace vdev {

inline uint16_t device_crc16_ccitt_false(const uint8_t *data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

inline uint16_t device_crc16_xmodem(const uint8_t *data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// CRC-32 as zlib computes it, for the trace of boot entries.
inline uint32_t device_crc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The boot CRC-32: most significant bit first, polynomial 0x04C10DB7, no inversion; continues from crc.
inline uint32_t device_crc32_boot(uint32_t crc, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C10DB7u : crc << 1;
    }
    return crc;
}

// RC4 with the boot code's fixed key, fresh key stream per call.
inline void device_rc4(uint8_t *data, size_t length)
{
    uint8_t s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + s[i] + QX_RC4_KEY[i % 16]);
        uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t x = 0, y = 0;
    for (size_t k = 0; k < length; ++k) {
        x = static_cast<uint8_t>(x + 1);
        y = static_cast<uint8_t>(y + s[x]);
        uint8_t t = s[x];
        s[x] = s[y];
        s[y] = t;
        data[k] ^= s[static_cast<uint8_t>(s[x] + s[y])];
    }
}

}  // namespace vdev
