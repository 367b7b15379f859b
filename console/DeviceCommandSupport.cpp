#include "console/DeviceCommandSupport.hpp"

#include <errno.h>

#include <cstdio>

#include "console/Console.hpp"
#include "log/QXLog.hpp"

bool check_device_mode(const STRUCT_QXUSB_DEVICE &device, ModeSet modes)
{
    bool allowed = false;
    switch (modes) {
    case ModeSet::RomOrLoader: allowed = device.usbType == QXUSB_MASKROM || device.usbType == QXUSB_LOADER; break;
    case ModeSet::MaskRomOnly: allowed = device.usbType == QXUSB_MASKROM; break;
    case ModeSet::LoaderOnly: allowed = device.usbType == QXUSB_LOADER; break;
    }
    if (!allowed)
        print_error_banner(kNotSupportedOperation);
    return allowed;
}

ScopedFile create_output_file(const char *path, const char *handler, const char *logFormat, const char *consoleFormat)
{
    ScopedFile file(fopen(path, "wb+"));
    if (!file) {
        int error = errno;
        QX_LOG(logFormat, handler, path, error);
        printf(consoleFormat, error, path);
    }
    return file;
}
