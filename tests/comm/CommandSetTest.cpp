// The device command set on the wire: every command's wrapper and command block as the board
// received it (from the board's trace), the result mapping of its status, and the refusals
// that never reach the device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "VirtualBus.hpp"
#include "base/Config.hpp"
#include "comm/QXUsbComm.hpp"

namespace {

// Fixture over the virtual bus. Each test adds a board with Add, opens it by location id, and
// reads back what the board traced, mainly the command wrappers through CbwLines.
class CommandSetTest : public VirtualBus {
protected:
    // Returns the object even when the constructor clears ok. The failure is then only recorded by
    // EXPECT_TRUE, and the calling test still runs on.
    std::unique_ptr<CQXUsbComm> Open(uint32_t locationId)
    {
        bool ok = false;
        auto comm = std::make_unique<CQXUsbComm>(Record(locationId), nullptr, ok);
        EXPECT_TRUE(ok);
        return comm;
    }

    // One command under test: a name for failure messages, the call to make, its expected return
    // code, and the expected start of the board's wrapper trace.
    struct WireCase {
        const char *name;
        std::function<int(CQXUsbComm &)> command;
        int result;
        const char *cbw;  // the board's trace of the wrapper, without its name
    };

    // Clears the trace before each call so that CbwLines holds only that call's wrappers. Only the
    // first strlen(cbw) characters are compared, so a case may stop early, as "TestBadBlock cs1"
    // does after dlen.
    void RunCases(CQXUsbComm &comm, const std::vector<WireCase> &cases)
    {
        for (const WireCase &c : cases) {
            usb.trace().clear();
            EXPECT_EQ(c.command(comm), c.result) << c.name;
            std::vector<std::string> lines = CbwLines();
            // Each command must send exactly one wrapper. Because this is an ASSERT, it leaves
            // RunCases at the first case that sends none or several, and prints the whole trace.
            ASSERT_EQ(lines.size(), 1u) << c.name << ::testing::PrintToString(usb.trace().lines());
            EXPECT_EQ(lines[0].substr(0, strlen(c.cbw)), c.cbw) << c.name;
        }
    }
};

TEST_F(CommandSetTest, LoaderCommandsOnTheWire)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    auto comm = Open(0x12);
    // 2048 bytes holds the largest read here, ReadLBA's 2 sectors of 512 bytes (1024).
    uint8_t buffer[2048] = {0};
    std::vector<uint8_t> sector(512, 0);
    // flags=80 marks a device-to-host wrapper and 00 a host-to-device one, as in a USB
    // mass-storage command block wrapper. For ReadLBA(0x1234, 2), bytes 2 to 5 of cb hold the
    // address 00001234 and bytes 7 to 8 hold the count 0002, and dlen is 2*512=1024. ReadComData
    // declares dlen=0 yet the board sends in=1024 for its 2 sectors. SwitchUsb3 carries only the
    // first eight characters of its argument, "00000012", as ASCII codes 30 to 32 in cb bytes 1 to
    // 8; "xyz" is not sent.
    const std::vector<WireCase> cases = {
        {"TestDeviceReady", [&](CQXUsbComm &c) { return c.QXU_TestDeviceReady(nullptr, nullptr, 0); }, 0,
         "cbw op=00 lun=0 flags=80 cblen=6 dlen=0 cb=00000000000000000000000000000000 out=0 in=0 status=0"},
        {"ReadFlashID", [&](CQXUsbComm &c) { return c.QXU_ReadFlashID(buffer); }, 0,
         "cbw op=01 lun=0 flags=80 cblen=6 dlen=5 cb=01000000000000000000000000000000 out=0 in=5 status=0"},
        {"ReadLBA", [&](CQXUsbComm &c) { return c.QXU_ReadLBA(0x1234, 2, buffer); }, 0,
         "cbw op=14 lun=0 flags=80 cblen=10 dlen=1024 cb=14000000123400000200000000000000 out=0 in=1024 status=0"},
        {"WriteLBA", [&](CQXUsbComm &c) { return c.QXU_WriteLBA(0x1000, 1, sector.data()); }, 0,
         "cbw op=15 lun=0 flags=00 cblen=10 dlen=512 cb=15000000100000000100000000000000 out=512 in=0 status=0"},
        {"WriteSDRam", [&](CQXUsbComm &c) { return c.QXU_WriteSDRam(16, buffer); }, 0,
         "cbw op=18 lun=0 flags=00 cblen=10 dlen=16 cb=18aa0000000000001000000000000000 out=16 in=0"},
        {"ReadFlashInfo", [&](CQXUsbComm &c) { return c.QXU_ReadFlashInfo(buffer); }, 0,
         "cbw op=1a lun=0 flags=80 cblen=6 dlen=11 cb=1a000000000000000000000000000000 out=0 in=11 status=0"},
        {"ReadChipInfo", [&](CQXUsbComm &c) { return c.QXU_ReadChipInfo(buffer); }, 0,
         "cbw op=1b lun=0 flags=80 cblen=6 dlen=16 cb=1b000000000000000000000000000000 out=0 in=16 status=0"},
        {"EraseLBA", [&](CQXUsbComm &c) { return c.QXU_EraseLBA(0x20, 8); }, 0,
         "cbw op=25 lun=0 flags=00 cblen=10 dlen=0 cb=25000000002000000800000000000000 out=0 in=0 status=0"},
        {"ReadComData", [&](CQXUsbComm &c) { return c.QXU_ReadComData(buffer, 2); }, 0,
         "cbw op=28 lun=0 flags=80 cblen=10 dlen=0 cb=28000000000000000200000000000000 out=0 in=1024 status=0"},
        {"SwitchStorage", [&](CQXUsbComm &c) { return c.QXU_SwitchStorage(1); }, 0,
         "cbw op=2a lun=0 flags=00 cblen=6 dlen=0 cb=2a010000000000000000000000000000 out=0 in=0 status=0"},
        {"ReadStorageList", [&](CQXUsbComm &c) { return c.QXU_ReadStorageList(buffer); }, 0,
         "cbw op=2b lun=0 flags=80 cblen=6 dlen=4 cb=2b000000000000000000000000000000 out=0 in=4 status=0"},
        {"ReadOtpChip", [&](CQXUsbComm &c) { return c.QXU_ReadOtpChip(buffer); }, 0,
         "cbw op=2c lun=0 flags=80 cblen=6 dlen=32 cb=2c000000000000000000000000000000 out=0 in=32 status=0"},
        {"ReadCapability", [&](CQXUsbComm &c) { return c.QXU_ReadCapability(buffer); }, 0,
         "cbw op=aa lun=0 flags=80 cblen=6 dlen=8 cb=aa000000000000000000000000000000 out=0 in=8 status=0"},
        {"ResetDevice", [&](CQXUsbComm &c) { return c.QXU_ResetDevice(1); }, 0,
         "cbw op=ff lun=0 flags=00 cblen=6 dlen=0 cb=ff010000000000000000000000000000 out=0 in=0 status=0"},
        {"SwitchUsb3", [&](CQXUsbComm &c) { return c.QXU_SwitchUsb3("00000012xyz"); }, 0,
         "cbw op=bb lun=0 flags=00 cblen=10 dlen=0 cb=bb303030303030313200000000000000 out=0 in=0 status=0"},
    };
    // Every case expects 0, so this test checks only the encoding and not the status mapping.
    RunCases(*comm, cases);
}

