// What the board's trace shows for every entry of a loader that arrived as stored: its length and
// the zlib CRC-32 of its bytes (with the pad byte the transport adds to a payload of 4095 mod 4096).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/Checksum.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/QXImage.hpp"

inline std::vector<std::string> expected_entry_lines(const std::string &loaderPath, const char *crcText = "ok")
{
    std::vector<std::string> lines;
    CQXImage image;
    EXPECT_EQ(image.Open(loaderPath, false), 0) << loaderPath;
    CQXBoot *boot = image.Boot();
    if (!boot)
        return lines;
    for (int kind : {ENTRY_471, ENTRY_472}) {
        int count = kind == ENTRY_471 ? boot->Entry471Count : boot->Entry472Count;
        for (int index = 0; index < count; ++index) {
            uint32_t size = 0, delay = 0;
            EXPECT_TRUE(boot->QueryEntry(kind, index, size, delay));
            if (size == 0)
                continue;
            std::vector<uint8_t> data(size);
            EXPECT_TRUE(boot->CopyEntryData(kind, index, data.data()));
            if (size % 4096 == 4095)
                data.push_back(0);
            char line[96];
            snprintf(line, sizeof(line), "entry=%x size=%zu crc=%s crc32=%08x", kind == ENTRY_471 ? 0x471 : 0x472,
                     data.size(), crcText, Crc32Update(0, data.data(), data.size()));
            lines.push_back(line);
        }
    }
    return lines;
}
