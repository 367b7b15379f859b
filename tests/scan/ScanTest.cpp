// Enumeration and classification against virtual boards: the ID tables, the maker's fallback,
// mass storage winning, the search mask, location IDs, the list lines and reference handling.
#include <gtest/gtest.h>

#include "../comm/VirtualBus.hpp"
#include "app/DeviceListing.hpp"
#include "support/CaptureStdout.hpp"

namespace {

class ScanTest : public VirtualBus {
protected:
    // Prints the same header line the list command prints, with the count from one Search under
    // the given mask, then the record list, so a test can compare the whole captured text in one
    // check.
    std::string Listing(CQXScan &s, uint32_t mask)
    {
        testsupport::CaptureStdout capture;
        // Search runs as the printf argument, so the header count and the list printed after it
        // come from the same enumeration.
        printf("List of qxusb connected(%d)\r\n", s.Search(mask));
        print_device_list(s);
        return capture.finish();
    }
};

TEST_F(ScanTest, ClassifiesByTablesFallbackAndMassStorage)
{
    // Each board's port gives its location ID: 1-2 becomes 0x12, and so on up to 1-7 as 0x17; the
    // nested path 2-1.4.2 becomes 0x2142.
    Add("port=1-2,mode=loader,storage=emmc,size=4M,serial=LOADER1");
    Add("port=1-3,mode=maskrom,pid=0x0113,storage=emmc,size=4M");
    Add("port=1-4,mode=msc,storage=emmc,size=4M,serial=MSC1");
    Add("port=1-5,mode=loader,pid=0x0200,storage=emmc,size=4M,serial=FALLBACK");  // maker's ID, no row
    Add("port=1-6,mode=loader,vid=0x1234,pid=0x5678,storage=emmc,size=4M");       // not ours
    Add("port=1-7,mode=maskrom,pid=0x00ff,storage=emmc,size=4M");                 // maker's ID below 0x100
    // The camera-mode board is expected to list as Msc with Pid 0xa5.
    Add("port=2-1.4.2,mode=camera,storage=emmc,size=4M,serial=CAMERA1");

    // Mask 7 takes every mode. Of the seven boards, five appear: the foreign pair at 1-6 and the
    // maker's ID 0x00ff at 1-7 are dropped. LocationID prints the hex digits without a prefix, so
    // 0x2142 reads 2142.
    EXPECT_EQ(Listing(scanner, 7),
              "List of qxusb connected(5)\r\n"
              "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=12\tMode=Loader\tSerialNo=LOADER1\r\n"
              "DevNo=2\tVid=0x1209,Pid=0x113,LocationID=13\tMode=Maskrom\tSerialNo=\r\n"
              "DevNo=3\tVid=0x1209,Pid=0xa0,LocationID=14\tMode=Msc\tSerialNo=MSC1\r\n"
              "DevNo=4\tVid=0x1209,Pid=0x200,LocationID=15\tMode=Loader\tSerialNo=FALLBACK\r\n"
              "DevNo=5\tVid=0x1209,Pid=0xa5,LocationID=2142\tMode=Msc\tSerialNo=CAMERA1\r\n");

    struct Expect {
        uint32_t location;
        ENUM_QXUSB_TYPE type;
        ENUM_QXDEVICE_TYPE deviceType;
        ENUM_USB_SPEED speed;
    };
    // Only the first two boards carry a chip type, 0x20 and 0x30. The mass-storage records and the
    // board found through the maker's fallback carry 0.
    const Expect expected[] = {{0x12, QXUSB_LOADER, 0x20, USB_SPEED_HIGH}, {0x13, QXUSB_MASKROM, 0x30, USB_SPEED_HIGH},
                               {0x14, QXUSB_MSC, 0, USB_SPEED_HIGH},      {0x15, QXUSB_LOADER, 0, USB_SPEED_HIGH},
                               {0x2142, QXUSB_MSC, 0, USB_SPEED_HIGH}};
    for (int i = 0; i < 5; ++i) {
        STRUCT_QXUSB_DEVICE record{};
        ASSERT_TRUE(scanner.GetDevice(i, record));
        EXPECT_EQ(record.locationId, expected[i].location);
        EXPECT_EQ(record.usbType, expected[i].type) << i;
        EXPECT_EQ(record.deviceType, expected[i].deviceType) << i;
        EXPECT_EQ(record.usbSpeed, expected[i].speed) << i;
        EXPECT_NE(record.usbDevice, nullptr);
        EXPECT_STREQ(record.descriptorText, "");
    }
    // A failing GetDevice must leave its output alone, so a preset 0xABC is checked after the
    // out-of-range indices 5 and -1.
    STRUCT_QXUSB_DEVICE untouched{};
    untouched.locationId = 0xABC;
    EXPECT_FALSE(scanner.GetDevice(5, untouched));
    EXPECT_FALSE(scanner.GetDevice(-1, untouched));
    EXPECT_EQ(untouched.locationId, 0xABCu);
}

TEST_F(ScanTest, MaskSelectsModes)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M");
    Add("port=1-3,mode=loader,storage=emmc,size=4M");
    Add("port=1-4,mode=msc,storage=emmc,size=4M");
    struct Case {
        uint32_t mask;
        std::vector<uint32_t> locations;
    };
    // Bit 1 selects the mask-ROM board, bit 2 the loader and bit 4 mass storage. Combined bits
    // give the union in location order, and mask 0 gives an empty list.
    const Case cases[] = {{1, {0x12}}, {2, {0x13}}, {4, {0x14}}, {3, {0x12, 0x13}}, {6, {0x13, 0x14}},
                          {5, {0x12, 0x14}}, {7, {0x12, 0x13, 0x14}}, {0, {}}};
    for (const Case &c : cases) {
        EXPECT_EQ(scanner.Search(c.mask), static_cast<int>(c.locations.size())) << c.mask;
        // Each Search replaces the previous list, so DeviceCount follows the latest mask instead
        // of accumulating.
        EXPECT_EQ(static_cast<int>(scanner.DeviceCount), static_cast<int>(c.locations.size()));
        for (size_t i = 0; i < c.locations.size(); ++i) {
            STRUCT_QXUSB_DEVICE record{};
            ASSERT_TRUE(scanner.GetDevice(static_cast<int>(i), record));
            EXPECT_EQ(record.locationId, c.locations[i]) << c.mask;
        }
    }
}

