/*
 * Checks the checksum and scrambling routines against fixed expected values. It covers the CRC
 * variants over "123456789" and empty input, and CRC-32 continuation across split points and
 * unaligned starts. It also checks that the RC4 scrambler restarts its key stream on every call,
 * that BCH parity is placed after the data bytes, and that MD5 digests match whether the input is
 * fed whole or in 5-byte pieces. BchVectors calls BchInit twice before encoding, to show that
 * repeated initialisation leaves the results unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/Checksum.hpp"
#include "image/MD5Checksum.hpp"

namespace {

const char kCheck[] = "123456789";

TEST(Checksum, CheckValuesOfEveryCrc)
{
    // Crc32Boot and Crc32Update give different values for the same input. Empty input yields 0 for
    // both CRC-32 forms and for XMODEM, but 0xFFFF for CCITT-FALSE, whose register starts at
    // 0xFFFF with no final inversion.
    EXPECT_EQ(Crc32Boot(kCheck, 9), 0x889A9615u);
    EXPECT_EQ(Crc32Boot("abc", 3), 0x3A06543Eu);
    EXPECT_EQ(Crc32Boot("", 0), 0u);
    // Seed 0 starts a fresh CRC-32, and 0xCBF43926 is the standard CRC-32 check value for
    // "123456789".
    EXPECT_EQ(Crc32Update(0, kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32Update(0, "", 0), 0u);
    EXPECT_EQ(Crc16Xmodem(kCheck, 9), 0x31C3);
    EXPECT_EQ(Crc16Xmodem("", 0), 0);
    EXPECT_EQ(Crc16CcittFalse(kCheck, 9), 0x29B1);
    EXPECT_EQ(Crc16CcittFalse("", 0), 0xFFFF);
}

TEST(Checksum, Crc32UpdateContinuesAcrossPiecesAndAlignments)
{
    // The multiplier 131 makes neighbouring bytes differ, so a dropped, repeated or reordered byte
    // changes the CRC.
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    uint32_t whole = Crc32Update(0, data.data(), data.size());
    // Byte-at-a-time reference.
    uint32_t bytewise = 0;
    for (uint8_t byte : data)
        bytewise = Crc32Update(bytewise, &byte, 1);
    EXPECT_EQ(whole, bytewise);
    // The splits leave the second piece starting at several different offsets. Each continued CRC
    // must equal the one-shot value, which is how a caller chains the CRC over chunks.
    for (size_t split : {1u, 3u, 7u, 8u, 13u, 500u, 999u}) {
        uint32_t crc = Crc32Update(0, data.data(), split);
        EXPECT_EQ(Crc32Update(crc, data.data() + split, data.size() - split), whole) << split;
    }
    // Unaligned start gives the same value as an aligned copy.
    EXPECT_EQ(Crc32Update(0, data.data() + 1, 64), Crc32Update(0, std::vector<uint8_t>(data.begin() + 1, data.begin() + 65).data(), 64));
}

TEST(Checksum, Rc4IsAFreshStreamPerCallAndUndoesItself)
{
    std::vector<uint8_t> original(1024);
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> twoCalls = original;
    // Each call restarts the key stream, so scrambling bytes 512..1023 as a second call must match
    // scrambling them alone.
    Rc4Scramble(twoCalls.data(), 512);
    Rc4Scramble(twoCalls.data() + 512, 512);
    std::vector<uint8_t> alone(original.begin() + 512, original.end());
    Rc4Scramble(alone.data(), 512);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), twoCalls.begin() + 512));
    EXPECT_NE(twoCalls, original);
    // Same key stream on both sectors.
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(twoCalls[i] ^ original[i], twoCalls[512 + i] ^ original[512 + i]);
    // XOR with the same key stream undoes itself, so one more pass per sector restores the
    // original bytes.
    Rc4Scramble(twoCalls.data(), 512);
    Rc4Scramble(twoCalls.data() + 512, 512);
    EXPECT_EQ(twoCalls, original);
}

std::vector<uint8_t> bch_parity(const std::vector<uint8_t> &source)
{
    // The sector buffer holds the data followed by the parity. The helper also checks that the
    // data bytes come through unchanged, and returns only the trailing parity bytes.
    std::vector<uint8_t> sector(BCH_SECTOR_BYTES);
    BchEncode(source.data(), sector.data());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), sector.begin()));
    return std::vector<uint8_t>(sector.begin() + BCH_DATA_BYTES, sector.end());
}

TEST(Checksum, BchVectors)
{
    BchInit();
    BchInit();  // a second call keeps the tables
    const std::vector<uint8_t> mask = {0x4E, 0x8C, 0x9D, 0x52, 0x2D, 0x6C, 0x7C, 0xCB, 0xC3, 0x12, 0x14, 0x19, 0x37};
    // Zero data does not give zero parity here. The two uniform inputs and the single set bit
    // together pin down all 13 parity bytes.
    EXPECT_EQ(bch_parity(std::vector<uint8_t>(BCH_DATA_BYTES, 0x00)), mask);
    EXPECT_EQ(bch_parity(std::vector<uint8_t>(BCH_DATA_BYTES, 0xFF)), std::vector<uint8_t>(13, 0xFF));
    std::vector<uint8_t> single(BCH_DATA_BYTES, 0);
    single[0] = 0x01;
    EXPECT_EQ(bch_parity(single), (std::vector<uint8_t>{0xC5, 0xB5, 0x41, 0x3D, 0xEC, 0xBC, 0x41, 0xB9, 0xF4, 0x37,
                                                        0xAA, 0xE7, 0x78}));
}

TEST(Checksum, Md5OfKnownTexts)
{
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 56-byte case leaves no room for the 8-byte length in its block and forces a second
    // padding block. The 64-byte case fills one block exactly.
    for (const Case &c : cases) {
        CMD5Checksum whole;
        whole.Update(c.input.data(), c.input.size());
        EXPECT_EQ(whole.Final(), c.digest) << c.input;
        CMD5Checksum pieces;  // odd piece sizes cross the 64-byte block buffer
        for (size_t i = 0; i < c.input.size(); i += 5)
            pieces.Update(c.input.data() + i, std::min<size_t>(5, c.input.size() - i));
        EXPECT_EQ(pieces.Final(), c.digest);
    }
    CMD5Checksum raw;
    raw.Update("abc", 3);
    // FinalRaw gives the 16 digest bytes directly; the first and last must match the hex digest of
    // "abc".
    const uint8_t *bytes = raw.FinalRaw();
    EXPECT_EQ(bytes[0], 0x90);
    EXPECT_EQ(bytes[15], 0x72);
}

}  // namespace
