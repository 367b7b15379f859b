/*
 * Checks a package description already gathered in a CheckReport against a board running its
 * loader. It reads the board's flash size, page size, chip code and storage, then checks chip
 * codes, whether each region fits the flash, and UBI page sizes, and can also run UF's own
 * pre-write placement check through a device object. For a multi-storage file, it picks the
 * packages UF would run for the board's storage with choose_package_group. Each finding goes into
 * the report as ok, warning or error under a topic such as "board" or "placement".
 */
#include "upgrade/BoardCheck.hpp"

#include <cstring>
#include <vector>

#include "base/ByteOrder.hpp"
#include "base/Storage.hpp"
#include "comm/DeviceStorage.hpp"
#include "base/Config.hpp"
#include "base/TextUtil.hpp"
#include "comm/QXUsbComm.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "device/QXDevice.hpp"
#include "log/QXLog.hpp"
#include "partition/ParameterFile.hpp"
#include "upgrade/FirmwarePackages.hpp"

namespace {

// Filled by read_board; only flashSectors, pageBytes, chipCode, storage and first4Access are used
// by the checks.
struct BoardFacts {
    uint32_t flashSectors = 0;
    uint32_t pageBytes = 0;
    uint32_t chipCode = 0;
    uint32_t storage = 0;  // 0: the board does not say
    bool first4Access = false;  // a parameter layout starts 4 MiB in
};

// Every argument is widened to unsigned long long, so patterns may use only %ll conversions. Text
// beyond 255 characters is cut off.
std::string format(const char *pattern, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0)
{
    char text[256];
    snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// A package without a label gets no prefix, so a single-package file's messages stay short.
std::string named(const PackageFacts &package)
{
    return package.label.empty() ? std::string() : "package " + package.label + ": ";
}

bool read_board(CQXComm &comm, BoardFacts &board, CheckReport &report)
{
    uint8_t info[512] = {};
    if (int result = comm.QXU_ReadFlashInfo(info); result != 0) {
        QX_LOG("Error:%s->Fail to read flashinfo,err=%d", "check_against_board", result);
        report.error("board", "cannot read the board's flash information");
        return false;
    }
    // The flash size in sectors is the first four bytes, little-endian. The page size is byte 6 in
    // 512-byte units: 4 gives 2048.
    board.flashSectors = get_le32(info);
    board.pageBytes = info[6] * 512u;
    uint8_t chip[16] = {};
    if (int result = comm.QXU_ReadChipInfo(chip); result != 0) {
        QX_LOG("Error:%s->Fail to read chip info,err=%d", "check_against_board", result);
        report.error("board", "cannot read the board's chip information");
        return false;
    }
    board.chipCode = get_le32(chip);
    unsigned char capability[8] = {};
    // Bit 2 of the first capability byte marks a parameter layout that starts 4 MiB in.
    const bool listed = get_device_storage(comm, capability, board.storage);
    board.first4Access = capability[0] & 0x04;
    if (!listed) {
        // Without a storage list the flash ID still tells eMMC and NOR apart from the rest.
        uint8_t id[5] = {};
        // An "EMMC" flash ID gives 0x002 and "NOR" gives 0x200. Any other ID leaves the storage
        // unknown at 0, and a failed read leaves it as get_device_storage set it.
        if (comm.QXU_ReadFlashID(id) == 0)
            board.storage = memcmp(id, "EMMC", 4) == 0 ? 0x002 : memcmp(id, "NOR", 3) == 0 ? 0x200 : 0;
    }
    report.ok("board", format("board has 0x%llx sectors, %llu-byte pages, chip code 0x%llx", board.flashSectors,
                              board.pageBytes, board.chipCode) +
                           (board.storage ? ", storage " + storage_code_to_name(board.storage) : std::string()));
    return true;
}

// What UF checks before its first write, run on this board: the package's writes against each other, the
// partition table, the IDBlock copies and the room each item has. Reads the flash information, the flash ID
// and the capability.
void check_placement_on_board(const STRUCT_QXUSB_DEVICE &record, const PackageFacts &package, CheckReport &report)
{
    // image is declared before device so it is destroyed after the device that points to it.
    CQXImage image;
    auto comm = open_transport(record);
    if (!comm) {
        report.error("board", "cannot open the board");
        return;
    }
    // Opens only this package's byte range of the file, which for a multi-storage file is one
    // package.
    if (image.Open(package.path, false, package.start, package.size) != 0)
        return;  // the file was read through once already; its checks reported this
    CQXAndroidDevice device(record);
    // The transport passes to the device with release(), so it closes with the device.
    device.SetObject(&image, comm.release(), process_log());
    const ProcessSettings &settings = process_settings();
    // Uses the configured IDBlock settings so the check gives UF's verdict under the same options.
    device.CloseCheckIdb = settings.closeCheckIdb;
    device.NorSingleIdb = settings.norSingleIdb;
    if (!device.GetFlashInfo() || !device.ReadCapability()) {
        report.error("board", "cannot read the board's flash information");
        return;
    }
    if (device.CheckImageBeforeWrite() == 0) {
        report.ok("placement", named(package) + "UF places every write clear of the others, the table and the IDBlock");
        return;
    }
    // The log line's reason, without the stage that gives it.
    std::string reason = device.Refusal();
    // Drops everything up to and including the first "-->".
    if (size_t arrow = reason.find("-->"); arrow != std::string::npos)
        reason.erase(0, arrow + 3);
    report.error("placement", named(package) + "UF refuses the package on this board: " + textutil::printable(reason));
}

void check_package_on_board(const STRUCT_QXUSB_DEVICE &device, const PackageFacts &package, const BoardFacts &board,
                            CheckReport &report)
{
    const std::string prefix = named(package);
    // The error count taken here decides below whether UF's own check runs.
    const int errorsBefore = report.errors();
    if (!chip_code_matches(board.chipCode, package.chipType))
        report.error("board", prefix + format("package is for chip 0x%llx, the board is chip 0x%llx", package.chipType,
                                              board.chipCode));
    int past = 0;
    // On a board with the 4 MiB parameter start, regions of packages with neither GPT nor env are
    // shifted by PARM_FIRST4ACCESS_SECTORS before they are compared.
    const uint64_t shift = board.first4Access && !package.gpt && !package.env ? PARM_FIRST4ACCESS_SECTORS : 0;
    for (const PackageFacts::Region &region : package.regions) {
        const uint64_t first = region.first + shift;
        // A region running to the end of storage counts as one sector, so only its start must lie
        // on the flash. With first 0x2000 on a 0x2000-sector flash, end is 0x2001 and it is
        // reported.
        const uint64_t end = region.toEnd ? first + 1 : first + region.sectors;
        if (end > board.flashSectors) {
            report.error("board", prefix + "partition " + region.name +
                                      format(" ends at 0x%llx, past the board's flash (0x%llx sectors)", end,
                                             board.flashSectors));
            ++past;
        }
    }
    if (past == 0)
        report.ok("board", prefix + "every partition fits the board's flash");
    for (const PackageFacts::UbiItem &ubi : package.ubiItems) {
        // The UBI VID header offset must equal the board's page size.
        if (ubi.vidHeaderOffset != board.pageBytes)
            report.error("board", prefix + "item " + ubi.name +
                                      format(" is UBI for %llu-byte pages, the board has %llu-byte pages",
                                             ubi.vidHeaderOffset, board.pageBytes));
        else
            report.ok("board", prefix + "item " + ubi.name + " is UBI for the board's page size");
    }
    // UF's own checks would name again what was found above.
    if (package.placementChecked && report.errors() == errorsBefore)
        check_placement_on_board(device, package, report);
    if (package.fwSigned && package.hasCheckData)
        report.ok("board", prefix + "the loader check of the signed package has its data");
}

// The packages of a multi-storage file UF would run on a board working on storage.
std::vector<const PackageFacts *> packages_for_board(const std::vector<PackageFacts> &packages, uint32_t storage)
{
    std::vector<std::optional<uint32_t>> entries;
    std::vector<const PackageFacts *> byEntry;
    for (const PackageFacts &package : packages) {
        // A divider entry (nullopt, with nullptr in byEntry) goes before each group start except
        // the first, keeping both vectors index-aligned.
        if (package.groupStart && !entries.empty()) {
            entries.push_back(std::nullopt);
            byEntry.push_back(nullptr);
        }
        entries.push_back(package.storage);
        byEntry.push_back(&package);
    }
    std::vector<size_t> chosen;
    // The callback always answers with the board's storage as the mask and reports success.
    choose_package_group(entries, [storage](uint32_t &mask) { return (mask = storage), true; }, chosen);
    std::vector<const PackageFacts *> result;
    for (size_t index : chosen)
        result.push_back(byEntry[index]);
    return result;
}

}  // namespace

void check_against_board(const STRUCT_QXUSB_DEVICE &device, CheckReport &report)
{
    // Only a board in loader mode can answer the queries below.
    if (device.usbType != QXUSB_LOADER) {
        // Nothing is wrong with the package; the board cannot answer without a loader running.
        report.warning("board", "board is not running its loader, so only the file was checked");
        return;
    }
    auto comm = open_transport(device);
    if (!comm) {
        report.error("board", "cannot open the board");
        return;
    }
    BoardFacts board;
    if (!read_board(*comm, board, report))
        return;
    // The placement check opens the board again, as a device object.
    comm.reset();
    // The loader file's chip is checked only when a loader file was among the inputs.
    if (report.loaderFile && !chip_code_matches(board.chipCode, report.loaderChipType))
        report.error("board", format("loader is for chip 0x%llx, the board is chip 0x%llx", report.loaderChipType,
                                     board.chipCode));
    if (report.loaderOnly)
        return;
    const std::vector<PackageFacts> &packages = report.packages;
    if (packages.size() == 1) {
        const PackageFacts &package = packages.front();
        // A storage mismatch on a single package is an error and ends its checks. When either side
        // does not name its storage, the comparison is skipped.
        if (package.storage != 0 && board.storage != 0 && !(package.storage & board.storage))
            report.error("board", "package is for " + storage_code_to_name(package.storage) +
                                      ", the board works on " + storage_code_to_name(board.storage));
        else
            check_package_on_board(device, package, board, report);
        return;
    }
    if (board.storage == 0) {
        // Without a board storage no package group can be chosen, so every package is checked.
        report.warning("board", "board does not name its storage, so every package is checked against it");
        for (const PackageFacts &package : packages)
            check_package_on_board(device, package, board, report);
        return;
    }
    const std::vector<const PackageFacts *> chosen = packages_for_board(packages, board.storage);
    if (chosen.empty())
        report.error("board", "no package of the file is for the board's storage " +
                                  storage_code_to_name(board.storage));
    for (const PackageFacts *package : chosen) {
        // A chosen package for another storage is only warned about, because the board would be
        // switched before it runs.
        if (package->storage != 0 && !(package->storage & board.storage))
            report.warning("board", named(*package) + "package is for " + storage_code_to_name(package->storage) +
                                        "; UF switches the board to it, so it is not checked here");
        else
            check_package_on_board(device, *package, board, report);
    }
}
