// UF: write a firmware package (or the packages of a multi-storage file that fit the board's storage)
// with the firmware-upgrade step list, bringing a mask-ROM board's loader up first.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXConstants.hpp"
#include "console/Output.hpp"
#include "base/Config.hpp"
#include "base/ScopedFile.hpp"
#include "base/Storage.hpp"
#include "comm/DeviceStorage.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/ImageProbes.hpp"
#include "image/QXImage.hpp"
#include "image/StorageFirmware.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/LostVendorSector.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

const char kHandler[] = "upgrade_firmware";

// Empty slots divide the groups of a multi-storage file.
using PackageList = std::vector<std::unique_ptr<CQXImage>>;

std::string family_name(ENUM_QXDEVICE_TYPE chipType)
{
    for (const auto &row : QX_CHIP_FAMILY_ROWS)
        if (row.deviceType == chipType)
            return row.name;
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((chipType >> shift) & 0xFF);
        if (c == '\0')
            break;
        name += c;
    }
    return name;
}

std::string time_text(const STRUCT_QXTIME &time)
{
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", time.usYear, time.ucMonth, time.ucDay, time.ucHour,
             time.ucMinute, time.ucSecond);
    return text;
}

void print_identity(CQXImage &image)
{
    uint32_t version = image.Version;
    char versionText[32];
    snprintf(versionText, sizeof(versionText), "%x.%x.%02x", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
             version & 0xFFFF);
    out_printf("Support Type:%s\t", family_name(image.ChipType).c_str());
    out_printf("FW Ver:%s\t", versionText);
    out_printf("FW Time:%s\r\n", time_text(image.ReleaseTime).c_str());
    CQXBoot &boot = *image.Boot();
    uint32_t loaderVersion = boot.Version;
    char loaderText[16];
    snprintf(loaderText, sizeof(loaderText), "%u.%02u", (loaderVersion >> 8) & 0xFF, loaderVersion & 0xFF);
    out_printf("Loader ver:%s\t", loaderText);
    out_printf("Loader Time:%s\r\n", time_text(boot.ReleaseTime).c_str());
}

// Fills the list; the error code of the image that failed, or 0. checkMd5 also reads every package whole.
int load_packages(const char *path, PackageList &packages, bool checkMd5 = false)
{
    int errorCode = 0;
    if (!is_storage_firmware(path)) {
        auto image = std::make_unique<CQXImage>();
        int result = image->Open(path, checkMd5, -1, -1);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to create image object,ret=%d!", kHandler, result);
            return image->ErrorCode;
        }
        packages.push_back(std::move(image));
        return 0;
    }
    STRUCT_STORAGE_TABLE table;
    uint64_t fileSize = 0;
    {
        ScopedFile file(fopen(path, "rb"));
        if (!file)
            return 0;
        if (fseeko(file.get(), 0, SEEK_END) != 0)
            return 0;
        fileSize = static_cast<uint64_t>(ftello(file.get()));
        if (read_storage_table(file.get(), fileSize, table) != STORAGE_TABLE_OK)
            return 0;
    }
    for (const STRUCT_STORAGE_ENTRY &entry : table.entries) {
        if (entry.IsDivider()) {
            packages.push_back(nullptr);
            continue;
        }
        if (entry.offset > fileSize || entry.size > fileSize - entry.offset) {
            QX_LOG("Error:%s->%s data is out of file!", kHandler, entry.name.c_str());
            packages.clear();
            return 0;
        }
        auto image = std::make_unique<CQXImage>();
        int result = image->Open(path, checkMd5, static_cast<long long>(entry.offset), static_cast<long long>(entry.size));
        if (result != 0) {
            errorCode = image->ErrorCode;
            QX_LOG("Error:%s->Fail to create image object,ret=%d!", kHandler, result);
            packages.clear();
            return errorCode;
        }
        if (table.entrySize == sizeof(STRUCT_STORAGE_ENTRY_RECORD))
            image->Storage = entry.storage;
        packages.push_back(std::move(image));
    }
    // A file that begins with a divider has no package to show or to take its chip type from.
    if (!packages.empty() && !packages.front())
        packages.clear();
    return 0;
}

bool fail_storage(const char *logLine, const char *banner)
{
    QX_LOG(logLine, kHandler);
    print_error_banner(banner);
    return false;
}

void clear_line_above()
{
    out_printf("%c[%dA", 27, 1);
    out_printf("%c[2K", 27);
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

// Packages chosen for the board, in list order; empty after a failure that has been reported.
bool select_packages(PackageList &packages, CQXComm &comm, std::vector<CQXImage *> &selected)
{
    if (packages.size() == 1) {
        selected.push_back(packages.front().get());
        return true;
    }
    uint32_t mask = 0;
    bool groupStart = true;
    for (auto &slot : packages) {
        if (!slot) {
            if (!selected.empty())
                break;
            groupStart = true;
            continue;
        }
        uint32_t storage = slot->Storage;
        if (storage == 0) {
            if (selected.empty()) {
                selected.push_back(slot.get());
                break;
            }
            continue;
        }
        if (mask == 0) {
            unsigned char capability[64] = {};
            if (!get_device_storage(comm, capability, mask)) {
                QX_LOG("Error:%s->Fail to get device storage", kHandler);
                clear_line_above();
                print_error_banner("Failed to get storage from device");
                return false;
            }
        }
        if (groupStart) {
            if (storage & mask)
                selected.push_back(slot.get());
            groupStart = false;
        } else if (!selected.empty()) {
            selected.push_back(slot.get());
        }
    }
    if (selected.empty()) {
        clear_line_above();
        char text[128];
        snprintf(text, sizeof(text), "Failed to get %s update in the firmware", storage_code_to_name(mask).c_str());
        print_error_banner(text);
        return false;
    }
    if (selected.size() == 1 && selected.front()->Storage != 0 && selected.front()->Storage != mask && mask != 0)
        selected.front()->Storage = mask;
    return true;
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
    int errorCode = load_packages(firmwarePath, packages, true);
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
    int errorCode = load_packages(firmwarePath, packages);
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
    if (!select_packages(packages, *dev.CommObject, selected))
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
