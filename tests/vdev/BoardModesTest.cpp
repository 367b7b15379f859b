// Boot download, resets, mode switches and re-enumeration of a board.
#include <gtest/gtest.h>

#include <functional>

#include "tests/vdev/BoardHost.hpp"

using vdev::BoardMode;
using vdev::SetupPacket;
using vdev::XferStatus;
using vdevtest::TestBoard;

namespace {

// Sends one boot entry as the host's vendor requests do: payload = data (+ pad) + CRC, in chunks
// of up to 4096 bytes, plus a 1-byte terminator when the payload is whole chunks.
std::vector<XferStatus> send_entry(TestBoard &t, uint16_t code, const std::vector<uint8_t> &data, bool crc = true,
                                   bool corrupt = false)
{
    // A 4095-byte entry gets a zero pad byte before the CRC is taken, so the board sees 4096 data
    // bytes and the payload is 4098 bytes, not 4097.
    std::vector<uint8_t> payload = data;
    if (data.size() % 4096 == 4095)
        payload.push_back(0);
    // Without crc the two trailing bytes are zeros; corrupt flips the lowest bit of the CRC.
    uint16_t value = crc ? Crc16CcittFalse(payload.data(), payload.size()) : 0;
    if (corrupt)
        value ^= 1;
    payload.push_back(static_cast<uint8_t>(value >> 8));
    payload.push_back(static_cast<uint8_t>(value));
    std::vector<XferStatus> results;
    // Each chunk goes as a vendor OUT request with the entry code in the fourth setup field and
    // the chunk length in the last; every chunk's status is kept so tests can check the last one.
    for (size_t offset = 0; offset < payload.size(); offset += 4096) {
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(4096, payload.size() - offset));
        SetupPacket setup{0x40, 0x0C, 0, code, n};
        results.push_back(t.board->control(setup, payload.data() + offset).status);
    }
    // Only at 4094 data bytes does data plus CRC fill whole chunks (4096), so a 1-byte zero chunk
    // follows; the pad case makes 4098 and never needs it.
    if (data.size() % 4096 == 4094) {
        uint8_t zero = 0;
        results.push_back(t.board->control(SetupPacket{0x40, 0x0C, 0, code, 1}, &zero).status);
    }
    return results;
}

// A non-uniform pattern (i * 13 + 5, wrapped to a byte), so misplaced bytes change the CRC.
std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

TEST(BoardBoot, EntriesOfEveryChunkingAreAcceptedAndTheLoaderStarts)
{
    struct Case {
        size_t length;
        size_t chunks;
    };
    // Chunk counts: 0 bytes gives a 2-byte payload, 1 chunk; 4094 gives 4096 plus the terminator,
    // 2; 4095 padded gives 4098, 2; 4096 gives 4098, 2; 300000 gives 300002 = 73 * 4096 + 994, 74.
    const Case cases[] = {{0, 1}, {4094, 2}, {4095, 2}, {4096, 2}, {300000, 74}};
    for (const auto &c : cases) {
        // boot_start_ms=10 and replug_ms=100 fix the timing checked below: off the bus 10 ms after
        // the 0x472 entry, back 100 ms later.
        TestBoard t("port=1-3,mode=maskrom,serial=BOOTED1,boot_start_ms=10,replug_ms=100");
        auto results = send_entry(t, 0x471, bytes(c.length));
        EXPECT_EQ(results.size(), c.chunks) << c.length;
        for (auto r : results)
            EXPECT_EQ(r, XferStatus::Ok) << c.length;
        // The pad byte of a 4095-byte entry is data as far as the board can tell.
        size_t seen = c.length + (c.length % 4096 == 4095 ? 1 : 0);
        EXPECT_EQ(t.lines({"entry=471 size=" + std::to_string(seen) + " crc=ok"}).size(), 1u) << c.length;
        // A 471 entry alone does not start anything.
        t.wait(1000);
        EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
        for (auto r : send_entry(t, 0x472, bytes(c.length)))
            EXPECT_EQ(r, XferStatus::Ok);
        t.wait(10);
        EXPECT_FALSE(t.board->attached());
        t.wait(100);
        EXPECT_TRUE(t.board->attached());
        EXPECT_EQ(t.board->mode(), BoardMode::MaskRomLoaded);
        EXPECT_EQ(t.board->serial(), "BOOTED1");
        EXPECT_EQ(t.board->bcdUsb() & 1, 0);
        EXPECT_EQ(t.board->portPath(), "1-3");
        // The downloaded loader answers the storage commands.
        EXPECT_EQ(t.command(TestBoard::cb(0x01), 6, true, 5).status, 0);
    }
}

