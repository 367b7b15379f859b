// The placement arithmetic of an image download, in the pure pieces the device object builds it from:
// the direct-LBA IDBlock layouts and their page spreading, the NAND chunks of a copy, the test that keeps
// every write off the IDBlock copies, the overlap test between items, the eight PARM copies in their area,
// and the PARM block read back from a board.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/IDBlockPlacement.hpp"
#include "device/SectorClaims.hpp"
#include "partition/ParameterFile.hpp"
#include "FuzzInput.hpp"

static SectorClaim claim(FuzzInput &in, size_t owner)
{
    const uint64_t first = in.u32() % 0x20000;
    return {std::string(), owner, first, first + in.u16()};
}

static void idblock_copies(FuzzInput &in)
{
    idblock::DirectSettings s;
    s.idbSectors = in.u16() % 4096 + 4;
    s.blockSectors = in.u8() ? 1u << (in.u8() % 12) : 0;
    s.atBlockLba = in.flag();
    s.isNor = in.flag();
    s.norSingle = in.flag();
    s.pageSize = in.u8() % 65;
    s.pageUsedSectors = in.u8() % 65;
    const auto layout = idblock::direct_layout(s);
    if (!layout)
        return;
    // The writer refuses a copy longer than its place (the boot ROM reads the copies at fixed places).
    if (layout->copies > 1 && layout->length > layout->distance)
        return;
    const uint64_t end = layout->first + layout->length + static_cast<uint64_t>(layout->copies - 1) * layout->distance;
    // The copies hold the whole image, stay off LBA 0 and end where the download's checks say they end.
    if (layout->copies == 0 || layout->imageSectors < s.idbSectors || layout->length < layout->imageSectors ||
        end != layout->endLba() || layout->first == 0)
        abort();
    if (layout->spread && layout->imageSectors <= 256) {
        std::vector<uint8_t> image(static_cast<size_t>(layout->imageSectors) * 512);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i / 512 + 1);
        const std::vector<uint8_t> spread = idblock::spread_over_pages(
            image.data(), layout->imageSectors, s.pageUsedSectors, s.pageSize, layout->length);
        if (spread.size() != static_cast<size_t>(layout->length) * 512)
            abort();
        // Every image sector lands in the used part of its page.
        for (uint32_t k = 0; k < layout->imageSectors; ++k) {
            const size_t at = (static_cast<size_t>(k / s.pageUsedSectors) * s.pageSize + k % s.pageUsedSectors) * 512;
            if (std::memcmp(spread.data() + at, image.data() + static_cast<size_t>(k) * 512, 512) != 0)
                abort();
        }
    }

    // The front-of-IDBlock test: a claim is refused exactly when it meets a copy.
    const IdbCopies copies{layout->first, layout->distance, layout->length, layout->copies};
    for (int i = 0; i < 3; ++i) {
        const SectorClaim c = claim(in, 0);
        bool meets = false;
        for (uint32_t k = 0; k < copies.copies; ++k) {
            const uint64_t start = copies.first + static_cast<uint64_t>(k) * copies.distance;
            meets = meets || (!c.empty() && c.first < start + copies.length && start < c.end);
        }
        const auto hit = copies.hit_by(c);
        if (meets != hit.has_value())
            abort();
        if (hit && (*hit < copies.first || *hit >= end || (*hit - copies.first) % std::max(copies.distance, 1u) != 0))
            abort();
        // Whatever lies wholly past the last copy's end passes.
        if (c.first >= end && hit)
            abort();
    }
}

static void nand(FuzzInput &in)
{
    const uint32_t blockSectors = 1u << (in.u8() % 10);
    const uint32_t used = in.u16() % (blockSectors + 1);
    const uint32_t maxChunk = in.u8();
    const uint32_t firstBlock = in.u8();
    const uint32_t sectors = in.u16() % 4096;
    const auto chunks = idblock::nand_chunks(firstBlock, sectors, blockSectors, used, maxChunk);
    if (used == 0 || maxChunk == 0) {
        if (!chunks.empty())
            abort();
        return;
    }
    uint32_t next = 0;
    for (const auto &c : chunks) {
        // In order, none empty, none longer than allowed, each inside the used part of one block.
        if (c.firstSector != next || c.count == 0 || c.count > maxChunk || c.address / blockSectors < firstBlock ||
            c.address % blockSectors + c.count > used)
            abort();
        next += c.count;
    }
    if (next != sectors)
        abort();
}

