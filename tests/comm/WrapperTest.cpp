// Command wrapper construction and the parity word, without a device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/QXUsbComm.hpp"

namespace {

// A transport whose record has no device: it opens nothing, but builds wrappers.
struct Unopened {
    // Starts true so the test can see the constructor set it to false.
    bool ok = true;
    STRUCT_QXUSB_DEVICE record{};
    // record is declared first, so the transport is built from the zeroed record.
    CQXUsbComm comm{record, nullptr, ok};
};

TEST(WrapperTest, RecordWithoutDeviceGivesNotOk)
{
    Unopened transport;
    EXPECT_FALSE(transport.ok);
    // With no device no endpoints are chosen and both stay 0.
    EXPECT_EQ(transport.comm.BulkInEndpoint(), 0);
    EXPECT_EQ(transport.comm.BulkOutEndpoint(), 0);
    EXPECT_EQ(transport.comm.InterfaceNumber(), -1);
    // No handle: commands fail at the transfer, mode checks still come first.
    EXPECT_EQ(transport.comm.QXU_ReadLBA(0, 1, nullptr), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_FALSE(transport.comm.QXU_ResetUsbPort());
}

TEST(WrapperTest, CbwLayoutAndTagForm)
{
    Unopened transport;
    STRUCT_CBW cbw;
    transport.comm.BuildCBW(cbw, 0x14);  // the first call seeds the generator
    // Reseeding after the first call lets the second call's tag be recomputed from the same
    // sequence below.
    srand(1234);
    // Filling with 0xA5 shows the builder writes every byte, the zero ones too.
    memset(&cbw, 0xA5, sizeof(cbw));
    transport.comm.BuildCBW(cbw, 0x14);
    srand(1234);
    uint32_t expected = 0;
    for (int i = 0; i < 4; ++i)
        expected = (expected << 8) | static_cast<uint32_t>(static_cast<double>(rand()) / 2147483648.0 * 256.0);

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&cbw);
    const uint8_t head[] = {'U', 'S', 'B', 'C'};
    EXPECT_EQ(memcmp(bytes, head, 4), 0);
    EXPECT_EQ(cbw.dCBWTag, expected);
    EXPECT_EQ(bytes[4], static_cast<uint8_t>(expected));  // stored little-endian
    // Bytes 12 to 15 are flags 0x80 (data in), LUN 0, block length 10 and the opcode, matching the
    // 0x14 row of the table below.
    EXPECT_EQ(bytes[12], 0x80);
    EXPECT_EQ(bytes[13], 0);
    EXPECT_EQ(bytes[14], 10);
    EXPECT_EQ(bytes[15], 0x14);
    // Bytes 8 to 11 are the data transfer length, zero for a wrapper built with no data.
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // Bytes 16 to 30 are the rest of the 16-byte command block, all zero after the opcode.
    for (int i = 16; i < 31; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    STRUCT_CBW next;
    transport.comm.BuildCBW(next, 0x14);
    // The next call draws on from the reseeded sequence and must give a different tag.
    EXPECT_NE(next.dCBWTag, cbw.dCBWTag);
}

TEST(WrapperTest, OpcodeTableGivesDirectionAndLength)
{
    struct Row {
        uint8_t opcode, flags, length;
    };
    const Row rows[] = {
        {0x00, 0x80, 6},  {0x01, 0x80, 6},  {0x03, 0x80, 10}, {0x04, 0x80, 10}, {0x05, 0x00, 10},
        {0x06, 0x00, 10}, {0x0B, 0x00, 10}, {0x14, 0x80, 10}, {0x15, 0x00, 10}, {0x16, 0x00, 6},
        {0x17, 0x80, 10}, {0x18, 0x00, 10}, {0x19, 0x00, 10}, {0x1A, 0x80, 6},  {0x1B, 0x80, 6},
        {0x1E, 0x00, 6},  {0x1F, 0x00, 10}, {0x20, 0x80, 6},  {0x21, 0x80, 10}, {0x22, 0x00, 10},
        {0x23, 0x00, 10}, {0x24, 0x80, 10}, {0x25, 0x00, 10}, {0x28, 0x80, 10}, {0x2A, 0x00, 6},
        {0x2B, 0x80, 6},  {0x2C, 0x80, 6},  {0xAA, 0x80, 6},  {0xBB, 0x00, 10}, {0xFF, 0x00, 6},
    };
    // Counting the rows guards against a row being dropped from the list unnoticed.
    int listed = 0;
    for (const Row &row : rows) {
        CBW_OPCODE_FORM form = cbw_opcode_form(row.opcode);
        EXPECT_EQ(form.flags, row.flags) << std::hex << int(row.opcode);
        EXPECT_EQ(form.cbLength, row.length) << std::hex << int(row.opcode);
        ++listed;
    }
    EXPECT_EQ(listed, 30);
    // Every opcode outside the table must give zero flags and zero length.
    for (int opcode = 0; opcode < 256; ++opcode) {
        bool inTable = false;
        for (const Row &row : rows)
            inTable |= row.opcode == opcode;
        if (!inTable) {
            CBW_OPCODE_FORM form = cbw_opcode_form(static_cast<uint8_t>(opcode));
            EXPECT_EQ(form.flags, 0) << opcode;
            EXPECT_EQ(form.cbLength, 0) << opcode;
        }
    }
}

TEST(WrapperTest, ParityWordSumsLittleEndianWords)
{
    std::vector<uint8_t> zero(512, 0);
    // The sum starts at 0x55AA, so all-zero data and no data both give 0x55AA.
    EXPECT_EQ(lba_parity_word(zero.data(), zero.size()), 0x55AAu);
    EXPECT_EQ(lba_parity_word(nullptr, 0), 0x55AAu);
    std::vector<uint8_t> data(1024, 0xFF);  // 256 words of 0xFFFFFFFF: sum = -256 mod 2^32
    // Each word is 0xFFFFFFFF, that is -1 modulo 2^32, so the sum is 0x55AA - 256 = 0x54AA.
    EXPECT_EQ(lba_parity_word(data.data(), data.size()), 0x55AAu - 256u);
    uint8_t word[4] = {0x01, 0x02, 0x03, 0x04};
    // The four bytes read as one little-endian word 0x04030201, added to the seed.
    EXPECT_EQ(lba_parity_word(word, 4), 0x04030201u + 0x55AAu);
}

}  // namespace
