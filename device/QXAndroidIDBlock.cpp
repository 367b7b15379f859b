// The IDBlock image in both forms, its sizes, the old IDBlock read back from the device and the
// backup records that keep sector 3 while the IDBlock is rewritten.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.hpp"
#include "comm/QXComm.hpp"
#include "device/IDBlockLayout.hpp"
#include "device/IDBlockPlacement.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/Checksum.hpp"
#include "image/QXImage.hpp"

using idblock::kNandSectorBytes;
using idblock::kSectorBytes;

namespace {

// Upper limit on sectors per QXU_ReadSector call in ReadMutilSector for chips outside paged_chip;
// paged chips use kPagedReadChunk instead.
constexpr uint32_t kReadChunk = 16;
constexpr uint32_t kPagedReadChunk = 4;
constexpr uint32_t kPageBytes = 2048;
// On paged chips one 2 KiB page travels as four wire sectors, so GetIDBData steps through its
// buffers in strides of this size and compares only the first kPageBytes of each stride.
constexpr uint32_t kPageWireBytes = 4 * kNandSectorBytes;
// The five places GetOldIDBData probes for an old IDBlock, 1024 LBAs apart starting at 64.
constexpr uint32_t kOldIdbLbas[] = {64, 1088, 2112, 3136, 4160};
// Start of the two-LBA backup record read by FindBackupSector3.
constexpr uint32_t kBackupLba = 60;
// FindBackupBuffer tries blocks 5 through 9 inclusive, reading the first two sectors of each, and
// stops at the first one that parses.
constexpr uint32_t kFirstBackupBlock = 5;
constexpr uint32_t kLastBackupBlock = 9;

// Chips whose boot ROM reads the IDBlock in 2 KiB pages.
bool paged_chip(uint32_t deviceType) { return deviceType == 0x30 || deviceType == 0x31; }

// Tests whether two raw sectors begin an IDBlock. Sector 0 is descrambled on a local copy, so the
// caller's bytes stay untouched, and its first little-endian word must equal kSector0Tag. Sector 1
// is checked as stored: four bytes at offset 10 must equal kSector1Tag.
bool is_idblock_head(const uint8_t *first, const uint8_t *second)
{
    uint8_t sector0[kSectorBytes];
    std::memcpy(sector0, first, kSectorBytes);
    Rc4Scramble(sector0, kSectorBytes);
    return get_le32(sector0) == idblock::kSector0Tag && std::memcmp(second + 10, idblock::kSector1Tag, 4) == 0;
}

}  // namespace

// Returns slot n of m_oldSectors and allocates it on first use. make_unique of an array
// value-initializes, so a new slot is zero-filled until a read fills it. Slots live until
// DropOldSectors.
uint8_t *CQXAndroidDevice::OldSectorBuffer(int n)
{
    if (!m_oldSectors[n])
        m_oldSectors[n] = std::make_unique<uint8_t[]>(kSectorBytes);
    return m_oldSectors[n].get();
}

// After this, the MakeSector1, MakeSector2 and MakeSector3 builders receive null for every old
// sector, and OldSectorBuffer hands out fresh zeroed buffers.
void CQXAndroidDevice::DropOldSectors()
{
    for (auto &sector : m_oldSectors)
        sector.reset();
}

// Needs m_codeSectors and m_dataSectors set first, as MakeIDBlockData does, and truncates both to
// 16 bits. The RC4 flag is set only when an image with a boot part exists and its CodeRc4Off is
// nonzero. Always returns true.
bool CQXAndroidDevice::MakeSector0(uint8_t *sector)
{
    idblock::Sector0Fields fields;
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    fields.rc4 = boot && boot->CodeRc4Off;
    fields.dataSectors = static_cast<uint16_t>(m_dataSectors);
    fields.codeSectors = static_cast<uint16_t>(m_codeSectors);
    idblock::make_sector0(fields, sector);
    return true;
}

