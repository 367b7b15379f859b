// The step engine on virtual boards in this process: which steps run in which mode, where a flag
// skips to, what a failing step reports and leaves, and how the device follows a board that
// re-enumerates.
#include <algorithm>

#include "device/DeviceOnBoard.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/QXImage.hpp"
#include "tools/pack/PackBuilder.hpp"
#include "upgrade/QXUpgrade.hpp"

using namespace testsupport;

namespace {

std::vector<int> &prompts()
{
    // One list for the whole process, filled by record_prompt; tests clear it before any run they
    // check, since otherwise prompts from earlier engines would stay in it.
    static std::vector<int> recorded;
    return recorded;
}

// Prompt callback for every engine from Engine(); it records only the prompt value and fails the
// test if any prompt carries a nonzero extra value.
void record_prompt(unsigned int, ENUM_UPGRADE_PROMPT prompt, unsigned int extra)
{
    EXPECT_EQ(extra, 0u);
    prompts().push_back(prompt);
}

// Fills a buffer with a repeatable pattern (i * 29 + seed) truncated to a byte, so each entry's
// contents differ by seed; for seed 1, byte 9 is 262 mod 256 = 6.
std::vector<uint8_t> bytes_of(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 29 + seed);
    return bytes;
}

// Builds a step with the given id, mode mask, skip flag, skip count and parameter; the field
// between skipCount and param is always left zero here.
STRUCT_UPGRADE_STEP step(uint32_t id, uint32_t mask, uint8_t skipOnFlag = 0, uint8_t skipCount = 0,
                         uint32_t param = 0)
{
    return {id, mask, skipOnFlag, skipCount, 0, param};
}

// Index of the step the skip of list[from] lands on.
size_t landing(const UpgradeStepList &list, size_t from) { return from + list[from].skipCount + 1; }

}  // namespace

// A fixture on the virtual-board base; each engine it hands out gets a fresh device on the board
// at a location, and prompts are cleared at construction so each test sees only its own runs.
class StepEngine : public DeviceOnBoard {
protected:
    StepEngine() { prompts().clear(); }

