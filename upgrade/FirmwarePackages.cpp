// What UF and VF share about firmware files: loading a package or the packages of a multi-storage file,
// showing the identity of the first, and choosing the packages that fit the board's storage.
#include "upgrade/FirmwarePackages.hpp"

#include <cstdio>
#include <string>

#include "QXConstants.hpp"
#include "base/ScopedFile.hpp"
#include "base/Storage.hpp"
#include "comm/DeviceStorage.hpp"
#include "comm/QXComm.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "image/ImageProbes.hpp"
#include "image/StorageFirmware.hpp"
#include "log/QXLog.hpp"

namespace {

// Formats a release time as year-month-day hour:minute:second with zero-padded fields; snprintf
// cuts anything past 31 characters.
std::string time_text(const STRUCT_QXTIME &time)
{
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", time.usYear, time.ucMonth, time.ucDay, time.ucHour,
             time.ucMinute, time.ucSecond);
    return text;
}

}  // namespace

// A type found in QX_CHIP_FAMILY_ROWS gets the row's name. Any other type is spelled from its own
// bytes, most significant first. For example, a type packed as 'A','B',0,0 with prefix "X" yields
// "XAB".
std::string family_name(ENUM_QXDEVICE_TYPE chipType, const char *unknownPrefix)
{
    for (const auto &row : QX_CHIP_FAMILY_ROWS)
        if (row.deviceType == chipType)
            return row.name;
    std::string name = unknownPrefix;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((chipType >> shift) & 0xFF);
        // The first zero byte ends the name, so lower bytes after it are never read, even if they
        // are non-zero.
        if (c == '\0')
            break;
        name += c;
    }
    return name;
}

void print_identity(CQXImage &image)
{
    uint32_t version = image.Version;
    char versionText[32];
    // The top byte, the next byte and the low 16 bits are printed in hex, so 0x01020003 prints
    // 1.2.03 and 0x0102ABCD prints 1.2.abcd.
    snprintf(versionText, sizeof(versionText), "%x.%x.%02x", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
             version & 0xFFFF);
    out_printf("Support Type:%s\t", family_name(image.ChipType, "").c_str());
    out_printf("FW Ver:%s\t", versionText);
    out_printf("FW Time:%s\r\n", time_text(image.ReleaseTime).c_str());
    // Boot() is dereferenced without a check, so every image passed here must carry a loader.
    CQXBoot &boot = *image.Boot();
    uint32_t loaderVersion = boot.Version;
    char loaderText[16];
    // Bits 8-15 and bits 0-7 are printed in decimal: 0x0203 prints 2.03.
    snprintf(loaderText, sizeof(loaderText), "%u.%02u", (loaderVersion >> 8) & 0xFF, loaderVersion & 0xFF);
    out_printf("Loader ver:%s\t", loaderText);
    out_printf("Loader Time:%s\r\n", time_text(boot.ReleaseTime).c_str());
}

// A plain package becomes a one-entry list. A storage firmware file is split by its storage table
// into one image per entry, with nullptr for each divider. File, seek and table failures return 0
// and add nothing. An entry outside the file also returns 0, but with the list cleared. Only a
// failed image open returns a non-zero code. Callers must therefore test the list, not the return
// value.
int load_packages(const char *handler, const char *path, PackageList &packages, bool checkMd5)
{
    int errorCode = 0;
    if (!is_storage_firmware(path)) {
        auto image = std::make_unique<CQXImage>();
        int result = image->Open(path, checkMd5, -1, -1);
        if (result != 0) {
            QX_LOG("Error:%s->Fail to create image object,ret=%d!", handler, result);
            // The image's ErrorCode is returned, not result, and the list is left as it was.
            return image->ErrorCode;
        }
        packages.push_back(std::move(image));
        return 0;
    }
    STRUCT_STORAGE_TABLE table;
    uint64_t fileSize = 0;
    {
        ScopedFile file(fopen(path, "rb"));
        if (!file)
            return 0;
        if (fseeko(file.get(), 0, SEEK_END) != 0)
            return 0;
        // ftello after the seek to the end gives the size that bounds every entry below.
        fileSize = static_cast<uint64_t>(ftello(file.get()));
        if (read_storage_table(file.get(), fileSize, table) != STORAGE_TABLE_OK)
            return 0;
    }
    for (const STRUCT_STORAGE_ENTRY &entry : table.entries) {
        if (entry.IsDivider()) {
            packages.push_back(nullptr);
            continue;
        }
        // Offset is checked first, and size is then compared with the room left, so offset + size
        // is never computed and cannot overflow. In a 100-byte file, offset 90 with size 20 fails
        // because 20 > 10.
        if (entry.offset > fileSize || entry.size > fileSize - entry.offset) {
            QX_LOG("Error:%s->%s data is out of file!", handler, entry.name.c_str());
            packages.clear();
            return 0;
        }
        auto image = std::make_unique<CQXImage>();
        int result = image->Open(path, checkMd5, static_cast<long long>(entry.offset), static_cast<long long>(entry.size));
        if (result != 0) {
            errorCode = image->ErrorCode;
            QX_LOG("Error:%s->Fail to create image object,ret=%d!", handler, result);
            packages.clear();
            return errorCode;
        }
        // Only tables whose entry size is that of STRUCT_STORAGE_ENTRY_RECORD give the image a
        // storage code; other tables leave Storage as Open set it.
        if (table.entrySize == sizeof(STRUCT_STORAGE_ENTRY_RECORD))
            image->Storage = entry.storage;
        packages.push_back(std::move(image));
    }
    // A file that begins with a divider has no package to show or to take its chip type from.
    if (!packages.empty() && !packages.front())
        packages.clear();
    return 0;
}