bool CQXAndroidDevice::MakeSector1(uint8_t *sector)
{
    const uint8_t *old1 = m_oldSectors[1].get();
    // Direct-LBA devices (capability bit 0 in ReadCapability) derive sector 1 from the old sector
    // 1 alone and skip every field below.
    if (m_DirectLba) {
        idblock::make_sector1_direct(old1, sector);
        return true;
    }
    idblock::Sector1Fields fields;
    for (int i = 0; i < 5; ++i)
        fields.idbBlocks[i] = static_cast<uint16_t>(m_idbBlocks[i]);
    const uint32_t type = m_DeviceType;
    // Device types 0x20 and 0x21, and a missing image, get a package word of 0; every other type
    // takes HeaderWord53 from the image.
    const uint16_t packageWord = m_image && type != 0x20 && type != 0x21 ? static_cast<uint16_t>(m_image->HeaderWord53) : 0;
    idblock::SizeWord size = idblock::size_word(0, packageWord, old1);
    // The size word is kept in m_sector1Word2. formatAfter can only set m_formatAfterIdb, never
    // clear it, so once set it stays set across calls.
    m_sector1Word2 = size.value;
    if (size.formatAfter)
        m_formatAfterIdb = true;
    fields.sizeWord = m_sector1Word2;
    if (CQXBoot *boot = m_image ? m_image->Boot() : nullptr) {
        fields.release = boot->ReleaseTime;
        fields.loaderVersion = boot->Version;
    }
    // Raw flash info fields are filled only when GetFlashInfo stored a raw record. Its offset is
    // the one CalcIDBCount placed after code, data and the four header sectors.
    if (!m_rawFlashInfo.empty()) {
        fields.rawInfoOffset = static_cast<uint16_t>(m_rawFlashInfoOffset);
        fields.rawInfoSectors = static_cast<uint16_t>(m_rawFlashInfo.size() / kSectorBytes);
    }
    fields.flashSizeMB = m_flashInfo.flashSizeMB;
    fields.accessTime = m_flashInfo.accessTime;
    fields.blockSizeKB = m_flashInfo.blockSizeKB;
    fields.pageSizeKB = static_cast<uint8_t>(m_flashInfo.pageSizeKB);
    fields.eccBits = m_flashInfo.eccBits;
    idblock::make_sector1_nand(fields, old1, sector);
    // Written after make_sector1_nand, so m_sector1Word4 replaces whatever the builder put in
    // bytes 4 and 5.
    put_le16(sector + 4, m_sector1Word4);
    return true;
}

bool CQXAndroidDevice::MakeSector2(uint8_t *sector)
{
    // Chip info is read once and cached, and CheckChip fills the same cache. On a failed read the
    // cache is dropped so the next call reads again, and the failure goes out through Fail with
    // DEVICE_ERR_COMMAND.
    if (!m_chipInfo) {
        m_chipInfo = std::make_unique<uint8_t[]>(16);
        int result = m_comm->QXU_ReadChipInfo(m_chipInfo.get());
        if (result != 0) {
            m_chipInfo.reset();
            return Fail(DEVICE_ERR_COMMAND, "ERROR:MakeSector2-->QXU_ReadChipInfo failed,RetCode(%d)", result);
        }
    }
    idblock::Sector2Fields fields;
    std::memcpy(fields.chipInfo, m_chipInfo.get(), 16);
    // Custom offset and size come from a backup record found by FindBackupBuffer or
    // FindBackupSector3, truncated to 16 bits.
    fields.storedCustomOffset = static_cast<uint16_t>(m_sector3CustomOffset);
    fields.storedCustomSize = static_cast<uint16_t>(m_sector3CustomSize);
    idblock::make_sector2(fields, m_oldSectors[2].get(), sector);
    return true;
}

bool CQXAndroidDevice::MakeSector3(uint8_t *sector)
{
    idblock::VendorFields vendor;
    // The serial length is cast to uint8_t, so only its low byte counts.
    if (const uint8_t *sn = VendorSn)
        vendor.serial.emplace(reinterpret_cast<const char *>(sn), static_cast<uint8_t>(VendorSnLength));
    // Copies exactly field->size() bytes from a non-null source, so each vendor pointer must hold
    // at least its field's size. A null pointer leaves the field empty.
    auto take = [](const uint8_t *bytes, auto &field) {
        if (bytes) {
            field.emplace();
            std::memcpy(field->data(), bytes, field->size());
        }
    };
    take(VendorAddrA, vendor.fieldA);
    take(VendorAddrB, vendor.fieldB);
    take(VendorField15, vendor.field15);
    take(VendorUid, vendor.identifier);
    // m_backupSector3 holds the sector 3 that FindBackupBuffer or FindBackupSector3 last copied
    // from a backup record.
    idblock::Sector3Result result = idblock::make_sector3(m_oldSectors[3].get(), m_backupSector3, vendor, sector);
    // This call only ever sets m_UidWritten and never clears it.
    if (result.uidWritten)
        m_UidWritten = true;
    return result.ok;
}

