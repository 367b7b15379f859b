// The IDBlock builders fed by any loader entries, and the old IDBlock read back from a board: the classic
// image keeps its header, loader parts and raw flash-information copy apart and inside its sectors, the
// new-form image holds each entry whole at its own place, and the old sectors size an IDBlock that holds
// what they describe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/IDBlockLayout.hpp"
#include "device/IDBlockPlacement.hpp"
#include "FuzzInput.hpp"

using namespace idblock;

// Entry bytes: a repeated pattern, so that a part landing on another shows.
static std::vector<uint8_t> entry(FuzzInput &in, uint32_t bytes)
{
    std::vector<uint8_t> data(std::max<uint32_t>(bytes, 1));
    const uint8_t seed = in.u8();
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return data;
}

static void classic(FuzzInput &in)
{
    uint8_t old[2][kSectorBytes];
    in.bytes(old[0], kSectorBytes);
    in.bytes(old[1], kSectorBytes);
    const bool hasOld1 = in.flag();
    const OldSize oldSize = old_idblock_size(old[0], hasOld1 ? old[1] : nullptr);
    // What the old sectors describe fits in the IDBlock they size.
    if (oldSize.idbSectors < 4 ||
        (oldSize.rawInfoSectors &&
         static_cast<uint64_t>(oldSize.rawInfoOffset) + oldSize.rawInfoSectors > oldSize.idbSectors))
        abort();

    const uint32_t codeBytes = in.u32() & 0xFFFF, dataBytes = in.u32() & 0xFFFF;
    const bool rc4 = in.flag();
    std::vector<uint8_t> code = entry(in, codeBytes), data = entry(in, dataBytes);
    const uint32_t codeSectors = unit_sectors(codeBytes), dataSectors = unit_sectors(dataBytes);
    if (codeSectors * 512ull < codeBytes || dataSectors * 512ull < dataBytes || codeSectors % 4 != 0)
        abort();

    // The IDBlock's size and the raw copy's place: from the old sectors, or any.
    uint32_t idbSectors = oldSize.idbSectors, rawOffset = oldSize.rawInfoOffset;
    uint32_t rawSectors = oldSize.rawInfoSectors;
    if (in.flag()) {
        idbSectors = in.u16() % 2048 + 4;
        rawOffset = in.u16() % 2048;
        rawSectors = in.u16() % 520;
    }
    if (idbSectors > 8192)
        return;  // 4 MiB: the arithmetic is the same for larger ones, only slower to fuzz
    std::vector<uint8_t> raw(static_cast<size_t>(rawSectors) * kSectorBytes, 0xA5);

    uint8_t sectors[4][kSectorBytes];
    make_sector0({rc4, static_cast<uint16_t>(dataSectors), static_cast<uint16_t>(codeSectors)}, sectors[0]);
    std::memcpy(sectors[1], old[1], kSectorBytes);
    std::memset(sectors[2], 0, kSectorBytes);
    std::memset(sectors[3], 0x33, kSectorBytes);
    ClassicParts parts;
    parts.sector0 = sectors[0];
    parts.sector1 = sectors[1];
    parts.sector2 = sectors[2];
    parts.sector3 = sectors[3];
    parts.code = code.data();
    parts.codeBytes = codeBytes;
    parts.data = data.data();
    parts.dataBytes = dataBytes;
    if (rawSectors) {
        parts.rawInfo = raw.data();
        parts.rawInfoOffset = rawOffset;
        parts.rawInfoSectors = rawSectors;
    }
    // Exactly the IDBlock's bytes, so that a write past them is caught.
    std::unique_ptr<uint8_t[]> image(new uint8_t[static_cast<size_t>(idbSectors) * kSectorBytes]());
    if (!assemble_classic(parts, image.get(), idbSectors))
        return;
    const uint64_t loaderEnd = 4ull + dataSectors + codeSectors;
    if (loaderEnd > idbSectors)
        abort();
    if (rawSectors && (rawOffset < loaderEnd || static_cast<uint64_t>(rawOffset) + rawSectors > idbSectors))
        abort();
    // Each part reads back where it was put: nothing was laid over it.
    const uint8_t *dataAt = image.get() + 4 * kSectorBytes;
    const uint8_t *codeAt = dataAt + static_cast<size_t>(dataSectors) * kSectorBytes;
    if (!rc4 && (std::memcmp(dataAt, data.data(), dataBytes) != 0 || std::memcmp(codeAt, code.data(), codeBytes) != 0))
        abort();
    if (rawSectors && std::memcmp(image.get() + static_cast<size_t>(rawOffset) * kSectorBytes, raw.data(), raw.size()) != 0)
        abort();
}

static void new_form(FuzzInput &in)
{
    std::vector<uint8_t> image;
    const unsigned count = in.u8() % 6;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t bytes = in.u32() & 0xFFFF;
        const bool rc4 = in.flag();
        std::vector<uint8_t> data = entry(in, bytes);
        const size_t start = image.size();
        append_new_entry(image, data.data(), bytes, rc4);
        if (image.size() - start != static_cast<size_t>(unit_sectors(bytes)) * kSectorBytes)
            abort();
        if (!rc4 && bytes && std::memcmp(image.data() + start, data.data(), bytes) != 0)
            abort();
        for (size_t k = start + bytes; k < image.size(); ++k)
            if (image[k] != 0)
                abort();
    }
}

// The old sectors read back from a board, each in an exact sector so that a read past it is caught: the
// backup record of sector 3, and the new header sectors built over the old ones.
static void backup(FuzzInput &in)
{
    std::unique_ptr<uint8_t[]> first(new uint8_t[kSectorBytes]), second(new uint8_t[kSectorBytes]);
    in.bytes(first.get(), kSectorBytes);
    in.bytes(second.get(), kSectorBytes);
    switch (in.u8() % 3) {
    case 0: std::memcpy(first.get(), "CRC", 4); break;
    case 1: std::memcpy(first.get(), kSector1Tag, 4); break;
    default: break;
    }
    const auto record = parse_backup_record(first.get(), second.get());

    std::unique_ptr<uint8_t[]> out(new uint8_t[kSectorBytes]);
    (void)size_word(in.u8(), in.u16(), first.get());
    Sector1Fields fields1;
    fields1.rawInfoOffset = in.u16();
    fields1.rawInfoSectors = in.u16();
    make_sector1_nand(fields1, first.get(), out.get());
    make_sector1_direct(second.get(), out.get());
    make_sector2(Sector2Fields{}, second.get(), out.get());
    VendorFields vendor;
    if (in.flag())
        vendor.serial = std::string(in.u8() % 40, 'S');
    const Sector3Result result = make_sector3(first.get(), record ? record->sector3 : second.get(), vendor, out.get());
    if (result.ok != (!vendor.serial || vendor.serial->size() <= 30))
        abort();
    (void)identifier_valid(out.get());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    switch (in.u8() % 3) {
    case 0: classic(in); break;
    case 1: new_form(in); break;
    default: backup(in); break;
    }
    return 0;
}