// With lbaParity on, WriteLBA grows its command block from 10 to 13 bytes. cb bytes 9 and 10 carry
// a parity word, low byte first: an all-zero sector leaves it at 0x55AA, shown as aa55.
TEST_F(CommandSetTest, ParityModeWriteCarriesTheParityWord)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    auto comm = Open(0x12);
    std::vector<uint8_t> zero(512, 0), ones(1024, 0xFF);
    // process_settings() is process-wide state, so it is put back at the end. An ASSERT failing
    // inside RunCases returns only from RunCases, so the reset below still runs.
    process_settings().lbaParity = true;
    const std::vector<WireCase> cases = {
        {"zero sector", [&](CQXUsbComm &c) { return c.QXU_WriteLBA(0x1000, 1, zero.data()); }, 0,
         "cbw op=15 lun=0 flags=00 cblen=13 dlen=512 cb=150000001000000001aa550000000000 out=512"},
        // 256 words of 0xFFFFFFFF add -256: 0x55AA - 0x100 = 0x54AA.
        {"ones", [&](CQXUsbComm &c) { return c.QXU_WriteLBA(0x1000, 2, ones.data()); }, 0,
         "cbw op=15 lun=0 flags=00 cblen=13 dlen=1024 cb=150000001000000002aa540000000000 out=1024"},
    };
    RunCases(*comm, cases);
    process_settings().lbaParity = false;
}

