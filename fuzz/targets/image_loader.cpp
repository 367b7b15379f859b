// Loader parsing and every entry operation over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ImageFuzzSupport.hpp"
#include "image/QXBoot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses whether the CRC trailer is repaired, so both paths stay reachable.
    bool repair = data[0] & 1;
    ++data;
    --size;
    // An empty rest still gets a one-byte buffer, so the pointer handed to CQXBoot is never a
    // zero-length allocation.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    // With repair on, the whole remaining input is treated as the loader: its last 4 bytes get the
    // CRC of everything before them, and inputs under 4 bytes are left unchanged.
    if (repair)
        repair_loader_crc(bytes.get(), size, 0, size);
    CQXBoot boot(std::move(bytes), static_cast<uint32_t>(size));
    if (boot.ParseHeader() != 0)
        return 0;
    (void)static_cast<bool>(boot.Signed);
    for (int kind = 0; kind <= 5; ++kind) {
        // Index -1 and indexes up to 259 are queried, so rejected lookups run alongside real
        // entries.
        for (int index = -1; index < 260; ++index) {
            uint32_t entrySize = 0, delay = 0;
            char name[20];
            if (!boot.QueryEntry(kind, index, entrySize, delay))
                continue;
            // The buffer is sized from QueryEntry's reported size, so CopyEntryData writes exactly
            // into it.
            std::vector<uint8_t> copy(entrySize);
            boot.CopyEntryData(kind, index, copy.data());
            if (boot.ReadEntryName(kind, index, name))
                boot.LookupEntry(kind, name);
            boot.ReadEntryName(kind, index, nullptr);
        }
        boot.LookupEntry(kind, "FlashBoot");
    }
    return 0;
}
