/*
 * Reports a lost vendor sector to the log and the console, telling apart a copy that was saved to
 * a file from one that could not be saved.
 */
#include "upgrade/LostVendorSector.hpp"

#include <cstdio>

#include "console/Console.hpp"
#include "console/Output.hpp"
#include "device/QXAndroidDevice.hpp"
#include "log/QXLog.hpp"

bool report_lost_sector3(const CQXAndroidDevice &device, const char *handler)
{
    // No record file means nothing was lost, so the caller gets false and nothing is printed. An
    // empty file name means the save was attempted and failed.
    const auto &file = device.LostRecordFile();
    if (!file)
        return false;
    if (file->empty()) {
        QX_LOG("Error:%s->Vendor sector lost,fail to save it", handler);
        print_error_banner("Vendor sector (serial,identifier,custom data) lost on the device and not saved!");
    } else {
        QX_LOG("Error:%s->Vendor sector lost,saved in %s", handler, file->c_str());
        print_error_banner("Vendor sector (serial,identifier,custom data) lost on the device!");
        out_printf("Saved in %s\r\n", file->c_str());
    }
    return true;
}
