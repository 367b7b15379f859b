// Opening devices and the raw transport against virtual boards: interface and endpoint choice,
// claiming, status resynchronisation and pipe reset.
#include <gtest/gtest.h>

#include <algorithm>

#include "VirtualBus.hpp"
#include "comm/QXUsbComm.hpp"

namespace {

// The fixture adds nothing: the virtual bus, recorder and scanner are all inherited.
class TransportTest : public VirtualBus {};

TEST_F(TransportTest, DownloadDeviceTakesFirstEndpointOfEachDirectionAndClaims)
{
    // endpoints lists the interface's endpoint addresses in order; in and out are the addresses
    // the transport is expected to pick.
    struct Case {
        const char *endpoints;
        uint8_t in, out;
    };
    // The first IN address (bit 7 set) and the first OUT address win: in "01:82:81:02" that is
    // 0x82 and 0x01, not the later 0x81 and 0x02.
    const Case cases[] = {{"81:01", 0x81, 0x01}, {"02:83", 0x83, 0x02}, {"01:82:81:02", 0x82, 0x01}};
    // Each case gets its own port so the boards have distinct locations 0x12, 0x13 and 0x14.
    int port = 2;
    for (const Case &c : cases) {
        Add("port=1-" + std::to_string(port) + ",mode=loader,storage=emmc,size=4M,endpoints=" + c.endpoints);
        STRUCT_QXUSB_DEVICE record = Record(0x10 + static_cast<uint32_t>(port));
        // Cleared so the recorder holds only this transport's interface-level calls, not the
        // scan's.
        recorder.calls.clear();
        {
            bool ok = false;
            CQXUsbComm comm(record, nullptr, ok);
            ASSERT_TRUE(ok) << c.endpoints;
            EXPECT_EQ(comm.BulkInEndpoint(), c.in) << c.endpoints;
            EXPECT_EQ(comm.BulkOutEndpoint(), c.out) << c.endpoints;
            EXPECT_EQ(comm.InterfaceNumber(), 0);
            EXPECT_EQ(comm.QXU_TestDeviceReady(), 0) << c.endpoints;
        }
        // A loader device is claimed on interface 0 and released before close; no kernel-driver
        // query or detach is expected in between.
        EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open", "claim 0", "release 0", "close"})) << c.endpoints;
        ++port;
    }
    // After all three transports are gone, no configuration or handle may remain open on the bus.
    EXPECT_EQ(usb.liveConfigCount(), 0u);
    EXPECT_EQ(usb.openHandleCount(), 0u);
}

TEST_F(TransportTest, MassStorageDeviceOpensWithoutClaimAndRefusesCommands)
{
    Add("port=1-4,mode=msc,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record = Record(0x14);
    ASSERT_EQ(record.usbType, QXUSB_MSC);
    recorder.calls.clear();
    bool ok = false;
    // Held in a unique_ptr so the destructor can be run mid-test and its recorded calls checked.
    auto comm = std::make_unique<CQXUsbComm>(record, nullptr, ok);
    ASSERT_TRUE(ok);
    // Mass-storage mode opens the handle but claims no interface.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open"}));
    // The count is taken so the refusals below can be shown to reach the wire not at all.
    size_t before = usb.transferCount();
    uint8_t buffer[512 * 2] = {0};
    uint32_t total = 0, current = 0;
    // Each command is refused by the mode check before any transfer, so the count stays unchanged.
    EXPECT_EQ(comm->QXU_ReadLBA(0, 1, buffer), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_WriteLBA(0, 1, buffer), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_TestDeviceReady(&total, &current), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_ResetDevice(0), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_ReadFlashID(buffer), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_ResetPipe(2), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_ReadNewEfuse(0, 4, buffer, 1), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, buffer, 16, false), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(comm->QXU_UvcToQxusb(), ERR_NOT_ALLOWED_IN_MODE);
    EXPECT_EQ(usb.transferCount(), before);
    // Destroying the transport closes the handle; with nothing claimed there is no release.
    comm.reset();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open", "close"}));
}

TEST_F(TransportTest, RecordWithoutMatchingInterfaceFailsToOpen)
{
    // A loader-mode record for a board that only shows its mass-storage interface.
    Add("port=1-4,mode=msc,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record = Record(0x14);
    // The board shows only its mass-storage interface, so a loader record finds nothing to open.
    record.usbType = QXUSB_LOADER;
    bool ok = true;
    {
        CQXUsbComm comm(record, nullptr, ok);
        EXPECT_FALSE(ok);
        // A failed open leaves the interface number at -1.
        EXPECT_EQ(comm.InterfaceNumber(), -1);
    }
    // Even a failed open leaves no handle or configuration behind.
    EXPECT_EQ(usb.openHandleCount(), 0u);
    EXPECT_EQ(usb.liveConfigCount(), 0u);
}

TEST_F(TransportTest, ReopenMovesToAnotherDevice)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,serial=FIRST");
    Add("port=1-3,mode=loader,storage=emmc,size=4M,serial=SECOND");
    // Both records from one search: a new search releases the devices of the previous one.
    STRUCT_QXUSB_DEVICE first{}, second{};
    // The records must come from one Search: the Record helper searches again on each call, which
    // would release the first record's device.
    ASSERT_EQ(scanner.Search(7), 2);
    ASSERT_TRUE(scanner.GetDevice(0, first));
    ASSERT_TRUE(scanner.GetDevice(1, second));
    // Confirms the second record is the board on port 1-3.
    ASSERT_EQ(second.locationId, 0x13u);
    bool ok = false;
    CQXUsbComm comm(first, nullptr, ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(comm.QXU_ReopenDevice(second));
    EXPECT_STREQ(comm.Device().serialNumber, "SECOND");
    // Cleared so only the command after the reopen is matched: exactly one opcode-00 wrapper on
    // 1-3 shows the transport now talks to the second board.
    usb.trace().clear();
    EXPECT_EQ(comm.QXU_TestDeviceReady(), 0);
    EXPECT_EQ(Matching({"1-3 cbw op=00"}).size(), 1u) << ::testing::PrintToString(usb.trace().lines());
    STRUCT_QXUSB_DEVICE none{};
    // Reopening with an empty record fails and leaves no handle open at all, not even the first
    // board's.
    EXPECT_FALSE(comm.QXU_ReopenDevice(none));
    EXPECT_EQ(usb.openHandleCount(), 0u);
}

TEST_F(TransportTest, StaleStatusIsSkippedOnlyWhereResyncApplies)
{
    // Three stale status wrappers before the real one.
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=stale:0xff:1:3,fault=stale:0x14:1:3,fault=stale:0x00:1:3");
    // Each stale fault is tied to an opcode: 0xff is reset, 0x14 is read LBA, 0x00 is test-ready.
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);
    int64_t start = usb.nowMs();
    // Test-ready and reset read past their three stale wrappers and succeed.
    EXPECT_EQ(comm.QXU_TestDeviceReady(), 0);
    EXPECT_EQ(comm.QXU_ResetDevice(1), 0);
    EXPECT_EQ(usb.nowMs(), start) << "whole stale blocks are skipped without sleeping";
    uint8_t sector[512];
    // Read LBA does not resynchronise, so the first stale wrapper is taken as its status and
    // rejected.
    EXPECT_EQ(comm.QXU_ReadLBA(0, 1, sector), ERR_CSW_WRONG);
}

TEST_F(TransportTest, ResyncGivesUpAfterSixteenKilobytesOrThreeShortReads)
{
    // The first test-ready meets 1300 stale blocks; later faults give the reset one stale block
    // and three short reads, and the second test-ready one stale block and two short reads.
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=stale:0x00:1:1300,fault=stale:0xff:1:1,fault=short:0xff:1:3,"
        "fault=stale:0x00:2:1,fault=short:0x00:2:2");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);

