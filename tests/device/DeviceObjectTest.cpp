// The device object on virtual boards set up to answer each branch of its checks and controls.
#include <cstring>

#include "QXConstants.hpp"
#include "device/DeviceOnBoard.hpp"
#include "image/QXImage.hpp"
#include "tools/pack/PackBuilder.hpp"

using namespace testsupport;

TEST(DeviceObject, TakesItsIdentityFromTheRecordAndOwnsItsFields)
{
    STRUCT_QXUSB_DEVICE record{};
    record.vendorId = 0x1209;
    record.productId = 0x0113;
    record.bcdUsb = 0x0201;
    record.locationId = 0x1230;
    record.usbType = QXUSB_LOADER;
    record.deviceType = 0x30;
    record.usbSpeed = USB_SPEED_HIGH;
    strcpy(record.serialNumber, "SER1");
    strcpy(record.descriptorText, "text");
    CQXAndroidDevice device(record);
    EXPECT_EQ(static_cast<uint16_t>(device.VendorId), 0x1209);
    EXPECT_EQ(static_cast<uint16_t>(device.ProductId), 0x0113);
    EXPECT_EQ(static_cast<uint16_t>(device.BcdUsb), 0x0201);
    EXPECT_EQ(static_cast<ENUM_QXUSB_TYPE>(device.UsbType), QXUSB_LOADER);
    EXPECT_EQ(static_cast<ENUM_QXDEVICE_TYPE>(device.DeviceType), 0x30u);
    EXPECT_EQ(static_cast<ENUM_USB_SPEED>(device.UsbSpeed), USB_SPEED_HIGH);
    EXPECT_EQ(static_cast<std::string>(device.SerialNumber), "SER1");
    EXPECT_EQ(static_cast<std::string>(device.DescriptorText), "text");
    // Each hex digit of the location, from the highest non-zero one down, becomes a decimal number
    // joined by dashes: 0x1230 gives "1-2-3-0".
    EXPECT_EQ(static_cast<std::string>(device.LocationText), "1-2-3-0");
    EXPECT_EQ(static_cast<int>(device.LastError), 0);
    // With no image, comm or log given, SetObject fails and leaves the comm object null.
    EXPECT_FALSE(device.SetObject(nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<CQXComm *>(device.CommObject), nullptr);

    struct {
        uint32_t location;
        const char *text;
    } locations[] = {{0x123, "1-2-3"}, {0x1230, "1-2-3-0"}, {0, ""}, {0x10F0A, "1-0-15-0-10"}, {0xFFFFFFFF, "15-15-15-15-15-15-15-15"}};
    for (const auto &c : locations) {
        device.LocationId = c.location;
        EXPECT_EQ(static_cast<std::string>(device.LocationText), c.text) << std::hex << c.location;
    }

    // Byte fields are copies of their fixed size; null drops them. The length is clipped.
    uint8_t uid[40];
    for (int i = 0; i < 40; ++i)
        uid[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(static_cast<const uint8_t *>(device.VendorUid), nullptr);
    device.VendorUid = uid;
    // Changed after the assignment to show the field kept its own copy, which still has 0 in its
    // first byte.
    uid[0] = 0xEE;
    const uint8_t *kept = device.VendorUid;
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept, uid);
    EXPECT_EQ(kept[0], 0);
    EXPECT_EQ(kept[29], 29);
    // The field holds 30 bytes; the other vendor fields have fixed sizes of 15, 6 and 6.
    EXPECT_EQ(static_cast<uint32_t>(device.VendorUidSize), 30u);
    EXPECT_EQ(static_cast<uint32_t>(device.VendorField15Size), 15u);
    EXPECT_EQ(static_cast<uint32_t>(device.VendorAddrASize), 6u);
    EXPECT_EQ(static_cast<uint32_t>(device.VendorAddrBSize), 6u);
    device.VendorUid = nullptr;
    EXPECT_EQ(static_cast<const uint8_t *>(device.VendorUid), nullptr);
    // 31 is clipped to 30; 12 is kept as given.
    device.VendorSnLength = 31;
    EXPECT_EQ(static_cast<uint8_t>(device.VendorSnLength), 30);
    device.VendorSnLength = 12;
    EXPECT_EQ(static_cast<uint8_t>(device.VendorSnLength), 12);

    // Writing null keeps the record pointer.
    STRUCT_BLOCKS_STATE state;
    device.BlocksStateRecord = &state;
    device.BlocksStateRecord = nullptr;
    EXPECT_EQ(static_cast<STRUCT_BLOCKS_STATE *>(device.BlocksStateRecord), &state);
}

TEST_F(DeviceOnBoard, SetObjectTakesTheImagesOsType)
{
    Add("port=1-2,mode=loader");
    std::vector<uint8_t> loader;
    std::string error;
    zenpack::LoaderSpec loaderSpec;
    // Two small entries are enough for a valid loader inside the image.
    loaderSpec.entries = {{1, "DDR", {1, 2, 3}, 0}, {2, "USB", {4, 5, 6}, 0}};
    ASSERT_TRUE(zenpack::build_loader(loaderSpec, loader, error)) << error;
    zenpack::FirmwareSpec firmware;
    firmware.loader = loader;
    firmware.osType = 0x2A;
    ASSERT_TRUE(zenpack::build_firmware(firmware, dir.file("update.img"), error)) << error;
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("update.img"), false), 0);
    auto device = Open(0x12, &image);
    // OsType comes from the image handed to Open, here 0x2A.
    EXPECT_EQ(static_cast<ENUM_OS_TYPE>(device->OsType), 0x2Au);
    EXPECT_NE(static_cast<CQXComm *>(device->CommObject), nullptr);
    // The device writes to the fixture's log.
    EXPECT_EQ(static_cast<CQXLog *>(device->LogObject), &log);
}