static void overlaps(FuzzInput &in)
{
    std::vector<SectorClaim> claims;
    const unsigned count = in.u8() % 7;
    for (unsigned i = 0; i < count; ++i)
        claims.push_back(claim(in, in.u8() % 3));
    const auto pair = first_overlap(claims);
    auto meet = [&](size_t i, size_t j) {
        return claims[i].owner != claims[j].owner && !claims[i].empty() && !claims[j].empty() &&
               claims[i].first < claims[j].end && claims[j].first < claims[i].end;
    };
    bool any = false;
    for (size_t i = 0; i < claims.size(); ++i)
        for (size_t j = i + 1; j < claims.size(); ++j)
            any = any || meet(i, j);
    if (any != pair.has_value() || (pair && (pair->first >= pair->second || !meet(pair->first, pair->second))))
        abort();
}

static void parameter(FuzzInput &in)
{
    // The eight copies of a block in its area, from the start the package's address leaves.
    uint32_t partitionSize = in.u32(), flashAddress = in.u32();
    const uint32_t address = in.u32() % 0x100000;
    const size_t blockLength = in.u32() % 0x200000;
    const bool skip = in.flag();
    const uint32_t before = partitionSize;
    if (ApplyParamPartAddress(address, partitionSize, flashAddress, blockLength)) {
        if (flashAddress != address || static_cast<uint64_t>(partitionSize) + address != before ||
            !ParamCopiesFit(partitionSize, blockLength))
            abort();
        const uint64_t start = address + (skip ? PARM_FIRST4ACCESS_SECTORS : 0ull);
        const uint64_t sectors = ParamCopySectors(blockLength);
        uint64_t previousEnd = start;
        for (unsigned k = 0; k < PARM_COPY_COUNT; ++k) {
            const uint64_t at = ParamCopySector(address, partitionSize, k, skip);
            // Each copy after the one before, and all of them inside the area.
            if (at < previousEnd || at + sectors > start + partitionSize)
                abort();
            previousEnd = at + sectors;
        }
    } else if (address <= before && ParamCopiesFit(before - address, blockLength)) {
        abort();
    }

    // A block read back from a board: the head, the sectors it asks for, and its text.
    const size_t length = in.u16() % 2048;
    std::unique_ptr<uint8_t[]> block(new uint8_t[std::max<size_t>(length, 1)]);
    in.bytes(block.get(), length);
    if (in.flag() && length >= 4)
        std::memcpy(block.get(), "PARM", 4);
    uint32_t textLength = 0;
    if (ReadParamBlockHead(block.get(), length, textLength)) {
        if (textLength > PARM_MAX_TEXT_BYTES || static_cast<uint64_t>(ParamBlockReadSectors(textLength)) * 512 <
                                                     static_cast<uint64_t>(textLength) + PARM_OVERHEAD_BYTES)
            abort();
        std::unique_ptr<uint8_t[]> text(new uint8_t[std::max<uint32_t>(textLength, 1)]);
        if (CopyParamBlockText(block.get(), length, textLength, text.get()) &&
            (length < PARM_HEAD_BYTES + static_cast<uint64_t>(textLength) ||
             std::memcmp(text.get(), block.get() + PARM_HEAD_BYTES, textLength) != 0))
            abort();
    }
    if (ParamBlockText(block.get(), length).size() + PARM_OVERHEAD_BYTES > std::max<size_t>(length, PARM_OVERHEAD_BYTES))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    switch (in.u8() % 4) {
    case 0: idblock_copies(in); break;
    case 1: nand(in); break;
    case 2: overlaps(in); break;
    default: parameter(in); break;
    }
    return 0;
}
