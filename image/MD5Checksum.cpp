/*
 * Computes MD5 digests incrementally: Update appends bytes, hashing each full 64-byte block at
 * once and keeping a partial block in m_block, while m_bitCount counts every byte fed in, as bits.
 * Finish pads, appends the length once and caches the 16 digest bytes, which FinalRaw hands out
 * directly and Final renders as hex. DigestRange streams a file range through Update in bounded
 * chunks and then calls Final.
 */
#include "image/MD5Checksum.hpp"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "base/ByteOrder.hpp"

namespace {

// count must be between 1 and 31, since a shift by 32 is undefined; every step below uses 4 to 23.
inline uint32_t rotate_left(uint32_t value, int count) { return (value << count) | (value >> (32 - count)); }

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without braces, so it may only stand as a full statement of its own,
// as in the unrolled rounds.
#define MD5_STEP(f, a, b, c, d, word, constant, shift)              \
    (a) += f((b), (c), (d)) + (word) + static_cast<uint32_t>(constant); \
    (a) = rotate_left((a), (shift)) + (b);

// Transforms `blocks` consecutive 64-byte blocks; fully unrolled for speed on large files.
void md5_blocks(uint32_t state[4], const uint8_t *data, size_t blocks)
{
    // The working state stays in locals across all blocks and is stored back once at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = get_le32(data + 4 * i);
        // The values at block start are kept so each block's result can be added onto them after
        // the four rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

// Large reads keep the hash loop busy; the file is still streamed in constant memory.
constexpr size_t kReadChunk = 1 << 20;

}  // namespace

// Starts from the standard MD5 initial state with no bytes counted.
CMD5Checksum::CMD5Checksum() : m_state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}, m_block{} {}

CMD5Checksum::~CMD5Checksum() = default;

void CMD5Checksum::Update(const void *data, size_t length)
{
    if (length == 0)
        return;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Bytes already buffered: the byte count modulo 64, taken before this call adds its own
    // length.
    size_t used = static_cast<size_t>((m_bitCount >> 3) & 63);
    m_bitCount += static_cast<uint64_t>(length) << 3;
    if (used) {
        // Fills the partial block first; e.g. with 60 bytes buffered and 10 arriving, 4 bytes
        // complete the block, it is hashed, and the other 6 continue below.
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(m_block + used, bytes, take);
        bytes += take;
        length -= take;
        if (used + take < 64)
            return;
        md5_blocks(m_state, m_block, 1);
    }
    if (length >= 64) {
        md5_blocks(m_state, bytes, length / 64);
        // Advances past the whole blocks only; e.g. 150 bytes hash two blocks and leave 22 to
        // buffer.
        bytes += length & ~size_t(63);
        length &= 63;
    }
    if (length)
        std::memcpy(m_block, bytes, length);
}

void CMD5Checksum::Finish()
{
    // A second call keeps the first digest, so FinalRaw and Final can both be called, in either
    // order.
    if (m_digest)
        return;
    uint8_t lengthBytes[8];
    // The length is captured before padding, because the padding Updates below grow m_bitCount.
    put_le64(lengthBytes, m_bitCount);
    static const uint8_t padding[64] = {0x80};
    size_t used = static_cast<size_t>((m_bitCount >> 3) & 63);
    // Pads to 56 bytes past a block boundary so the 8-byte length ends a block: 10 bytes buffered
    // take 46 bytes of padding, while 60 buffered take 60 so the data reaches 120.
    Update(padding, used < 56 ? 56 - used : 120 - used);
    Update(lengthBytes, 8);
    m_digest.reset(new uint8_t[16]);
    // Each state word is written low byte first.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            m_digest[4 * i + k] = static_cast<uint8_t>(m_state[i] >> (8 * k));
}

const uint8_t *CMD5Checksum::FinalRaw()
{
    Finish();
    return m_digest.get();
}

std::string CMD5Checksum::Final()
{
    Finish();
    std::string strMD5;
    for (int i = 0; i < 16; ++i) {
        char str[8];
        // Each byte becomes two lowercase hex digits, giving the 32 characters the package check
        // compares against.
        snprintf(str, sizeof(str), "%02x", m_digest[i]);
        assert(strlen(str)== 2);
        strMD5 += str;
    }
    assert(strMD5.size()== 32);
    return strMD5;
}

std::string CMD5Checksum::DigestRange(FILE *file, uint64_t length, uint64_t start)
{
    // The start must fit a signed off_t for fseeko; bytes given to Update earlier on this object
    // stay part of the digest.
    if (!file || start > static_cast<uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(start), SEEK_SET) != 0)
        return std::string();
    size_t chunk = length < kReadChunk ? static_cast<size_t>(length) : kReadChunk;
    // A zero length still allocates one byte; the loop is skipped and the digest covers only what
    // was fed in before.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk > 0 ? chunk : 1]);
    uint64_t remaining = length;
    while (remaining > 0) {
        size_t want = remaining < chunk ? static_cast<size_t>(remaining) : chunk;
        size_t got = fread(buffer.get(), 1, want, file);
        // A read that returns nothing (end of file or error) can never finish the range.
        if (got == 0)
            return std::string();
        Update(buffer.get(), got);
        remaining -= got;
    }
    return Final();
}