TEST_F(DeviceOnBoard, GetFlashInfoFillsTheGeometry)
{
    // 40 MB is 40 × 2048 = 81920 sectors; 1024-sector blocks give 81920 / 1024 = 80 blocks of 512
    // KB; 4-sector pages are 2 KB.
    Add("port=1-2,mode=loader,storage=emmc,size=40M,block_sectors=1024,page_sectors=4,ecc_bits=24,access_time=33,"
        "lba_factor=8,flash_info_len=11");
    auto device = Open();
    ASSERT_TRUE(device->GetFlashInfo());
    const STRUCT_FLASH_INFO &info = device->FlashInfo();
    EXPECT_STREQ(info.manufacturerName, "UNKNOWN");
    EXPECT_EQ(info.flashSize, 40u * 2048);
    EXPECT_EQ(info.flashSizeMB, 40u);
    EXPECT_EQ(info.blockSize, 1024);
    EXPECT_EQ(info.blockSectors, 1024u);
    EXPECT_EQ(info.blockSizeKB, 512);
    EXPECT_EQ(info.pageSize, 4);
    EXPECT_EQ(info.pageSizeKB, 2u);
    EXPECT_EQ(info.pageUsedSectors, 4);
    EXPECT_EQ(info.eccBits, 24);
    EXPECT_EQ(info.accessTime, 33);
    EXPECT_EQ(info.lbaSizeFactor, 8u);
    EXPECT_EQ(info.blockCount, 80u);
    EXPECT_EQ(info.csMask, 1);
    EXPECT_EQ(info.idbSectorsPerBlock, 1024);
    EXPECT_TRUE(device->IsEmmc);
    EXPECT_FALSE(device->IsNor);
    // An 11-byte record is kept as one whole sector.
    ASSERT_EQ(device->RawFlashInfo().size(), 512u);
    // Bytes 4 and 5 read little-endian as 0x0400, the 1024-sector block size.
    EXPECT_EQ(device->RawFlashInfo()[4], 0x00);
    EXPECT_EQ(device->RawFlashInfo()[5], 0x04);
    EXPECT_EQ(device->RawFlashInfo()[10], 1);
    EXPECT_EQ(device->RawFlashInfo()[11], 0);
    // The log shows the first 11 bytes in hex without padding: 0 40 1 0 is 0x00014000 = 81920
    // sectors, 18 is 24 ECC bits and 21 is access time 33.
    EXPECT_TRUE(Logged("INFO:FlashInfo: 0 40 1 0 0 4 4 18 21 D0 1")) << ::testing::PrintToString(LogLines());
    EXPECT_TRUE(Logged("INFO:Emmc Storage"));

    // A whole sector of record is kept whole; the log still shows its first 11 bytes.
    Add("port=1-3,mode=loader,flash_info_len=512");
    auto longer = Open(0x13);
    ASSERT_TRUE(longer->GetFlashInfo());
    ASSERT_EQ(longer->RawFlashInfo().size(), 512u);
    EXPECT_EQ(longer->RawFlashInfo()[12], 12);
    // Bytes past the eleventh are kept as the board sent them, up to the last one.
    EXPECT_EQ(longer->RawFlashInfo()[511], 0xFF);
    EXPECT_TRUE(Logged("INFO:FlashInfo: 0 0 2 0 0 4 4 0 28 0 1")) << ::testing::PrintToString(LogLines());
}