// NAND board with two chip selects (cs_mask 0x03) and block 5 of chip 0 marked bad.
TEST_F(CommandSetTest, RawNandCommandsOnTheWire)
{
    Add("port=1-3,mode=loader,storage=nand,size=64M,cs_mask=0x03,bad_blocks=0:5");
    auto comm = Open(0x13);
    // Room for 32 sectors of 528 bytes. ReadSector(0x40, 4) moves 4*528=2112 bytes.
    std::vector<uint8_t> buffer(32 * 528, 0);
    // TestBadBlock(0, 5, 512) puts block 5 in cb bytes 2 to 5 and the count 0x0200 in bytes 7 to
    // 8. Its bitmap reply is dlen=64 even for a count of 4. The chip select travels as lun, so
    // chip 1 has no bad block 5 and returns 0. A count of (512<<16)|2 yields dlen=1024, or 2*512,
    // instead of 2*528. EraseBlock sends its last argument as the opcode. Opcode 0x06 over blocks
    // 4 to 5 reaches bad block 5 and gets status 1 (ERR_DEVICE_FAILED_2).
    const std::vector<WireCase> cases = {
        {"TestBadBlock", [&](CQXUsbComm &c) { return c.QXU_TestBadBlock(0, 5, 512, buffer.data()); }, ERR_DEVICE_FAILED_2,
         "cbw op=03 lun=0 flags=80 cblen=10 dlen=64 cb=03000000000500020000000000000000 out=0 in=64 status=1"},
        {"TestBadBlock cs1", [&](CQXUsbComm &c) { return c.QXU_TestBadBlock(1, 5, 4, buffer.data()); }, 0,
         "cbw op=03 lun=1 flags=80 cblen=10 dlen=64"},
        {"ReadSector", [&](CQXUsbComm &c) { return c.QXU_ReadSector(0x40, 4, buffer.data()); }, 0,
         "cbw op=04 lun=0 flags=80 cblen=10 dlen=2112 cb=04000000004000000400000000000000 out=0 in=2112 status=0"},
        {"WriteSector", [&](CQXUsbComm &c) { return c.QXU_WriteSector(0x40, 4, buffer.data()); }, 0,
         "cbw op=05 lun=0 flags=00 cblen=10 dlen=2112 cb=05000000004000000400000000000000 out=2112 in=0 status=0"},
        {"ReadSector 512", [&](CQXUsbComm &c) { return c.QXU_ReadSector(0x40, (512u << 16) | 2, buffer.data()); }, 0,
         "cbw op=04 lun=0 flags=80 cblen=10 dlen=1024"},
        {"EraseBlock forced", [&](CQXUsbComm &c) { return c.QXU_EraseBlock(0, 8, 16, 0x0B); }, 0,
         "cbw op=0b lun=0 flags=00 cblen=10 dlen=0 cb=0b000000000800001000000000000000 out=0 in=0 status=0"},
        {"EraseBlock bad", [&](CQXUsbComm &c) { return c.QXU_EraseBlock(0, 4, 2, 0x06); }, ERR_DEVICE_FAILED_2,
         "cbw op=06 lun=0 flags=00 cblen=10 dlen=0 cb=06000000000400000200000000000000 out=0 in=0 status=1"},
    };
    RunCases(*comm, cases);
    // The bitmap marks block 5 as the first block of the range.
    ASSERT_EQ(comm->QXU_TestBadBlock(0, 4, 8, buffer.data()), ERR_DEVICE_FAILED_2);
    EXPECT_EQ(buffer[0], 0x02);
}