TEST(BoardBoot, BadCrcStallsAndNothingStarts)
{
    // The corrupted CRC stalls the last chunk; generation staying at 1 shows the board never
    // re-enumerated, even after 10 s.
    TestBoard t("port=1-3,mode=maskrom");
    auto results = send_entry(t, 0x472, bytes(5000), true, true);
    EXPECT_EQ(results.back(), XferStatus::Stall);
    EXPECT_EQ(t.lines({"entry=472 size=5000 crc=bad", "result=stall"}).size(), 1u);
    t.wait(10000);
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
    EXPECT_EQ(t.board->generation(), 1u);
}

TEST(BoardBoot, NoCrcLoadersSendTwoZeroBytesAndOnlyThoseBoardsTakeThem)
{
    // With boot_crc=none the board takes two zero bytes in place of the CRC and stalls on a real
    // one; a default board stalls on the zero bytes.
    TestBoard plain("port=1-3,mode=maskrom,boot_crc=none");
    EXPECT_EQ(send_entry(plain, 0x471, bytes(100), false).back(), XferStatus::Ok);
    EXPECT_EQ(send_entry(plain, 0x471, bytes(100), true).back(), XferStatus::Stall);
    TestBoard checking("port=1-3,mode=maskrom");
    EXPECT_EQ(send_entry(checking, 0x471, bytes(100), false).back(), XferStatus::Stall);
}

TEST(BoardBoot, VendorRequestsOutsideTheBootRomStall)
{
    // The same two bytes are accepted under 0x471 in the boot ROM, so each stall comes from the
    // mode or the entry code alone.
    TestBoard t("port=1-3,mode=loader");
    uint8_t data[2] = {0xFF, 0xFF};
    EXPECT_EQ(t.board->control(SetupPacket{0x40, 0x0C, 0, 0x471, 2}, data).status, XferStatus::Stall);
    TestBoard rom("port=1-3,mode=maskrom");
    EXPECT_EQ(rom.board->control(SetupPacket{0x40, 0x0C, 0, 0x470, 2}, data).status, XferStatus::Stall);
    EXPECT_EQ(rom.board->control(SetupPacket{0x40, 0x0C, 0, 0x471, 2}, data).status, XferStatus::Ok);
}

void write_idblock(TestBoard &t, uint32_t lba)
{
    // The IDBlock head written as four LBA sectors, 2048 bytes, at the given LBA.
    ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, lba, 4), 10, false, 2048, vdevtest::idblock_head()).status, 0);
}

TEST(BoardModes, ResetSubCodes)
{
    struct Case {
        uint8_t subCode;
        bool idblock;
        BoardMode after;
        bool reenumerates;
    };
    // Sub-code 0 boots the loader only with an IDBlock; 1 resets without leaving the bus; 3 goes
    // to the boot ROM despite an IDBlock; 6 reaches the loader without one; 2 powers off.
    const Case cases[] = {
        {0, false, BoardMode::MaskRom, true}, {0, true, BoardMode::Loader, true},
        {1, true, BoardMode::Loader, false},  {3, true, BoardMode::MaskRom, true},
        {6, false, BoardMode::Loader, true},  {2, true, BoardMode::Off, true},
    };
    for (const auto &c : cases) {
        TestBoard t("port=1-2,mode=loader,unplug_ms=20,replug_ms=150");
        if (c.idblock)
            write_idblock(t, 1088);
        EXPECT_EQ(t.command(TestBoard::cb(0xFF, c.subCode), 6, false, 0).status, 0) << int(c.subCode);
        // After unplug_ms a re-enumerating board is off the bus, and after replug_ms it is back
        // unless it went Off; generation becomes 2 only when it came back.
        t.wait(20);
        EXPECT_EQ(t.board->attached(), !c.reenumerates) << int(c.subCode);
        t.wait(150);
        EXPECT_EQ(t.board->attached(), c.after != BoardMode::Off) << int(c.subCode);
        EXPECT_EQ(t.board->mode(), c.after) << int(c.subCode);
        EXPECT_EQ(t.board->generation(), c.reenumerates && c.after != BoardMode::Off ? 2u : 1u) << int(c.subCode);
    }
    TestBoard t("port=1-2,mode=loader");
    // Sub-code 7 is not one of the reset cases and is refused with status 1.
    EXPECT_EQ(t.command(TestBoard::cb(0xFF, 7), 6, false, 0).status, 1);
}

TEST(BoardModes, AScrambledHeaderWithWrongChecksumsIsNoIdBlock)
{
    TestBoard t("port=1-2,mode=loader,unplug_ms=1,replug_ms=1");
    // Tag and text as in idblock_head, scrambled the same way, but sector 2 carries no checksums
    // and sector 3 stays unscrambled; the reset's own result is ignored, only the boot mode is
    // checked.
    std::vector<uint8_t> sectors(4 * 512, 0);
    const uint32_t tag = 0x0FF0AA55;
    memcpy(&sectors[0], &tag, 4);
    memcpy(&sectors[512 + 10], "QX28", 4);
    Rc4Scramble(&sectors[0], 512);
    Rc4Scramble(&sectors[1024], 512);
    ASSERT_EQ(t.command(TestBoard::cb(0x15, 0, 64, 4), 10, false, 2048, sectors).status, 0);
    t.command(TestBoard::cb(0xFF, 0), 6, false, 0);
    t.wait(5);
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
}

