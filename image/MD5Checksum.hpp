// MD5 of byte ranges and of file ranges (firmware package check).
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CMD5Checksum {
public:
    CMD5Checksum();
    virtual ~CMD5Checksum();
    CMD5Checksum(const CMD5Checksum &) = delete;
    CMD5Checksum &operator=(const CMD5Checksum &) = delete;

    void Update(const void *data, size_t length);
    // 32 lowercase hex digits of the digest. Ends the digest: an object serves one digest.
    std::string Final();
    // The 16 digest bytes, owned by this object.
    const uint8_t *FinalRaw();
    // MD5 of `length` bytes of `file` from `start`; empty when seeking or reading fails.
    std::string DigestRange(FILE *file, uint64_t length, uint64_t start);

private:
    void Finish();

    uint32_t m_state[4];
    uint64_t m_bitCount = 0;
    uint8_t m_block[64];
    std::unique_ptr<uint8_t[]> m_digest;
};
