/*
 * Builds a FirmwareSession in a fixed order. It loads the packages and prints the first one's
 * identity, then checks a mask-ROM board's loader. After that it creates the comm, step list,
 * device and upgrade objects around session.record. The device takes the comm once SetObject
 * succeeds, and the upgrade object takes the device and scanner once SetDevice succeeds, so an
 * early return frees only what unique_ptrs still hold.
 */
#include "upgrade/FirmwareSession.hpp"

#include "base/Config.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "console/Output.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/EntryDelayRule.hpp"

namespace {

// This is the shared failure tail: it logs "Fail to create <what> object" for the handler, prints
// the banner and returns false for a direct return.
bool fail(const char *handler, const char *what, const char *banner)
{
    QX_LOG("Error:%s->Fail to create %s object!", handler, what);
    print_error_banner(banner);
    return false;
}

}  // namespace

bool open_firmware_session(const char *handler, STRUCT_QXUSB_DEVICE &deviceRecord, const char *firmwarePath,
                           StepListBuilder buildSteps, DeviceSetup setup, FirmwareSession &session)
{
    out_puts("Loading firmware...\r");
    int errorCode = load_packages(handler, firmwarePath, session.packages);
    // An empty list is the only failure signal. errorCode is non-zero only when an image open
    // failed, so a missing file or a bad storage table prints the banner without a note.
    if (session.packages.empty()) {
        print_error_banner("Loading firmware failed!");
        if (errorCode != 0)
            print_error_note(errorCode);
        return false;
    }
    CQXImage &first = *session.packages.front();
    print_identity(first);
    // A mask ROM gets the package's loader first: a damaged one is refused before the board is touched.
    if (deviceRecord.usbType == QXUSB_MASKROM && deviceRecord.serialNumber[0] == '\0' && first.Boot() &&
        !loader_entry_delays_fit(*first.Boot(), handler))
        return false;

    STRUCT_QXUSB_DEVICE &record = session.record;
    record = deviceRecord;
    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    record.deviceType = first.ChipType;
    deviceRecord.deviceType = record.deviceType;
    bool opened = false;
    auto comm = std::make_unique<CQXUsbComm>(record, process_log(), opened);
    if (!opened)
        return fail(handler, "comm", "Creating Comm Object failed!");
    UpgradeStepList steps;
    if (!buildSteps(record.deviceType, steps))
        return fail(handler, "step", "Creating upgrade step failed!");
    auto device = std::make_unique<CQXAndroidDevice>(record);
    if (!device->SetObject(&first, comm.get(), process_log()))
        return fail(handler, "device", "Creating device object failed!");
    comm.release();  // the device object owns it now
    const ProcessSettings &settings = process_settings();
    device->ProgressCallback = progress_prompt;
    device->MiscModifyFlag = 0;
    if (setup)
        setup(*device);
    // These shared settings are assigned after setup, so they win over anything setup sets for the
    // same fields.
    device->ForceDataBand = settings.forceDataBand;
    device->Usb3TransferOn = settings.usb3TransferOn;
    device->ProbeDataBand = true;
    session.upgrade = std::make_unique<CQXUpgrade>(steps, UPGRADE_KIND_FIRMWARE);
    if (!session.upgrade->SetDevice(device.get(), scanner.get()))
        return fail(handler, "upgrade", "Creating upgrade object failed!");
    session.device = device.release();
    scanner.release();
    session.upgrade->UpgradePromptCallback = upgrade_prompt;
    return true;
}