TEST(BoardModes, SwitchToUsb3ComesBackAtSuperSpeedOnAnotherPortWithTheTextAsSerial)
{
    TestBoard t("port=1-2,mode=loader,usb3_port=2-5,unplug_ms=1,replug_ms=1");
    auto block = TestBoard::cb(0xBB);
    // Bytes 1..8 of the command block carry the text that comes back as the serial number.
    memcpy(&block[1], "00000012", 8);
    EXPECT_EQ(t.command(block, 10, false, 0).status, 0);
    t.wait(5);
    EXPECT_EQ(t.board->speed(), vdev::BusSpeed::Super);
    EXPECT_EQ(t.board->portPath(), "2-5");
    EXPECT_EQ(t.board->serial(), "00000012");
    EXPECT_EQ(t.board->bcdUsb(), 0x0301);
    // With capability=01 02 the same command is refused with status 1.
    TestBoard noUsb3("port=1-2,mode=loader,capability=01 02");
    EXPECT_EQ(noUsb3.command(block, 10, false, 0).status, 1);
}

TEST(BoardModes, MassStorageSwitchComesBackInDownloadMode)
{
    TestBoard t("port=1-4,mode=msc,unplug_ms=1,replug_ms=1");
    // Byte 10 of the device descriptor is the low byte of idProduct; it changes from 0xA0 to 0x10
    // once the board is in loader mode.
    EXPECT_EQ(t.board->deviceDescriptor()[10], 0xA0);
    EXPECT_TRUE(t.board->kernelDriverActive(0));
    auto block = TestBoard::cb(0xFF, 0xE0, 0xFFFFFFFE);
    // Bound to the kernel's driver, the interface takes no transfers.
    auto w = t.wrapper(block, 10, false, 0);
    // Endpoint 0x02 is the OUT endpoint in this mode; while the kernel driver is bound the write
    // answers Busy, and only detachKernelDriver(0) lets it through.
    EXPECT_EQ(t.board->bulkOut(0x02, w.data(), w.size()).status, XferStatus::Busy);
    EXPECT_TRUE(t.board->detachKernelDriver(0));
    ASSERT_EQ(t.board->bulkOut(0x02, w.data(), w.size()).status, XferStatus::Ok);
    std::vector<uint8_t> csw(13);
    auto r = t.board->bulkIn(0x81, csw.data(), 13);
    EXPECT_EQ(r.length, 13u);
    EXPECT_EQ(csw[12], 0);
    t.wait(5);
    EXPECT_EQ(t.board->mode(), BoardMode::Loader);
    EXPECT_EQ(t.board->deviceDescriptor()[10], 0x10);
    EXPECT_EQ(t.lines({"switch=loader"}).size(), 1u);
}

TEST(BoardModes, CameraSwitchByClassRequest)
{
    TestBoard t("port=1-4,mode=camera,kernel_driver=no,unplug_ms=1,replug_ms=1,switch_to=maskrom");
    auto config = t.board->configDescriptor();
    // Bytes 14 and 15 are the first interface's class and subclass: video class 0x0E, subclass 1.
    EXPECT_EQ(config[14], 0x0E);
    EXPECT_EQ(config[15], 0x01);
    uint8_t wrong[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    // Only the all-0xFF payload of this class request switches the board; any other payload
    // stalls.
    EXPECT_EQ(t.board->control(SetupPacket{0x21, 0x01, 0x0100, 0x0600, 4}, wrong).status, XferStatus::Stall);
    uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(t.board->control(SetupPacket{0x21, 0x01, 0x0100, 0x0600, 4}, data).status, XferStatus::Ok);
    t.wait(5);
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
}

TEST(BoardModes, EndpointOrderFollowsTheBoardDescription)
{
    TestBoard t("port=1-2,mode=loader,endpoints=01 82 81");
    auto config = t.board->configDescriptor();
    // A 9-byte configuration and a 9-byte interface descriptor, then three 7-byte endpoint
    // descriptors; each endpoint address sits 2 bytes into its descriptor, at 20, 27 and 34.
    ASSERT_EQ(config.size(), 18u + 3 * 7);
    EXPECT_EQ(config[20], 0x01);
    EXPECT_EQ(config[27], 0x82);
    // The first IN endpoint of the list is the one that answers.
    std::vector<uint8_t> buffer(13);
    // 0x81, though listed, is not the answering IN endpoint here; 0x82 comes first in the list and
    // carries the CSW.
    EXPECT_EQ(t.board->bulkIn(0x81, buffer.data(), 13).status, XferStatus::Invalid);
    auto w = t.wrapper(TestBoard::cb(0x00), 6, true, 0);
    t.board->bulkOut(0x01, w.data(), w.size());
    EXPECT_EQ(t.board->bulkIn(0x82, buffer.data(), 13).status, XferStatus::Ok);
}

}  // namespace

