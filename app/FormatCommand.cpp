/*
 * Runs a low-level format by polling the device's ready test once a second in loader mode. The
 * first poll carries subcode 0xFD and later ones carry 0. A busy reply means the format is
 * running, and its progress counters are printed and rewritten in place. A ready reply ends the
 * loop, but it counts as success only after at least one busy reply.
 */
#include <cstdio>

#include "app/DeviceCommands.hpp"
#include "console/Output.hpp"
#include "base/BusyWatch.hpp"
#include "base/HostServices.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "log/QXLog.hpp"

bool lower_format(STRUCT_QXUSB_DEVICE &device)
{
    if (!check_device_mode(device, ModeSet::LoaderOnly))
        return false;
    auto comm = open_transport(device);
    if (!comm) {
        out_puts("Lower Format quit,Creating comm object failed!\r");
        QX_LOG("Error:%s->Fail to create comm object!", "lower_format");
        return false;
    }
    uint8_t subCode = 0xFD;
    bool started = false;
    int failures = 0;
    BusyWatch busy;
    for (;;) {
        uint32_t total = 0, current = 0;
        int result = comm->QXU_TestDeviceReady(&total, &current, subCode);
        // Ready before any busy reply means formatting never started; for example, 0 on the very
        // first poll prints the no-support message.
        if (result == 0) {
            if (!started) {
                out_puts("Lower Format fail,no support!\r");
                return false;
            }
            out_puts("Lower Format Device OK.\r");
            return true;
        }
        if (result != ERR_DEVICE_FAILED) {
            QX_LOG("Error:%s->Fail to test device,subCode(0x%x),RetCode(%d)", "lower_format", subCode, result);
            sleep_seconds(1);
            // This counts consecutive errors only, because a busy reply resets it. So error, busy,
            // error, error does not fail.
            if (++failures == 3) {
                out_puts("Lower Format fail!\r");
                return false;
            }
            continue;
        }
        // Busy: the device is formatting and reports its progress counters.
        failures = 0;
        // The log text shows that false means the counters stayed unchanged for stillFor seconds.
        if (!busy.moving(total, current)) {
            QX_LOG("Error:%s->Device busy without progress for %d seconds,total(%d),current(%d)", "lower_format",
                   static_cast<int>(busy.stillFor()), static_cast<int>(total), static_cast<int>(current));
            out_puts("Lower Format fail!\r");
            return false;
        }
        // From the second progress line on, the previous line is erased so the counters update in
        // place.
        if (started)
            erase_previous_line();
        out_printf("Lower Format Device,total(%d),current(%d)\r\n", static_cast<int>(total), static_cast<int>(current));
        started = true;
        // Once the first busy reply has come, every later poll uses subcode 0.
        subCode = 0;
        sleep_seconds(1);
    }
}
