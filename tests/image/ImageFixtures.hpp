// Deterministic loader, package and multi-storage fixtures written with the package builder.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"
#include "image/FirmwareLayout.hpp"
#include "tools/pack/PackBuilder.hpp"

namespace imagetest {

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

inline std::string as_string(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

inline const STRUCT_QXTIME kTime = {2026, 1, 2, 3, 4, 5};
inline constexpr uint32_t kChipZT01 = 0x5A543031;  // shown as "ZT01"

// BOOT loader 2.05: 471 "DDR" (300 bytes, delay 5), 472 "USB" (200), loader "FlashData" (300) and
// "FlashBoot" (700): 1834 bytes.
inline zenpack::LoaderSpec standard_loader_spec()
{
    zenpack::LoaderSpec spec;
    spec.version = 0x0205;
    spec.releaseTime = kTime;
    spec.chipType = kChipZT01;
    spec.entries = {{ENTRY_471, "DDR", pattern(300, 1), 5},
                    {ENTRY_472, "USB", pattern(200, 2), 0},
                    {ENTRY_LOADER, "FlashData", pattern(300, 3), 0},
                    {ENTRY_LOADER, "FlashBoot", pattern(700, 4), 0}};
    return spec;
}

inline std::vector<uint8_t> build_loader_bytes(const zenpack::LoaderSpec &spec)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
    return bytes;
}

inline const std::string kParameterText = "CMDLINE:mtdparts=:0x2000@0x2000(boot),-@0x4000(rootfs)\n";  // 55 bytes

inline std::vector<uint8_t> sparse_like(size_t size)
{
    std::vector<uint8_t> bytes = pattern(size, 7);
    const uint8_t magic[4] = {0x3A, 0xFF, 0x26, 0xED};
    std::copy(magic, magic + 4, bytes.begin());
    return bytes;
}

inline std::vector<uint8_t> ubi_like(size_t size)
{
    std::vector<uint8_t> bytes = pattern(size, 8);
    std::copy("UBI#", "UBI#" + 4, bytes.begin());
    return bytes;
}

// Package 1.2.3 for ZT01 with the standard loader and four items: parameter (flash 0), a sparse-looking
// "boot", a UBI-looking "rootfs" and a loader copy stored under "Image\MiniLoaderAll.ldr" with no partition.
// Item data starts at 0x1800, 0x2000, 0x2800 and 0x3000 of the package.
inline zenpack::FirmwareSpec standard_package_spec()
{
    zenpack::FirmwareSpec spec;
    spec.version = 0x01020003;
    spec.releaseTime = kTime;
    spec.chipType = kChipZT01;
    spec.loader = build_loader_bytes(standard_loader_spec());
    zenpack::ItemSpec parameter;
    parameter.partition = "parameter";
    parameter.fileName = "parameter.txt";
    parameter.flashAddress = 0;
    parameter.data.assign(kParameterText.begin(), kParameterText.end());
    zenpack::ItemSpec boot;
    boot.partition = "boot";
    boot.fileName = "boot.img";
    boot.flashAddress = 0x2000;
    boot.partitionSize = 0x2000;
    boot.data = sparse_like(34);
    zenpack::ItemSpec rootfs;
    rootfs.partition = "rootfs";
    rootfs.fileName = "rootfs.img";
    rootfs.flashAddress = 0x4000;
    rootfs.partitionSize = 0xFFFFFFFF;
    rootfs.data = ubi_like(24);
    zenpack::ItemSpec raw;
    raw.fileName = "Image\\MiniLoaderAll.ldr";
    raw.data = pattern(100, 9);
    spec.items = {parameter, boot, rootfs, raw};
    return spec;
}

inline void write_package(const zenpack::FirmwareSpec &spec, const std::string &path)
{
    std::string error;
    ASSERT_TRUE(zenpack::build_firmware(spec, path, error)) << error;
}

// Runs the built zentool with a private HOME so its log stays inside the test directory.
inline testsupport::RunResult run_zentool(const testsupport::TempDir &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {testsupport::zentool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions options;
    options.env["HOME"] = dir.path();
    options.cwd = dir.path();
    return testsupport::run_program(argv, options);
}

}  // namespace imagetest
