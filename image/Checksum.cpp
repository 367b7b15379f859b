/*
 * Computes the checksums and the scramble used by the image code: an MSB-first CRC-32 that starts
 * at zero, a reflected zlib CRC-32 that can be chained across calls, the XMODEM and CCITT-FALSE
 * CRC-16s, an RC4 keystream over QX_RC4_KEY, and BCH parity for a data block. The CRC tables are
 * built at compile time by constexpr functions. The BCH tables are built once at run time by
 * BchInit, which must run before BchEncode. Each RC4 call rebuilds its own state from the key.
 */
#include "image/Checksum.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

#include "QXConstants.hpp"
#include "base/ByteOrder.hpp"

namespace {

// Entry i is what remains of byte i placed in the top byte after eight shifts, where each shift
// that pushes out a set top bit also xors in the polynomial.
constexpr std::array<uint32_t, 256> make_msb_table32(uint32_t polynomial)
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ polynomial : crc << 1;
        table[i] = crc;
    }
    return table;
}

// Slicing-by-8 tables for the reflected zlib CRC; table 0 is the classic byte table.
constexpr std::array<std::array<uint32_t, 256>, 8> make_zlib_tables()
{
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        tables[0][i] = crc;
    }
    // Table t gives the effect of a byte followed by t zero bytes: the table t-1 value is shifted
    // one more byte and folded through table 0. This lets Crc32Update take eight bytes with eight
    // lookups.
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < 8; ++t)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}

// This is the same MSB-first construction in 16 bits, with polynomial 0x1021.
constexpr std::array<uint16_t, 256> make_xmodem_table()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto kBootTable = make_msb_table32(0x04C10DB7u);
constexpr auto kZlibTables = make_zlib_tables();
constexpr auto kXmodemTable = make_xmodem_table();
// Checked at compile time: byte 1 reaches the top bit after seven shifts, so the eighth shift
// leaves the polynomial itself. Byte 2 needs one shift more, giving 0x04C10DB7 << 1 = 0x09821B6E.
static_assert(kBootTable[1] == 0x04C10DB7u && kBootTable[2] == 0x09821B6Eu);

}  // namespace

// Starts at 0 and has no final inversion, so empty input gives 0. At each byte, the top byte of
// crc xored with the input byte picks the entry, and the rest shifts up.
uint32_t Crc32Boot(const void *data, size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ kBootTable[(crc >> 24) ^ bytes[i]];
    return crc;
}

uint32_t Crc32Update(uint32_t previous, const void *data, size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Inverting on entry and on exit lets calls chain: Crc32Update(Crc32Update(0, a, n), b, m)
    // equals one call over a then b, because the inversions cancel between calls. A previous value
    // of 0 starts the register at 0xFFFFFFFF.
    uint32_t crc = ~previous;
    while (length >= 8) {
        // The running CRC folds into the first four bytes, read little-endian because the
        // reflected CRC takes the low byte first. The first byte has seven bytes after it, so it
        // uses table 7; the last byte uses table 0.
        uint32_t low = get_le32(bytes) ^ crc;
        uint32_t high = get_le32(bytes + 4);
        crc = kZlibTables[7][low & 0xFF] ^ kZlibTables[6][(low >> 8) & 0xFF] ^ kZlibTables[5][(low >> 16) & 0xFF] ^
              kZlibTables[4][low >> 24] ^ kZlibTables[3][high & 0xFF] ^ kZlibTables[2][(high >> 8) & 0xFF] ^
              kZlibTables[1][(high >> 16) & 0xFF] ^ kZlibTables[0][high >> 24];
        bytes += 8;
        length -= 8;
    }
    // The remaining 0 to 7 bytes go one at a time through table 0.
    while (length--)
        crc = (crc >> 8) ^ kZlibTables[0][(crc ^ *bytes++) & 0xFF];
    return ~crc;
}

// XMODEM form: starts at 0 with no final xor; the high byte of crc xored with the input byte picks
// the entry.
uint16_t Crc16Xmodem(const void *data, size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kXmodemTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16CcittFalse(const void *data, size_t length)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // CCITT-FALSE form, worked bit by bit without a table. It starts at 0xFFFF and compares each
    // input bit, most significant first, with the outgoing top bit. The wider register is masked
    // back to 16 bits after every shift.
    uint32_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            bool top = (crc & 0x8000) != 0;
            bool in = ((bytes[i] >> bit) & 1) != 0;
            crc = (crc << 1) & 0xFFFF;
            if (top != in)
                crc ^= 0x1021;
        }
    }
    return static_cast<uint16_t>(crc);
}

// The key schedule reruns on every call, so each call xors the buffer with the same keystream from
// its start. Running it twice over the same length therefore restores the bytes.
void Rc4Scramble(void *buffer, size_t length)
{
    uint8_t state[256];
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + state[i] + QX_RC4_KEY[i % sizeof(QX_RC4_KEY)]);
        std::swap(state[i], state[j]);
    }
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    uint8_t i = 0;
    j = 0;
    for (size_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state[i]);
        std::swap(state[i], state[j]);
        bytes[n] ^= state[static_cast<uint8_t>(state[i] + state[j])];
    }
}

// ---- BCH ------------------------------------------------------------------------------------

