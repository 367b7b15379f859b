// Waiting for boards to come back, in virtual time: the 8-hit rule, the time limits, the
// mask-ROM serial rule and serial matching across a move to another port.
#include <gtest/gtest.h>

#include <cstring>

#include "../comm/VirtualBus.hpp"
#include "comm/QXUsbComm.hpp"

namespace {

// Adds Command, which opens a comm object on a listed board and runs one request through it.
class WaitTest : public VirtualBus {
protected:
    int Command(uint32_t locationId, const std::function<int(CQXUsbComm &)> &command)
    {
        bool ok = false;
        // ok reports whether the comm object could be opened. On failure the test is marked
        // failed, and a value the callers' comparison with 0 rejects is returned.
        CQXUsbComm comm(Record(locationId), nullptr, ok);
        EXPECT_TRUE(ok);
        return ok ? command(comm) : -100;
    }
};

TEST_F(WaitTest, PresentDeviceNeedsEightConsecutivePolls)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,serial=SN1");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    STRUCT_QXUSB_DEVICE waited{};
    // The wait finds the board by location alone. The stale chip type 0x77 is replaced by the
    // board's 0x20, and the IDs, bcdUsb and serial number are copied from the board.
    waited.locationId = 0x12;
    waited.deviceType = 0x77;
    // Polls are 50 ms apart in virtual time and eight hits in a row are needed. A board present
    // from the start is therefore accepted after 7 × 50 = 350 ms.
    int64_t start = usb.nowMs();
    ASSERT_TRUE(scanner.WaitForDevice(waited, QXUSB_LOADER));
    EXPECT_EQ(usb.nowMs() - start, 7 * 50);
    EXPECT_EQ(waited.usbType, QXUSB_LOADER);
    EXPECT_EQ(waited.vendorId, record.vendorId);
    EXPECT_EQ(waited.productId, record.productId);
    EXPECT_EQ(waited.bcdUsb, record.bcdUsb);
    EXPECT_EQ(waited.deviceType, 0x20u);
    EXPECT_STREQ(waited.serialNumber, "SN1");
    EXPECT_NE(waited.usbDevice, nullptr);
    // The record borrows the wait's reference; the scanner releases it.
}

TEST_F(WaitTest, TheRecordBorrowsTheWaitsReferenceUntilTheScannerGoes)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record{};
    record.locationId = 0x12;
    {
        CQXScan waiter(30, 5);
        waiter.InitIdTables(0, 0);
        // Each successful wait takes a reference that the record borrows. The second wait on the
        // same record does not release the first; the scanner holds both until it goes.
        ASSERT_TRUE(waiter.WaitForDevice(record, QXUSB_LOADER));
        ASSERT_TRUE(waiter.WaitForDevice(record, QXUSB_LOADER));
        EXPECT_EQ(usb.liveDeviceCount(), 1u) << "the waited device stays alive while its scanner lives";
    }
    EXPECT_EQ(usb.liveDeviceCount(), 0u) << "the scanner released both references its waits took";
}

TEST_F(WaitTest, AnAbsentPollStartsTheCountAgain)
{
    // Reset into loader mode: the board leaves after 220 ms and is back 40 ms later, so polls
    // at 0..200 ms see it, the one at 250 ms does not, and 8 more from 300 ms are needed.
    Add("port=1-2,mode=loader,storage=emmc,size=4M,unplug_ms=220,replug_ms=40");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    // The reset starts the unplug and replug timers given in the Add string.
    ASSERT_EQ(Command(0x12, [](CQXUsbComm &c) { return c.QXU_ResetDevice(6); }), 0);
    int64_t start = usb.nowMs();
    ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_LOADER));
    // 300 ms to the first poll after the gap, plus seven more polls of 50 ms each.
    EXPECT_EQ(usb.nowMs() - start, 300 + 7 * 50);
}

TEST_F(WaitTest, TimeLimitsCountWholeSeconds)
{
    Add("port=1-2,mode=msc,storage=emmc,size=4M");
    struct Case {
        ENUM_QXUSB_TYPE mode;
        uint32_t location;
        int64_t limitMs;
    };
    // A download-mode or mask-ROM wait gives up after about 5 s, a mass-storage wait after about
    // 30 s. The bounds allow each limit to be overrun by up to one second and one poll.
    const Case cases[] = {
        {QXUSB_LOADER, 0x12, 5000},  // a mass-storage board does not satisfy a download-mode wait
        {QXUSB_MASKROM, 0x13, 5000},
        {QXUSB_MSC, 0x13, 30000},
    };
    for (const Case &c : cases) {
        STRUCT_QXUSB_DEVICE record{};
        record.locationId = c.location;
        // No board exists at 0x13, so those cases fail for lack of a board whatever the record's
        // type.
        record.usbType = QXUSB_MASKROM;
        int64_t start = usb.nowMs();
        EXPECT_FALSE(scanner.WaitForDevice(record, c.mode));
        int64_t waited = usb.nowMs() - start;
        EXPECT_GT(waited, c.limitMs) << c.mode;
        EXPECT_LE(waited, c.limitMs + 1000 + 50) << c.mode;
        EXPECT_EQ(record.usbDevice, nullptr) << "a failed wait leaves the record alone";
    }
    // A QxusbTimeout of 2 bounds the serial wait to a little over 2 s.
    scanner.QxusbTimeout = 2;
    STRUCT_QXUSB_DEVICE record{};
    int64_t start = usb.nowMs();
    EXPECT_FALSE(scanner.WaitForDeviceBySerial(record, QXUSB_LOADER));
    EXPECT_LE(usb.nowMs() - start, 3050);
}

