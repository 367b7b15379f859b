/*
 * Keeps one virtual storage in a backing file, plus a ".oob" file of 16 spare bytes per sector on
 * raw NAND, and serves LBA, raw-sector and block operations on it. BackingFile does bounds-checked
 * positional I/O. On raw NAND, Storage places the LBA view after the reserved blocks and maps raw
 * addresses (4 used sectors per page) onto pages. When tracksProgramming() holds, two bitmaps
 * record whether a sector's state has been learned (m_known) and whether it holds data since its
 * last erase (m_programmed). Writes and erases keep those bitmaps current so raw writes can refuse
 * unerased sectors. open sets up the files and bitmaps and has to run before the other calls.
 */
#include "vdev/model/Storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QXTypes.hpp"

namespace vdev {

namespace {
// A raw sector of 528 bytes is the 512 data bytes followed by these 16 spare bytes.
constexpr uint32_t kSpareBytes = 16;
constexpr uint32_t kRawSectorsPerPage = 4;
constexpr uint64_t kLbaIdBlockArea = 8192;  // LBA 0-8191: where LBA storages keep their IDBlock copies
}  // namespace

// The descriptor is closed only if open got as far as opening it; on open's later failures it
// stays open until here.
BackingFile::~BackingFile()
{
    if (m_fd >= 0)
        close(m_fd);
}

// Creates the file if it is missing and never shrinks it: m_size is the larger of the existing and
// requested sizes. ftruncate fills the grown part with zeros, so only a non-zero erased byte needs
// an explicit fill.
bool BackingFile::open(const std::string &path, uint64_t sizeBytes, uint8_t erasedByte, std::string &error)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    uint64_t existing = static_cast<uint64_t>(st.st_size);
    m_existing = existing;
    m_size = std::max(existing, sizeBytes);
    if (existing < sizeBytes) {
        if (ftruncate(m_fd, static_cast<off_t>(sizeBytes)) != 0) {
            error = "cannot size " + path + ": " + strerror(errno);
            return false;
        }
        if (erasedByte != 0 && !fill(existing, sizeBytes - existing, erasedByte)) {
            error = "cannot initialise " + path;
            return false;
        }
    }
    return true;
}

