// VF: read every item of a firmware package back from the board, from where UF puts it, and compare,
// without writing anything. One line per item, then the verdict.
#include <memory>
#include <string>
#include <vector>

#include "base/Config.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "console/Output.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

const char kHandler[] = "verify_firmware";

void report_item(const ItemVerdict &verdict)
{
    close_progress_line();
    JsonObject fields;
    fields.add("name", verdict.name).add("ok", verdict.ok());
    std::string text;
    if (verdict.ok()) {
        text = text_printf("Verify %s ok\r\n", verdict.name.c_str());
    } else {
        fields.add("lba", static_cast<unsigned long long>(verdict.firstLba));
        text = verdict.differingSectors == 1
                   ? text_printf("Verify %s failed at LBA 0x%llX, 1 sector differs\r\n", verdict.name.c_str(),
                                 static_cast<unsigned long long>(verdict.firstLba))
                   : text_printf("Verify %s failed at LBA 0x%llX, %llu sectors differ\r\n", verdict.name.c_str(),
                                 static_cast<unsigned long long>(verdict.firstLba),
                                 static_cast<unsigned long long>(verdict.differingSectors));
    }
    fields.add("differingSectors", static_cast<unsigned long long>(verdict.differingSectors));
    out_record("verifyItem", fields, text);
    if (!verdict.ok()) {
        QX_LOG("Error:%s->%s differs at lba 0x%llx,sectors=%llu", kHandler, verdict.name.c_str(),
               static_cast<unsigned long long>(verdict.firstLba),
               static_cast<unsigned long long>(verdict.differingSectors));
        // The dumps of the item's first differing piece.
        print_saved_dumps();
    }
}

bool failed()
{
    print_error_banner("Verify firmware failed.");
    return false;
}

}  // namespace

bool verify_firmware(STRUCT_QXUSB_DEVICE &deviceRecord, const char *firmwarePath)
{
    // Only a running loader reads the storage; bringing one up from mask ROM would write nothing but is UF's job.
    if (!check_device_mode(deviceRecord, ModeSet::LoaderOnly))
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
    if (!BuildVerifyFirmwareSteps(record.deviceType, steps)) {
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
    out_puts("Start to verify firmware...\r");

    std::vector<CQXImage *> selected;
    if (!select_packages(kHandler, packages, *dev.CommObject, selected))
        return false;
    bool allMatch = true;
    for (CQXImage *package : selected) {
        dev.SetObject(package, dev.CommObject, process_log());
        static constexpr StorageSwitchTexts kTexts = {kHandler, "Error:%s->Fail to switch storage", false};
        if (package->Storage != 0 && !select_board_storage(*dev.CommObject, package->Storage, kTexts))
            return false;
        if (!upgrade->Run()) {
            print_error_note(dev.LastError);
            return failed();
        }
        bool packageMatches = false;
        int result = dev.VerifyImage(report_item, packageMatches);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to verify image,ret=%d", kHandler, result);
            close_progress_line();
            print_error_note(dev.LastError);
            return failed();
        }
        allMatch = allMatch && packageMatches;
    }
    if (!allMatch)
        return failed();
    out_puts("Verify firmware ok.\r");
    return true;
}
