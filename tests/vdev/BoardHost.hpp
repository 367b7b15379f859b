// A minimal host for driving a Board directly in tests: command wrappers, data stage, status.
#pragma once
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/Checksum.hpp"
#include "support/BoardFixture.hpp"
#include "vdev/model/Board.hpp"

namespace vdevtest {

// A result whose CSW is shorter than 13 bytes, lacks the "USBS" signature or echoes another tag
// keeps status -1 and residue 0 while failure stays Ok, so a status of -1 alone does not say
// whether a transfer failed.
struct CommandResult {
    int status = -1;  // bCSWStatus, or -1 when a transfer failed
    vdev::XferStatus failure = vdev::XferStatus::Ok;
    std::vector<uint8_t> data;
    uint32_t residue = 0;  // bytes 8..11 as stored (big-endian view)
    std::vector<uint8_t> csw;
};

// A board on a settable clock, with its trace.
struct TestBoard : testsupport::BoardFixture {
    // The board's clock: the lambda given at construction reads this field, wait() moves it
    // forward, and a test may set it directly before its first command.
    int64_t now = 0;
    vdev::Trace trace;
    std::unique_ptr<vdev::Board> board;
    // Bumped before each wrapper is built, so the first command carries tag 0x1001; command() then
    // requires the CSW to echo the latest tag.
    uint32_t tag = 0x1000;

    // Members are built in declaration order, so trace exists before the board that writes to it
    // and outlives it on destruction; the clock lambda reads this object's now.
    explicit TestBoard(const std::string &spec) : board(create(spec, "storage.img", &trace, [this] { return now; }))
    {
    }

    // Lets time pass so scheduled re-enumerations happen.
    void wait(int64_t ms)
    {
        now += ms;
        // Only advance() lets the board act on the moved clock; changing now alone would leave
        // mode and attachment as they were.
        board->advance();
    }

    static std::array<uint8_t, 16> cb(uint8_t opcode, uint8_t sub = 0, uint32_t address = 0, uint16_t count = 0)
    {
        // Big-endian layout: opcode, sub-code, address in bytes 2..5, a zero, count in bytes 7..8,
        // the rest zero. For example, cb(0x15, 0, 0x800, 4) gives 15 00 00 00 08 00 00 00 04.
        return {opcode,
                sub,
                static_cast<uint8_t>(address >> 24),
                static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8),
                static_cast<uint8_t>(address),
                0,
                static_cast<uint8_t>(count >> 8),
                static_cast<uint8_t>(count),
                0, 0, 0, 0, 0, 0, 0};
    }

    // Builds the 31-byte command wrapper; tag and data length are copied in host byte order. Each
    // call consumes a tag, and tests may send the wrapper themselves on another endpoint.
    std::vector<uint8_t> wrapper(const std::array<uint8_t, 16> &block, uint8_t cbLength, bool in, uint32_t dataLength,
                                 uint8_t lun = 0)
    {
        std::vector<uint8_t> w(31, 0);
        memcpy(w.data(), "USBC", 4);
        ++tag;
        memcpy(&w[4], &tag, 4);
        memcpy(&w[8], &dataLength, 4);
        w[12] = in ? 0x80 : 0;
        w[13] = lun;
        w[14] = cbLength;
        memcpy(&w[15], block.data(), 16);
        return w;
    }

    // Reads only from endpoint 0x81 and trims the buffer to the length the board returned, so a
    // short answer shows as a shorter vector.
    vdev::XferResult in(std::vector<uint8_t> &buffer, size_t length)
    {
        buffer.assign(length, 0);
        vdev::XferResult r = board->bulkIn(0x81, buffer.data(), length);
        buffer.resize(r.length);
        return r;
    }

    // The whole command; readLength: bytes the host asks for in the data stage (default: dataLength).
    CommandResult command(const std::array<uint8_t, 16> &block, uint8_t cbLength, bool isIn, uint32_t dataLength,
                          const std::vector<uint8_t> &out = {}, long readLength = -1, uint8_t lun = 0)
    {
        // Wrapper, optional OUT data, optional IN data stage, then the 13-byte CSW, all on
        // endpoints 0x01 and 0x81; the first transfer that is not Ok ends the command with its
        // status in failure.
        CommandResult result;
        std::vector<uint8_t> w = wrapper(block, cbLength, isIn, dataLength, lun);
        vdev::XferResult r = board->bulkOut(0x01, w.data(), w.size());
        if (r.status != vdev::XferStatus::Ok) {
            result.failure = r.status;
            return result;
        }
        if (!isIn && !out.empty()) {
            r = board->bulkOut(0x01, out.data(), out.size());
            if (r.status != vdev::XferStatus::Ok) {
                result.failure = r.status;
                return result;
            }
        }
        // readLength overrides the data stage, so a test can read more or fewer bytes than the
        // wrapper announces, or read after an OUT command; by default OUT commands read nothing.
        size_t want = readLength >= 0 ? static_cast<size_t>(readLength) : (isIn ? dataLength : 0);
        if (want > 0) {
            r = in(result.data, want);
            if (r.status != vdev::XferStatus::Ok) {
                result.failure = r.status;
                return result;
            }
        }
        r = in(result.csw, 13);
        if (r.status != vdev::XferStatus::Ok) {
            result.failure = r.status;
            return result;
        }
        if (result.csw.size() != 13 || memcmp(result.csw.data(), "USBS", 4) != 0 ||
            memcmp(&result.csw[4], &tag, 4) != 0)
            return result;
        // The residue is assembled most-significant byte first from CSW bytes 8..11.
        result.residue = static_cast<uint32_t>(result.csw[8]) << 24 | result.csw[9] << 16 | result.csw[10] << 8 |
                         result.csw[11];
        result.status = result.csw[12];
        return result;
    }