TEST_F(WaitTest, MaskRomWithoutSerialCountsOnlyForAMaskRomRecord)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M");
    Add("port=1-3,mode=maskrom-loaded,storage=emmc,size=4M,serial=LOADED");
    struct Case {
        uint32_t location;
        ENUM_QXUSB_TYPE recordType;
        bool found;
    };
    // A mask-ROM board without a serial number counts only when the record is already mask-ROM.
    // The maskrom-loaded board with a serial number counts for a record of any type.
    const Case cases[] = {{0x12, QXUSB_NONE, false}, {0x12, QXUSB_LOADER, false}, {0x12, QXUSB_MASKROM, true},
                          {0x13, QXUSB_NONE, true}};
    for (const Case &c : cases) {
        STRUCT_QXUSB_DEVICE record{};
        record.locationId = c.location;
        record.usbType = c.recordType;
        EXPECT_EQ(scanner.WaitForDevice(record, QXUSB_MASKROM), c.found) << c.location << " " << c.recordType;
        if (c.found) {
            EXPECT_EQ(record.usbType, QXUSB_MASKROM);
        }
    }
}

TEST_F(WaitTest, VendorAndProductMustMatchWhenGiven)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record{};
    record.locationId = 0x12;
    // When a vendor and product are given, both must match. 0x0111 is refused after the full time
    // limit; the board's own 0x0110 is accepted.
    EXPECT_FALSE(scanner.WaitForDevice(record, QXUSB_LOADER, 0x1209, 0x0111));
    ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_LOADER, 0x1209, 0x0110));
}

TEST_F(WaitTest, MassStorageWaitClearsTheChipType)
{
    Add("port=1-2,mode=msc,storage=emmc,size=4M,serial=M1");
    STRUCT_QXUSB_DEVICE record{};
    record.locationId = 0x12;
    // A mass-storage wait clears the preset chip type 0x55 to 0 and fills in the board's serial
    // number.
    record.deviceType = 0x55;
    ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_MSC));
    EXPECT_EQ(record.usbType, QXUSB_MSC);
    EXPECT_EQ(record.deviceType, 0u);
    EXPECT_STREQ(record.serialNumber, "M1");
}

TEST_F(WaitTest, SerialWaitFollowsTheBoardToItsSuperSpeedPort)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M,serial=ORIGINAL");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    // The board answers the switch by reappearing on bus 2 with the text as its serial number. The
    // serial wait finds it there, at location 0x22 and super speed.
    ASSERT_EQ(Command(0x12, [](CQXUsbComm &c) { return c.QXU_SwitchUsb3("00000012"); }), 0);
    // The board answers the switch with the text as its serial number.
    strcpy(record.serialNumber, "00000012");
    ASSERT_TRUE(scanner.WaitForDeviceBySerial(record, QXUSB_LOADER));
    EXPECT_EQ(record.locationId, 0x22u);
    EXPECT_EQ(record.usbSpeed, USB_SPEED_SUPER);
    EXPECT_EQ(record.usbType, QXUSB_LOADER);
    // bcdUsb is refreshed from the new port, whose value has its low bit set.
    EXPECT_EQ(record.bcdUsb & 1, 1);
    // The old location no longer answers.
    STRUCT_QXUSB_DEVICE old{};
    old.locationId = 0x12;
    EXPECT_FALSE(scanner.WaitForDevice(old, QXUSB_LOADER));
}

TEST_F(WaitTest, EmptySerialMatchesABoardWithoutSerialAnywhere)
{
    Add("port=3-1.2,mode=maskrom,storage=emmc,size=4M");
    STRUCT_QXUSB_DEVICE record{};
    // A location that matches no board does not stop a serial wait. The empty serial number
    // matches the board that has none, and that board's location 0x312 replaces 0x999.
    record.locationId = 0x999;
    ASSERT_TRUE(scanner.WaitForDeviceBySerial(record, QXUSB_MASKROM));
    EXPECT_EQ(record.locationId, 0x312u);
}

}  // namespace