TEST_F(DeviceOnBoard, FlashIdTellsEmmcAndNor)
{
    struct Case {
        const char *spec;
        bool emmc;
        bool nor;
    } cases[] = {
        {"storage=emmc", true, false},
        {"storage=nor,size=16M", false, true},
        {"storage=nor,size=16M,flash_id=4E 4F 52 58 59", false, true},
        {"storage=emmc,flash_id=4E 4F 51 20 20", false, false},
        {"storage=nand,size=16M", false, false},
    };
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=loader," + c.spec);
        auto device = Open(0x10 + port);
        ASSERT_TRUE(device->GetFlashInfo()) << c.spec;
        // Storage type and flash ID together decide the flags: an eMMC board with another ID sets
        // neither, and NAND sets neither.
        EXPECT_EQ(static_cast<bool>(device->IsEmmc), c.emmc) << c.spec;
        EXPECT_EQ(static_cast<bool>(device->IsNor), c.nor) << c.spec;
    }

    // A board with NOR and eMMC: after the switch to eMMC the NOR flag stays as it was.
    write_file(dir.file("two.board"), "port = 1-9\nmode = loader\n[storage]\ntype = nor\nsize = 16M\nimage = " +
                                          dir.file("nor.img") + "\n[storage]\ntype = emmc\nsize = 32M\nimage = " +
                                          dir.file("emmc.img") + "\n");
    Add("file=" + dir.file("two.board"));
    auto device = Open(0x19);
    ASSERT_TRUE(device->GetFlashInfo());
    EXPECT_TRUE(device->IsNor);
    EXPECT_FALSE(device->IsEmmc);
    // Index 1 selects the second storage section of the board file, the eMMC one.
    CQXComm *comm = device->CommObject;
    ASSERT_EQ(comm->QXU_SwitchStorage(1), 0);
    ASSERT_TRUE(device->GetFlashInfo());
    EXPECT_TRUE(device->IsEmmc);
    // The new eMMC answer sets IsEmmc but nothing clears IsNor.
    EXPECT_TRUE(device->IsNor);
}

TEST_F(DeviceOnBoard, GetFlashInfoFailures)
{
    struct Case {
        const char *fault;
        int lastError;
        const char *line;
    } cases[] = {
        // A failing answer comes with a zeroed record: no block size.
        {"fail:0x1A", 102, "ERROR:GetFlashInfo-->QXU_ReadFlashInfo failed,pagesize or blocksize is zero"},
        {"timeout:0x1A", 101, "ERROR:GetFlashInfo-->QXU_ReadFlashInfo failed,RetCode(-4)"},
        {"timeout:0x01", 101, "ERROR:GetFlashInfo-->QXU_ReadFlashID failed,RetCode(-4)"},
    };
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=loader,fault=" + c.fault);
        auto device = Open(0x10 + port);
        EXPECT_FALSE(device->GetFlashInfo()) << c.fault;
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError) << c.fault;
        EXPECT_TRUE(Logged(c.line)) << c.fault << ::testing::PrintToString(LogLines());
    }
    // A record without block size leaves the geometry as it was.
    Add("port=1-9,mode=loader,fault=fail:0x1A:2");
    auto device = Open(0x19);
    ASSERT_TRUE(device->GetFlashInfo());
    EXPECT_FALSE(device->GetFlashInfo());
    EXPECT_EQ(device->FlashInfo().blockCount, 128u);
    // The failed read keeps the 128 blocks and 128 × 1024 sectors of the first one.
    EXPECT_EQ(device->FlashInfo().flashSize, 128u * 1024);
}