// Builds the classic IDBlock into buffer. It returns 0 on success, -1 without a boot part, -2 or
// -3 when the FlashBoot entry or its data fails, -4 or -5 for FlashData, -6 and -7 for sectors 2
// and 3, and -8 when assembly fails. A data failure returns entryResult - 1, which is how -3 and
// -5 arise.
int CQXAndroidDevice::MakeIDBlockData(uint8_t *buffer)
{
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    if (!boot) {
        Log("ERROR:MakeIDBlockData-->Image is invalid");
        return -1;
    }
    struct Part {
        const char *name;
        int errorCode;
        const char *entryFailed;
        const char *dataFailed;
        int entryResult;
        std::unique_ptr<uint8_t[]> data;
        uint32_t bytes = 0;
    };
    Part parts[] = {
        {"FlashBoot", DEVICE_ERR_FLASH_BOOT, "ERROR:MakeIDBlockData-->Get LoaderCode Entry failed",
         "ERROR:MakeIDBlockData-->Get LoaderCode Data failed", -2, nullptr},
        {"FlashData", DEVICE_ERR_FLASH_DATA, "ERROR:MakeIDBlockData-->Get LoaderData Entry failed",
         "ERROR:MakeIDBlockData-->Get LoaderData Data failed", -4, nullptr},
    };
    for (Part &part : parts) {
        int index = boot->LookupEntry(ENTRY_LOADER, part.name);
        uint32_t delay = 0;
        if (index < 0 || !boot->QueryEntry(ENTRY_LOADER, index, part.bytes, delay)) {
            Fail(part.errorCode, "%s", part.entryFailed);
            return part.entryResult;
        }
        // At least one byte is allocated so a zero-size entry still gets a buffer; the copy is
        // then skipped.
        part.data = std::make_unique<uint8_t[]>(std::max<uint32_t>(part.bytes, 1));
        if (part.bytes && !boot->CopyEntryData(ENTRY_LOADER, index, part.data.get())) {
            Fail(part.errorCode, "%s", part.dataFailed);
            return part.entryResult - 1;
        }
    }
    // The sizes come from the entries themselves: a placement sized from the old IDBlock only bounds them.
    m_codeBytes = parts[0].bytes;
    m_codeSectors = idblock::unit_sectors(m_codeBytes);
    m_dataBytes = parts[1].bytes;
    m_dataSectors = idblock::unit_sectors(m_dataBytes);

    // Order matters. Sector 0 needs the sizes just set, and set_sector2_header_crcs covers sectors
    // 0, 1 and 3, so all of them must be final before that call.
    uint8_t sectors[4][kSectorBytes];
    MakeSector0(sectors[0]);
    // MakeSector1 always returns true, so its result is not checked.
    MakeSector1(sectors[1]);
    if (!MakeSector2(sectors[2])) {
        Log("ERROR:MakeIDBlockData-->MakeSector2 failed");
        return -6;
    }
    if (!MakeSector3(sectors[3])) {
        Log("ERROR:MakeIDBlockData-->MakeSector3 failed");
        return -7;
    }
    idblock::set_sector2_header_crcs(sectors[2], sectors[0], sectors[1], sectors[3]);

    idblock::ClassicParts classic;
    classic.sector0 = sectors[0];
    classic.sector1 = sectors[1];
    classic.sector2 = sectors[2];
    classic.sector3 = sectors[3];
    classic.code = parts[0].data.get();
    classic.codeBytes = m_codeBytes;
    classic.data = parts[1].data.get();
    classic.dataBytes = m_dataBytes;
    // Raw flash info goes at m_rawFlashInfoOffset, in whole sectors: the place CalcIDBCount
    // reserved after code, data and the four header sectors.
    if (!m_rawFlashInfo.empty()) {
        classic.rawInfo = m_rawFlashInfo.data();
        classic.rawInfoOffset = m_rawFlashInfoOffset;
        classic.rawInfoSectors = static_cast<uint32_t>(m_rawFlashInfo.size() / kSectorBytes);
    }
    // A false result is reported as the loader not fitting m_idbSectors, the count CalcIDBCount
    // set.
    if (!idblock::assemble_classic(classic, buffer, m_idbSectors)) {
        Log("ERROR:MakeIDBlockData-->Loader does not fit the IDBlock,sectors(%u)", m_idbSectors);
        return -8;
    }
    return 0;
}