    int64_t start = usb.nowMs();
    EXPECT_EQ(comm.QXU_TestDeviceReady(), ERR_CSW_WRONG);  // 1261 stale blocks read, then given up
    // Reading stale blocks never sleeps, so giving up after the budget costs no time.
    EXPECT_EQ(usb.nowMs(), start);

    // Two short reads cost two 3-second pauses, then the real status arrives.
    EXPECT_EQ(comm.QXU_TestDeviceReady(), 0);
    // Two short reads at 3000 ms each: 2 × 3000 = 6000 ms from the start, the first call having
    // added nothing.
    EXPECT_EQ(usb.nowMs() - start, 6000);

    // Three short reads exhaust the budget.
    start = usb.nowMs();
    EXPECT_EQ(comm.QXU_ResetDevice(1), ERR_CSW_WRONG);
    // Three short reads cost 3 × 3000 = 9000 ms before the reset gives up.
    EXPECT_EQ(usb.nowMs() - start, 9000);
}

TEST_F(TransportTest, ShortOrMissingStatusIsATransferFailure)
{
    // Read chip info gets a short status, then a timeout; the first write (0x15) loses the board.
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=short:0x1b:1:1,fault=timeout:0x1b:2,fault=disconnect:0x15:1");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);
    uint8_t chip[16];
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
    // Eight sectors of 512 bytes: 8 × 512 = 4096 bytes of data.
    std::vector<uint8_t> data(4096, 0x5A);
    // The disconnect during the write is reported as a command or data-out failure.
    EXPECT_EQ(comm.QXU_WriteLBA(0, 8, data.data()), ERR_CMD_OR_DATA_OUT);
    // With the board gone, the next command already fails at its command stage.
    EXPECT_EQ(comm.QXU_TestDeviceReady(), ERR_CMD_OR_DATA_OUT);  // the board is gone
}

