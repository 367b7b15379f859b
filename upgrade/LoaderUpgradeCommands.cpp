// UL and EF: write a loader into the board's IDBlock area (after moving a mask-ROM board to another
// storage on request), or erase the IDBlock and the whole flash, each as a list of the step engine.
#include <cstdio>
#include <memory>
#include <string>

#include "QXConstants.hpp"
#include "console/Output.hpp"
#include "base/Config.hpp"
#include "base/Storage.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/BootDownloadLock.hpp"
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/LoaderPathRule.hpp"
#include "upgrade/LostVendorSector.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

// What tells the two flows apart during their common set-up.
struct FlowTexts {
    const char *handler;
    const char *openFailedLog;
    const char *stepsRefusedLog;
    const char *stepsRefusedBanner;
    bool (*buildSteps)(ENUM_QXDEVICE_TYPE chipType, UpgradeStepList &steps);
    uint32_t kind;
    bool loaderUpgrade;  // shows the loader's identity and the note of a failed open; copies nor_single_idb
};

const FlowTexts kLoaderUpgrade = {
    "upgrade_loader", "Error:%s->Fail to open loader,err=%d", "Error:%s->Fail to create step object!",
    "Creating download idb step failed!", BuildLoaderUpgradeSteps, UPGRADE_KIND_LOADER, true,
};
const FlowTexts kEraseFlash = {
    "erase_flash", "Error:%s->Fail to open loader,err=%d!", "Error:%s->Fail to create step flow object!",
    "Creating erase flash step failed!", BuildEraseFlashSteps, UPGRADE_KIND_ERASE_FLASH, false,
};

void print_loader_identity(CQXBoot &boot)
{
    uint32_t version = boot.Version;
    STRUCT_QXTIME time = boot.ReleaseTime;
    char versionText[16];
    snprintf(versionText, sizeof(versionText), "%x.%02x", (version >> 8) & 0xFF, version & 0xFF);
    char timeText[32];
    snprintf(timeText, sizeof(timeText), "%04u-%02u-%02u %02u:%02u:%02u", time.usYear, time.ucMonth, time.ucDay,
             time.ucHour, time.ucMinute, time.ucSecond);
    out_printf("Support Type:%s\t", family_name(boot.ChipType, "QX").c_str());
    out_printf("Loader ver:%s\t", versionText);
    out_printf("Loader Time:%s\r\n", timeText);
}

// The image and the upgrade object, which owns the device (with its transport) and the scanner.
struct Flow {
    std::unique_ptr<CQXImage> image;
    std::unique_ptr<CQXUpgrade> upgrade;
    CQXAndroidDevice &device() const { return *upgrade->Device(); }
};

bool set_up(STRUCT_QXUSB_DEVICE &record, const char *path, const FlowTexts &texts, Flow &flow)
{
    if (!check_device_mode(record, ModeSet::RomOrLoader))
        return false;
    out_puts("Loading loader...\r");
    auto image = std::make_unique<CQXImage>();
    int result = image->Open(path, false, -1, -1);
    if (result != 0) {
        QX_LOG(texts.openFailedLog, texts.handler, result);
        int code = image->ErrorCode;
        const bool misnamedLoader = is_misnamed_loader(*image, result, path);
        image.reset();
        char message[128];
        snprintf(message, sizeof(message), "Loading loader failed,err=%d!", result);
        print_error_banner(message);
        if (misnamedLoader)
            print_loader_path_note();
        else if (texts.loaderUpgrade)
            print_error_note(code);
        return false;
    }
    CQXBoot &boot = *image->Boot();
    if (texts.loaderUpgrade)
        print_loader_identity(boot);

    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    record.deviceType = boot.ChipType;

    bool opened = false;
    auto comm = std::make_unique<CQXUsbComm>(record, process_log(), opened);
    if (!opened) {
        QX_LOG("Error:%s->Fail to create comm object!", texts.handler);
        print_error_banner("Creating Comm Object failed!");
        return false;
    }
    UpgradeStepList steps;
    if (!texts.buildSteps(record.deviceType, steps)) {
        QX_LOG(texts.stepsRefusedLog, texts.handler);
        print_error_banner(texts.stepsRefusedBanner);
        return false;
    }
    auto device = std::make_unique<CQXAndroidDevice>(record);
    if (!device->SetObject(image.get(), comm.get(), process_log())) {
        QX_LOG("Error:%s->Fail to create device object!", texts.handler);
        print_error_banner("Creating device object failed!");
        return false;
    }
    comm.release();  // the device object owns it now
    device->ProgressCallback = progress_prompt;
    if (texts.loaderUpgrade)
        device->NorSingleIdb = process_settings().norSingleIdb;

    auto upgrade = std::make_unique<CQXUpgrade>(steps, texts.kind);
    if (!upgrade->SetDevice(device.get(), scanner.get())) {
        QX_LOG("Error:%s->Fail to create upgrade object!", texts.handler);
        print_error_banner("Creating upgrade object failed!");
        return false;
    }
    device.release();
    scanner.release();
    upgrade->UpgradePromptCallback = upgrade_prompt;
    flow.image = std::move(image);
    flow.upgrade = std::move(upgrade);
    return true;
}