TEST_F(DeviceOnBoard, TestDeviceFollowsABusyBoardUntilReady)
{
    // Three busy answers before ready: progress runs from 0 to 3, first and last calls marked, one
    // second between polls, so 3000 ms and four opcode-00 commands.
    Add("port=1-2,mode=loader,fault=busy:3");
    auto device = Open();
    int64_t start = usb.nowMs();
    EXPECT_TRUE(device->TestDevice());
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{TESTDEVICE_PROGRESS, 3, 0, CALL_FIRST},
                                                           {TESTDEVICE_PROGRESS, 3, 1, CALL_MIDDLE},
                                                           {TESTDEVICE_PROGRESS, 3, 2, CALL_MIDDLE},
                                                           {TESTDEVICE_PROGRESS, 3, 3, CALL_LAST}}));
    EXPECT_EQ(usb.nowMs() - start, 3000);
    EXPECT_EQ(Commands("00").size(), 4u);

    // A ready board reports nothing.
    progress_calls().clear();
    EXPECT_TRUE(device->TestDevice());
    EXPECT_TRUE(progress_calls().empty());
}

// A board that answers busy keeps the polls going only while its progress moves: counters that stand
// still for a minute end the wait with a failure, a long format that advances runs to its end.
TEST_F(DeviceOnBoard, BusyPollsEndWhenTheProgressStandsStill)
{
    // seconds is the elapsed virtual time; one poll a second makes a 90-step busy board take 90 s
    // and a stuck format that moved for 3 steps take 3 + 60 = 63 s.
    struct Case {
        const char *spec;
        bool format;
        bool result;
        int64_t seconds;
        const char *line;
    } cases[] = {
        {"fault=stuck:100000", false, false, 60,
         "ERROR:TestDevice-->QXU_TestDeviceReady failed,no progress for 60 seconds,Total=100,Current=50"},
        {"fault=busy:90", false, true, 90, nullptr},
        {"fault=stuck:100000:3", true, false, 63,
         "ERROR:LowerFormatDevice-->QXU_TestDeviceReady failed,no progress for 60 seconds,Total=100,Current=50"},
        {"format_steps=100", true, true, 100, nullptr},
    };
    uint8_t port = 1;
    for (const Case &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=loader," + c.spec);
        auto device = Open(0x10 + port);
        int64_t start = usb.nowMs();
        EXPECT_EQ(c.format ? device->LowerFormatDevice() : device->TestDevice(), c.result) << c.spec;
        // Integer division turns the elapsed milliseconds into whole seconds.
        EXPECT_EQ((usb.nowMs() - start) / 1000, c.seconds) << c.spec;
        EXPECT_EQ(static_cast<int>(device->LastError), c.result ? 0 : 101) << c.spec;
        if (c.line) {
            EXPECT_TRUE(Logged(c.line)) << c.line;
        }
    }
}

TEST_F(DeviceOnBoard, TestDeviceStopsWhenProgressPassesTheTotal)
{
    // The second poll answers busy with current 5 of total 3: no retry, no further report.
    Add("port=1-2,mode=loader,fault=busy:1,fault=busy-overrun:2");
    auto device = Open();
    // Current passing the total ends the wait at once with a failure, after the one report of the
    // first poll.
    EXPECT_FALSE(device->TestDevice());
    EXPECT_EQ(progress_calls(), (std::vector<ProgressCall>{{TESTDEVICE_PROGRESS, 1, 0, CALL_FIRST}}));
    EXPECT_EQ(Commands("00").size(), 2u);
    EXPECT_TRUE(Logged("ERROR:TestDevice-->QXU_TestDeviceReady failed,Total=3,Current=5"));
}

TEST_F(DeviceOnBoard, TestDeviceGivesUpAfterThreeFailedPolls)
{
    // The board on 1-2 times out three times in a row and fails; the one on 1-3 times out twice
    // and then answers.
    Add("port=1-2,mode=loader,fault=timeout:0:1,fault=timeout:0:2,fault=timeout:0:3");
    Add("port=1-3,mode=loader,fault=timeout:0:1,fault=timeout:0:2");
    auto failing = Open(0x12);
    EXPECT_FALSE(failing->TestDevice());
    EXPECT_EQ(static_cast<int>(failing->LastError), 101);
    auto recovering = Open(0x13);
    EXPECT_TRUE(recovering->TestDevice());
    EXPECT_EQ(static_cast<int>(recovering->LastError), 0);
    size_t lines = 0;
    for (const auto &line : LogLines())
        lines += line == "ERROR:TestDevice-->QXU_TestDeviceReady failed,RetCode(-4)";
    // Three failed polls on the first board and two on the second give 3 + 2 = 5 identical lines.
    EXPECT_EQ(lines, 5u);
}

