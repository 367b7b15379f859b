// CK's host checks over hostile firmware packages, multi-storage files and loaders: every finding is one
// printable line, and the verdict counts what the findings say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ImageFuzzSupport.hpp"
#include "check/PackageCheck.hpp"
#include "image/QXImage.hpp"

namespace {

void expect_sound(const CheckReport &report)
{
    int errors = 0;
    for (const Finding &finding : report.findings()) {
        if (finding.check.empty() || finding.text.empty())
            abort();
        // Names from the file are escaped: nothing reaches the terminal that could move or colour it.
        for (unsigned char c : finding.text)
            if (c < 0x20 || c == 0x7F)
                abort();
        errors += finding.level == FindingLevel::Error;
    }
    if (errors != report.errors())
        abort();
    // A package UF's placement is tried for passed its own checks.
    for (const PackageFacts &package : report.packages)
        if (package.placementChecked && package.path.empty())
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    if (size < 1)
        return 0;
    const bool repair = data[0] & 2;
    const bool asLoader = data[0] & 4;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (repair && bytes.size() >= sizeof(STRUCT_FIRMWARE_HEADER)) {
        STRUCT_FIRMWARE_HEADER header;
        std::memcpy(&header, bytes.data(), sizeof(header));
        repair_loader_crc(bytes.data(), bytes.size(), header.loaderOffset, header.loaderSize);
    }
    MemoryFile file(bytes.data(), bytes.size());
    if (!file.ok())
        return 0;
    CheckReport report;
    if (asLoader)
        check_loader_file(file.path(), report);
    else
        check_firmware_file(file.path(), report);
    expect_sound(report);
    return 0;
}