    // Builds the loader package once per fixture and opens it from a file; m_loaded is set before
    // the build, so a failed build is not retried and later calls return the same image. The chip
    // type 0x20 matches the type the step lists below are built for.
    CQXImage &Loader()
    {
        if (m_loaded)
            return m_image;
        m_loaded = true;
        zenpack::LoaderSpec spec;
        spec.chipType = 0x20;
        spec.entries = {{ENTRY_471, "ddr", bytes_of(1500, 1), 0},
                        {ENTRY_472, "usb", bytes_of(5000, 2), 0},
                        {ENTRY_LOADER, "FlashData", bytes_of(2048, 3), 0},
                        {ENTRY_LOADER, "FlashBoot", bytes_of(6000, 4), 0}};
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        std::string path = dir.file("loader.bin");
        write_file(path, std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(m_image.Open(path, false), 0);
        return m_image;
    }

    // An engine on the board at the location, owning its device and a scanner of its own.
    std::unique_ptr<CQXUpgrade> Engine(const UpgradeStepList &steps, uint32_t kind = UPGRADE_KIND_LOADER,
                                       uint32_t locationId = 0x12)
    {
        // The scanner is allocated here and, with the released device, handed to SetDevice; the
        // test keeps neither pointer.
        auto engine = std::make_unique<CQXUpgrade>(steps, kind);
        auto *engineScanner = new CQXScan(30, 5);
        engineScanner->InitIdTables(0, 0);
        EXPECT_TRUE(engine->SetDevice(Open(locationId, &Loader()).release(), engineScanner));
        // Prompts from every engine land in the same shared list.
        engine->UpgradePromptCallback = record_prompt;
        engine->UpgradePromptCallback = nullptr;  // keeps the callback set before
        return engine;
    }

    // Boot entries the board took whole.
    size_t BootEntries() { return usb.trace().matching({" ctrl ", " entry="}).size(); }
    // Commands that change storage: LBA and raw writes, block and LBA erases.
    size_t StorageWrites()
    {
        // Counts across the whole trace, so a caller that wants one run's writes clears the trace
        // first.
        size_t writes = 0;
        for (const char *op : {"15", "05", "06", "0b", "25"})
            writes += Commands(op).size();
        return writes;
    }

    CQXImage m_image;
    bool m_loaded = false;
};

// For each builder, a refused chip type returns false and empties a list that already held a step;
// an accepted type yields a list that opens with the boot-ROM boot download and ends with a reset.
TEST(StepLists, RefusedChipTypesGetNoListAndSkipsLandOnTheirSteps)
{
    using Builder = bool (*)(ENUM_QXDEVICE_TYPE, UpgradeStepList &);
    for (Builder build : {BuildLoaderUpgradeSteps, BuildFirmwareUpgradeSteps, BuildEraseFlashSteps}) {
        for (ENUM_QXDEVICE_TYPE refused : {0x30u, 0x31u, 0x262Du}) {
            UpgradeStepList steps{step(STEP_TEST_DEVICE, 3)};
            EXPECT_FALSE(build(refused, steps)) << std::hex << refused;
            EXPECT_TRUE(steps.empty());
        }
        UpgradeStepList steps;
        EXPECT_TRUE(build(0x20, steps));
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), step(STEP_DOWNLOAD_BOOT, QXUSB_MASKROM));
        EXPECT_EQ(steps.back().stepId, static_cast<uint32_t>(STEP_RESET_DEVICE));
    }

    // In the 17-step erase list, the steps at index 4 and 5 both skip to the whole-flash erase
    // when their flag is raised.
    UpgradeStepList erase;
    ASSERT_TRUE(BuildEraseFlashSteps(0x32, erase));
    ASSERT_EQ(erase.size(), 17u);
    EXPECT_EQ(erase[4].stepId, static_cast<uint32_t>(STEP_READ_CAPABILITY));
    EXPECT_EQ(erase[landing(erase, 4)].stepId, static_cast<uint32_t>(STEP_ERASE_FLASH));
    EXPECT_EQ(erase[5].stepId, static_cast<uint32_t>(STEP_PREPARE_IDB));
    EXPECT_EQ(erase[landing(erase, 5)].stepId, static_cast<uint32_t>(STEP_ERASE_FLASH));
    // The second wait accepts the bare boot ROM the erased board restarts into.
    EXPECT_EQ(erase[9], step(STEP_WAIT_MASKROM, 3, 0, 0, 1));

    UpgradeStepList firmware;
    ASSERT_TRUE(BuildFirmwareUpgradeSteps(0x20, firmware));
    ASSERT_EQ(firmware.size(), 13u);
    EXPECT_EQ(firmware[7].stepId, static_cast<uint32_t>(STEP_DOWNLOAD_IDB));
    EXPECT_EQ(firmware[landing(firmware, 7)].stepId, static_cast<uint32_t>(STEP_DOWNLOAD_FIRMWARE));

    UpgradeStepList loader;
    ASSERT_TRUE(BuildLoaderUpgradeSteps(0x20, loader));
    EXPECT_EQ(loader.size(), 9u);
    // Exactly one step of the loader list is marked to write back on failure.
    EXPECT_EQ(std::count_if(loader.begin(), loader.end(), [](const auto &s) { return s.writeBackOnFail; }), 1);
}

TEST_F(StepEngine, SetDeviceAndRemoveStep)
{
    // Two steps share STEP_TEST_DEVICE, so the removal below shows only the first match goes and
    // the later one stays in place.
    CQXUpgrade engine({step(STEP_TEST_DEVICE, 3), step(STEP_RESET_DEVICE, 3), step(STEP_TEST_DEVICE, 2)}, 6);
    CQXScan spare(30, 5);
    EXPECT_FALSE(engine.SetDevice(nullptr, &spare));
    EXPECT_FALSE(engine.Run());  // no device
    EXPECT_TRUE(engine.RemoveStep(STEP_TEST_DEVICE));
    EXPECT_EQ(engine.Steps(), (UpgradeStepList{step(STEP_RESET_DEVICE, 3), step(STEP_TEST_DEVICE, 2)}));
    // No step carries this id, so nothing is removed and the call reports false.
    EXPECT_FALSE(engine.RemoveStep(STEP_DOWNLOAD_BOOT));

    Add("port=1-2,mode=loader");
    CQXAndroidDevice *device = Open().release();
    // A scanner is required as well as a device.
    EXPECT_FALSE(engine.SetDevice(device, nullptr));
    ASSERT_TRUE(engine.SetDevice(device, new CQXScan(30, 5)));
}