TEST(BoardModes, ABoardPluggedLaterJoinsTheBusAtItsTime)
{
    // plug_at_ms=500 keeps the board off the bus until the clock reaches 500, when it attaches in
    // its configured mode and logs the attach.
    TestBoard t("port=1-2,mode=maskrom,plug_at_ms=500");
    EXPECT_FALSE(t.board->attached());
    t.wait(499);
    EXPECT_FALSE(t.board->attached());
    t.wait(1);
    EXPECT_TRUE(t.board->attached());
    EXPECT_EQ(t.board->mode(), BoardMode::MaskRom);
    EXPECT_EQ(t.lines({"attach port=1-2 mode=maskrom"}).size(), 1u);
}

// write_mbps: a write's answer waits size / speed; the board's other answers, and boards without the
// key, come at once. In-process time is virtual, so the waits are exact.
TEST(BoardModes, AWriteAnswersAfterItsSizeOverTheWriteSpeed)
{
    using namespace vdevtest::flows;
    struct Case {
        const char *name;
        const char *spec;
        std::function<vdevtest::CommandResult(TestBoard &)> command;
        int64_t heldMs;  // the answer comes this long after the command (ceil, on a millisecond clock)
    };
    const std::vector<uint8_t> page = idblock_raw();
    // Held time is ceil(bytes / (write_mbps * 10^6 bytes/s)) in ms: 8 MiB is 16384 * 512 = 8388608
    // bytes at 2 * 10^6 bytes/s, 4194.304 ms, so 4195.
    const Case cases[] = {
        // 64 sectors = 32768 bytes at 2 * 10^6 bytes/s: 16.384 ms
        {"LBA write", "mode=loader,write_mbps=2", [](TestBoard &t) { return write_lba(t, 2048, 0x5A, 64); }, 17},
        {"LBA write, 8 MiB at 2", "mode=loader,write_mbps=2",
         [](TestBoard &t) { return write_lba(t, 2048, 0x5A, 16384); }, 4195},
        // 4 sectors of 528 bytes at 1 * 10^6 bytes/s: 2.112 ms
        {"raw write", "mode=loader,storage=nand,write_mbps=1", [&page](TestBoard &t) { return write_raw(t, 0, page); },
         3},
        {"LBA write, no key", "mode=loader", [](TestBoard &t) { return write_lba(t, 2048, 0x5A, 64); }, 0},
        {"LBA read", "mode=loader,write_mbps=1",
         [](TestBoard &t) { return t.command(TestBoard::cb(0x14, 0, 0, 64), 10, true, 64 * 512); }, 0},
        {"LBA erase", "mode=loader,write_mbps=1",
         [](TestBoard &t) { return t.command(TestBoard::cb(0x25, 0, 0, 4096), 10, false, 0); }, 0},
        {"block erase", "mode=loader,storage=nand,write_mbps=1",
         [](TestBoard &t) { return t.command(TestBoard::cb(0x06, 0, 0, 16), 10, false, 0); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestBoard t(std::string("port=1-2,") + c.spec);
        // Starting at 1000 makes the deadline absolute: nextEventMs must be 1000 plus the held
        // time.
        t.now = 1000;
        vdevtest::CommandResult r = c.command(t);
        std::vector<uint8_t> csw;
        if (c.heldMs > 0) {
            // A held write still takes its data, but command()'s CSW read answers Nak; the test
            // then reads the CSW itself, a Nak 1 ms before the deadline and the CSW at it.
            EXPECT_EQ(r.failure, XferStatus::Nak);
            EXPECT_FALSE(t.board->bulkInReady(0x81));
            EXPECT_EQ(t.board->nextEventMs(), 1000 + c.heldMs);
            t.wait(c.heldMs - 1);
            EXPECT_EQ(t.in(csw, 13).status, XferStatus::Nak);
            t.wait(1);
            EXPECT_TRUE(t.board->bulkInReady(0x81));
            ASSERT_EQ(t.in(csw, 13).status, XferStatus::Ok);
            ASSERT_EQ(csw.size(), 13u);
            EXPECT_EQ(csw[12], 0);
        } else {
            EXPECT_EQ(r.failure, XferStatus::Ok);
            EXPECT_EQ(r.status, 0);
        }
        // With no answer pending the board reports no next event, as -1.
        EXPECT_EQ(t.board->nextEventMs(), -1);
    }
}
