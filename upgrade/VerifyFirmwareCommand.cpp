// VF: read every item of a firmware package back from the board, from where UF puts it, and compare,
// without writing anything. One line per item, then the verdict.
#include <memory>
#include <string>
#include <vector>

#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "console/Output.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"
#include "upgrade/FirmwarePackages.hpp"
#include "upgrade/FirmwareSession.hpp"
#include "upgrade/QXUpgrade.hpp"
#include "upgrade/StorageSwitch.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

// Names this flow in every log line, and is passed to the session and package-selection helpers.
const char kHandler[] = "verify_firmware";

// Closes any open progress line first, so the record does not run into progress output. There are
// three cases: a match, an item the board could not read at firstLba, or a mismatch starting at
// firstLba with a count of differing sectors.
void report_item(const ItemVerdict &verdict)
{
    close_progress_line();
    JsonObject fields;
    fields.add("name", verdict.name).add("ok", verdict.ok());
    std::string text;
    if (verdict.ok()) {
        text = text_printf("Verify %s ok\r\n", verdict.name.c_str());
    } else if (verdict.readFailed) {
        fields.add("lba", static_cast<unsigned long long>(verdict.firstLba)).add("readFailed", true);
        text = text_printf("Verify %s failed, the board could not read LBA 0x%llX\r\n", verdict.name.c_str(),
                           static_cast<unsigned long long>(verdict.firstLba));
    } else {
        fields.add("lba", static_cast<unsigned long long>(verdict.firstLba));
        // Picks singular or plural text: 1 gives "1 sector differs", 3 gives "3 sectors differ".
        text = verdict.differingSectors == 1
                   ? text_printf("Verify %s failed at LBA 0x%llX, 1 sector differs\r\n", verdict.name.c_str(),
                                 static_cast<unsigned long long>(verdict.firstLba))
                   : text_printf("Verify %s failed at LBA 0x%llX, %llu sectors differ\r\n", verdict.name.c_str(),
                                 static_cast<unsigned long long>(verdict.firstLba),
                                 static_cast<unsigned long long>(verdict.differingSectors));
    }
    // Added in every case, so even an ok record carries the count.
    fields.add("differingSectors", static_cast<unsigned long long>(verdict.differingSectors));
    out_record("verifyItem", fields, text);
    if (verdict.readFailed) {
        QX_LOG("Error:%s->%s could not be read at lba 0x%llx", kHandler, verdict.name.c_str(),
               static_cast<unsigned long long>(verdict.firstLba));
    } else if (!verdict.ok()) {
        QX_LOG("Error:%s->%s differs at lba 0x%llx,sectors=%llu", kHandler, verdict.name.c_str(),
               static_cast<unsigned long long>(verdict.firstLba),
               static_cast<unsigned long long>(verdict.differingSectors));
        // The dumps of the item's first differing piece.
        print_saved_dumps();
    }
}

// Common end of every failure after the session is open: the banner, then false.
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
    FirmwareSession session;
    if (!open_firmware_session(kHandler, deviceRecord, firmwarePath, BuildVerifyFirmwareSteps, nullptr, session))
        return false;
    CQXUpgrade *upgrade = session.upgrade.get();
    CQXAndroidDevice &dev = *session.device;
    out_puts("Start to verify firmware...\r");

    std::vector<CQXImage *> selected;
    if (!select_packages(kHandler, session.packages, *dev.CommObject, selected))
        return false;
    bool allMatch = true;
    // For each selected package: bind it to the device, select its storage, run the steps built by
    // BuildVerifyFirmwareSteps, then compare.
    for (CQXImage *package : selected) {
        dev.SetObject(package, dev.CommObject, process_log());
        static constexpr StorageSwitchTexts kTexts = {kHandler, "Error:%s->Fail to switch storage", false};
        // A package with Storage 0 leaves the board's storage as it is.
        if (package->Storage != 0 && !select_board_storage(*dev.CommObject, package->Storage, kTexts))
            return false;
        if (!upgrade->Run()) {
            print_error_note(dev.LastError);
            return failed();
        }
        bool packageMatches = false;
        // VerifyImage calls report_item per item and sets packageMatches. A nonzero result is a
        // failure of the verify itself, not a mismatch, and it stops the flow at once.
        int result = dev.VerifyImage(report_item, packageMatches);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to verify image,ret=%d", kHandler, result);
            close_progress_line();
            print_error_note(dev.LastError);
            return failed();
        }
        // A mismatch does not end the loop. Later packages are still checked and reported, and the
        // verdict comes after all of them.
        allMatch = allMatch && packageMatches;
    }
    if (!allMatch)
        return failed();
    out_puts("Verify firmware ok.\r");
    return true;
}