// Builds the new-style IDBlock: FlashHead first, then every other loader entry in index order.
// Each entry is padded by append_new_entry and, when CodeRc4Off is set, scrambled on its own.
// Returns 0, -1 without a boot part, -2 or -3 for FlashHead, -4 for any later entry, and -5 when
// the result exceeds bytes; only image.size() bytes of buffer are written.
int CQXAndroidDevice::MakeNewIDBlockData(uint8_t *buffer, size_t bytes)
{
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    if (!boot) {
        Log("ERROR:MakeNewIDBlockData-->Image is invalid");
        return -1;
    }
    const int head = boot->LookupEntry(ENTRY_LOADER, "FlashHead");
    if (head < 0) {
        Fail(DEVICE_ERR_FLASH_HEAD, "ERROR:MakeNewIDBlockData-->Get FlashHead Entry failed");
        return -2;
    }
    const bool rc4 = boot->CodeRc4Off;
    std::vector<uint8_t> image;
    auto append = [&](int index) {
        uint32_t size = 0, delay = 0;
        if (!boot->QueryEntry(ENTRY_LOADER, index, size, delay))
            return false;
        std::vector<uint8_t> data(std::max<uint32_t>(size, 1));
        if (size && !boot->CopyEntryData(ENTRY_LOADER, index, data.data()))
            return false;
        // The entry's start is kept so scramble_units sees only this entry, beginning at its own
        // first byte.
        size_t start = image.size();
        idblock::append_new_entry(image, data.data(), size, false);
        // The whole padded entry is scrambled, its zero tail included.
        if (rc4)
            idblock::scramble_units(image.data() + start, image.size() - start);
        return true;
    };
    if (!append(head)) {
        Fail(DEVICE_ERR_FLASH_HEAD, "ERROR:MakeNewIDBlockData-->Get FlashHead Data failed");
        return -3;
    }
    const int count = boot->LoaderEntryCount;
    for (int i = 0; i < count; ++i) {
        if (i == head)
            continue;
        if (!append(i)) {
            Fail(DEVICE_ERR_FLASH_HEAD, "ERROR:MakeNewIDBlockData-->Get Entry%d Data failed", i + 1);
            return -4;
        }
    }
    // The size check comes before the copy, so buffer is left untouched when the entries do not
    // fit.
    if (image.size() > bytes) {
        Log("ERROR:MakeNewIDBlockData-->Entries do not fit the IDBlock,sectors(%zu)", bytes / kSectorBytes);
        return -5;
    }
    std::memcpy(buffer, image.data(), image.size());
    return 0;
}

// Always returns true, since make_spare_data reports nothing back.
bool CQXAndroidDevice::MakeSpareData(const uint8_t *sectors, uint32_t count, uint8_t *spare)
{
    idblock::make_spare_data(sectors, count, spare);
    return true;
}

// Sets m_codeBytes and m_codeSectors only on success. With no boot part the index stays -1, and
// the short-circuit keeps the null boot from being used.
bool CQXAndroidDevice::GetLoaderSize()
{
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    int index = boot ? boot->LookupEntry(ENTRY_LOADER, "FlashBoot") : -1;
    uint32_t size = 0, delay = 0;
    if (index < 0 || !boot->QueryEntry(ENTRY_LOADER, index, size, delay))
        return false;
    m_codeBytes = size;
    m_codeSectors = idblock::unit_sectors(size);
    return true;
}

// Works like GetLoaderSize for the FlashData entry, updating m_dataBytes and m_dataSectors only on
// success.
bool CQXAndroidDevice::GetLoaderDataSize()
{
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    int index = boot ? boot->LookupEntry(ENTRY_LOADER, "FlashData") : -1;
    uint32_t size = 0, delay = 0;
    if (index < 0 || !boot->QueryEntry(ENTRY_LOADER, index, size, delay))
        return false;
    m_dataBytes = size;
    m_dataSectors = idblock::unit_sectors(size);
    return true;
}