TEST_F(StepEngine, MaskRomBoardRunsEveryStepAndTheDeviceFollowsTheLoader)
{
    Add("port=1-2,mode=maskrom");
    UpgradeStepList steps;
    ASSERT_TRUE(BuildLoaderUpgradeSteps(0x20, steps));
    auto engine = Engine(steps);
    // Without the IDBlock steps the list still runs start to end.
    ASSERT_TRUE(engine->RemoveStep(STEP_PREPARE_IDB));
    ASSERT_TRUE(engine->RemoveStep(STEP_DOWNLOAD_IDB));
    EXPECT_TRUE(engine->Run());
    EXPECT_EQ(prompts(), (std::vector<int>{1, 3, 28, 30, 10, 12, 37, 39, 61, 63, 13, 15}));
    EXPECT_EQ(BootEntries(), 2u);
    // The serial is the one the board reports once the loader runs, so the device has been rebound
    // after the board re-enumerated.
    EXPECT_EQ(static_cast<std::string>(engine->Device()->SerialNumber), "VB0001");
    // Without an IDBlock the board restarts into its boot ROM.
    EXPECT_EQ(usb.trace().matching({"cbw op=ff", "reset=maskrom"}).size(), 1u);
    EXPECT_TRUE(Logged("INFO:Emmc Storage"));
}

TEST_F(StepEngine, ModeMasksSkipStepsAndAListWithNothingToRunFails)
{
    Add("port=1-2,mode=loader");
    UpgradeStepList steps;
    ASSERT_TRUE(BuildLoaderUpgradeSteps(0x20, steps));
    // Keeps the first six steps; on a loader-mode board only the three whose mask admits that mode
    // give prompts, and no boot entry is sent.
    steps.erase(steps.begin() + 6, steps.end());  // up to Get FlashInfo
    auto engine = Engine(steps);
    EXPECT_TRUE(engine->Run());
    EXPECT_EQ(prompts(), (std::vector<int>{10, 12, 37, 39, 61, 63}));
    EXPECT_EQ(BootEntries(), 0u);

    prompts().clear();
    // Every step has mask 1, which excludes a loader-mode board, so nothing runs, no prompt is
    // sent, and the run counts as a failure.
    auto none = Engine({step(STEP_DOWNLOAD_BOOT, 1), step(STEP_WAIT_MASKROM, 1), step(STEP_TEST_DEVICE, 1)});
    EXPECT_FALSE(none->Run());
    EXPECT_TRUE(prompts().empty());
    // An empty list fails the same way.
    EXPECT_FALSE(Engine({})->Run());
}

TEST_F(StepEngine, MaskRomWithASerialSkipsTheBootDownload)
{
    // This boot-ROM board already reports a serial, so the boot download logs a skip but still
    // sends its start and success prompts.
    Add("port=1-2,mode=maskrom-loaded");
    auto engine = Engine({step(STEP_DOWNLOAD_BOOT, 1), step(STEP_TEST_DEVICE, 3)});
    EXPECT_TRUE(engine->Run());
    EXPECT_EQ(prompts(), (std::vector<int>{1, 3, 10, 12}));
    EXPECT_EQ(BootEntries(), 0u);
    EXPECT_TRUE(Logged("Download Boot skip"));
}

TEST_F(StepEngine, DirectLbaMaskRomBoardJumpsToEraseFlash)
{
    std::string image = dir.file("emmc.img");
    // 8 MiB of 0xA5 backs the board's storage, so any byte left unerased is visible afterwards.
    write_file(image, std::string(8 << 20, '\xA5'));
    Add("port=1-2,mode=maskrom,size=8M,image=" + image);
    UpgradeStepList steps;
    ASSERT_TRUE(BuildEraseFlashSteps(0x20, steps));
    auto engine = Engine(steps, UPGRADE_KIND_ERASE_FLASH);
    EXPECT_TRUE(engine->Run());
    // Steps between the capability read and the erase are skipped, and the erase prompts come
    // before the final reset.
    EXPECT_EQ(prompts(), (std::vector<int>{1, 3, 28, 30, 10, 12, 61, 63, 55, 57, 13, 15}));
    std::string after = read_file(image);
    // Everything from byte 64 * 512 = 32768 to the end must be zero; the first 64 sectors are not
    // checked.
    EXPECT_EQ(after.find_first_not_of('\0', 64 * 512), std::string::npos);
}