namespace {

// ESC[1A moves the cursor up one line and ESC[2K erases that whole line, so the line printed
// before is removed ahead of a banner.
void clear_line_above()
{
    out_printf("%c[%dA", 27, 1);
    out_printf("%c[2K", 27);
}

}  // namespace

bool choose_package_group(const std::vector<std::optional<uint32_t>> &entries,
                          const std::function<bool(uint32_t &mask)> &boardStorage, std::vector<size_t> &chosen)
{
    // mask stays 0 until the first package that names a storage, when boardStorage fills it.
    uint32_t mask = 0;
    bool groupStart = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A divider ends the walk once something is chosen; otherwise it opens a new group.
        if (!entries[i]) {
            if (!chosen.empty())
                break;
            groupStart = true;
            continue;
        }
        const uint32_t storage = *entries[i];
        // A storage-0 package is taken alone, ending the walk, only while nothing is chosen;
        // inside a chosen group it is skipped.
        if (storage == 0) {
            if (chosen.empty()) {
                chosen.push_back(i);
                break;
            }
            continue;
        }
        if (mask == 0 && !boardStorage(mask))
            return false;
        // Only a group's first package is matched against the board, and the rest of the group
        // follows it. Take entries {1, 2, nullopt, 4} with mask 4. Entry 0 misses. Entry 1 is
        // passed over because its group did not start chosen. The divider reopens a group, and
        // entry 3 matches, giving chosen = {3}.
        if (groupStart) {
            if (storage & mask)
                chosen.push_back(i);
            groupStart = false;
        } else if (!chosen.empty()) {
            chosen.push_back(i);
        }
    }
    return true;
}

bool select_packages(const char *handler, PackageList &packages, CQXComm &comm, std::vector<CQXImage *> &selected)
{
    // A single package is taken as it is, without asking the board for its storage.
    if (packages.size() == 1) {
        selected.push_back(packages.front().get());
        return true;
    }
    std::vector<std::optional<uint32_t>> entries;
    for (const auto &slot : packages)
        entries.push_back(slot ? std::optional<uint32_t>(static_cast<uint32_t>(slot->Storage)) : std::nullopt);
    uint32_t mask = 0;
    std::vector<size_t> chosen;
    // The callback reads the board's storage through get_device_storage and keeps the mask for the
    // banner and retargeting below.
    const bool asked = choose_package_group(entries, [&](uint32_t &board) {
        unsigned char capability[64] = {};
        if (!get_device_storage(comm, capability, board))
            return false;
        mask = board;
        return true;
    }, chosen);
    if (!asked) {
        QX_LOG("Error:%s->Fail to get device storage", handler);
        clear_line_above();
        print_error_banner("Failed to get storage from device");
        return false;
    }
    for (size_t index : chosen)
        selected.push_back(packages[index].get());
    // An empty choice means no group fit the board; the banner names the board's storage taken
    // from mask.
    if (selected.empty()) {
        clear_line_above();
        char text[128];
        snprintf(text, sizeof(text), "Failed to get %s update in the firmware", storage_code_to_name(mask).c_str());
        print_error_banner(text);
        return false;
    }
    // A lone chosen package for a particular storage is retargeted to the board's whole mask. For
    // example, Storage 0x1 on a board reporting 0x3 becomes 0x3.
    if (selected.size() == 1 && selected.front()->Storage != 0 && selected.front()->Storage != mask && mask != 0)
        selected.front()->Storage = mask;
    return true;
}