bool CQXAndroidDevice::GetLoaderHeadSize()
{
    CQXBoot *boot = m_image ? m_image->Boot() : nullptr;
    if (!boot)
        return false;
    if (boot->LookupEntry(ENTRY_LOADER, "FlashHead") < 0) {
        Log("ERROR:GetLoaderHeadSize-->no found flashhead entry");
        return false;
    }
    // Sums the sectors of every loader entry, FlashHead included, since MakeNewIDBlockData writes
    // all of them. After a failed query m_headSectors keeps the partial sum.
    m_headSectors = 0;
    const int count = boot->LoaderEntryCount;
    for (int i = 0; i < count; ++i) {
        uint32_t size = 0, delay = 0;
        if (!boot->QueryEntry(ENTRY_LOADER, i, size, delay)) {
            Log("ERROR:GetLoaderHeadSize-->failed to get NO%d entry", i + 1);
            return false;
        }
        m_headSectors += idblock::unit_sectors(size);
    }
    return true;
}

// Sets m_idbSectors and m_idbBlocksPerCopy from one of three sources: the new-style entries, the
// classic FlashBoot and FlashData entries, or the old IDBlock header when fromImage is false.
// m_idbSectorsPerBlock comes from GetFlashInfo, which must have run first.
bool CQXAndroidDevice::CalcIDBCount(bool fromImage)
{
    m_idbSectorsPerBlock = m_flashInfo.idbSectorsPerBlock;
    if (fromImage && m_NewIdb) {
        if (!GetLoaderHeadSize())
            return Fail(DEVICE_ERR_FLASH_HEAD, "ERROR:CalcIDBCount-->GetLoaderHeadSize failed");
        m_idbSectors = m_headSectors;
        // An image whose entries total zero sectors ends here with zero blocks per copy, before
        // the zero-per-block check.
        if (m_idbSectors == 0) {
            m_idbBlocksPerCopy = 0;
            return true;
        }
    } else if (fromImage) {
        if (!GetLoaderSize())
            return Fail(DEVICE_ERR_FLASH_BOOT, "ERROR:CalcIDBCount-->GetLoaderSize failed");
        if (!GetLoaderDataSize())
            return Fail(DEVICE_ERR_FLASH_DATA, "ERROR:CalcIDBCount-->GetLoaderDataSize failed");
        // Four header sectors precede code and data: 10 code and 3 data sectors give 17.
        m_idbSectors = m_dataSectors + m_codeSectors + 4;
        if (!m_rawFlashInfo.empty()) {
            m_rawFlashInfoOffset = m_idbSectors;
            const uint32_t length = static_cast<uint32_t>(m_rawFlashInfo.size() / kSectorBytes);
            // Raw info starts at the end and is rounded up to a multiple of 4 sectors. With 1 raw
            // sector the offset is 17 and the total becomes 21; 5 raw sectors would add 8.
            m_idbSectors += ((length - 1) / 4 + 1) * 4;
        }
    } else {
        // Needs the old sectors stored by GetOldIDBData or GetOldSectorData; old_idblock_size
        // reads the sizes from sectors 0 and 1.
        if (!m_oldSectors[0]) {
            Log("ERROR:CalcIDBCount-->No found old idb data");
            return false;
        }
        idblock::OldSize old = idblock::old_idblock_size(m_oldSectors[0].get(), m_oldSectors[1].get());
        m_dataSectors = old.dataSectors;
        m_codeSectors = old.codeSectors;
        m_rawFlashInfoOffset = old.rawInfoOffset;
        m_idbSectors = old.idbSectors;
    }
    if (m_idbSectorsPerBlock == 0) {
        Log("ERROR:CalcIDBCount-->IDB sectors per block is zero");
        return false;
    }
    // Ceiling division: 21 sectors at 16 per block give (20 / 16) + 1 = 2 blocks per copy.
    m_idbBlocksPerCopy = static_cast<uint16_t>((m_idbSectors - 1) / m_idbSectorsPerBlock + 1);
    return true;
}