bool fail_with_banner(const char *logLine, const char *banner)
{
    QX_LOG(logLine, "upgrade_loader");
    print_error_banner(banner);
    return false;
}

// Brings a mask-ROM board's loader up by hand (so the list starts at Test Device) and selects the
// storage the loader is to be written to.
bool switch_loader_storage(STRUCT_QXUSB_DEVICE &record, Flow &flow, uint32_t code)
{
    CQXAndroidDevice &device = flow.device();
    flow.upgrade->RemoveStep(STEP_DOWNLOAD_BOOT);
    flow.upgrade->RemoveStep(STEP_WAIT_MASKROM);
    const unsigned location = device.LocationId;
    upgrade_prompt(location, DOWNLOADBOOT_START, 0);
    if (record.serialNumber[0] == '\0') {
        bool downloaded;
        {
            BootDownloadLock lock;
            downloaded = device.DownloadBoot() == 0;
        }
        if (!downloaded) {
            upgrade_prompt(location, DOWNLOADBOOT_FAIL, 0);
            return false;
        }
        upgrade_prompt(location, DOWNLOADBOOT_SUCCESS, 0);
        upgrade_prompt(location, WAITMASKROM_START, 0);
        // Type none: only the boot ROM running the loader just sent (it reports a serial) answers.
        record.usbType = QXUSB_NONE;
        if (!flow.upgrade->Scanner()->WaitForDevice(record, QXUSB_MASKROM, 0, 0)) {
            upgrade_prompt(location, WAITMASKROM_FAIL, 0);
            return false;
        }
        upgrade_prompt(location, WAITMASKROM_SUCCESS, 0);
        device.VendorId = record.vendorId;
        device.ProductId = record.productId;
        device.UsbType = record.usbType;
        device.BcdUsb = record.bcdUsb;
        device.LocationId = record.locationId;
        device.DescriptorText = std::string(record.descriptorText, strnlen(record.descriptorText, sizeof(record.descriptorText)));
        static_cast<CQXComm *>(device.CommObject)->QXU_ReopenDevice(record);
    }
    std::string requested = storage_code_to_name(code);
    char line[128];
    snprintf(line, sizeof(line), "Switch storage into %s", requested.c_str());
    out_printf("%s\r\n", line);

    static constexpr StorageSwitchTexts kTexts = {"upgrade_loader", "Error:%s->Fail to switch device storage", true};
    return select_board_storage(*device.CommObject, code, kTexts);
}

}  // namespace

bool upgrade_loader(STRUCT_QXUSB_DEVICE &device, const char *loaderPath, bool noReset, uint32_t storageCode)
{
    // The waits rewrite a copy, so the caller's record never borrows a reference of a scanner that is gone.
    STRUCT_QXUSB_DEVICE record = device;
    Flow flow;
    bool ready = set_up(record, loaderPath, kLoaderUpgrade, flow);
    device.deviceType = record.deviceType;
    if (!ready)
        return false;
    out_puts("Start to upgrade loader...\r");
    if (storageCode != 0) {
        if (record.usbType != QXUSB_MASKROM)
            return fail_with_banner("Error:%s->Loader did not support to switch storage",
                                    "Loader did not support to switch storage");
        if (!switch_loader_storage(record, flow, storageCode))
            return false;
    }
    if (!flow.upgrade->Run()) {
        print_error_note(flow.device().LastError);
        report_lost_sector3(flow.device(), "upgrade_loader");
        return false;
    }
    if (!noReset) {
        // The list ends with a reset already; this one is for a board that did not take it.
        QX_LOG("Reset device Start");
        flow.device().ResetDevice(0);
    }
    out_puts("Upgrade loader ok.\r");
    return true;
}

bool erase_flash(STRUCT_QXUSB_DEVICE &device, const char *path)
{
    STRUCT_QXUSB_DEVICE record = device;
    Flow flow;
    bool ready = set_up(record, path, kEraseFlash, flow);
    device.deviceType = record.deviceType;
    if (!ready)
        return false;
    out_puts("Start to erase flash...\r");
    bool result = flow.upgrade->Run();
    const bool lost = report_lost_sector3(flow.device(), "erase_flash");
    flow.upgrade.reset();
    flow.image.reset();
    if (!result || lost)
        return false;
    // The board comes back in mask ROM, without a serial number (its boot ROM alone runs): any mask
    // ROM at the location is it. Whether it shows up in time does not change the outcome.
    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    record.usbType = QXUSB_MASKROM;
    scanner->WaitForDevice(record, QXUSB_MASKROM, 0, 0);
    scanner.reset();
    erase_progress_line();
    out_puts("Erase flash ok.\r");
    return true;
}
