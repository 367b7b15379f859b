// The DB handler in-process: it waits for the board to come back running the loader and hands the
// caller the record of the board it found.
#include "device/DeviceOnBoard.hpp"
#include "image/FirmwareLayout.hpp"
#include "support/CaptureStdout.hpp"
#include "tools/pack/PackBuilder.hpp"
#include "upgrade/UpgradeCommands.hpp"

using namespace testsupport;

namespace {

const std::string kDone = "Download boot...\r\n\x1b[1A\x1b[2KDownload boot ok.\r\n";

class DownloadBootCommand : public DeviceOnBoard {
protected:
    std::string Loader()
    {
        zenpack::LoaderSpec spec;
        spec.chipType = 0x5A543230;
        spec.entries = {{ENTRY_471, "ddr", std::vector<uint8_t>(500, 0x11), 0},
                        {ENTRY_472, "usb", std::vector<uint8_t>(900, 0x22), 0}};
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        write_file(dir.file("loader.bin"), std::string(bytes.begin(), bytes.end()));
        return dir.file("loader.bin");
    }

    STRUCT_QXUSB_DEVICE Record(uint32_t locationId)
    {
        scanner.Search(7);
        STRUCT_QXUSB_DEVICE record{};
        for (int i = 0; scanner.GetDevice(i, record); ++i)
            if (record.locationId == locationId)
                return record;
        ADD_FAILURE() << "no device at " << std::hex << locationId;
        return STRUCT_QXUSB_DEVICE{};
    }

    bool Run(STRUCT_QXUSB_DEVICE &record, std::string &out)
    {
        CaptureStdout capture;
        bool result = download_boot(record, Loader().c_str());
        out = capture.finish();
        return result;
    }
};

}  // namespace

TEST_F(DownloadBootCommand, WaitsForTheBoardToComeBackWithASerial)
{
    Add("port=1-2,mode=maskrom,serial=LOADED7,fault=slow:3000");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    ASSERT_EQ(record.usbType, QXUSB_MASKROM);
    int64_t start = usb.nowMs();
    std::string out;
    EXPECT_TRUE(Run(record, out));
    EXPECT_EQ(out, kDone);
    EXPECT_GE(usb.nowMs() - start, 3000);
    EXPECT_EQ(record.usbType, QXUSB_MASKROM);
    EXPECT_STREQ(record.serialNumber, "LOADED7");
    EXPECT_EQ(record.locationId, 0x12u);
    // The wait gives the record the type of the board's ID row again.
    EXPECT_EQ(record.deviceType, 0x20u);
}

// The download itself went well, so DB succeeds, but the user is told the board is not back yet.
TEST_F(DownloadBootCommand, ABoardThatNeverComesBackIsReportedAfterTheDownload)
{
    Add("port=1-2,mode=maskrom,fault=slow:60000");
    STRUCT_QXUSB_DEVICE record = Record(0x12);
    std::string out;
    set_process_log(&log);
    bool result = Run(record, out);
    set_process_log(nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(out, kDone + "The device did not come back running the loader in time,please check it with LD!\r\n");
    EXPECT_EQ(record.usbType, QXUSB_NONE);
    EXPECT_STREQ(record.serialNumber, "");
    EXPECT_EQ(record.deviceType, 0x5A543230u);  // the loader's chip type
    EXPECT_TRUE(Logged("Error:download_boot->Fail to wait for the device running the loader"));
}
