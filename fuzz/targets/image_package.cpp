// Package opening, the item table, item reads and the SFI/EXF listing of a package.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ImageFuzzSupport.hpp"
#include "image/FirmwareCommands.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    if (size < 1)
        return 0;
    // Bit 0 turns on the MD5 check in Open and bit 1 the loader CRC repair.
    bool checkMd5 = data[0] & 1;
    bool repair = data[0] & 2;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (repair && bytes.size() >= sizeof(STRUCT_FIRMWARE_HEADER)) {
        STRUCT_FIRMWARE_HEADER header;
        // The header is copied out because the byte vector's data need not be aligned for the
        // struct.
        std::memcpy(&header, bytes.data(), sizeof(header));
        repair_loader_crc(bytes.data(), bytes.size(), header.loaderOffset, header.loaderSize);
    }
    MemoryFile file(bytes.data(), bytes.size());
    if (!file.ok())
        return 0;
    CQXImage image;
    if (image.Open(file.path(), checkMd5) != 0)
        return 0;
    const char *md5 = nullptr;
    const uint8_t *extension = nullptr;
    // When there is no extension, the MD5 pointer's 32nd byte is read instead.
    uint32_t extensionLength = image.GetExtension(md5, extension);
    // Reading the last byte of each returned region through a volatile touches the far end of the
    // range, so a sanitizer sees an overrun.
    volatile uint8_t sink = extensionLength ? extension[extensionLength - 1] : md5[31];
    uint32_t blockLength = 0;
    sink = image.GetDeviceBlock(blockLength)[blockLength - 1];
    (void)sink;
    std::vector<STRUCT_UPDATE_ITEM> items;
    if (read_update_items(image, items) == UPDATE_ITEMS_OK) {
        uint8_t buffer[64];
        for (const STRUCT_UPDATE_ITEM &item : items) {
            // Each read is capped at the 64-byte buffer: an item of 1000 bytes reads 64, one of 10
            // reads 10.
            size_t length = item.size < sizeof(buffer) ? static_cast<size_t>(item.size) : sizeof(buffer);
            image.GetData(static_cast<long long>(item.position), length, buffer);
        }
    }
    print_update_fw_meta(image, 0);
    return 0;
}