TEST_F(TransportTest, ResetPipeClearsHaltedPipes)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,fault=stall:0x1b:1");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);
    usb.trace().clear();  // the clears of the opening
    uint8_t chip[16];
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
    // A halted pipe stays halted: the second read fails the same way without any reset in between.
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);  // still halted
    // One reset call issues a clear-halt on both the bulk-in 0x81 and the bulk-out 0x01 endpoints.
    EXPECT_EQ(comm.QXU_ResetPipe(2), 0);
    EXPECT_EQ(Matching({"clear-halt ep=81"}).size(), 1u);
    EXPECT_EQ(Matching({"clear-halt ep=01"}).size(), 1u);
    // After the clears the same read succeeds.
    EXPECT_EQ(comm.QXU_ReadChipInfo(chip), 0);
}

// What one client leaves behind does not lock out the next: a stalled pipe, or a command whose data
// never came because its client was killed, is cleared when the next transport opens the board.
TEST_F(TransportTest, OpeningClearsWhatAnEarlierClientLeftBehind)
{
    struct Case {
        const char *fault;
        bool killedBeforeData;
    } cases[] = {{"fault=stall:0x1b:1", false}, {"", true}};
    int port = 1;
    for (const Case &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=loader,storage=emmc,size=4M," + c.fault);
        STRUCT_QXUSB_DEVICE record = Record(0x10 + static_cast<uint32_t>(port));
        uint8_t chip[16];
        {
            bool ok = false;
            CQXUsbComm first(record, nullptr, ok);
            ASSERT_TRUE(ok);
            if (c.killedBeforeData) {
                // A write of one sector at LBA 0 whose data stage never comes.
                STRUCT_CBW cbw;
                // Opcode 0x15 is an OUT command with a 10-byte block; the length of 512 bytes and
                // sector count 1 in CBWCB[8] describe one sector.
                first.BuildCBW(cbw, 0x15);
                cbw.dCBWDataTransferLength = 512;
                cbw.CBWCB[8] = 1;
                // Only the wrapper is sent; the data that should follow never is, as if the client
                // had died.
                ASSERT_TRUE(first.QXU_Write(&cbw, sizeof(cbw)));
            } else {
                EXPECT_EQ(first.QXU_ReadChipInfo(chip), ERR_DATA_IN_OR_STATUS);
            }
        }
        bool ok = false;
        // The next transport opens the same board while it still holds what the first one left.
        CQXUsbComm next(record, nullptr, ok);
        ASSERT_TRUE(ok) << c.fault;
        EXPECT_EQ(next.QXU_ReadChipInfo(chip), 0) << c.fault;
        uint8_t sector[512];
        EXPECT_EQ(next.QXU_ReadLBA(0, 1, sector), 0) << c.fault;
        // Each opening clears both pipes, so two openings give two clears per endpoint.
        EXPECT_EQ(Matching({"clear-halt ep=81"}).size(), 2u) << c.fault;
        EXPECT_EQ(Matching({"clear-halt ep=01"}).size(), 2u) << c.fault;
        // The board drops the waiting write only in the case where one was left without its data.
        EXPECT_EQ(Matching({"dropped-command op=15"}).size(), c.killedBeforeData ? 1u : 0u) << c.fault;
        EXPECT_TRUE(Matching({"cbw op=15 "}).empty()) << c.fault;  // nothing was written
        // Cleared so the next case counts only its own clears.
        usb.trace().clear();
    }
}

TEST_F(TransportTest, ResetUsbPortNeedsAnOpenDevice)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);
    // With an open handle the port reset goes out once.
    EXPECT_TRUE(comm.QXU_ResetUsbPort());
    EXPECT_EQ(Matching({"port-reset"}).size(), 1u);
    comm.UninitializeUsb();
    // After UninitializeUsb there is no handle, so the port reset fails without reaching the bus.
    EXPECT_FALSE(comm.QXU_ResetUsbPort());
}

TEST_F(TransportTest, ConsecutiveCommandsUseDifferentTags)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    bool ok = false;
    CQXUsbComm comm(record, nullptr, ok);
    ASSERT_TRUE(ok);
    STRUCT_CBW a, b;
    int same = 0;
    // Tags come from the random generator; over 1000 pairs at most one pair may match by chance.
    for (int i = 0; i < 1000; ++i) {
        comm.BuildCBW(a, 0);
        comm.BuildCBW(b, 0);
        same += a.dCBWTag == b.dCBWTag;
    }
    EXPECT_LE(same, 1);
}

}  // namespace
