// What every one-shot handler shares: the mode check, output files, the percent line and the
// report for a word whose subsystem is not built yet.
#pragma once
#include <memory>

#include "QXTypes.hpp"
#include "base/ScopedFile.hpp"
#include "console/Console.hpp"

enum class ModeSet { RomOrLoader, MaskRomOnly, LoaderOnly };

// Prints the refusal banner and returns false when the record is outside the mode set.
bool check_device_mode(const STRUCT_QXUSB_DEVICE &device, ModeSet modes);

// Creates (or truncates) an output file. On failure logs logFormat with the handler, path and errno
// and prints consoleFormat with errno and path; the result is then empty.
ScopedFile create_output_file(const char *path, const char *handler, const char *logFormat, const char *consoleFormat);

// An output file's path and the texts for a failed write or close: logWriteFailed with the handler,
// path and errno, and the report with errno and path, printed as a line or shown as the error banner.
struct OutputFileTexts {
    const char *handler;
    const char *path;
    const char *report;
    bool banner;
};

// Writes and flushes, so progress printed afterwards never runs ahead of what reached the file.
bool write_output(FILE *file, const void *data, size_t length, const OutputFileTexts &texts);
// Closes the file; a failed close (data lost on the way out) is reported like a failed write.
bool close_output(ScopedFile &file, const OutputFileTexts &texts);

inline constexpr const char *kNotSupportedOperation = "The  Device did not support this operation!";

// Stands in for a handler whose subsystem is not built yet.
bool report_unavailable_command(const char *handlerName);
