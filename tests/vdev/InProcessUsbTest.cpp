// The in-process binding of the product's USB interface over virtual boards, with virtual time.
#include <gtest/gtest.h>

#include "base/HostServices.hpp"
#include "support/BoardFixture.hpp"

namespace {

// Tests add boards to the fixture's bus and reach them only through usb_api(), as the product
// would.
struct InProcess : ::testing::Test, testsupport::BoardBus {
    // Builds each device's "bus-port.port…" path, e.g. "3-1.4.2", and returns a reference to the
    // match, or nullptr if none; the caller must unref it.
    libusb_device *find(const char *path)
    {
        libusb_device **list;
        ssize_t n = usb_api().get_device_list(&list);
        libusb_device *found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t ports[8];
            int count = usb_api().get_port_numbers(list[i], ports, 8);
            std::string text = std::to_string(usb_api().get_bus_number(list[i])) + "-";
            for (int p = 0; p < count; ++p)
                text += (p ? "." : "") + std::to_string(ports[p]);
            if (text == path)
                found = usb_api().ref_device(list[i]);
        }
        // Freeing with unref drops the list's references; the match survives only through
        // ref_device.
        usb_api().free_device_list(list, 1);
        return found;
    }
    // Opens the board and sends it a reset command (opcode 0xFF, sub-code 6); the handle stays open.
    libusb_device_handle *send_reset(libusb_device *dev)
    {
        libusb_device_handle *h = nullptr;
        EXPECT_EQ(usb_api().open(dev, &h), 0);
        EXPECT_EQ(usb_api().claim_interface(h, 0), 0);
        // A bulk-only wrapper: "USBC" signature, tag 1, data length 0, CB length 6 at byte 14,
        // then opcode 0xFF and sub-code 6.
        uint8_t cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0xFF, 6};
        int done = 0;
        EXPECT_EQ(usb_api().bulk_transfer(h, 0x01, cbw, 31, &done, 5000), 0);
        uint8_t csw[13] = {};
        EXPECT_EQ(usb_api().bulk_transfer(h, 0x81, csw, 13, &done, 5000), 0);
        // Byte 12 of the 13-byte status wrapper is its status; 0 means passed.
        EXPECT_EQ(csw[12], 0);
        return h;
    }
};

TEST_F(InProcess, ListsBoardsWithDescriptorsPortsSpeedAndSerial)
{
    add("port=1-2,mode=loader,serial=LOADER1");
    // Three port levels, so a two-entry port buffer overflows below.
    add("port=3-1.4.2,mode=maskrom");
    add("port=1-5,mode=msc,msc_pid=0x00a3");
    // Each find adds a reference, released at the end of the test.
    libusb_device *loader = find("1-2");
    libusb_device *rom = find("3-1.4.2");
    libusb_device *msc = find("1-5");
    ASSERT_TRUE(loader && rom && msc);

    libusb_device_descriptor d{};
    ASSERT_EQ(usb_api().get_device_descriptor(loader, &d), 0);
    EXPECT_EQ(d.idVendor, 0x1209);
    EXPECT_EQ(d.bcdUSB, 0x0201);
    EXPECT_NE(d.iSerialNumber, 0);
    EXPECT_EQ(usb_api().get_device_speed(loader), LIBUSB_SPEED_HIGH);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(usb_api().open(loader, &h), 0);
    unsigned char text[60];
    // The return is the string length: "LOADER1" has 7 characters.
    EXPECT_EQ(usb_api().get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text), 7);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "LOADER1");
    usb_api().close(h);

    ASSERT_EQ(usb_api().get_device_descriptor(rom, &d), 0);
    EXPECT_EQ(d.iSerialNumber, 0);
    // The boot ROM leaves the low bit of bcdUSB clear, unlike the loader's 0x0201.
    EXPECT_EQ(d.bcdUSB & 1, 0);
    uint8_t ports[2];
    EXPECT_EQ(usb_api().get_port_numbers(rom, ports, 2), LIBUSB_ERROR_OVERFLOW);

    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(usb_api().get_active_config_descriptor(msc, &config), 0);
    const libusb_interface_descriptor &s = config->interface[0].altsetting[0];
    // Class 0x08 with protocol 0x50 is USB mass storage over bulk-only transport.
    EXPECT_EQ(s.bInterfaceClass, 0x08);
    EXPECT_EQ(s.bInterfaceProtocol, 0x50);
    EXPECT_EQ(s.bNumEndpoints, 2);
    usb_api().free_config_descriptor(config);

    for (libusb_device *dev : {loader, rom, msc})
        usb_api().unref_device(dev);
    // Every device and config descriptor handed out must be released, or these counts stay above
    // zero.
    EXPECT_EQ(usb.liveDeviceCount(), 0u);
    EXPECT_EQ(usb.liveConfigCount(), 0u);
}

