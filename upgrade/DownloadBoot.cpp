// DB: send a loader's 471 and 472 entries to a board in mask ROM and wait for it to come back
// running the loader.
#include <cstdio>
#include <memory>

#include "comm/QXUsbComm.hpp"
#include "console/Output.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/EntryDelayRule.hpp"
#include "upgrade/LoaderPathRule.hpp"
#include "upgrade/UpgradeCommands.hpp"

bool download_boot(STRUCT_QXUSB_DEVICE &device, const char *loaderPath)
{
    if (device.usbType != QXUSB_NONE && device.usbType != QXUSB_MASKROM) {
        print_error_banner(kNotSupportedOperation);
        return false;
    }
    // A mask ROM that reports a serial number already runs a downloaded loader.
    if (device.serialNumber[0] != '\0') {
        out_puts("Download boot...skip\r");
        return true;
    }
    auto image = std::make_unique<CQXImage>();
    int result = image->Open(loaderPath, false);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to open loader,err=%d!", "download_boot", result);
        char message[128];
        snprintf(message, sizeof(message), "Open loader failed(err=%d),exit download boot!", result);
        print_error_banner(message);
        if (is_misnamed_loader(*image, result, loaderPath))
            print_loader_path_note();
        else
            print_error_note(image->ErrorCode);
        return false;
    }
    if (image->Boot() && !loader_entry_delays_fit(*image->Boot(), "download_boot"))
        return false;
    device.deviceType = image->ChipType;

    bool opened = false;
    auto comm = std::make_unique<CQXUsbComm>(device, process_log(), opened);
    if (!opened) {
        QX_LOG("Error:%s->Fail to create comm object!", "download_boot");
        print_error_banner("Creating Comm Object failed!");
        return false;
    }
    auto boardDevice = std::make_unique<CQXAndroidDevice>(device);
    if (!boardDevice->SetObject(image.get(), comm.get(), process_log())) {
        QX_LOG("Error:%s->Fail to create device object!", "download_boot");
        print_error_banner("Creating device object failed!");
        return false;
    }
    CQXComm *transport = comm.release();  // the device object owns it now

    out_puts("Download boot...\r");
    // The step objects of --json, as the flows report their own Download Boot step (text mode prints none).
    const unsigned location = device.locationId;
    out_step(location, "Download Boot", "start");
    result = boardDevice->DownloadBoot();
    erase_previous_line();
    if (result != 0) {
        out_step(location, "Download Boot", "fail");
        QX_LOG("Error:%s->Fail to download boot,err=%d", "download_boot", result);
        out_puts("Download boot failed!\r");
        print_error_note(boardDevice->LastError);
        return false;
    }
    out_step(location, "Download Boot", "success");
    transport->QXU_ResetUsbPort();
    // The record borrows the reference the wait takes, so the scanner outlives the rest of the handler.
    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    // Type none: only a mask ROM that reports a serial number (a running loader) answers the wait.
    device.usbType = QXUSB_NONE;
    // The loader is in; a board that does not come back is left to the command that needs it next,
    // but the user is told it has not shown up yet.
    bool back = scanner->WaitForDevice(device, QXUSB_MASKROM, 0, 0);
    if (!back)
        QX_LOG("Error:%s->Fail to wait for the device running the loader", "download_boot");
    out_puts("Download boot ok.\r");
    if (!back)
        out_puts("The device did not come back running the loader in time,please check it with LD!\r");
    boardDevice.reset();
    image.reset();
    return true;
}
