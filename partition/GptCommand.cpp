// GPT: builds the master part of a GPT (MBR, header, entry array) from a parameter file.
#include <errno.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/Console.hpp"
#include "console/Output.hpp"
#include "console/FileUtil.hpp"
#include "log/QXLog.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "partition/PartitionCommands.hpp"

namespace {

// Prefix of every log line this file writes.
const char *const kHandlerName = "create_gpt_by_parameter";

template <typename... Args>
void print_banner(const char *format, Args... args)
{
    // Measures the message first, then formats into a string of that length. The second call's
    // size + 1 lets snprintf write its terminator into the string's own spare byte. A negative
    // length gives an empty message.
    int length = snprintf(nullptr, 0, format, args...);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    snprintf(message.data(), message.size() + 1, format, args...);
    print_error_banner(message.c_str());
}

bool write_image(const char *outputPath, const unsigned char *data, size_t length)
{
    FILE *file = fopen(outputPath, "wb");
    if (!file) {
        int error = errno;
        QX_LOG("%s failed,can't create %s,err=%d\r\n", kHandlerName, outputPath, error);
        print_banner("Create gpt image failed,err=%d!", error);
        return false;
    }
    // errno is taken right after fwrite, before fclose can change it. A failing fclose, which
    // flushes buffered data, counts only when the write itself succeeded, so the first error is
    // the one reported.
    bool written = fwrite(data, 1, length, file) == length;
    int error = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        // A short write (a full disk) must not pass for a finished image.
        QX_LOG("%s failed,can't write %s,err=%d\r\n", kHandlerName, outputPath, error);
        print_banner("Create gpt image failed,err=%d!", error);
        return false;
    }
    return true;
}

}  // namespace

// Reads the parameter file and requires a GPT line and a partition list. It refuses overlong
// names, then builds only the master part with 512-byte logical sectors and writes it to
// outputPath. Each failure logs, shows a banner and returns false; the output file is opened only
// after the image is built.
bool create_gpt_by_parameter(const char *parameterPath, const char *outputPath)
{
    out_printf("in=%s,out=%s\r\n", parameterPath, outputPath);

    std::unique_ptr<unsigned char[]> data;
    int length = 0;
    if (!ReadFileToBuffer(parameterPath, data, length)) {
        QX_LOG("%s failed,can't open or read %s\r\n", kHandlerName, parameterPath);
        print_banner("Fail to open or read %s!", parameterPath);
        return false;
    }
    std::string_view text = ParameterText(data.get(), static_cast<size_t>(length));
    if (!GetParameterGptFlag(text)) {
        QX_LOG("%s failed,can't get gpt flag\r\n", kHandlerName);
        print_error_banner("No Found Gpt Line in the parameter!");
        return false;
    }
    const uint32_t diskSize = GetParameterDiskSize(text);
    std::vector<STRUCT_PARAM_ITEM> partitions;
    std::vector<std::string> overlongNames;
    // Names of 32 characters or more are kept out of partitions and collected in overlongNames,
    // which is checked right after.
    if (!parse_parameter(text, partitions, &overlongNames)) {
        QX_LOG("%s failed,can't find mtdparts line\r\n", kHandlerName);
        print_error_banner("Fail to find mtdparts in the parameter!");
        return false;
    }
    // Leaving such a partition out would move every later one up a slot and still look finished.
    if (!overlongNames.empty()) {
        QX_LOG("%s failed,name of partition %s is too long\r\n", kHandlerName, overlongNames.front().c_str());
        print_banner("Name of partition %s is too long,31 characters at most!", overlongNames.front().c_str());
        return false;
    }
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(text, guids);
    // With no GROW_ALIGN line this stays empty, and BuildGpt then aligns only when a partition is
    // named cache.
    const std::optional<bool> growArgument = ParameterGrowAlign(text);

    const GptGeometry geometry = GetGptGeometry(diskSize, 1);
    // 0 means no size is known; any other size must hold both copies of the table.
    if (diskSize != 0 && !geometry.fitsDisk) {
        QX_LOG("%s failed,disk size 0x%x is smaller than the gpt\r\n", kHandlerName, diskSize);
        print_banner("Disk size 0x%x is too small for the gpt!", diskSize);
        return false;
    }
    // The image is exactly masterBytes, 34 sectors of 512 bytes for L = 1, which is the least
    // BuildGpt accepts.
    std::vector<unsigned char> image(geometry.masterBytes);
    if (!BuildGpt(image.data(), image.size(), partitions, guids, diskSize, 1, growArgument)) {
        QX_LOG("%s failed,can't build gpt,partitions=%d\r\n", kHandlerName, static_cast<int>(partitions.size()));
        print_error_banner("Build gpt image failed!");
        return false;
    }
    if (!write_image(outputPath, image.data(), image.size()))
        return false;
    out_puts("Create Gpt Image OK.\r");
    return true;
}