// Mask-ROM board that already has a loader and reports secure mode.
TEST_F(CommandSetTest, MaskRomEfuseCommandsOnTheWire)
{
    Add("port=1-4,mode=maskrom-loaded,storage=emmc,size=4M,secure=1");
    auto comm = Open(0x14);
    uint8_t buffer[16] = {0};
    const uint8_t data[4] = {1, 2, 3, 4};
    // The last argument of the efuse calls lands in cb byte 1. A mode-0 read leaves cb bytes 2 to
    // 5 empty and sends only the length. Mode 0 and mode 1 writes place the offset 0x20 at
    // different bytes of cb. The mode-2 read transfers nothing and the board answers status 1, yet
    // the call returns 0.
    const std::vector<WireCase> cases = {
        {"read mode 1", [&](CQXUsbComm &c) { return c.QXU_ReadNewEfuse(2, 8, buffer, 1); }, 0,
         "cbw op=24 lun=0 flags=80 cblen=10 dlen=8 cb=24010000000200000800000000000000 out=0 in=8 status=0"},
        {"read mode 0", [&](CQXUsbComm &c) { return c.QXU_ReadNewEfuse(2, 8, buffer, 0); }, 0,
         "cbw op=24 lun=0 flags=80 cblen=10 dlen=8 cb=24000000000000000800000000000000"},
        {"read mode 2", [&](CQXUsbComm &c) { return c.QXU_ReadNewEfuse(0, 0, buffer, 2); }, 0,
         "cbw op=24 lun=0 flags=80 cblen=10 dlen=0 cb=24020000000000000000000000000000 out=0 in=0 status=1"},
        {"write mode 0", [&](CQXUsbComm &c) { return c.QXU_WriteNewEfuse(0x20, 4, data, 0); }, 0,
         "cbw op=23 lun=0 flags=00 cblen=10 dlen=4 cb=23000000000000000400000000002000 out=4 in=0 status=0"},
        {"write mode 1", [&](CQXUsbComm &c) { return c.QXU_WriteNewEfuse(0x20, 4, data, 1); }, 0,
         "cbw op=23 lun=0 flags=00 cblen=10 dlen=4 cb=23010000002000000400000000000000 out=4 in=0 status=0"},
    };
    RunCases(*comm, cases);
    // The mode-2 read left the board's status, 1, in buffer[0].
    EXPECT_EQ(buffer[0], 1) << "secure mode reported through the status";
    // A mode-1 read fills the buffer from index 0 and overwrites the status byte left there by
    // mode 2.
    ASSERT_EQ(comm->QXU_ReadNewEfuse(2, 8, buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0xA2);
    EXPECT_EQ(buffer[7], 0xA9);
}

// Each fault reads fail:opcode:nth call:status. TestDeviceReady's first call gets status 1 and its
// second gets status 3. WriteLBA gets status 2 and then status 1.
TEST_F(CommandSetTest, DeviceStatusMapsToEachCommandsCode)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=fail:0x00:1:1,fault=fail:0x14:1:1,fault=fail:0x15:1:2,"
        "fault=fail:0x15:2:1,fault=fail:0x2b:1:2,fault=fail:0x1b:1:1,fault=fail:0x2a:1:1,fault=fail:0xff:1:1,"
        "fault=fail:0x25:1:1,fault=fail:0x28:1:1,fault=fail:0xbb:1:1,fault=fail:0x1a:1:1,fault=fail:0x00:2:3");
    auto comm = Open(0x12);
    std::vector<uint8_t> buffer(4096, 0);
    // The same status maps to different codes per command. Status 1 gives ERR_DEVICE_FAILED for
    // TestDeviceReady but ERR_DEVICE_FAILED_3 for ReadLBA and the switch and reset commands.
    // ReadStorageList turns its status 2 into ERR_DEVICE_FAILED.
    EXPECT_EQ(comm->QXU_TestDeviceReady(), ERR_DEVICE_FAILED);
    EXPECT_EQ(comm->QXU_TestDeviceReady(), 0) << "status 3 is not a named failure";
    EXPECT_EQ(comm->QXU_ReadLBA(0, 1, buffer.data()), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_WriteLBA(0, 1, buffer.data()), ERR_DEVICE_FAILED_4);
    EXPECT_EQ(comm->QXU_WriteLBA(0, 1, buffer.data()), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_ReadStorageList(buffer.data()), ERR_DEVICE_FAILED);
    EXPECT_EQ(comm->QXU_ReadChipInfo(buffer.data()), 0) << "status not examined";
    EXPECT_EQ(comm->QXU_ReadFlashInfo(buffer.data()), 0) << "status not examined";
    EXPECT_EQ(comm->QXU_SwitchStorage(1), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_EraseLBA(0, 1), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_ReadComData(buffer.data(), 1), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_SwitchUsb3("1"), ERR_DEVICE_FAILED_3);
    EXPECT_EQ(comm->QXU_ResetDevice(0), ERR_DEVICE_FAILED_3);
}