TEST_F(InProcess, SleepsRunInVirtualTimeAndBoardsReenumerate)
{
    add("port=1-2,mode=loader,unplug_ms=20,replug_ms=400");
    libusb_device *before = find("1-2");
    ASSERT_NE(before, nullptr);
    libusb_device_handle *h = send_reset(before);
    ASSERT_NE(h, nullptr);

    time_t start = host_clock_seconds();
    // sleep_ms advances the virtual clock by exactly 100 ms; the board has left after its 20 ms
    // unplug_ms.
    sleep_ms(100);
    EXPECT_EQ(usb.nowMs(), 100);
    // The old handle and device now belong to a device that left.
    uint8_t cbw[31] = {'U', 'S', 'B', 'C', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0xFF, 6};
    int done = 0;
    // The handle opened before the reset now reports the device as gone.
    EXPECT_EQ(usb_api().bulk_transfer(h, 0x01, cbw, 31, &done, 5000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(find("1-2"), nullptr);
    // One more second carries the clock past the 400 ms replug.
    sleep_seconds(1);
    EXPECT_EQ(host_clock_seconds() - start, 1);
    libusb_device *after = find("1-2");
    ASSERT_NE(after, nullptr);
    // The board comes back as a new device object, not the old one.
    EXPECT_NE(after, before);
    libusb_device_descriptor d{};
    usb_api().get_device_descriptor(before, &d);  // descriptors stay readable on the stale device
    EXPECT_EQ(d.bcdUSB, 0x0201);
    EXPECT_EQ(usb.trace().matching({"detach port=1-2"}).size(), 1u);
    usb_api().close(h);
    usb_api().unref_device(before);
    usb_api().unref_device(after);
    EXPECT_EQ(usb.liveDeviceCount(), 0u);
    EXPECT_EQ(usb.openHandleCount(), 0u);
}

// timing=real on the bus clock: after a reset the board answers, stays 400 ms, is away 800 ms.
TEST_F(InProcess, RealTimingKeepsTheBoardOnTheBusAndAwayAsLongAsARealOne)
{
    add("port=1-2,mode=loader,timing=real");
    libusb_device *before = find("1-2");
    ASSERT_NE(before, nullptr);
    libusb_device_handle *h = send_reset(before);
    ASSERT_NE(h, nullptr);
    // The reset's virtual time; the detach and return below are measured from it.
    const int64_t reset = usb.nowMs();
    usb_api().close(h);
    usb_api().unref_device(before);

    // 399 ms after the reset the old device is still listed; at 400 ms it is gone.
    sleep_ms(399);
    libusb_device *still = find("1-2");
    EXPECT_NE(still, nullptr);  // the old device, still there
    if (still)
        usb_api().unref_device(still);
    sleep_ms(1);
    EXPECT_EQ(find("1-2"), nullptr);
    sleep_ms(799);
    EXPECT_EQ(find("1-2"), nullptr);
    // At 400 + 800 = 1200 ms the board has returned.
    sleep_ms(1);
    libusb_device *after = find("1-2");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(usb.nowMs() - reset, 1200);
    usb_api().unref_device(after);
    EXPECT_EQ(usb.trace().matching({"detach port=1-2"}).size(), 1u);
    EXPECT_EQ(usb.liveDeviceCount(), 0u);
}

TEST_F(InProcess, UnansweredReadsTimeOutInVirtualTime)
{
    add("port=1-2,mode=loader,fault=timeout:0x00:1");
    libusb_device *dev = find("1-2");
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(usb_api().open(dev, &h), 0);
    // Byte 12 is 0x80, the IN direction flag, for a zero-length command with opcode 0x00.
    uint8_t cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 6, 0x00};
    int done = 0;
    ASSERT_EQ(usb_api().bulk_transfer(h, 0x01, cbw, 31, &done, 5000), 0);
    uint8_t csw[13];
    // The board never answers, so the full 5000 ms timeout passes in virtual time and no bytes
    // arrive.
    EXPECT_EQ(usb_api().bulk_transfer(h, 0x81, csw, 13, &done, 5000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(usb.nowMs(), 5000);
    EXPECT_EQ(done, 0);
    usb_api().close(h);
    usb_api().unref_device(dev);
}

// write_mbps: the status of a 64 KiB write at 1 MB/s comes 65.536 ms after its data, in virtual time; a
// host that gives up sooner times out.
TEST_F(InProcess, AWriteIsAnsweredAfterItsTimeInVirtualTime)
{
    add("port=1-2,mode=loader,write_mbps=1");
    libusb_device *dev = find("1-2");
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(usb_api().open(dev, &h), 0);
    std::vector<uint8_t> data(65536, 0xA5);
    for (unsigned int timeoutMs : {50u, 5000u}) {
        SCOPED_TRACE(timeoutMs);
        // Write LBA 0x800, 128 sectors.
        uint8_t cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 0x15, 0, 0, 0, 0x08, 0, 0, 0, 128};
        int done = 0;
        int64_t start = usb.nowMs();
        ASSERT_EQ(usb_api().bulk_transfer(h, 0x01, cbw, 31, &done, 5000), 0);
        ASSERT_EQ(usb_api().bulk_transfer(h, 0x01, data.data(), 65536, &done, 5000), 0);
        // Sending the data takes no virtual time; only the status waits.
        EXPECT_EQ(usb.nowMs(), start);
        uint8_t csw[13] = {};
        // 65536 bytes at 1 MB/s take 65.536 ms, which the clock reports as 66. A 50 ms wait
        // expires first, at start + 50.
        if (timeoutMs < 66) {
            EXPECT_EQ(usb_api().bulk_transfer(h, 0x81, csw, 13, &done, timeoutMs), LIBUSB_ERROR_TIMEOUT);
            EXPECT_EQ(usb.nowMs(), start + 50);
            // The answer still comes at its time.
            ASSERT_EQ(usb_api().bulk_transfer(h, 0x81, csw, 13, &done, 5000), 0);
        } else {
            ASSERT_EQ(usb_api().bulk_transfer(h, 0x81, csw, 13, &done, timeoutMs), 0);
        }
        EXPECT_EQ(usb.nowMs(), start + 66);
        EXPECT_EQ(done, 13);
        EXPECT_EQ(csw[12], 0);
    }
    usb_api().close(h);
    usb_api().unref_device(dev);
}

TEST_F(InProcess, KernelDriverAndClaimRules)
{
    add("port=1-5,mode=camera");
    libusb_device *dev = find("1-5");
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(usb_api().open(dev, &h), 0);
    // A camera board starts with a kernel driver bound, so claims and control transfers return
    // busy.
    EXPECT_EQ(usb_api().kernel_driver_active(h, 0), 1);
    EXPECT_EQ(usb_api().claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(usb_api().control_transfer(h, 0x21, 1, 0x0100, 0x0600, ff, 4, 5000), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(usb_api().detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(usb_api().kernel_driver_active(h, 0), 0);
    EXPECT_EQ(usb_api().claim_interface(h, 0), 0);
    // Once the driver is detached and the interface claimed, the control transfer moves all 4
    // bytes.
    EXPECT_EQ(usb_api().control_transfer(h, 0x21, 1, 0x0100, 0x0600, ff, 4, 5000), 4);
    EXPECT_EQ(usb_api().release_interface(h, 0), 0);
    // A second release finds nothing claimed.
    EXPECT_EQ(usb_api().release_interface(h, 0), LIBUSB_ERROR_NOT_FOUND);
    usb_api().close(h);
    usb_api().unref_device(dev);
}

TEST(InProcessInstall, RestoresTheRealClockAndBindingOnDestruction)
{
    UsbApi *before = &usb_api();
    {
        // Constructing an InProcessUsb installs it as usb_api() and installs the virtual clock.
        vdev::InProcessUsb usb;
        EXPECT_EQ(&usb_api(), &usb);
        time_t start = host_clock_seconds();
        // An hour-long sleep passes instantly but moves the clock by exactly 3600 s.
        sleep_seconds(3600);
        EXPECT_EQ(host_clock_seconds() - start, 3600);
    }
    EXPECT_EQ(&usb_api(), before);
    // After destruction the real clock is back, within 5 s of time().
    EXPECT_LT(std::abs(host_clock_seconds() - time(nullptr)), 5);
}

}  // namespace
