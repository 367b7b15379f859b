// Writers for loader files, firmware packages and multi-storage files, in exactly the layouts the
// readers in image/ accept. Used by zentool-pack, the tests and the demo.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

namespace zenpack {

// ---- Loader files ------------------------------------------------------------------------------
struct LoaderEntrySpec {
    int kind = 0;                // ENTRY_471, ENTRY_472 or ENTRY_LOADER
    std::string name;            // at most 19 characters
    std::vector<uint8_t> data;   // plain data; stored scrambled or not as the flags below declare
    uint32_t delayMs = 0;
};

struct LoaderSpec {
    std::string tag = "BOOT";    // "BOOT" or "LDR "
    uint32_t version = 0;
    uint32_t mergeVersion = 0;
    STRUCT_QXTIME releaseTime{};
    uint32_t chipType = 0;
    bool isSigned = false;
    bool codeRc4Off = false;     // loader entries stored plain (else scrambled in 512-byte pieces)
    bool bootRc4Off = false;     // 471/472 entries stored plain (else scrambled whole)
    bool noBootCrc = false;
    std::vector<LoaderEntrySpec> entries;
};

// Builds the loader bytes, CRC trailer included. False with a message when the description cannot be written.
bool build_loader(const LoaderSpec &spec, std::vector<uint8_t> &out, std::string &error);

// ---- Firmware packages ---------------------------------------------------------------------------
struct ItemSpec {
    std::string partition;       // partition name, at most 31 characters; "parameter" is wrapped as PARM
    std::string fileName;        // stored file name, at most 49 characters
    uint32_t flashAddress = 0xFFFFFFFF;  // sectors; 0xFFFFFFFF = not written to a partition
    uint32_t partitionSize = 0;  // sectors; 0xFFFFFFFF = to the end of the storage
    std::string sourcePath;      // data from this file, or from `data` when empty
    std::vector<uint8_t> data;
    uint64_t leadingZeros = 0;   // zero bytes (written as a hole) before the data, part of the item
    uint64_t gapBefore = 0;      // zero bytes (a hole) before the item, outside every item
};

struct FirmwareSpec {
    uint32_t version = 0;
    uint32_t version2 = 0;
    STRUCT_QXTIME releaseTime{};
    uint32_t chipType = 0;
    uint32_t osType = 0;
    uint16_t headerWord53 = 0;
    uint32_t storage = 0;
    std::vector<uint8_t> loader;       // a complete loader file
    std::vector<ItemSpec> items;
    std::vector<uint8_t> extension;    // non-empty (64..512 bytes): a signed package
    std::string givenDigest;           // non-empty: the package's MD5 text, taken as given and not computed
                                       // (a package of many GiB is written in the time of its data)
    uint32_t countExtension = 0;       // items counted in the "Uf" extension instead of the count field
};

// Streams the package to `path` in constant memory; holes are left unwritten (sparse file).
bool build_firmware(const FirmwareSpec &spec, const std::string &path, std::string &error);

// ---- Multi-storage files -------------------------------------------------------------------------
struct StorageEntrySpec {
    enum Kind { PACKAGE, DIVIDER, LINK } kind = PACKAGE;
    uint32_t storage = 0;
    std::string name;            // at most 31 characters; for LINK, the name of the package entry it shares
    std::string packagePath;     // PACKAGE only
};

bool build_storage_firmware(const std::vector<StorageEntrySpec> &entries, const std::string &path, std::string &error);

// ---- Helpers shared with the command line ----------------------------------------------------------
// Chip type from a tag of up to four characters as SFI shows it ("ZT01"), or from a number.
bool parse_chip_type(const std::string &text, uint32_t &chip);
// "YYYY-MM-DD HH:MM:SS" (a "T" may separate date and time).
bool parse_release_time(const std::string &text, STRUCT_QXTIME &time);
STRUCT_QXTIME current_release_time();

}  // namespace zenpack