// A board that answers a command that reads, writes or erases storage data with a status other than 0
// sent or took nothing: the command fails, with the code its status 1 gives (a write's status 2 stays the
// refused parity). Status 2 and 3 of every such command, each the first and second of its opcode.
TEST_F(CommandSetTest, AnyStatusButZeroFailsTheDataCommands)
{
    // A data command with the codes its first call (status 2) and second call (status 3) must
    // return.
    struct Case {
        const char *name;
        std::function<int(CQXUsbComm &)> command;
        int status2, status3;
    };
    // Filled with 0xAA so that writes carry non-zero data. 32*528 bytes covers the largest
    // transfer below, 4 sectors of 528.
    std::vector<uint8_t> buffer(32 * 528, 0xAA);
    const std::vector<Case> loaderCases = {
        {"ReadSector", [&](CQXUsbComm &c) { return c.QXU_ReadSector(0x40, 4, buffer.data()); }, ERR_DEVICE_FAILED_3,
         ERR_DEVICE_FAILED_3},
        {"WriteSector", [&](CQXUsbComm &c) { return c.QXU_WriteSector(0x40, 4, buffer.data()); }, ERR_DEVICE_FAILED_3,
         ERR_DEVICE_FAILED_3},
        {"ReadLBA", [&](CQXUsbComm &c) { return c.QXU_ReadLBA(0x10, 2, buffer.data()); }, ERR_DEVICE_FAILED_3,
         ERR_DEVICE_FAILED_3},
        {"WriteLBA", [&](CQXUsbComm &c) { return c.QXU_WriteLBA(0x10, 2, buffer.data()); }, ERR_DEVICE_FAILED_4,
         ERR_DEVICE_FAILED_3},
        {"WriteSDRam", [&](CQXUsbComm &c) { return c.QXU_WriteSDRam(16, buffer.data()); }, ERR_DEVICE_FAILED_3,
         ERR_DEVICE_FAILED_3},
        {"EraseLBA", [&](CQXUsbComm &c) { return c.QXU_EraseLBA(0x10, 8); }, ERR_DEVICE_FAILED_3, ERR_DEVICE_FAILED_3},
        {"ReadComData", [&](CQXUsbComm &c) { return c.QXU_ReadComData(buffer.data(), 1); }, ERR_DEVICE_FAILED_3,
         ERR_DEVICE_FAILED_3},
    };
    // Two faults per opcode: the first call gets status 2 and the second gets status 3. The third
    // call is unfaulted.
    Add("port=1-3,mode=loader,storage=nand,size=64M,fault=fail:0x04:1:2,fault=fail:0x04:2:3,fault=fail:0x05:1:2,"
        "fault=fail:0x05:2:3,fault=fail:0x14:1:2,fault=fail:0x14:2:3,fault=fail:0x15:1:2,fault=fail:0x15:2:3,"
        "fault=fail:0x18:1:2,fault=fail:0x18:2:3,fault=fail:0x25:1:2,fault=fail:0x25:2:3,fault=fail:0x28:1:2,"
        "fault=fail:0x28:2:3");
    auto loader = Open(0x13);
    // The three calls of a case run back to back, so the nth-call counts line up with status 2,
    // status 3 and then 0.
    for (const Case &c : loaderCases) {
        EXPECT_EQ(c.command(*loader), c.status2) << c.name << " status 2";
        EXPECT_EQ(c.command(*loader), c.status3) << c.name << " status 3";
        EXPECT_EQ(c.command(*loader), 0) << c.name << " status 0";
    }
    // Efuse writes are refused on a loader but accepted here on a plain mask-ROM board. Both
    // status 2 and status 3 map to ERR_DEVICE_FAILED_3.
    Add("port=1-4,mode=maskrom,fault=fail:0x23:1:2,fault=fail:0x23:2:3");
    auto rom = Open(0x14);
    EXPECT_EQ(rom->QXU_WriteNewEfuse(0x20, 4, buffer.data(), 1), ERR_DEVICE_FAILED_3) << "status 2";
    EXPECT_EQ(rom->QXU_WriteNewEfuse(0x20, 4, buffer.data(), 1), ERR_DEVICE_FAILED_3) << "status 3";
}

