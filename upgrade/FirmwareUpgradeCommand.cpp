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
#include "record/RunFacts.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/BootDownloadLock.hpp"
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/FirmwareSession.hpp"
#include "upgrade/LostVendorSector.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

// This handler name goes into UF's log lines and is passed to load_packages, select_packages and
// the storage switch texts.
const char kHandler[] = "upgrade_firmware";

// This optional step is set through set_firmware_closing_step. When it is set, it runs once after
// all packages and before the list's final reset.
FirmwareClosingStep g_closingStep;

// What the board's record keeps of the board and the package.
void note_run_facts(const CQXAndroidDevice &device, CQXImage &package, const char *path)
{
    // The shared RunFacts are overwritten for each package, so after a multi-package run they
    // describe the last one.
    RunFacts &facts = run_facts();
    if (device.ChipInfo())
        facts.chipInfo = hex_bytes(device.ChipInfo(), 16);
    facts.flashId = hex_bytes(device.FlashId().data(), device.FlashId().size());
    // flashSize is widened before it is multiplied by SECTOR_SIZE, so the byte count is computed
    // in long long.
    facts.flashBytes = static_cast<long long>(device.FlashInfo().flashSize) * SECTOR_SIZE;
    facts.storage = package.Storage ? storage_code_to_name(package.Storage) : std::string();
    facts.packagePath = path;
    facts.packageSize = static_cast<long long>(package.PackageSize());
    const char *md5 = nullptr;
    const uint8_t *extension = nullptr;
    package.GetExtension(md5, extension);
    // strnlen caps the digest at 32 characters, so it is read only to that length even without a
    // terminator.
    facts.packageMd5 = md5 ? std::string(md5, strnlen(md5, 32)) : std::string();
}

bool fail_storage(const char *logLine, const char *banner)
{
    // logLine must carry exactly one %s, which receives the handler name.
    QX_LOG(logLine, kHandler);
    print_error_banner(banner);
    return false;
}

// After a wait has rewritten record, its USB identity is copied into the device object and the
// transport is reopened on it, so later transfers reach the board as it came back.
void refresh_device(CQXAndroidDevice &device, const STRUCT_QXUSB_DEVICE &record)
{
    device.VendorId = record.vendorId;
    device.ProductId = record.productId;
    device.UsbType = record.usbType;
    device.BcdUsb = record.bcdUsb;
    device.LocationId = record.locationId;
    device.DescriptorText = std::string(record.descriptorText, strnlen(record.descriptorText, sizeof(record.descriptorText)));
    device.UsbPath = std::string(record.usbPath, strnlen(record.usbPath, sizeof(record.usbPath)));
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
    // Only a board still in mask ROM is rebooted with ResetDevice(6) and waited for as a loader
    // before switching to storage 0x400 or 0x800. Any other storage or mode goes straight to
    // select_board_storage.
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
        // The wait rewrote record, so the device and transport are refreshed before the switch
        // uses them.
        refresh_device(device, record);
    }
    static constexpr StorageSwitchTexts kTexts = {kHandler, "Error:%s->Fail to switch storage", false};
    return select_board_storage(*device.CommObject, storage, kTexts);
}

// UF's own flags: read-back, the IDBlock check and the NOR copies.
void set_write_flags(CQXAndroidDevice &device)
{
    // This is passed as the setup of open_firmware_session and runs before that function's shared
    // data-band settings.
    const ProcessSettings &settings = process_settings();
    device.ReadbackCheckOff = settings.rbCheckOff;
    device.CloseCheckIdb = settings.closeCheckIdb;
    device.NorSingleIdb = settings.norSingleIdb;
}

}  // namespace

// Moving a step in replaces any earlier one; an empty function turns the closing step off.
void set_firmware_closing_step(FirmwareClosingStep step) { g_closingStep = std::move(step); }

