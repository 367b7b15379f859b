// SD: ask a mass-storage or camera-mode board to drop into download mode.
#include <cstdio>
#include <memory>

#include "QXConstants.hpp"
#include "console/Output.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "log/QXLog.hpp"
#include "scan/ScanCommands.hpp"

bool switch_device(STRUCT_QXUSB_DEVICE &device)
{
    if (device.usbType != QXUSB_NONE && device.usbType != QXUSB_MSC) {
        print_error_banner("The  Device did not support this operation!");
        return false;
    }
    bool ok = false;
    auto comm = std::make_unique<CQXUsbComm>(device, process_log(), ok);
    if (!ok) {
        out_puts("Switch Device quit,Creating comm object failed!\r");
        return false;
    }
    int result = device.productId == QX_CAMERA_PRODUCT_ID ? comm->QXU_UvcToQxusb() : comm->QXU_MscToQxusb();
    if (result != 0) {
        QX_LOG("Error:%s->Fail to switch,err=%d!", "switch_device", result);
        out_puts("Switch Device Fail!\r");
        return false;
    }
    out_puts("Switch Device OK.\r");
    return true;
}
