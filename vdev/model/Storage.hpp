// Storage models of a virtual board over sparse backing files that stay after the run.
//  - LBA commands reach every storage through the loader's block layer, which erases what a write
//    replaces: an LBA write replaces the old bytes on every kind, as a block device over flash does.
//    Only raw sector writes below that view (raw NAND, SPI NAND) meet the chips as they are.
//  - eMMC / SD: a flat LBA space; erase discards (reads back zero, the file gets a hole), or with
//    erased=0xff, as some eMMC parts do, erases to ones (new space then reads 0xFF too).
//  - SPI NOR: a flat LBA space whose erased state is 0xFF.
//  - SATA / PCIE: flat LBA spaces like eMMC.
//  - LBA storages take raw sector I/O too: raw sector A is LBA A, written as an LBA write; spare bytes
//    are not kept (read 0xFF).
//  - raw NAND and SPI NAND: blocks of pages per chip select; the main file holds the 512-byte data
//    part of every sector, "<image>.oob" the 16 spare bytes; erased state 0xFF. A raw sector write
//    programs a sector once between erases: one reaching a sector written (raw or LBA) since its last
//    erase fails, after the sectors before it in the same command were written. An LBA write leaves
//    the spare bytes erased. What is programmed is kept in memory; a sector that an earlier run left
//    not all 0xFF counts as programmed. Block erases, LBA erases and the low-level format make sectors
//    erased again. Bad blocks fail their erase and raw writes.
//    Raw sector address A maps block A / blockSectors, page (A % blockSectors) / 4, sector A % 4 of
//    that page: only the first four sectors of every page are addressable raw, as the IDBlock uses them.
//    The LBA view starts at block lbaStartBlock of chip select 0; the reserved blocks below it hold
//    the IDBlock copies. Block erases address physical blocks (0x06) or blocks counted from
//    lbaStartBlock (0x0B), so that block k of the latter holds LBA k * blockSectors.
//  - forgiving (a board key): raw NAND takes raw writes onto programmed sectors as older boards of this
//    model did, ANDing their bits into the old ones; nothing is refused.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vdev/model/BoardConfig.hpp"

namespace vdev {

class BackingFile {
public:
    BackingFile() = default;
    ~BackingFile();
    BackingFile(const BackingFile &) = delete;
    BackingFile &operator=(const BackingFile &) = delete;

    // Opens or creates the file and makes it at least sizeBytes long; new space reads as erasedByte
    // (0 stays a hole).
    bool open(const std::string &path, uint64_t sizeBytes, uint8_t erasedByte, std::string &error);
    bool read(uint64_t offset, void *data, size_t length) const;
    bool write(uint64_t offset, const void *data, size_t length);
    bool fill(uint64_t offset, uint64_t length, uint8_t byte);
    uint64_t size() const { return m_size; }
    // How long the file was before open() extended it.
    uint64_t existing() const { return m_existing; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_existing = 0;
};

// One bit per sector.
class SectorBits {
public:
    void reset(uint64_t count) { m_words.assign(static_cast<size_t>((count + 63) / 64), 0); }
    bool test(uint64_t i) const { return m_words[i / 64] >> (i % 64) & 1; }
    void set(uint64_t first, uint64_t count, bool value);

private:
    std::vector<uint64_t> m_words;
};

class Storage {
public:
    bool open(const StorageConfig &config, std::string &error);

    const StorageConfig &config() const { return m_config; }
    StorageKind kind() const { return m_config.kind; }
    bool isRawNand() const { return m_config.kind == StorageKind::Nand || m_config.kind == StorageKind::SpiNand; }
    // The storage's bit in the storage mask.
    uint32_t code() const;
    uint64_t lbaSectors() const;
    // Raw NAND: sectors of chip select 0 below the LBA view.
    uint64_t reservedSectors() const;
    // Sectors from the start that hold IDBlock copies, which a low-level format leaves alone.
    uint64_t idBlockAreaSectors() const;
    uint32_t blocksPerChip() const { return static_cast<uint32_t>(m_chipSectors / m_config.blockSectors); }
    std::vector<uint8_t> flashInfo() const;

    bool readLba(uint64_t lba, uint32_t count, uint8_t *out) const;
    // Replaces the sectors' bytes; false on a range or I/O failure.
    bool writeLba(uint64_t lba, uint32_t count, const uint8_t *in);
    bool eraseLba(uint64_t lba, uint32_t count);

    // Raw sectors (chip select 0) of sectorSize 512 or 528 bytes. A write fails on a range, bad block,
    // I/O or programming failure; refusedUnerased() then tells whether it was a sector not erased since
    // its last write.
    bool readSectors(uint32_t address, uint32_t count, uint32_t sectorSize, uint8_t *out) const;
    bool writeSectors(uint32_t address, uint32_t count, uint32_t sectorSize, const uint8_t *in);
    // Erases count blocks, physical ones or (lbaView) counted from lbaStartBlock on raw NAND; failed
    // is set when a block was bad or past the end (the others are erased). False on a wrong chip select.
    bool eraseBlocks(uint8_t chipSelect, uint32_t first, uint32_t count, bool lbaView, bool &failed);
    // Fills a 64-byte bitmap; false when the range is out of range. anyBad tells whether a bit was set.
    bool testBadBlocks(uint8_t chipSelect, uint32_t first, uint32_t count, uint8_t *bitmap, bool &anyBad) const;
    bool isBad(uint8_t chipSelect, uint32_t block) const;
    // Low-level format: erases all but the IDBlock area; bad blocks stay as they are.
    bool format();
    // Every byte erased, the IDBlock area too: another board of the same kind, never written.
    bool blank();

    bool refusedUnerased() const { return m_refusedUnerased; }

private:
    bool mapRaw(uint32_t address, uint64_t &sector) const;
    bool chipSelected(uint8_t chipSelect) const { return chipSelect < 4 && (m_config.csMask & (1u << chipSelect)); }
    uint8_t erasedByte() const;
    // Raw NAND outside forgiving mode: the program state of every sector is followed.
    bool tracksProgramming() const { return isRawNand() && !m_config.forgiving; }
    // Counts the sectors from first that are erased, up to count, into erased; false on an I/O error.
    bool erasedRun(uint64_t first, uint64_t count, uint64_t &erased);
    bool learnState(uint64_t first, uint64_t count);
    void markErased(uint64_t first, uint64_t count);

    StorageConfig m_config;
    uint64_t m_chipSectors = 0;
    uint32_t m_chips = 1;
    BackingFile m_data;
    BackingFile m_spare;
    // Per sector of every chip select: state known (else looked at on the first write), programmed.
    SectorBits m_known;
    SectorBits m_programmed;
    bool m_refusedUnerased = false;
    std::vector<uint8_t> m_scratch;  // sectors whose state is learnt
};

}  // namespace vdev
