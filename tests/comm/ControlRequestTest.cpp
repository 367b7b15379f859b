// Boot download requests and the switches out of mass-storage and camera mode, against boards
// that check entry CRCs and obey the switches.
#include <gtest/gtest.h>

#include <vector>

#include "VirtualBus.hpp"
#include "comm/QXUsbComm.hpp"

namespace {

// Same opener as the command-set fixture: a failed constructor is recorded, but the object is
// still returned.
class ControlRequestTest : public VirtualBus {
protected:
    std::unique_ptr<CQXUsbComm> Open(uint32_t locationId)
    {
        bool ok = false;
        auto comm = std::make_unique<CQXUsbComm>(Record(locationId), nullptr, ok);
        EXPECT_TRUE(ok);
        return comm;
    }

    // The vendor request lengths the board saw, and its verdict on the entry.
    std::vector<int> ChunkLengths()
    {
        // Takes the len field of each vendor host-to-device request (type 40, request 0c).
        // std::stoi stops at the first non-digit, so the fields that follow len are ignored.
        std::vector<int> lengths;
        for (const std::string &line : Matching({"ctrl type=40 req=0c"})) {
            size_t at = line.find(" len=");
            lengths.push_back(std::stoi(line.substr(at + 5)));
        }
        return lengths;
    }
};

TEST_F(ControlRequestTest, EntriesAreChunkedAndAcceptedByTheCrcCheck)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M");
    auto comm = Open(0x12);
    struct Case {
        uint32_t length;
        std::vector<int> chunks;
        uint32_t entrySize;  // as the board reports it: the data and the pad byte
    };
    // 300*1024 bytes plus 2 CRC bytes split into 75 chunks of 4096 and a final chunk of 2.
    std::vector<int> big(75, 4096);  // 300 KiB + 2 CRC bytes
    big.push_back(2);
    // Data plus pad plus 2 CRC bytes goes out in chunks of at most 4096. 4096+2 gives 4096,2. The
    // odd 4095 gains a pad byte, 4095+1+2, which also gives 4096,2. 4094+2 fills exactly 4096 and
    // is followed by a 1-byte chunk. An empty entry sends only the 2 CRC bytes.
    const Case cases[] = {
        {0, {2}, 0},
        {4094, {4096, 1}, 4094},
        {4095, {4096, 2}, 4096},
        {4096, {4096, 2}, 4096},
        {300 * 1024, big, 300 * 1024},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.length);
        // A varying pattern, so the board's CRC check depends on every byte.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        usb.trace().clear();
        EXPECT_EQ(comm->QXU_DeviceRequest(0x471, data.data(), c.length, false), 0) << c.length;
        EXPECT_EQ(ChunkLengths(), c.chunks) << c.length;
        auto verdict = Matching({"entry=471 size=" + std::to_string(c.entrySize) + " crc=ok", "result=ok"});
        EXPECT_EQ(verdict.size(), 1u) << c.length << ::testing::PrintToString(usb.trace().lines());
    }
}

TEST_F(ControlRequestTest, EmptyEntryCarriesOnlyTheCrcOrTwoZeroBytes)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M,boot_crc=none");
    auto comm = Open(0x12);
    // An empty entry with the last argument true goes through, and the board sees size 0 with no
    // CRC expected.
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, nullptr, 0, true), 0);
    EXPECT_EQ(Matching({"entry=471 size=0 crc=none"}).size(), 1u) << ::testing::PrintToString(usb.trace().lines());
    // Sending a CRC to a board that expects none is refused by the board.
    uint8_t data[10] = {1, 2, 3};
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, data, sizeof(data), false), ERR_CONTROL_FAILED);
}

TEST_F(ControlRequestTest, RefusalsAndFailures)
{
    // ctrl-stall:2 makes the board stall the second control transfer.
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M,fault=ctrl-stall:2");
    auto comm = Open(0x12);
    std::vector<uint8_t> data(9000, 0x11);
    size_t before = usb.transferCount();
    // Entry 0x470 is refused without any transfer.
    EXPECT_EQ(comm->QXU_DeviceRequest(0x470, data.data(), 100, false), ERR_NOT_SUPPORTED);
    EXPECT_EQ(usb.transferCount(), before);
    // The second chunk stalls: the request ends there.
    usb.trace().clear();
    // 9000 bytes would need three chunks (4096, 4096, 810). Only two appear, so nothing is sent
    // after the stall.
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, data.data(), 9000, false), ERR_CONTROL_FAILED);
    EXPECT_EQ(ChunkLengths().size(), 2u);
}