bool check_firmware_package(const char *firmwarePath)
{
    PackageList packages;
    // checkMd5 makes the load read every package whole. The list is dropped on return, and success
    // only means at least one package loaded.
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
    // The board must be in mask ROM or loader mode. The session is then opened, a mask-ROM loader
    // is brought up by hand, and the packages are chosen and run one by one. The closing step and
    // the final reset run last.
    if (!check_device_mode(deviceRecord, ModeSet::RomOrLoader))
        return false;
    FirmwareSession session;
    if (!open_firmware_session(kHandler, deviceRecord, firmwarePath, BuildFirmwareUpgradeSteps, set_write_flags, session))
        return false;
    STRUCT_QXUSB_DEVICE &record = session.record;
    CQXUpgrade *upgrade = session.upgrade.get();
    CQXAndroidDevice &dev = *session.device;
    out_puts("Start to upgrade firmware...\r");

    if (record.usbType == QXUSB_MASKROM) {
        // For a mask ROM, the list's download and wait steps are removed and done here instead. A
        // mask ROM that already reports a serial number runs a loader and goes straight to the
        // package selection.
        upgrade->RemoveStep(STEP_DOWNLOAD_BOOT);
        upgrade->RemoveStep(STEP_WAIT_MASKROM);
        if (record.serialNumber[0] == '\0') {
            const unsigned location = dev.LocationId;
            upgrade_prompt(location, DOWNLOADBOOT_START, 0);
            bool downloaded;
            {
                // The lock covers only DownloadBoot, so another process may start its own download
                // while this one waits for its board.
                BootDownloadLock lock;
                downloaded = dev.DownloadBoot() == 0;
            }
            if (!downloaded) {
                upgrade_prompt(location, DOWNLOADBOOT_FAIL, 0);
                return false;
            }
            upgrade_prompt(location, DOWNLOADBOOT_SUCCESS, 0);
            upgrade_prompt(location, WAITMASKROM_START, 0);
            // Type none lets only the mask ROM that now reports a serial number answer the wait.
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
    // Selection reads the board's storage through the transport, so it comes after the loader is
    // up.
    if (!select_packages(kHandler, session.packages, *dev.CommObject, selected))
        return false;

    // The list ends with a reset, after which the board is gone; only the last package keeps it, and a
    // closing step runs before it.
    std::optional<STRUCT_UPGRADE_STEP> closingReset;
    // The final reset is held back when several packages run or a closing step exists. With three
    // packages and no closing step, it is appended only before the third run. With a closing step,
    // no package run includes it.
    if ((selected.size() > 1 || g_closingStep) && !upgrade->Steps().empty() &&
        upgrade->Steps().back().stepId == STEP_RESET_DEVICE) {
        closingReset = upgrade->Steps().back();
        upgrade->RemoveLastStep();
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        CQXImage &package = *selected[i];
        // Each package is bound in turn to the same transport before its run.
        dev.SetObject(&package, dev.CommObject, process_log());
        if (closingReset && i + 1 == selected.size() && !g_closingStep)
            upgrade->AppendStep(*closingReset);
        uint32_t storage = package.Storage;
        // A storage-0 package runs on whatever storage the board is already using.
        if (storage != 0 && !prepare_storage(record, *upgrade, storage))
            return false;
        if (!upgrade->Run()) {
            print_error_note(dev.LastError);
            // A failed run still reports a lost sector, but it fails either way; after a good run,
            // a lost sector alone fails the command.
            report_lost_sector3(dev, "upgrade_firmware");
            return false;
        }
        if (report_lost_sector3(dev, "upgrade_firmware"))
            return false;
        note_run_facts(dev, package, firmwarePath);
    }
    if (g_closingStep) {
        if (!g_closingStep(*dev.CommObject))
            return false;
        if (closingReset) {
            // Every remaining step is removed, so this second run holds only the saved reset.
            while (upgrade->RemoveLastStep()) {
            }
            upgrade->AppendStep(*closingReset);
            if (!upgrade->Run())
                return false;
        }
    }
    // noReset skips only this extra reset, not a reset step left at the end of the list.
    if (!noReset)
        dev.ResetDevice(0);
    session.upgrade.reset();
    session.packages.clear();
    out_puts("Upgrade firmware ok.\r");
    return true;
}