namespace {

constexpr int kFieldOrder = 8191;  // 2^13 - 1
constexpr uint32_t kPrimitive = 0x25AF;  // x^13 + x^10 + x^8 + x^7 + x^5 + x^3 + x^2 + x + 1
// 104 parity bits fill the 13 parity bytes; build_bch asserts that the generator has exactly this
// degree.
constexpr int kParityBits = 104;
constexpr uint8_t kParityMask[BCH_PARITY_BYTES] = {0x4E, 0x8C, 0x9D, 0x52, 0x2D, 0x6C, 0x7C,
                                                   0xCB, 0xC3, 0x12, 0x14, 0x19, 0x37};

using Bits128 = unsigned __int128;

// antilog[i] holds alpha^i as a 13-bit value, and log is its inverse, with -1 for zero.
struct BchTables {
    int antilog[kFieldOrder + 1];
    int log[kFieldOrder + 1];
    Bits128 packedGenerator = 0;  // bit j = coefficient of x^(103 - j)
};

// Built once through g_bchOnce and only read afterwards, so every BchEncode call shares it.
BchTables *g_bch = nullptr;
std::once_flag g_bchOnce;

void build_bch(BchTables &t)
{
    // Antilog and log tables of GF(2^13).
    uint32_t value = 1;
    // Each step multiplies by alpha: shift left, and when bit 13 appears xor kPrimitive, which
    // clears that bit because it holds x^13.
    for (int i = 0; i < kFieldOrder; ++i) {
        t.antilog[i] = static_cast<int>(value);
        value <<= 1;
        if (value & 0x2000)
            value ^= kPrimitive;
    }
    // alpha^8191 = 1, so index 8191 repeats index 0 and a log sum reduced modulo 8191 stays in
    // range.
    t.antilog[kFieldOrder] = t.antilog[0];
    for (int i = 0; i <= kFieldOrder; ++i)
        t.log[i] = -1;
    // log[0] stays -1 because zero has no logarithm; the generator update tests for zero before it
    // reads log.
    for (int i = 0; i < kFieldOrder; ++i)
        t.log[t.antilog[i]] = i;

    // Roots: the cyclotomic cosets of 1..16 modulo 8191.
    std::vector<char> marked(kFieldOrder, 0);
    // Marks r = i·2^j mod 8191, the conjugates of alpha^1..alpha^16. Each even i repeats the set
    // of i/2, so only odd i add new roots; the assertion below checks that they total 104.
    for (int i = 1; i <= 16; ++i)
        for (int j = 0; j < 13; ++j)
            marked[(static_cast<long>(i) << j) % kFieldOrder] = true;

    // g(x) = product of (x + alpha^r): new[k] = old[k-1] + alpha^r * old[k], highest k first.
    int generator[kParityBits + 1] = {1};
    int degree = 0;
    for (int r = 0; r < kFieldOrder; ++r) {
        if (!marked[r])
            continue;
        assert(degree < kParityBits);
        generator[degree + 1] = 0;
        // Multiplies by (x + alpha^r) starting from the highest coefficient, so generator[k-1]
        // still holds its old value when it is read. Addition in GF(2^13) is xor.
        for (int k = degree + 1; k >= 0; --k) {
            int scaled = generator[k] ? t.antilog[(t.log[generator[k]] + r) % kFieldOrder] : 0;
            generator[k] = (k > 0 ? generator[k - 1] : 0) ^ scaled;
        }
        ++degree;
    }
    assert(degree == kParityBits);
    // Because whole conjugate sets are taken, the product has binary coefficients, which these
    // assertions check, so each coefficient fits in one bit.
    for (int k = 0; k <= kParityBits; ++k)
        assert(generator[k] == 0 || generator[k] == 1);
    // Pack for the bit-serial encoder; the x^104 term is implied by the shift.
    Bits128 packed = 0;
    // Bit j holds the coefficient of x^(103-j), which puts x^103 at bit 0 for the right-shifting
    // encoder.
    for (int j = 0; j < kParityBits; ++j)
        if (generator[kParityBits - 1 - j])
            packed |= Bits128(1) << j;
    t.packedGenerator = packed;
}

}  // namespace

void BchInit()
{
    // If several threads call this at once, only one builds the tables, and the others wait until
    // they are ready.
    std::call_once(g_bchOnce, [] {
        g_bch = new BchTables;
        build_bch(*g_bch);
    });
}

void BchEncode(const uint8_t *source515, uint8_t *destination528)
{
    assert(g_bch != nullptr && "BchInit must run before BchEncode");
    const Bits128 generator = g_bch->packedGenerator;
    Bits128 remainder = 0;
    // Bytes are taken least significant bit first. Feedback is the remainder's low bit xored with
    // the input bit; the remainder shifts right and takes the generator when feedback is set.
    for (size_t i = 0; i < BCH_DATA_BYTES; ++i) {
        uint8_t byte = source515[i];
        for (int bit = 0; bit < 8; ++bit) {
            bool feedback = ((static_cast<unsigned>(remainder) ^ (byte >> bit)) & 1) != 0;
            remainder >>= 1;
            if (feedback)
                remainder ^= generator;
        }
    }
    // memmove also handles destination528 starting at source515, for in-place encoding in a buffer
    // that has room for the parity.
    std::memmove(destination528, source515, BCH_DATA_BYTES);
    // Parity byte q is remainder bits 8q to 8q+7, xored with mask byte q. All-zero data never sets
    // feedback, so its parity is the mask itself.
    for (size_t q = 0; q < BCH_PARITY_BYTES; ++q)
        destination528[BCH_DATA_BYTES + q] = static_cast<uint8_t>(remainder >> (8 * q)) ^ kParityMask[q];
}