// A failed whole-flash erase keeps the vendor sector first: the write-back looks for the old copies.
TEST_F(StepEngine, AFailedEraseFlashRunsTheWriteBack)
{
    // The board fails every op 0x25 command, one of the erase commands counted by StorageWrites.
    Add("port=1-2,mode=maskrom,size=8M,fault=fail:0x25");
    UpgradeStepList steps;
    ASSERT_TRUE(BuildEraseFlashSteps(0x20, steps));
    auto engine = Engine(steps, UPGRADE_KIND_ERASE_FLASH);
    EXPECT_FALSE(engine->Run());
    // The run stops at the erase's fail prompt, so the final reset never runs.
    EXPECT_EQ(prompts(), (std::vector<int>{1, 3, 28, 30, 10, 12, 61, 63, 55, 56}));
    EXPECT_EQ(static_cast<int>(engine->Device()->LastError), DEVICE_ERR_COMMAND);
    auto lines = usb.trace().lines();
    auto failed = std::find_if(lines.begin(), lines.end(), [](const auto &l) { return l.find("fault=fail") != std::string::npos; });
    ASSERT_NE(failed, lines.end());
    // Only trace lines after the failure are searched, so the op=14 command is known to follow the
    // failed erase.
    EXPECT_TRUE(std::any_of(failed, lines.end(), [](const auto &l) { return l.find("cbw op=14 ") != std::string::npos; }));
    // No reset command reaches the board after the failure.
    EXPECT_TRUE(usb.trace().matching({"cbw op=ff"}).empty());
}