TEST_F(ScanTest, ConfiguredMassStorageIdWinsOverTheDownloadTable)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    Add("port=1-3,mode=maskrom,storage=emmc,size=4M");
    CQXScan configured(30, 5);
    // Configuring the loader's own pair 0x1209/0x0110 as the mass-storage ID makes both boards
    // list as Msc with that PID. A mask without bit 4 then finds none of them.
    configured.InitIdTables(0x1209, 0x0110);
    EXPECT_EQ(Listing(configured, 7), "List of qxusb connected(2)\r\n"
                                      "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=12\tMode=Msc\tSerialNo=VB0001\r\n"
                                      "DevNo=2\tVid=0x1209,Pid=0x110,LocationID=13\tMode=Msc\tSerialNo=\r\n");
    EXPECT_EQ(configured.Search(3), 0) << "both are mass storage now";
    // A pair already in the built-in mass-storage rows changes nothing.
    configured.InitIdTables(0x1209, 0x00A0);
    // The later InitIdTables replaces the earlier configured pair, so both boards are
    // download-mode again.
    EXPECT_EQ(configured.Search(3), 2);
}

TEST_F(ScanTest, ConfiguredDownloadIdTakesTheReferenceRowsType)
{
    Add("port=1-2,mode=loader,vid=0x2207,pid=0x1234,storage=emmc,size=4M");
    struct Case {
        uint16_t ids[4];
        int found;
        ENUM_QXDEVICE_TYPE type;
    };
    // AddQxusbId maps a new pair onto a reference pair already in the table, and a board with the
    // new pair takes that row's chip type and download mode. An unknown reference, or a zero in
    // any of the four fields, adds nothing.
    const Case cases[] = {
        {{0x2207, 0x1234, 0x1209, 0x0113}, 1, 0x30},
        {{0x2207, 0x1234, 0x1209, 0x0999}, 0, 0},  // reference pair not in the table
        {{0x2207, 0x1234, 0x1209, 0x0000}, 0, 0},  // a zero field
        {{0x0000, 0x1234, 0x1209, 0x0113}, 0, 0},
    };
    for (const Case &c : cases) {
        CQXScan configured(30, 5);
        // A fresh scanner for each case, so an ID added in one case cannot carry over into the
        // next.
        configured.InitIdTables(0, 0);
        configured.AddQxusbId(c.ids[0], c.ids[1], c.ids[2], c.ids[3]);
        EXPECT_EQ(configured.Search(7), c.found);
        STRUCT_QXUSB_DEVICE record{};
        if (c.found) {
            ASSERT_TRUE(configured.GetDevice(0, record));
            EXPECT_EQ(record.deviceType, c.type);
            EXPECT_EQ(record.usbType, QXUSB_LOADER);
        }
    }
}

TEST_F(ScanTest, RecordsHoldOneReferenceEachAndReleaseIt)
{
    Add("port=1-2,mode=loader,storage=emmc,size=4M");
    Add("port=1-3,mode=loader,vid=0x1234,pid=0x5678,storage=emmc,size=4M");
    {
        CQXScan local(30, 5);
        local.InitIdTables(0, 0);
        // Two searches in a row show that a rescan releases the previous list's references instead
        // of adding to them.
        EXPECT_EQ(local.Search(7), 1);
        EXPECT_EQ(local.Search(7), 1);
        EXPECT_EQ(usb.liveDeviceCount(), 1u) << "the foreign device is released, the list holds ours once";
        EXPECT_EQ(usb.openHandleCount(), 0u) << "serial reads close what they open";
    }
    // Destroying the local scanner drops the last reference its list held.
    EXPECT_EQ(usb.liveDeviceCount(), 0u);
}

TEST_F(ScanTest, NoBoardsGiveAnEmptyList)
{
    // With no boards, only the header line prints, with a count of 0.
    EXPECT_EQ(Listing(scanner, 7), "List of qxusb connected(0)\r\n");
}

}  // namespace
