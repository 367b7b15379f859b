// A loader held in memory: verification, header values and entry access.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Property.hpp"
#include "QXTypes.hpp"
#include "image/FirmwareLayout.hpp"

class CQXBoot {
public:
    // Takes ownership of the loader bytes.
    CQXBoot(std::unique_ptr<uint8_t[]> data, uint32_t length);
    ~CQXBoot() = default;
    CQXBoot(const CQXBoot &) = delete;
    CQXBoot &operator=(const CQXBoot &) = delete;

    // Valid only after ParseHeader returned 0.
    property<CQXBoot, bool, 1> NoBootCrc;
    property<CQXBoot, bool, 1> BootRc4Off;
    property<CQXBoot, bool, 1> CodeRc4Off;
    property<CQXBoot, bool, 1> Signed;
    property<CQXBoot, uint32_t, 1> Version;
    property<CQXBoot, uint32_t, 1> MergeVersion;
    property<CQXBoot, STRUCT_QXTIME, 1> ReleaseTime;
    property<CQXBoot, ENUM_QXDEVICE_TYPE, 1> ChipType;
    property<CQXBoot, uint8_t, 1> Entry471Count;
    property<CQXBoot, uint8_t, 1> Entry472Count;
    property<CQXBoot, uint8_t, 1> LoaderEntryCount;

    // 0 success; -1 no data; -2 CRC mismatch; -3 unrecognised tag (or too short for a header);
    // -4 "LDR " loader whose merge version is above 0x01000000.
    int ParseHeader();
    // Entry operations refuse an unknown kind, an index out of range, and records or data that lie
    // outside the loader bytes.
    bool QueryEntry(int kind, int index, uint32_t &size, uint32_t &delay);
    bool CopyEntryData(int kind, int index, void *destination);
    bool ReadEntryName(int kind, int index, char *destination20);
    int LookupEntry(int kind, const char *name);

    const uint8_t *Data() const { return m_data.get(); }
    uint32_t Length() const { return m_length; }
    uint32_t TrailerCrc() const { return m_trailerCrc; }

private:
    bool GetNoBootCrc() { return m_header.noCrcFlag != 0; }
    bool GetBootRc4Off() { return m_header.bootRc4Flag != 0; }
    bool GetCodeRc4Off() { return m_header.codeRc4Flag != 0; }
    bool GetSigned() { return m_header.signFlag == 'S'; }
    uint32_t GetVersion() { return m_header.version; }
    uint32_t GetMergeVersion() { return m_header.mergeVersion; }
    STRUCT_QXTIME GetReleaseTime() { return m_header.releaseTime; }
    ENUM_QXDEVICE_TYPE GetChipType() { return m_header.chipType; }
    uint8_t GetEntry471Count() { return m_header.entry471Count; }
    uint8_t GetEntry472Count() { return m_header.entry472Count; }
    uint8_t GetLoaderEntryCount() { return m_header.loaderEntryCount; }

    // The record of an entry, checked to lie inside the loader bytes with its data; false otherwise.
    bool LocateEntry(int kind, int index, STRUCT_LOADER_ENTRY &record);

    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length;
    bool m_parsed = false;
    STRUCT_LOADER_HEADER m_header{};
    uint32_t m_trailerCrc = 0;
};

// True when the file's first 102 bytes can be read and begin with "BOOT" or "LDR ".
bool is_update_loader(const char *path);