// Each call here is one past a limit that other tests accept. Those limits are an erase of 16
// blocks, 32 sectors of 528, a bad-block test of 512 blocks, and chip select 1.
TEST_F(CommandSetTest, ArgumentsOutOfRangeAreRefusedWithoutTransfer)
{
    Add("port=1-3,mode=loader,storage=nand,size=64M");
    auto comm = Open(0x13);
    std::vector<uint8_t> buffer(64 * 528, 0);
    // Counting transfers before and after shows every refusal happens before anything reaches the
    // bus.
    size_t before = usb.transferCount();
    EXPECT_EQ(comm->QXU_EraseBlock(0, 0, 17, 0x0B), ERR_OUT_OF_RANGE);
    EXPECT_EQ(comm->QXU_ReadSector(0, 33, buffer.data()), ERR_OUT_OF_RANGE);
    EXPECT_EQ(comm->QXU_WriteSector(0, 33, buffer.data()), ERR_OUT_OF_RANGE);
    EXPECT_EQ(comm->QXU_TestBadBlock(0, 0, 513, buffer.data()), ERR_OUT_OF_RANGE);
    EXPECT_EQ(comm->QXU_TestBadBlock(4, 0, 1, buffer.data()), ERR_OUT_OF_RANGE);
    // Efuse access is for mask ROM only, and a loader takes no boot download.
    EXPECT_EQ(comm->QXU_ReadNewEfuse(0, 4, buffer.data(), 1), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_WriteNewEfuse(0, 4, buffer.data(), 1), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, buffer.data(), 16, false), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_MscToQxusb(), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(usb.transferCount(), before);
}

// busy:2 makes the board answer busy to the first two TestDeviceReady calls, and each of those
// returns ERR_DEVICE_FAILED. The third call succeeds.
TEST_F(CommandSetTest, ProgressCountersComeFromTheStatusResidue)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=busy:2");
    auto comm = Open(0x12);
    // The sentinel values show whether the call wrote the counters. The total is replaced and the
    // current value must not exceed it.
    uint32_t total = 0xDEAD, current = 0xBEEF;
    EXPECT_EQ(comm->QXU_TestDeviceReady(&total, &current, 0), ERR_DEVICE_FAILED);
    EXPECT_NE(total, 0xDEADu);
    EXPECT_LE(current, total);
    uint32_t only = 7;
    EXPECT_EQ(comm->QXU_TestDeviceReady(&only, nullptr, 0), ERR_DEVICE_FAILED);
    EXPECT_EQ(only, 7u) << "counters are filled only when both are asked for";
    EXPECT_EQ(comm->QXU_TestDeviceReady(&total, &current, 0), 0);
}

// Each case adds a new board on its own port, located at 0x10 plus the port. Only page_sectors and
// page_used differ between the cases.
TEST_F(CommandSetTest, FlashInfoSplitsThePageSizeByte)
{
    struct Case {
        const char *keys;
        uint8_t page, split;
    };
    // Without page_used, the split byte repeats the page size, 4 and 4.
    const Case cases[] = {{"page_sectors=4,page_used=2", 4, 2}, {"page_sectors=4", 4, 4}};
    int port = 2;
    for (const Case &c : cases) {
        Add("port=1-" + std::to_string(port) + ",mode=loader,storage=nand,size=64M," + c.keys);
        auto comm = Open(0x10 + static_cast<uint32_t>(port));
        uint8_t info[512];
        // The 0xEE fill shows which bytes the call wrote. info[11] lies just past the 11 bytes the
        // length reports, yet it still receives the split value.
        memset(info, 0xEE, sizeof(info));
        uint32_t length = 0;
        ASSERT_EQ(comm->QXU_ReadFlashInfo(info, &length), 0) << c.keys;
        EXPECT_EQ(length, 11u);
        EXPECT_EQ(info[6], c.page) << c.keys;
        EXPECT_EQ(info[11], c.split) << c.keys;
        ++port;
    }
}

// A bare mask-ROM board answers TestDeviceReady and ReadCapability, but ReadLBA fails with
// ERR_DEVICE_FAILED_3.
TEST_F(CommandSetTest, BootRomAnswersOnlyItsOwnCommands)
{
    Add("port=1-5,mode=maskrom,storage=emmc,size=4M");
    auto comm = Open(0x15);
    uint8_t buffer[512];
    EXPECT_EQ(comm->QXU_TestDeviceReady(), 0);
    EXPECT_EQ(comm->QXU_ReadCapability(buffer), 0);
    EXPECT_EQ(comm->QXU_ReadLBA(0, 1, buffer), ERR_DEVICE_FAILED_3);
}

}  // namespace