TEST_F(DeviceOnBoard, TestDeviceSendsTheCheckDataOfASignedPackage)
{
    Add("port=1-2,mode=loader,loader_check=yes");
    Add("port=1-3,mode=loader,loader_check=yes");
    std::vector<uint8_t> loader;
    std::string error;
    zenpack::LoaderSpec loaderSpec;
    loaderSpec.entries = {{1, "DDR", {1, 2, 3}, 0}, {2, "USB", {4, 5, 6}, 0}};
    ASSERT_TRUE(zenpack::build_loader(loaderSpec, loader, error)) << error;
    zenpack::FirmwareSpec firmware;
    firmware.loader = loader;
    // Extension bytes in the package make the image signed, which the assertion below checks.
    for (int i = 0; i < 300; ++i)
        firmware.extension.push_back(static_cast<uint8_t>(i * 7 + 1));
    ASSERT_TRUE(zenpack::build_firmware(firmware, dir.file("signed.img"), error)) << error;
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("signed.img"), false), 0);
    ASSERT_TRUE(image.FwSigned);

    auto device = Open(0x12, &image);
    EXPECT_TRUE(device->TestDevice());
    auto writes = Commands("15");
    ASSERT_EQ(writes.size(), 1u);
    // The check data goes out as one opcode-0x15 write whose block bytes 2 to 5 read fffff000,
    // followed by one opcode-0x14 read of the answer.
    EXPECT_EQ(command_block(writes[0]).substr(4, 8), "fffff000");
    EXPECT_EQ(Commands("14").size(), 1u);

    // Check data of zeros is refused: the board answers with halves that differ.
    Add("port=1-4,mode=loader,loader_check=yes");
    // All-zero check data, to which the board answers with halves that differ, giving LastError
    // 103.
    firmware.extension.assign(64, 0);
    ASSERT_TRUE(zenpack::build_firmware(firmware, dir.file("zeros.img"), error)) << error;
    CQXImage zeros;
    ASSERT_EQ(zeros.Open(dir.file("zeros.img"), false), 0);
    auto refused = Open(0x14, &zeros);
    EXPECT_FALSE(refused->TestDevice());
    EXPECT_EQ(static_cast<int>(refused->LastError), 103);
    EXPECT_TRUE(Logged("ERROR:TestDevice-->Loader check failed!"));

    // Without check data the loader would wait for ever.
    auto unsigned_ = Open(0x13);
    EXPECT_FALSE(unsigned_->TestDevice());
    EXPECT_EQ(static_cast<int>(unsigned_->LastError), 104);
    EXPECT_TRUE(Logged("ERROR:TestDevice-->QXU_TestDeviceReady failed,Total is zero"));
}