bool BackingFile::read(uint64_t offset, void *data, size_t length) const
{
    // Written as length > m_size - offset so that offset + length cannot overflow.
    if (offset > m_size || length > m_size - offset)
        return false;
    auto *p = static_cast<uint8_t *>(data);
    while (length > 0) {
        // Retries on EINTR and keeps going after short reads; a return of 0 (end of file) counts
        // as failure, so the loop cannot spin.
        ssize_t n = pread(m_fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool BackingFile::write(uint64_t offset, const void *data, size_t length)
{
    if (offset > m_size || length > m_size - offset)
        return false;
    auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        ssize_t n = pwrite(m_fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool BackingFile::fill(uint64_t offset, uint64_t length, uint8_t byte)
{
    if (offset > m_size || length > m_size - offset)
        return false;
    // Zeros are made by punching holes, which read back as zeros, and KEEP_SIZE keeps the file
    // length. If fallocate fails, the fill falls back to ordinary writes.
    if (byte == 0 && length > 0 &&
        fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return true;
    // One chunk of at most 1 MiB is reused for every write.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)), byte);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, chunk.size()));
        if (!write(offset, chunk.data(), n))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

void SectorBits::set(uint64_t first, uint64_t count, bool value)
{
    // Works a word at a time. first 60 with count 10 sets bits 60-63 of word 0 (n 4), then bits
    // 0-5 of word 1 (n 6). The n == 64 case is separate because shifting 1 by 64 is undefined.
    uint64_t i = first, end = first + count;
    while (i < end) {
        uint64_t bit = i % 64;
        uint64_t n = std::min<uint64_t>(64 - bit, end - i);
        uint64_t mask = (n == 64 ? ~0ull : ((1ull << n) - 1)) << bit;
        uint64_t &word = m_words[i / 64];
        word = value ? word | mask : word & ~mask;
        i += n;
    }
}

uint8_t Storage::erasedByte() const
{
    // NOR and raw NAND read erased as 0xFF whatever the erased key says.
    return m_config.kind == StorageKind::Nor || isRawNand() ? 0xFF : m_config.erased;
}

bool Storage::open(const StorageConfig &config, std::string &error)
{
    m_config = config;
    // sizeBytes is per chip. On raw NAND the chip count is the highest chip select set among 1-3,
    // plus one: csMask 0x05 gives 3 chips, including the unselected chip select 1.
    m_chipSectors = config.sizeBytes / SECTOR_SIZE;
    m_chips = 1;
    if (isRawNand())
        for (uint32_t cs = 1; cs < 4; ++cs)
            if (config.csMask & (1u << cs))
                m_chips = cs + 1;
    // Chips lie back to back in one file; chip select cs starts at sector cs × m_chipSectors.
    if (!m_data.open(config.image, m_chipSectors * SECTOR_SIZE * m_chips, erasedByte(), error))
        return false;
    // The spare file starts erased at 0xFF, whatever the data file's erased byte.
    if (isRawNand() && !m_spare.open(config.image + ".oob", m_chipSectors * kSpareBytes * m_chips, 0xFF, error))
        return false;
    m_refusedUnerased = false;
    if (tracksProgramming()) {
        uint64_t total = m_chipSectors * m_chips;
        m_known.reset(total);
        m_programmed.reset(total);
        // Space neither file had before was just written erased; what an earlier run left is looked at
        // when first written, so opening a large image costs no read.
        uint64_t fresh = std::max((m_data.existing() + SECTOR_SIZE - 1) / SECTOR_SIZE,
                                  (m_spare.existing() + kSpareBytes - 1) / kSpareBytes);
        // If the data file held 1000 bytes and the spare file nothing, fresh is 2. Sectors from 2
        // to the end are marked known, and their programmed bits stay clear.
        if (fresh < total)
            m_known.set(fresh, total - fresh, true);
    }
    return true;
}

bool Storage::learnState(uint64_t first, uint64_t count)
{
    constexpr uint64_t kRun = 2048;  // sectors read at once
    // Unknown sectors are read in runs of up to 2048. Known ones are skipped one at a time.
    uint64_t i = first, end = first + count;
    while (i < end) {
        if (m_known.test(i)) {
            ++i;
            continue;
        }
        uint64_t n = 1;
        while (n < kRun && i + n < end && !m_known.test(i + n))
            ++n;
        m_scratch.resize(static_cast<size_t>(n * (SECTOR_SIZE + kSpareBytes)));
        uint8_t *data = m_scratch.data();
        uint8_t *spare = data + n * SECTOR_SIZE;
        if (!m_data.read(i * SECTOR_SIZE, data, n * SECTOR_SIZE) || !m_spare.read(i * kSpareBytes, spare, n * kSpareBytes))
            return false;
        auto blank = [](const uint8_t *p, size_t length) {
            return std::all_of(p, p + length, [](uint8_t b) { return b == 0xFF; });
        };
        for (uint64_t k = 0; k < n; ++k)
            m_programmed.set(i + k, 1,
                             !blank(data + k * SECTOR_SIZE, SECTOR_SIZE) || !blank(spare + k * kSpareBytes, kSpareBytes));
        m_known.set(i, n, true);
        i += n;
    }
    return true;
}

bool Storage::erasedRun(uint64_t first, uint64_t count, uint64_t &erased)
{
    erased = 0;
    if (!learnState(first, count))
        return false;
    // Counts the unprogrammed sectors from first up to the first programmed one: with count 4 and
    // sector 2 programmed, erased is 2.
    while (erased < count && !m_programmed.test(first + erased))
        ++erased;
    return true;
}

void Storage::markErased(uint64_t first, uint64_t count)
{
    // Without tracking there is nothing to update.
    if (!tracksProgramming())
        return;
    m_known.set(first, count, true);
    m_programmed.set(first, count, false);
}

uint32_t Storage::code() const
{
    switch (m_config.kind) {
    case StorageKind::Emmc: return STORAGE_EMMC;
    case StorageKind::Sd: return STORAGE_SD;
    case StorageKind::Nand: return STORAGE_FLASH;
    case StorageKind::Nor: return STORAGE_SPINOR;
    case StorageKind::SpiNand: return STORAGE_SPINAND;
    case StorageKind::Sata: return STORAGE_SATA;
    case StorageKind::Pcie: return STORAGE_PCIE;
    }
    // Reached only for a kind outside the enum.
    return 0;
}

uint64_t Storage::lbaSectors() const
{
    // The LBA view covers chip 0 only. With blockSectors 256 and lbaStartBlock 64, the first 16384
    // sectors are reserved and left out.
    return m_chipSectors - reservedSectors();
}

uint64_t Storage::reservedSectors() const
{
    return isRawNand() ? uint64_t(m_config.lbaStartBlock) * m_config.blockSectors : 0;
}

uint64_t Storage::idBlockAreaSectors() const
{
    if (isRawNand())
        return reservedSectors();
    // LBA storages spare the first 8192 sectors, or all of a smaller storage.
    return std::min<uint64_t>(kLbaIdBlockArea, m_chipSectors);
}

std::vector<uint8_t> Storage::flashInfo() const
{
    std::vector<uint8_t> info(m_config.flashInfoLength, 0);
    // The size the host works with is the LBA view: on raw NAND the reserved blocks are not in it.
    uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(lbaSectors(), 0xFFFFFFFF));
    info[0] = static_cast<uint8_t>(sectors);
    info[1] = static_cast<uint8_t>(sectors >> 8);
    info[2] = static_cast<uint8_t>(sectors >> 16);
    info[3] = static_cast<uint8_t>(sectors >> 24);
    info[4] = static_cast<uint8_t>(m_config.blockSectors);
    info[5] = static_cast<uint8_t>(m_config.blockSectors >> 8);
    // With 2 used sectors of 8 per page, the byte is 0x28.
    info[6] = static_cast<uint8_t>(m_config.pageUsedSectors << 4 | m_config.pageSectors);
    info[7] = m_config.eccBits;
    info[8] = m_config.accessTime;
    // A factor of 1 is reported as 0; factor 4 is reported as 204.
    info[9] = m_config.lbaFactor > 1 ? static_cast<uint8_t>(200 + m_config.lbaFactor) : 0;
    info[10] = m_config.csMask;
    // Bytes past the record proper carry a recognisable pattern so callers can see they were kept.
    for (size_t i = 11; i < info.size(); ++i)
        info[i] = static_cast<uint8_t>(i);
    return info;
}

bool Storage::readLba(uint64_t lba, uint32_t count, uint8_t *out) const
{
    // A count of 0 at lba == lbaSectors() passes and reads nothing.
    if (lba > lbaSectors() || count > lbaSectors() - lba)
        return false;
    return m_data.read((reservedSectors() + lba) * SECTOR_SIZE, out, size_t(count) * SECTOR_SIZE);
}

bool Storage::writeLba(uint64_t lba, uint32_t count, const uint8_t *in)
{
    if (lba > lbaSectors() || count > lbaSectors() - lba)
        return false;
    // A loader's LBA commands go through its block layer, which erases what a write replaces (as a block
    // device over NOR or NAND does): on every storage the new bytes replace the old ones.
    uint64_t first = reservedSectors() + lba;
    if (!m_data.write(first * SECTOR_SIZE, in, size_t(count) * SECTOR_SIZE))
        return false;
    if (!isRawNand())
        return true;
    // The block layer keeps nothing of the old sector, spare bytes included; below it the sector is programmed.
    if (!m_spare.fill(first * kSpareBytes, uint64_t(count) * kSpareBytes, 0xFF))
        return false;
    if (tracksProgramming()) {
        m_known.set(first, count, true);
        m_programmed.set(first, count, true);
    }
    return true;
}

bool Storage::eraseLba(uint64_t lba, uint32_t count)
{
    if (lba > lbaSectors() || count > lbaSectors() - lba)
        return false;
    uint64_t first = reservedSectors() + lba;
    if (!m_data.fill(first * SECTOR_SIZE, uint64_t(count) * SECTOR_SIZE, erasedByte()))
        return false;
    // An erased NAND sector has erased spare bytes too.
    if (isRawNand() && !m_spare.fill(first * kSpareBytes, uint64_t(count) * kSpareBytes, 0xFF))
        return false;
    markErased(first, count);
    return true;
}

bool Storage::mapRaw(uint32_t address, uint64_t &sector) const
{
    // With blockSectors 256 and pageSectors 8, address 300 is block 1, offset 44, page 11, so it
    // maps to sector 256 + 88 + 0 = 344. Offsets of 128 or more fail, because page reaches
    // pagesPerBlock (32). Only chip 0 is addressed.
    uint32_t block = address / m_config.blockSectors;
    uint32_t offset = address % m_config.blockSectors;
    uint32_t page = offset / kRawSectorsPerPage;
    uint32_t pagesPerBlock = m_config.blockSectors / m_config.pageSectors;
    if (block >= blocksPerChip() || page >= pagesPerBlock)
        return false;
    sector = uint64_t(block) * m_config.blockSectors + uint64_t(page) * m_config.pageSectors +
             offset % kRawSectorsPerPage;
    return true;
}

bool Storage::isBad(uint8_t chipSelect, uint32_t block) const
{
    for (const auto &bad : m_config.badBlocks)
        if (bad.first == chipSelect && bad.second == block)
            return true;
    return false;
}

bool Storage::readSectors(uint32_t address, uint32_t count, uint32_t sectorSize, uint8_t *out) const
{
    // Only plain 512-byte sectors or 528-byte sectors with spare bytes are accepted.
    if (sectorSize != 512 && sectorSize != 528)
        return false;
    if (!isRawNand()) {
        // LBA storages keep no spare bytes: a raw sector is the LBA of the same number, spare reads erased.
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *dst = out + size_t(i) * sectorSize;
            if (!readLba(uint64_t(address) + i, 1, dst))
                return false;
            if (sectorSize == 528)
                memset(dst + SECTOR_SIZE, 0xFF, kSpareBytes);
        }
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sector = 0;
        if (!mapRaw(address + i, sector))
            return false;
        uint8_t *dst = out + size_t(i) * sectorSize;
        if (!m_data.read(sector * SECTOR_SIZE, dst, SECTOR_SIZE))
            return false;
        if (sectorSize == 528 && !m_spare.read(sector * kSpareBytes, dst + SECTOR_SIZE, kSpareBytes))
            return false;
    }
    return true;
}

bool Storage::writeSectors(uint32_t address, uint32_t count, uint32_t sectorSize, const uint8_t *in)
{
    // Reset on every call, so it reflects only the latest write; it is set only when a tracked
    // sector was already programmed.
    m_refusedUnerased = false;
    if (sectorSize != 512 && sectorSize != 528)
        return false;
    if (!isRawNand()) {
        // Raw sector A of a flat storage is LBA A, written through the same block layer.
        for (uint32_t i = 0; i < count; ++i)
            if (!writeLba(uint64_t(address) + i, 1, in + size_t(i) * sectorSize))
                return false;
        return true;
    }
    uint8_t current[528];
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sector = 0;
        // Bad blocks are looked up on chip select 0 only.
        if (!mapRaw(address + i, sector) || isBad(0, static_cast<uint32_t>(sector / m_config.blockSectors)))
            return false;
        const uint8_t *src = in + size_t(i) * sectorSize;
        if (tracksProgramming()) {
            uint64_t erased = 0;
            // If the sector is programmed, the call stops with m_refusedUnerased set, and the
            // sectors before it in the same call stay written.
            if (!erasedRun(sector, 1, erased))
                return false;
            if (erased == 0) {
                m_refusedUnerased = true;
                return false;
            }
            // Erased bytes are all ones: what is written is what the sector holds.
            m_programmed.set(sector, 1, true);
            // A 512-byte write leaves the spare bytes as they were.
            if (!m_data.write(sector * SECTOR_SIZE, src, SECTOR_SIZE) ||
                (sectorSize == 528 && !m_spare.write(sector * kSpareBytes, src + SECTOR_SIZE, kSpareBytes)))
                return false;
            continue;
        }
        // Forgiving: programming over programmed bits only clears more of them.
        if (!m_data.read(sector * SECTOR_SIZE, current, SECTOR_SIZE))
            return false;
        // Programming can only clear bits: 0xF0 written over 0x3C leaves 0x30.
        for (uint32_t b = 0; b < SECTOR_SIZE; ++b)
            current[b] &= src[b];
        if (!m_data.write(sector * SECTOR_SIZE, current, SECTOR_SIZE))
            return false;
        if (sectorSize == 528) {
            if (!m_spare.read(sector * kSpareBytes, current, kSpareBytes))
                return false;
            for (uint32_t b = 0; b < kSpareBytes; ++b)
                current[b] &= src[SECTOR_SIZE + b];
            if (!m_spare.write(sector * kSpareBytes, current, kSpareBytes))
                return false;
        }
    }
    return true;
}

bool Storage::eraseBlocks(uint8_t chipSelect, uint32_t first, uint32_t count, bool lbaView, bool &failed)
{
    failed = false;
    // Storages other than raw NAND have only chip select 0.
    if (!chipSelected(chipSelect) || (!isRawNand() && chipSelect != 0))
        return false;
    // In the LBA view, block numbers count from the first block after the reserved ones.
    uint32_t base = lbaView && isRawNand() ? m_config.lbaStartBlock : 0;
    uint64_t blockBytes = uint64_t(m_config.blockSectors) * SECTOR_SIZE;
    uint64_t chipBase = uint64_t(chipSelect) * m_chipSectors;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t block = uint64_t(base) + first + i;
        // Past the end there is no block to erase: reported like a block that failed.
        if (block >= blocksPerChip() || isBad(chipSelect, static_cast<uint32_t>(block))) {
            failed = true;
            continue;
        }
        uint64_t sector = chipBase + block * m_config.blockSectors;
        if (!m_data.fill(sector * SECTOR_SIZE, blockBytes, erasedByte()))
            return false;
        if (isRawNand() &&
            !m_spare.fill(sector * kSpareBytes, uint64_t(m_config.blockSectors) * kSpareBytes, 0xFF))
            return false;
        markErased(sector, m_config.blockSectors);
    }
    return true;
}

bool Storage::testBadBlocks(uint8_t chipSelect, uint32_t first, uint32_t count, uint8_t *bitmap,
                            bool &anyBad) const
{
    anyBad = false;
    memset(bitmap, 0, 64);
    // The 64-byte bitmap has one bit per block, hence at most 512 blocks. Bits for blocks past the
    // chip's end stay clear.
    if (!chipSelected(chipSelect) || count > 512 || first > blocksPerChip())
        return false;
    for (uint32_t i = 0; i < count && first + i < blocksPerChip(); ++i)
        if (isBad(chipSelect, first + i)) {
            bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            anyBad = true;
        }
    return true;
}

bool Storage::blank()
{
    // The whole data file is filled, every chip included, and all sectors are marked unprogrammed.
    if (!m_data.fill(0, m_data.size(), erasedByte()))
        return false;
    markErased(0, m_chipSectors * m_chips);
    return true;
}

bool Storage::format()
{
    bool failed = false;
    if (!isRawNand()) {
        // On LBA storages everything past the IDBlock area is filled with the erased byte.
        uint64_t spared = idBlockAreaSectors() * SECTOR_SIZE;
        return m_data.fill(spared, m_data.size() - spared, erasedByte());
    }
    // The reserved blocks of chip select 0 hold the IDBlock copies: the format leaves them.
    for (uint8_t cs = 0; cs < 4; ++cs) {
        if (!chipSelected(cs))
            continue;
        // Chip select 0 is erased from lbaStartBlock on; the other chips are erased whole.
        uint32_t first = cs == 0 ? m_config.lbaStartBlock : 0;
        if (!eraseBlocks(cs, first, blocksPerChip() - first, false, failed))
            return false;
    }
    return true;
}

}  // namespace vdev