// Reads count sectors from the IDB area, which fills only the first idbSectorsPerBlock sectors of
// each block, skipping the rest of each block. Take 256 sectors per block, 128 used, firstSector
// 888, count 20 and chunk 16: block 3 has 8 sectors left, read at 888. Block 4 then starts with
// 128 left, and the other 12 sectors are read at 1024.
int CQXAndroidDevice::ReadMutilSector(uint32_t firstSector, uint32_t count, uint8_t *buffer)
{
    const uint32_t chunk = paged_chip(m_DeviceType) ? kPagedReadChunk : kReadChunk;
    const uint32_t blockSectors = m_flashInfo.blockSectors;
    const uint32_t used = m_flashInfo.idbSectorsPerBlock;
    // Zero geometry is rejected before any division, and so is a start in the unused tail of a
    // block.
    if (blockSectors == 0 || used == 0 || firstSector % blockSectors >= used) {
        Log("ERROR:ReadMutilSector-->sector(%u) outside the IDB area", firstSector);
        return ERR_OUT_OF_RANGE;
    }
    uint32_t block = firstSector / blockSectors;
    uint32_t left = used - firstSector % blockSectors;
    while (count > 0) {
        uint32_t n = std::min({count, chunk, left});
        int result = m_comm->QXU_ReadSector(block * blockSectors + used - left, n, buffer);
        if (result != 0) {
            Fail(DEVICE_ERR_COMMAND, "ERROR:ReadMutilSector-->QXU_ReadSector failed,RetCode(%d)", result);
            return result;
        }
        // Each sector takes kNandSectorBytes in buffer, so buffer must hold count times that many
        // bytes.
        buffer += static_cast<size_t>(n) * kNandSectorBytes;
        count -= n;
        left -= n;
        if (left == 0) {
            ++block;
            left = used;
        }
    }
    return 0;
}

// Reads up to five copies from m_idbBlocks. The first readable copy fills buffer; each later copy
// is read into scratch and compared with the held copy. A match returns at once; a mismatch makes
// the later copy the held one. Example: copy 0 is read, copy 1 differs, copy 2 equals copy 1, so
// buffer ends with copy 1's bytes. With no match the last readable copy is kept and true is still
// returned; false comes only when no copy reads.
bool CQXAndroidDevice::GetIDBData(int copies, uint8_t *buffer, uint32_t sectors)
{
    const size_t bytes = static_cast<size_t>(sectors) * kNandSectorBytes;
    const uint32_t blockSectors = m_flashInfo.blockSectors;
    copies = std::min(copies, 5);
    int held = -1;
    int i = 0;
    for (; i < copies && held < 0; ++i) {
        int result = ReadMutilSector(m_idbBlocks[i] * blockSectors, sectors, buffer);
        if (result != 0)
            Log("ERROR:GetIDBData-->QXU_ReadSector failed,RetCode(%d)", result);
        else
            held = i;
    }
    if (held < 0)
        return false;
    std::vector<uint8_t> scratch(bytes);
    for (; i < copies; ++i) {
        int result = ReadMutilSector(m_idbBlocks[i] * blockSectors, sectors, scratch.data());
        if (result != 0) {
            Log("ERROR:GetIDBData-->QXU_ReadSector failed,RetCode(%d)", result);
            continue;
        }
        bool equal = true;
        if (paged_chip(m_DeviceType)) {
            // Paged chips compare the first kPageBytes of each four-sector stride and kSectorBytes
            // of each tail sector. Other chips compare kSectorBytes of each wire sector. Bytes
            // beyond those in a stride are not compared.
            const uint32_t pages = sectors / 4, tail = sectors % 4;
            for (uint32_t p = 0; equal && p < pages; ++p)
                equal = std::memcmp(buffer + p * kPageWireBytes, scratch.data() + p * kPageWireBytes, kPageBytes) == 0;
            if (equal && tail)
                equal = std::memcmp(buffer + pages * kPageWireBytes, scratch.data() + pages * kPageWireBytes,
                                    tail * kSectorBytes) == 0;
        } else {
            for (uint32_t s = 0; equal && s < sectors; ++s)
                equal = std::memcmp(buffer + s * kNandSectorBytes, scratch.data() + s * kNandSectorBytes, kSectorBytes) == 0;
        }
        if (equal)
            return true;
        Log("ERROR:GetIDBData-->memcmp failed,src(%d),Dst(%d)", held, i);
        std::memcpy(buffer, scratch.data(), bytes);
        held = i;
    }
    return true;
}

// Needs m_idbFound set by GetOldIDBData. Fetches the first four sectors through GetWriteBackData
// and keeps kSectorBytes of each. Sectors 0, 2 and 3 are descrambled, while sector 1 stays as
// stored, as is_idblock_head expects.
bool CQXAndroidDevice::GetOldSectorData()
{
    if (m_idbFound < 1)
        return false;
    uint8_t sectors[4 * kNandSectorBytes];
    if (!GetWriteBackData(m_idbFound, sectors)) {
        Log("ERROR:GetOldSectorData-->GetWriteBackData failed");
        return false;
    }
    for (int n = 0; n < 4; ++n) {
        uint8_t *old = OldSectorBuffer(n);
        std::memcpy(old, sectors + n * kNandSectorBytes, kSectorBytes);
        if (n != 1)
            Rc4Scramble(old, kSectorBytes);
    }
    return true;
}