TEST_F(DeviceOnBoard, CheckChipComparesCodeOrTranslatedType)
{
    struct Case {
        const char *chipInfo;
        ENUM_QXDEVICE_TYPE expected;
        bool match;
    } cases[] = {
        {"20 00 00 00", 0x20, true},             // the board reports its device type itself
        {"30 32 54 5A", 0x20, true},             // "ZT20" is chip type 0x20
        {"30 32 54 5A", 0x5A543230, true},       // a package that carries the code
        {"30 37 54 5A", 0x70, true},             // the last row
        {"30 32 54 5A", 0x21, false},
        {"41 42 43 44", 0, true},                // a code in no row matches only type 0
        {"41 42 43 44", 0x20, false},
    };
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        // Two extra bytes follow the four-byte code so the check below shows the whole record is
        // kept.
        Add("port=1-" + std::to_string(port) + ",mode=loader,chip_info=" + c.chipInfo + " 56 42");
        auto device = Open(0x10 + port);
        device->DeviceType = c.expected;
        EXPECT_EQ(device->CheckChip(), c.match) << c.chipInfo << " " << std::hex << c.expected;
        ASSERT_NE(device->ChipInfo(), nullptr);
        EXPECT_EQ(device->ChipInfo()[4], 0x56);
        EXPECT_EQ(static_cast<int>(device->LastError), c.match ? 0 : 105);
    }
    // These lines come from the two mismatching cases, with firmware and device values in hex.
    EXPECT_TRUE(Logged("ERROR:CheckChip-->Chip is not match,firmware(0x21),device(0x5a543230)"));
    EXPECT_TRUE(Logged("ERROR:CheckChip-->Chip is not match,firmware(0x20),device(0x44434241)"));
    EXPECT_EQ(QX_CHIP_CODE_ROWS[0].chipCode, 0x5A543230u);

    // Port 1-15 has location 0x1F because 15 is one hex digit.
    Add("port=1-15,mode=loader,fault=timeout:0x1B");
    auto device = Open(0x1F);
    EXPECT_FALSE(device->CheckChip());
    EXPECT_EQ(static_cast<int>(device->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:CheckChip-->QXU_ReadChipInfo failed,RetCode(-4)"));
}

TEST_F(DeviceOnBoard, ReadCapabilitySetsAndClearsEveryBit)
{
    // The first board's bytes set all six named flags but not bit 7; the second's 0x80 sets only
    // bit 7.
    Add("port=1-2,mode=loader,capability=45 13 00 00 00 00 00 00");
    Add("port=1-3,mode=loader,capability=80 00 00 00 00 00 00 00");
    Add("port=1-4,mode=loader,fault=timeout:0xAA");
    auto device = Open(0x12);
    ASSERT_TRUE(device->ReadCapability());
    EXPECT_TRUE(device->DirectLba);
    EXPECT_TRUE(device->First4Access);
    EXPECT_TRUE(device->IdbAtBlockLba);
    EXPECT_FALSE(device->CapabilityBit7);
    EXPECT_TRUE(device->NewIdb);
    EXPECT_TRUE(device->SwitchStorageCapable);
    EXPECT_TRUE(device->Usb3Capable);

    auto other = Open(0x13);
    // Every flag is set first so the read must also clear them.
    other->DirectLba = true;
    other->First4Access = true;
    other->IdbAtBlockLba = true;
    other->NewIdb = true;
    other->SwitchStorageCapable = true;
    other->Usb3Capable = true;
    ASSERT_TRUE(other->ReadCapability());
    EXPECT_FALSE(other->DirectLba);
    EXPECT_FALSE(other->First4Access);
    EXPECT_FALSE(other->IdbAtBlockLba);
    EXPECT_TRUE(other->CapabilityBit7);
    EXPECT_FALSE(other->NewIdb);
    EXPECT_FALSE(other->SwitchStorageCapable);
    EXPECT_FALSE(other->Usb3Capable);

    auto failing = Open(0x14);
    // A failed read leaves the flags as they were.
    failing->DirectLba = true;
    EXPECT_FALSE(failing->ReadCapability());
    EXPECT_TRUE(failing->DirectLba);
    EXPECT_TRUE(Logged("ERROR:ReadCapability-->QXU_ReadCapability failed,err(-4)"));
}

TEST_F(DeviceOnBoard, ResetsTolerateOnlyADeviceThatLeaves)
{
    struct Case {
        const char *fault;
        bool (*call)(CQXDevice &);
        bool result;
        int lastError;
        const char *line;
    } cases[] = {
        {"", [](CQXDevice &d) { return d.ResetDevice(0); }, true, 0, nullptr},
        {"timeout:0xFF", [](CQXDevice &d) { return d.ResetDevice(0); }, true, 0,
         "ERROR:ResetDevice-->QXU_ResetDevice failed,RetCode(-4)"},
        {"fail:0xFF", [](CQXDevice &d) { return d.ResetDevice(3); }, false, 101,
         "ERROR:ResetDevice-->QXU_ResetDevice failed,RetCode(-8)"},
        {"", [](CQXDevice &d) { return d.SetResetFlag(); }, true, 0, nullptr},
        {"timeout:0xFF", [](CQXDevice &d) { return d.SetResetFlag(); }, false, 101,
         "ERROR:SetResetFlag-->QXU_ResetDevice failed,RetCode(-4)"},
        {"", [](CQXDevice &d) { return d.PowerOffDevice(); }, true, 0, nullptr},
        {"fail:0xFF", [](CQXDevice &d) { return d.PowerOffDevice(); }, false, 101,
         "ERROR:PowerOffDevice-->QXU_ResetDevice failed,RetCode(-8)"},
    };
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        std::string spec = "port=1-" + std::to_string(port) + ",mode=loader";
        if (*c.fault)
            spec += std::string(",fault=") + c.fault;
        Add(spec);
        auto device = Open(0x10 + port);
        EXPECT_EQ(c.call(*device), c.result) << c.fault;
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError) << c.fault;
        if (c.line) {
            EXPECT_TRUE(Logged(c.line)) << c.line;
        }
    }
    // Sub-codes on the wire: 0, 0, 3, 1, 1, 2, 2.
    std::string subCodes;
    for (const auto &line : Commands("ff"))
        subCodes += command_block(line).substr(2, 2);
    EXPECT_EQ(subCodes, "00000301010202");
}