TEST_F(ControlRequestTest, LastLoaderEntryStartsTheLoader)
{
    Add("port=1-2,mode=maskrom,storage=emmc,size=4M");
    auto comm = Open(0x12);
    std::vector<uint8_t> data(5000, 0x42);
    // Entry 0x471 first, then 0x472, the order these boot-download tests use.
    EXPECT_EQ(comm->QXU_DeviceRequest(0x471, data.data(), 1000, false), 0);
    EXPECT_EQ(comm->QXU_DeviceRequest(0x472, data.data(), 5000, false), 0);
    // The object is released before the rescan. The board then shows up as mask ROM again, with
    // the serial number of the running loader.
    comm.reset();
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    record.usbType = QXUSB_MASKROM;
    ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_MASKROM));
    EXPECT_STRNE(record.serialNumber, "") << "a running loader reports a serial number";
}

TEST_F(ControlRequestTest, MassStorageSwitchDetachesTheDriverWhenOneIsBound)
{
    // kernel_driver=1 adds the detach, claim and release calls. With 0, the switch only checks the
    // driver and closes.
    struct Case {
        const char *driver;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"1", {"open", "kernel_driver_active 0", "detach 0", "claim 0", "release 0", "close"}},
        {"0", {"open", "kernel_driver_active 0", "close"}},
    };
    int port = 2;
    for (const Case &c : cases) {
        Add("port=1-" + std::to_string(port) + ",mode=msc,storage=emmc,size=4M,serial=M" + std::to_string(port) +
            ",kernel_driver=" + c.driver);
        STRUCT_QXUSB_DEVICE record = Record(0x10 + static_cast<uint32_t>(port));
        recorder.calls.clear();
        usb.trace().clear();
        {
            bool ok = false;
            CQXUsbComm comm(record, nullptr, ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(comm.QXU_MscToQxusb(), 0) << c.driver;
        }
        EXPECT_EQ(recorder.calls, c.calls) << c.driver;
        auto lines = CbwLines();
        ASSERT_EQ(lines.size(), 1u);
        // The switch uses opcode ff like ResetDevice, but with a 10-byte command block.
        const std::string expected =
            "cbw op=ff lun=0 flags=00 cblen=10 dlen=0 cb=ffe0fffffffe00000000000000000000 out=0 in=0 status=0";
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
        // The board comes back in download mode at the same place.
        ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_LOADER)) << c.driver;
        EXPECT_EQ(record.locationId, 0x10u + static_cast<uint32_t>(port));
        ++port;
    }
}

TEST_F(ControlRequestTest, CameraSwitchSendsTheClassRequest)
{
    // The camera board is scanned as QXUSB_MSC. The mass-storage board at 0x17 refuses the camera
    // switch with ERR_NOT_ALLOWED_IN_MODE.
    Add("port=1-6,mode=camera,storage=emmc,size=4M,serial=CAM1");
    Add("port=1-7,mode=msc,storage=emmc,size=4M,serial=MSC1");
    STRUCT_QXUSB_DEVICE msc = Record(0x17);
    {
        bool ok = false;
        CQXUsbComm comm(msc, nullptr, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(comm.QXU_UvcToQxusb(), ERR_NOT_ALLOWED_IN_MODE);
    }
    STRUCT_QXUSB_DEVICE record = Record(0x16);
    ASSERT_EQ(record.usbType, QXUSB_MSC);
    recorder.calls.clear();
    usb.trace().clear();
    {
        bool ok = false;
        CQXUsbComm comm(record, nullptr, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(comm.QXU_UvcToQxusb(), 0);
    }
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open", "kernel_driver_active 0", "detach 0", "claim 0",
                                                        "release 0", "close"}));
    // The switch is a class request to an interface (type 21, request 01, 4 bytes). The board then
    // returns as a loader at the same location and keeps its serial number.
    EXPECT_EQ(Matching({"ctrl type=21 req=01 value=0100 index=0600 len=4", "result=ok"}).size(), 1u)
        << ::testing::PrintToString(usb.trace().lines());
    ASSERT_TRUE(scanner.WaitForDevice(record, QXUSB_LOADER));
    EXPECT_EQ(record.locationId, 0x16u);
    EXPECT_STREQ(record.serialNumber, "CAM1");
}

}  // namespace