// Probes every place in kOldIdbLbas and counts IDBlock heads in m_idbFound; the last match's four
// sectors become the old sectors. A read error returns false at once with the count so far.
// Finding none returns true and leaves the old sectors as they were.
bool CQXAndroidDevice::GetOldIDBData()
{
    m_idbFound = 0;
    uint8_t sectors[4 * kSectorBytes];
    uint8_t found[4 * kSectorBytes];
    const uint64_t storageSectors = m_flashInfo.flashSize;
    for (uint32_t lba : kOldIdbLbas) {
        // A small storage (1-2 MiB SPI NOR) ends before the later places: nothing can be there.
        if (storageSectors != 0 && uint64_t(lba) + 4 > storageSectors)
            continue;
        int result = m_comm->QXU_ReadLBA(lba, 4, sectors);
        if (result != 0) {
            Log("ERROR:GetOldIDBData-->QXU_ReadLBA failed,err(%d)", result);
            return false;
        }
        if (is_idblock_head(sectors, sectors + kSectorBytes)) {
            ++m_idbFound;
            std::memcpy(found, sectors, sizeof(found));
        }
    }
    if (m_idbFound == 0)
        return true;
    for (int n = 0; n < 4; ++n) {
        uint8_t *old = OldSectorBuffer(n);
        std::memcpy(old, found + n * kSectorBytes, kSectorBytes);
        if (n != 1)
            Rc4Scramble(old, kSectorBytes);
    }
    return true;
}

// The first block whose record reads and parses wins, even when its CRC fails, which is only
// logged. Read errors and records without the tag move on to the next block. Returns false when
// blocks 5 to 9 yield nothing.
bool CQXAndroidDevice::FindBackupBuffer()
{
    uint8_t record[2 * kNandSectorBytes];
    for (uint32_t block = kFirstBackupBlock; block <= kLastBackupBlock; ++block) {
        int result = m_comm->QXU_ReadSector(block * m_flashInfo.blockSectors, 2, record);
        if (result != 0) {
            Log("ERROR:FindBackupBuffer-->QXU_ReadSector failed,RetCode(%d)", result);
            continue;
        }
        auto backup = idblock::parse_backup_record(record, record + kNandSectorBytes);
        if (!backup) {
            Log("INFO:FindBackupBuffer-->No Found Tag");
            continue;
        }
        if (backup->crcMismatch)
            Log("ERROR:FindBackupBuffer-->Check Crc Failed");
        std::memcpy(m_backupSector3, backup->sector3, kSectorBytes);
        m_backupSector3Crc = backup->crc;
        // Comparing 4 bytes includes the string's terminating NUL, so the custom offset and size
        // are taken only from records starting with "CRC" and a zero byte.
        if (std::memcmp(record, "CRC", 4) == 0) {
            m_sector3CustomOffset = backup->customOffset;
            m_sector3CustomSize = backup->customSize;
        }
        return true;
    }
    return false;
}

// A missing tag returns true and changes nothing, since only the read itself counts as failure. A
// CRC mismatch is logged and the record is used anyway.
bool CQXAndroidDevice::FindBackupSector3()
{
    uint8_t record[2 * kSectorBytes];
    int result = m_comm->QXU_ReadLBA(kBackupLba, 2, record);
    if (result != 0) {
        Log("ERROR:FindBackupSector3-->QXU_ReadLBA failed,RetCode(%d)", result);
        return false;
    }
    if (std::memcmp(record, "CRC", 4) != 0) {
        Log("INFO:FindBackupSector3-->No Found");
        return true;
    }
    auto backup = idblock::parse_backup_record(record, record + kSectorBytes);
    if (backup->crcMismatch)
        Log("ERROR:FindBackupSector3-->Check Crc Failed");
    std::memcpy(m_backupSector3, backup->sector3, kSectorBytes);
    m_backupSector3Crc = backup->crc;
    m_sector3CustomOffset = backup->customOffset;
    m_sector3CustomSize = backup->customSize;
    return true;
}