TEST_F(DeviceOnBoard, SwitchUsb3SendsTheLocationDigits)
{
    // Port 1-2.3 has location 0x123.
    Add("port=1-2.3,mode=loader,capability=1B 1A 00 00 00 00 00 00");
    Add("port=1-4,mode=loader,fault=fail:0xBB");
    auto device = Open(0x123);
    EXPECT_TRUE(device->SwitchUsb3());
    auto switches = Commands("bb");
    ASSERT_EQ(switches.size(), 1u);
    // After opcode bb come the location digits as the ASCII characters '1', '2', '3', then a zero
    // byte.
    EXPECT_EQ(command_block(switches[0]).substr(0, 8), "bb313233");
    EXPECT_EQ(command_block(switches[0]).substr(8, 2), "00");

    auto failing = Open(0x14);
    EXPECT_FALSE(failing->SwitchUsb3());
    EXPECT_EQ(static_cast<int>(failing->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:SwitchUsb3-->QXU_SwitchUsb3 failed,RetCode(-8)"));
}

TEST_F(DeviceOnBoard, BlockStateMapAndValidBlockRuns)
{
    // Two chip selects: blocks 2, 7, 49 and 60 are bad on the first, 5 and 48 on the second.
    Add("port=1-2,mode=loader,storage=nand,size=32M,cs_mask=0x03,bad_blocks=2 7 49 60 1:5 1:48");
    auto device = Open(0x12);
    // Before any map is built no block is marked, so the first four-block run starts at 0.
    EXPECT_EQ(device->FindValidBlocks(0, 4), 0);
    ASSERT_TRUE(device->BuildBlockStateMap(0));
    // Marks are only added: chip select 1 adds its own.
    ASSERT_TRUE(device->BuildBlockStateMap(1));
    std::string marked;
    for (int i = 0; i < kBlockStateEntries; ++i)
        if (device->BlockStateMap()[i])
            marked += std::to_string(i) + " ";
    // Block 60 does not appear among the map's entries.
    EXPECT_EQ(marked, "2 5 7 48 49 ");

    struct Run {
        int8_t first, count, expected;
    } runs[] = {
        {0, 2, 0}, {0, 3, 8}, {0, 4, 8}, {3, 2, 3}, {8, 30, 8}, {8, 40, 8}, {8, 41, -1},
        {44, 4, 44}, {45, 4, -1}, {49, 1, -1}, {50, 1, -1}, {-1, 1, -1}, {0, 0, -1},
    };
    for (const auto &run : runs)
        EXPECT_EQ(device->FindValidBlocks(run.first, run.count), run.expected)
            << static_cast<int>(run.first) << "," << static_cast<int>(run.count);

    Add("port=1-3,mode=loader,storage=nand,size=32M,bad_blocks=0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
        "22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45");
    auto crowded = Open(0x13);
    ASSERT_TRUE(crowded->BuildBlockStateMap(0));
    // The only run of four would end at block 49.
    EXPECT_EQ(crowded->FindValidBlocks(0, 4), -1);
    // Blocks 0 to 45 are bad, so three blocks fit at 46, 47, 48.
    EXPECT_EQ(crowded->FindValidBlocks(0, 3), 46);

    std::string all;
    for (int i = 0; i < 64; ++i)
        all += std::to_string(i) + " ";
    Add("port=1-4,mode=loader,storage=nand,size=32M,bad_blocks=" + all);
    auto full = Open(0x14);
    ASSERT_TRUE(full->BuildBlockStateMap(0));
    for (int i = 0; i < kBlockStateEntries; ++i)
        EXPECT_EQ(full->BlockStateMap()[i], 1) << i;

    Add("port=1-5,mode=loader,storage=nand,size=32M,fault=timeout:0x03");
    auto failing = Open(0x15);
    // A timeout on opcode 0x03, the bad-block test, fails the build with LastError 101.
    EXPECT_FALSE(failing->BuildBlockStateMap(0));
    EXPECT_EQ(static_cast<int>(failing->LastError), 101);
    EXPECT_TRUE(Logged("ERROR:BuildBlockStateMap-->QXU_TestBadBlock failed,RetCode(-4)"));
}