    // Returns the trace lines containing the fragments; tests count them to check that an event
    // was logged exactly once.
    std::vector<std::string> lines(const std::vector<std::string> &fragments) const
    {
        return trace.matching(fragments);
    }
};

// The four header sectors of a classic IDBlock without loader sectors, built with the product's own
// scrambling and checksums.
inline std::vector<uint8_t> idblock_head()
{
    // Sector 0 gets the tag, sector 1 the text at offset 10, sector 3 the serial; sector 2 holds
    // CRC16s of sectors 0, 1 and 3 at 494, 496 and 510. The CRCs are taken over the plain bytes
    // and written into sector 2 before sector 2 is scrambled, and sector 1 is left unscrambled.
    std::vector<uint8_t> sectors(4 * 512, 0);
    uint8_t *s0 = &sectors[0], *s1 = &sectors[512], *s2 = &sectors[1024], *s3 = &sectors[1536];
    const uint32_t tag = 0x0FF0AA55;
    memcpy(s0, &tag, 4);
    memcpy(s1 + 10, "QX28", 4);
    memcpy(s3 + 2, "VB-SERIAL", 9);
    uint16_t crc0 = Crc16Xmodem(s0, 512), crc1 = Crc16Xmodem(s1, 512), crc3 = Crc16Xmodem(s3, 512);
    memcpy(s2 + 494, &crc0, 2);
    memcpy(s2 + 496, &crc1, 2);
    memcpy(s2 + 510, &crc3, 2);
    Rc4Scramble(s0, 512);
    Rc4Scramble(s2, 512);
    Rc4Scramble(s3, 512);
    return sectors;
}

// The commands of the flashing flows, one call each.
namespace flows {

// Writes count sectors all set to fill; count is 16-bit, so at most 65535 sectors per call.
inline CommandResult write_lba(TestBoard &t, uint32_t lba, uint8_t fill, uint16_t count = 1)
{
    return t.command(TestBoard::cb(0x15, 0, lba, count), 10, false, count * 512u,
                     std::vector<uint8_t>(count * 512u, fill));
}
inline std::vector<uint8_t> read_lba(TestBoard &t, uint32_t lba)
{
    return t.command(TestBoard::cb(0x14, 0, lba, 1), 10, true, 512).data;
}
// The count is the size divided by 528, rounded down, while the wrapper announces the full size.
inline CommandResult write_raw(TestBoard &t, uint32_t address, const std::vector<uint8_t> &sectors528)
{
    auto count = static_cast<uint16_t>(sectors528.size() / 528);
    return t.command(TestBoard::cb(0x05, 0, address, count), 10, false, static_cast<uint32_t>(sectors528.size()),
                     sectors528);
}
inline std::vector<uint8_t> read_raw(TestBoard &t, uint32_t address, uint16_t count = 1)
{
    return t.command(TestBoard::cb(0x04, 0, address, count), 10, true, count * 528u).data;
}
// An erase has no data stage; the chip select travels as the wrapper's LUN. Returns the CSW
// status, or -1 on a failed transfer.
inline int erase_blocks(TestBoard &t, uint8_t opcode, uint32_t first, uint16_t count, uint8_t chipSelect = 0)
{
    return t.command(TestBoard::cb(opcode, 0, first, count), 10, false, 0, {}, -1, chipSelect).status;
}
// The IDBlock head as 528-byte sectors, the way the NAND IDBlock write sends it.
inline std::vector<uint8_t> idblock_raw()
{
    // Each 528-byte sector is 512 header bytes followed by 16 spare bytes left at 0xFF.
    std::vector<uint8_t> head = vdevtest::idblock_head(), raw(4 * 528, 0xFF);
    for (int s = 0; s < 4; ++s)
        std::copy(head.begin() + s * 512, head.begin() + (s + 1) * 512, raw.begin() + s * 528);
    return raw;
}
// True for an empty vector as well, so a read that returned no data also passes.
inline bool erased(const std::vector<uint8_t> &data, uint8_t value = 0xFF)
{
    return std::all_of(data.begin(), data.end(), [value](uint8_t b) { return b == value; });
}
// Polls test-ready until the board answers ready; the count of busy answers.
inline int poll_until_ready(TestBoard &t, uint8_t firstSubCode)
{
    // The first poll carries firstSubCode (0xFD in the format cases), later polls sub-code 0; the
    // loop stops after 100 busy answers, and a failed transfer (status -1) ends it as if the board
    // were ready.
    int busy = 0;
    uint8_t sub = firstSubCode;
    while (t.command(TestBoard::cb(0x00, sub), 6, true, 0).status == 1 && busy < 100) {
        ++busy;
        sub = 0;
    }
    return busy;
}

}  // namespace flows

}  // namespace vdevtest
