// Takes numbers and byte runs off the front of a fuzz input; past its end everything reads as zero.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint32_t u32()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(u8()) << (8 * i);
        return value;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    bool flag() { return (u8() & 1) != 0; }
    // Copies length bytes, zeros where the input has run out.
    void bytes(uint8_t *out, size_t length)
    {
        size_t have = m_pos < m_size ? std::min(length, m_size - m_pos) : 0;
        if (have)
            std::memcpy(out, m_data + m_pos, have);
        std::memset(out + have, 0, length - have);
        m_pos += have;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};
