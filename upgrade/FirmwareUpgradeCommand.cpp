// UF: write a firmware package (or the packages of a multi-storage file that fit the board's storage)
// with the firmware-upgrade step list, bringing a mask-ROM board's loader up first.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/LostVendorSector.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

const char kHandler[] = "upgrade_firmware";

bool fail_storage(const char *logLine, const char *banner)
{
    QX_LOG(logLine, kHandler);
    print_error_banner(banner);
    return false;
}

void refresh_device(CQXAndroidDevice &device, const STRUCT_QXUSB_DEVICE &record)
{
    device.VendorId = record.vendorId;
    device.ProductId = record.productId;
    device.UsbType = record.usbType;
    device.BcdUsb = record.bcdUsb;
    device.LocationId = record.locationId;
    device.DescriptorText = std::string(record.descriptorText, strnlen(record.descriptorText, sizeof(record.descriptorText)));
    static_cast<CQXComm *>(device.CommObject)->QXU_ReopenDevice(record);
}

// Makes the board work on the package's storage before its run.
bool prepare_storage(STRUCT_QXUSB_DEVICE &record, CQXUpgrade &upgrade, uint32_t storage)
{
    CQXAndroidDevice &device = *upgrade.Device();
    std::string wanted = storage_code_to_name(storage);
    char line[128];
    snprintf(line, sizeof(line), "Start to download %s firmware...", wanted.c_str());
    out_printf("%s\r\n", line);
    if (device.UsbType == QXUSB_MASKROM && (storage == 0x400 || storage == 0x800)) {
        char info[128];
        snprintf(info, sizeof(info), "reboot loader for switching storage=%x", storage);
        QX_LOG("Info:%s", info);
        if (!device.ResetDevice(6))
            return fail_storage("Error:%s->Fail to reboot device for switching storage",
                                "Failed to reboot into loader for switching storage");
        if (!upgrade.Scanner()->WaitForDevice(record, QXUSB_LOADER, 0, 0))
            return fail_storage("Error:%s->Fail to wait device for switching storage",
                                "Failed to wait loader for switching storage");
        refresh_device(device, record);
    }
    static constexpr StorageSwitchTexts kTexts = {kHandler, "Error:%s->Fail to switch storage", false};
    return select_board_storage(*device.CommObject, storage, kTexts);
}

}  // namespace

bool check_firmware_package(const char *firmwarePath)
{
    PackageList packages;
    int errorCode = load_packages(kHandler, firmwarePath, packages, true);
    if (!packages.empty())
        return true;
    print_error_banner("Loading firmware failed!");
    if (errorCode != 0)
        print_error_note(errorCode);
    return false;
}

bool upgrade_firmware(STRUCT_QXUSB_DEVICE &deviceRecord, const char *firmwarePath, bool noReset)
{
    if (!check_device_mode(deviceRecord, ModeSet::RomOrLoader))
        return false;
    out_puts("Loading firmware...\r");
    PackageList packages;
    int errorCode = load_packages(kHandler, firmwarePath, packages);
    if (packages.empty()) {
        print_error_banner("Loading firmware failed!");
        if (errorCode != 0)
            print_error_note(errorCode);
        return false;
    }
    CQXImage &first = *packages.front();
    print_identity(first);

    // The waits rewrite a copy, so the caller's record never borrows from a scanner that is gone.
    STRUCT_QXUSB_DEVICE record = deviceRecord;
    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    record.deviceType = first.ChipType;
    deviceRecord.deviceType = record.deviceType;
    bool opened = false;
    auto comm = std::make_unique<CQXUsbComm>(record, process_log(), opened);
    if (!opened) {
        QX_LOG("Error:%s->Fail to create comm object!", kHandler);
        print_error_banner("Creating Comm Object failed!");
        return false;
    }
    UpgradeStepList steps;
    if (!BuildFirmwareUpgradeSteps(record.deviceType, steps)) {
        QX_LOG("Error:%s->Fail to create step object!", kHandler);
        print_error_banner("Creating upgrade step failed!");
        return false;
    }
    auto device = std::make_unique<CQXAndroidDevice>(record);
    if (!device->SetObject(&first, comm.get(), process_log())) {
        QX_LOG("Error:%s->Fail to create device object!", kHandler);
        print_error_banner("Creating device object failed!");
        return false;
    }
    comm.release();  // the device object owns it now
    const ProcessSettings &settings = process_settings();
    device->ProgressCallback = progress_prompt;
    device->MiscModifyFlag = 0;
    device->ReadbackCheckOff = settings.rbCheckOff;
    device->CloseCheckIdb = settings.closeCheckIdb;
    device->NorSingleIdb = settings.norSingleIdb;
    device->ForceDataBand = settings.forceDataBand;
    device->Usb3TransferOn = settings.usb3TransferOn;
    device->ProbeDataBand = true;
    auto upgrade = std::make_unique<CQXUpgrade>(steps, UPGRADE_KIND_FIRMWARE);
    if (!upgrade->SetDevice(device.get(), scanner.get())) {
        QX_LOG("Error:%s->Fail to create upgrade object!", kHandler);
        print_error_banner("Creating upgrade object failed!");
        return false;
    }
    CQXAndroidDevice &dev = *device.release();
    scanner.release();
    upgrade->UpgradePromptCallback = upgrade_prompt;
    out_puts("Start to upgrade firmware...\r");

    if (record.usbType == QXUSB_MASKROM) {
        upgrade->RemoveStep(STEP_DOWNLOAD_BOOT);
        upgrade->RemoveStep(STEP_WAIT_MASKROM);
        if (record.serialNumber[0] == '\0') {
            const unsigned location = dev.LocationId;
            upgrade_prompt(location, DOWNLOADBOOT_START, 0);
            if (dev.DownloadBoot() != 0) {
                upgrade_prompt(location, DOWNLOADBOOT_FAIL, 0);
                return false;
            }
            upgrade_prompt(location, DOWNLOADBOOT_SUCCESS, 0);
            upgrade_prompt(location, WAITMASKROM_START, 0);
            record.usbType = QXUSB_NONE;
            if (!upgrade->Scanner()->WaitForDevice(record, QXUSB_MASKROM, 0, 0)) {
                upgrade_prompt(location, WAITMASKROM_FAIL, 0);
                return false;
            }
            upgrade_prompt(location, WAITMASKROM_SUCCESS, 0);
            refresh_device(dev, record);
        }
    }

    std::vector<CQXImage *> selected;
    if (!select_packages(kHandler, packages, *dev.CommObject, selected))
        return false;

    // The list ends with a reset, after which the board is gone; only the last package keeps it.
    std::optional<STRUCT_UPGRADE_STEP> closingReset;
    if (selected.size() > 1 && !upgrade->Steps().empty() && upgrade->Steps().back().stepId == STEP_RESET_DEVICE) {
        closingReset = upgrade->Steps().back();
        upgrade->RemoveLastStep();
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        CQXImage &package = *selected[i];
        dev.SetObject(&package, dev.CommObject, process_log());
        if (closingReset && i + 1 == selected.size())
            upgrade->AppendStep(*closingReset);
        uint32_t storage = package.Storage;
        if (storage != 0 && !prepare_storage(record, *upgrade, storage))
            return false;
        if (!upgrade->Run()) {
            print_error_note(dev.LastError);
            report_lost_sector3(dev, "upgrade_firmware");
            return false;
        }
        if (report_lost_sector3(dev, "upgrade_firmware"))
            return false;
    }
    if (!noReset)
        dev.ResetDevice(0);
    upgrade.reset();
    packages.clear();
    out_puts("Upgrade firmware ok.\r");
    return true;
}
