/*
 * Helpers shared by device commands: a mode check against the record's USB type, output-file
 * creation that logs and prints errno on failure, and checked write and close that report through
 * one OutputFileTexts set.
 */
#include "console/DeviceCommandSupport.hpp"

#include <errno.h>

#include <cstdio>

#include "console/Console.hpp"
#include "console/Output.hpp"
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
        // errno is read before QX_LOG and out_printf can change it.
        int error = errno;
        QX_LOG(logFormat, handler, path, error);
        out_printf(consoleFormat, error, path);
    }
    return file;
}

namespace {

// Always returns false, so callers can return its result directly.
bool report_write_failure(const OutputFileTexts &texts)
{
    int error = errno;
    QX_LOG("Error:%s->Fail to write %s,err=%d", texts.handler, texts.path, error);
    char message[512];
    snprintf(message, sizeof(message), texts.report, error, texts.path);
    if (texts.banner)
        print_error_banner(message);
    else
        out_printf("%s", message);
    return false;
}

}  // namespace

bool write_output(FILE *file, const void *data, size_t length, const OutputFileTexts &texts)
{
    // Clearing errno first means a short write or failed flush that sets no errno reports 0 rather
    // than a stale value.
    errno = 0;
    if (fwrite(data, 1, length, file) != length || fflush(file) != 0)
        return report_write_failure(texts);
    return true;
}

bool close_output(ScopedFile &file, const OutputFileTexts &texts)
{
    errno = 0;
    // release empties the ScopedFile before fclose, so the file is not closed a second time,
    // whatever fclose returns.
    if (fclose(file.release()) != 0)
        return report_write_failure(texts);
    return true;
}
