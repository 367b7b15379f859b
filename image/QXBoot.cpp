/*
 * Wraps one loader's bytes in memory: ParseHeader must run first, checking the trailing CRC and
 * then the tag before copying the header into m_header, which the read-only properties wired in
 * the constructor expose. Every entry operation goes through LocateEntry, which picks the table of
 * the requested kind, bounds-checks the record and its data against the loader length, and copies
 * the record out. is_update_loader is a separate file probe that looks only at the tag.
 */
#include "image/QXBoot.hpp"

#include <cstring>
#include <strings.h>

#include "image/Checksum.hpp"
#include "image/ImageProbes.hpp"

CQXBoot::CQXBoot(std::unique_ptr<uint8_t[]> data, uint32_t length) : m_data(std::move(data)), m_length(length)
{
    if (!m_data)
        m_length = 0;
    // Each property gets this object and a getter over m_header, which stays zero-filled until a
    // parse succeeds.
    NoBootCrc.setContainer(this);
    NoBootCrc.getter(&CQXBoot::GetNoBootCrc);
    BootRc4Off.setContainer(this);
    BootRc4Off.getter(&CQXBoot::GetBootRc4Off);
    CodeRc4Off.setContainer(this);
    CodeRc4Off.getter(&CQXBoot::GetCodeRc4Off);
    Signed.setContainer(this);
    Signed.getter(&CQXBoot::GetSigned);
    Version.setContainer(this);
    Version.getter(&CQXBoot::GetVersion);
    MergeVersion.setContainer(this);
    MergeVersion.getter(&CQXBoot::GetMergeVersion);
    ReleaseTime.setContainer(this);
    ReleaseTime.getter(&CQXBoot::GetReleaseTime);
    ChipType.setContainer(this);
    ChipType.getter(&CQXBoot::GetChipType);
    Entry471Count.setContainer(this);
    Entry471Count.getter(&CQXBoot::GetEntry471Count);
    Entry472Count.setContainer(this);
    Entry472Count.getter(&CQXBoot::GetEntry472Count);
    LoaderEntryCount.setContainer(this);
    LoaderEntryCount.getter(&CQXBoot::GetLoaderEntryCount);
}

int CQXBoot::ParseHeader()
{
    // Cleared first so a failed parse also refuses entry access, even though m_header keeps any
    // earlier values.
    m_parsed = false;
    if (!m_data || m_length == 0)
        return -1;
    if (m_length < LOADER_CRC_BYTES)
        return -2;
    // The last four bytes hold the CRC of everything before them; e.g. a 1000-byte loader is
    // checked over bytes 0..995 against bytes 996..999. The CRC is checked before the tag, so
    // damaged or foreign data usually reports -2.
    uint32_t body = m_length - LOADER_CRC_BYTES;
    uint32_t stored;
    std::memcpy(&stored, m_data.get() + body, sizeof(stored));
    if (Crc32Boot(m_data.get(), body) != stored)
        return -2;
    // A body too short for the header cannot carry a valid tag.
    if (body < sizeof(STRUCT_LOADER_HEADER))
        return -3;
    STRUCT_LOADER_HEADER header;
    std::memcpy(&header, m_data.get(), sizeof(header));
    if (std::memcmp(header.tag, "LDR ", 4) == 0) {
        if (header.mergeVersion > LOADER_MAX_MERGE_VERSION)
            return -4;
    } else if (std::memcmp(header.tag, "BOOT", 4) != 0) {
        return -3;
    }
    m_header = header;
    m_trailerCrc = stored;
    m_parsed = true;
    return 0;
}

bool CQXBoot::LocateEntry(int kind, int index, STRUCT_LOADER_ENTRY &record)
{
    if (!m_parsed || index < 0)
        return false;
    uint32_t count, tableOffset, recordSize;
    switch (kind) {
    case ENTRY_471:
        count = m_header.entry471Count, tableOffset = m_header.entry471Offset, recordSize = m_header.entry471Size;
        break;
    case ENTRY_472:
        count = m_header.entry472Count, tableOffset = m_header.entry472Offset, recordSize = m_header.entry472Size;
        break;
    case ENTRY_LOADER:
        count = m_header.loaderEntryCount, tableOffset = m_header.loaderEntryOffset,
        recordSize = m_header.loaderEntrySize;
        break;
    default:
        return false;
    }
    if (static_cast<uint32_t>(index) >= count)
        return false;
    // Computed in 64 bits so large header values cannot wrap past the bounds check; e.g. offset
    // 100, record size 57 and index 2 put the record at 214, which needs at least 271 loader
    // bytes.
    uint64_t recordAt = uint64_t(tableOffset) + uint64_t(recordSize) * uint32_t(index);
    if (recordAt + sizeof(STRUCT_LOADER_ENTRY) > m_length)
        return false;
    std::memcpy(&record, m_data.get() + recordAt, sizeof(record));
    // The entry's data must also lie wholly inside the loader, so CopyEntryData can copy dataSize
    // bytes without further checks.
    if (uint64_t(record.dataOffset) + record.dataSize > m_length)
        return false;
    return true;
}

bool CQXBoot::QueryEntry(int kind, int index, uint32_t &size, uint32_t &delay)
{
    STRUCT_LOADER_ENTRY record;
    if (!LocateEntry(kind, index, record))
        return false;
    size = record.dataSize;
    delay = record.delayMs;
    return true;
}

bool CQXBoot::CopyEntryData(int kind, int index, void *destination)
{
    STRUCT_LOADER_ENTRY record;
    if (!LocateEntry(kind, index, record))
        return false;
    if (record.dataSize > 0)
        std::memcpy(destination, m_data.get() + record.dataOffset, record.dataSize);
    return true;
}

bool CQXBoot::ReadEntryName(int kind, int index, char *destination20)
{
    STRUCT_LOADER_ENTRY record;
    if (!LocateEntry(kind, index, record))
        return false;
    if (destination20) {
        // Takes the low byte of each UTF-16 unit and forces a terminator at position 19, so at
        // most 19 characters survive.
        for (int i = 0; i < 20; ++i)
            destination20[i] = static_cast<char>(record.name[i] & 0xFF);
        destination20[19] = 0;
    }
    return true;
}

int CQXBoot::LookupEntry(int kind, const char *name)
{
    if (!name)
        return -1;
    int count;
    switch (kind) {
    case ENTRY_471: count = m_header.entry471Count; break;
    case ENTRY_472: count = m_header.entry472Count; break;
    case ENTRY_LOADER: count = m_header.loaderEntryCount; break;
    default: return -1;
    }
    char entryName[20];
    // Indices whose record cannot be read are skipped rather than ending the search; the first
    // case-insensitive match wins.
    for (int i = 0; i < count; ++i)
        if (ReadEntryName(kind, i, entryName) && strcasecmp(entryName, name) == 0)
            return i;
    return -1;
}

bool is_update_loader(const char *path)
{
    uint8_t prefix[LOADER_PROBE_BYTES];
    if (!read_file_prefix("is_update_loader", path, prefix, sizeof(prefix)))
        return false;
    return std::memcmp(prefix, "BOOT", 4) == 0 || std::memcmp(prefix, "LDR ", 4) == 0;
}