TEST_F(StepEngine, EachFailingStepEndsTheRunWithItsFailPrompt)
{
    struct Case {
        const char *spec;
        uint32_t deviceType;
        std::vector<int> prompts;
        int lastError;
    } cases[] = {
        // The board never starts the loader, so the wait for it times out.
        {"mode=maskrom,boot_start_ms=60000", 0x20, {1, 3, 28, 29}, 0},
        {"mode=maskrom,fault=ctrl-stall:2", 0x20, {1, 2}, DEVICE_ERR_REQUEST_472},
        {"mode=loader,fault=stall:0x1b", 0x20, {10, 12, 37, 38}, DEVICE_ERR_COMMAND},
        {"mode=loader", 0x21, {10, 12, 37, 38}, DEVICE_ERR_CHIP_MISMATCH},
        {"mode=loader,fault=fail:0x1a", 0x20, {10, 12, 37, 39, 61, 62}, DEVICE_ERR_GEOMETRY_ZERO},
        {"mode=loader,fault=fail:0xff", 0x20, {10, 12, 37, 39, 61, 63, 13, 14}, DEVICE_ERR_COMMAND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        prompts().clear();
        // Cleared per case so StorageWrites counts only this case's commands.
        usb.trace().clear();
        // Each case adds a new board; with no boards yet, the first case gets port "1-1" and
        // location 0x11, the same port-to-location pairing as "1-2" and 0x12 used elsewhere.
        std::string port = "1-" + std::to_string(usb.boardCount() + 1);
        Add(std::string("port=") + port + "," + c.spec);
        auto engine = Engine({step(STEP_DOWNLOAD_BOOT, 1), step(STEP_WAIT_MASKROM, 1), step(STEP_TEST_DEVICE, 3),
                              step(STEP_CHECK_CHIP, 3), step(STEP_GET_FLASH_INFO, 3), step(STEP_RESET_DEVICE, 3),
                              step(STEP_TEST_DEVICE, 3)},
                             UPGRADE_KIND_LOADER, 0x10 + usb.boardCount());
        // Overridden after opening, so the chip check compares this type, not the one the board
        // reported.
        engine->Device()->DeviceType = c.deviceType;
        EXPECT_FALSE(engine->Run());
        EXPECT_EQ(prompts(), c.prompts);
        EXPECT_EQ(static_cast<int>(engine->Device()->LastError), c.lastError);
        // No failing step, wherever it stops, leaves a storage write behind.
        EXPECT_EQ(StorageWrites(), 0u);
    }
}

TEST_F(StepEngine, UnsupportedStepsFailWithTheirPrompts)
{
    Add("port=1-2,mode=loader");
    auto engine = Engine({step(STEP_SWITCH_MSC, 3)});
    EXPECT_FALSE(engine->Run());
    auto unsupported = Engine({step(STEP_UNSUPPORTED, 3)});
    // The unsupported step advances the virtual clock by exactly 1000 ms before failing.
    int64_t start = usb.nowMs();
    EXPECT_FALSE(unsupported->Run());
    EXPECT_EQ(usb.nowMs() - start, 1000);
    EXPECT_EQ(prompts(), (std::vector<int>{34, 35, 127, 128}));
}

// A loader-mode board restarted into a bare boot ROM: the second boot download decides on the serial
// the wait found (none), not on the loader's serial read when the run started.
TEST_F(StepEngine, BootDownloadFollowsTheSerialOfTheLastWait)
{
    vdev::Board &board = Add("port=1-2,mode=loader");
    // The first wait accepts a bare boot ROM, so after the reset the boot download sees no serial
    // and sends the boot again instead of skipping.
    auto engine = Engine({step(STEP_RESET_DEVICE, 3), step(STEP_WAIT_MASKROM, 3, 0, 0, 1),
                          step(STEP_DOWNLOAD_BOOT, 1), step(STEP_WAIT_MASKROM, 1), step(STEP_TEST_DEVICE, 1)},
                         UPGRADE_KIND_ERASE_FLASH);
    EXPECT_TRUE(engine->Run());
    EXPECT_EQ(prompts(), (std::vector<int>{13, 15, 28, 30, 1, 3, 28, 30, 10, 12}));
    EXPECT_EQ(BootEntries(), 2u);
    // After the boot download the board holds the loader while still in boot-ROM mode.
    EXPECT_EQ(board.mode(), vdev::BoardMode::MaskRomLoaded);
    EXPECT_FALSE(Logged("Download Boot skip"));
}

TEST_F(StepEngine, EmmcEraseIdbRestartsTheBoardInMaskRom)
{
    vdev::Board &board = Add("port=1-2,mode=loader");
    // The erase raises flag 1 on this eMMC board, skipping one step; landing is index 3, so the
    // test-device prompts are absent and the chip check follows.
    auto engine = Engine({step(STEP_GET_FLASH_INFO, 3), step(STEP_ERASE_IDB, 3, 1, 1), step(STEP_TEST_DEVICE, 3),
                          step(STEP_CHECK_CHIP, 3)},
                         UPGRADE_KIND_ERASE_FLASH);
    EXPECT_TRUE(engine->Run());
    EXPECT_EQ(prompts(), (std::vector<int>{61, 63, 31, 33, 37, 39}));
    EXPECT_EQ(usb.trace().matching({"cbw op=ff", "reset=maskrom"}).size(), 1u);
    EXPECT_EQ(board.mode(), vdev::BoardMode::MaskRom);
    // The device's USB type follows the board into boot-ROM mode without any storage write.
    EXPECT_EQ(static_cast<uint32_t>(engine->Device()->UsbType), static_cast<uint32_t>(QXUSB_MASKROM));
    EXPECT_EQ(StorageWrites(), 0u);
}

// The board comes back on its super-speed port named by the text the switch sent; the device and its
// transport follow it there.
TEST_F(StepEngine, DownloadFirmwareSwitchesToUsb3AndFindsTheBoardBySerial)
{
    Add("port=1-2,mode=loader");
    auto engine = Engine({step(STEP_DOWNLOAD_FIRMWARE, 3)}, UPGRADE_KIND_FIRMWARE);
    // Turns on the USB 3 switch the firmware download makes before its transfer.
    engine->Device()->Usb3TransferOn = true;
    // The result is not checked; the test looks only at the first three prompts and the device
    // state after the switch.
    engine->Run();
    ASSERT_GE(prompts().size(), 3u);
    EXPECT_EQ(std::vector<int>(prompts().begin(), prompts().begin() + 3), (std::vector<int>{7, 142, 144}));
    EXPECT_EQ(static_cast<uint32_t>(engine->Device()->LocationId), 0x22u);
    EXPECT_EQ(static_cast<uint32_t>(engine->Device()->UsbSpeed), static_cast<uint32_t>(USB_SPEED_SUPER));
    EXPECT_EQ(static_cast<std::string>(engine->Device()->SerialNumber), "12");
    EXPECT_TRUE(engine->Device()->TestDevice());  // the transport talks to the board on its new port
}
