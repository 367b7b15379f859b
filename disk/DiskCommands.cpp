// The removable-disk words, routed here before any USB work.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "disk/DiskCommands.hpp"
#include "console/Output.hpp"

#include "base/Arguments.hpp"
#include "base/TextUtil.hpp"
#include "disk/QXDisk.hpp"
#include "log/QXLog.hpp"

namespace {

// One removable-disk word and the fewest arguments it needs; check_arguments refuses anything
// shorter.
struct DiskWord {
    const char *word;
    size_t requiredArgs;  // further arguments are ignored
};

// SRS takes begin, length and file; SWS takes begin and file; SVR and SFT take a volume node; the
// rest take no arguments.
constexpr DiskWord kDiskWords[] = {{"SLD", 0}, {"SLV", 0}, {"SLK", 0}, {"SCR", 0}, {"SVR", 1},
                                   {"SSZ", 0}, {"SRM", 0}, {"SRS", 3}, {"SWS", 2}, {"SFT", 1}};

// Matches the word exactly and is case-sensitive. It returns null for any word outside the table,
// which is how is_disk_command answers.
const DiskWord *find_disk_word(const std::string &word)
{
    for (const DiskWord &entry : kDiskWords)
        if (word == entry.word)
            return &entry;
    return nullptr;
}

// The begin sector and sector count parsed for SRS and SWS. SWS leaves count at 0, because
// write_sectors passes only begin.
struct TransferArgs {
    uint32_t begin = 0;
    uint32_t count = 0;
};

// Refuses missing or malformed arguments before any utility runs or any node is opened.
bool check_arguments(const DiskWord &entry, const std::vector<std::string> &args, TransferArgs &transfer)
{
    // The count check runs first, so the reads of args[0] and args[1] below stay in range.
    if (args.size() < entry.requiredArgs) {
        out_printf("Parameter of [%s] command is invalid,please check help!\r\n", entry.word);
        return false;
    }
    std::string word = entry.word;
    if (word == "SRS" || word == "SWS") {
        if (!parse_number_argument(args[0], transfer.begin)) {
            out_puts("Begin is invalid,please check!\r");
            return false;
        }
    }
    // Only SRS has a length argument.
    if (word == "SRS" && !parse_number_argument(args[1], transfer.count)) {
        out_puts("Len is invalid,please check!\r");
        return false;
    }
    return true;
}

// Each disk is opened only to read its size. A disk that fails to open is skipped but still uses
// up its number, so numbers match positions in the list.
void list_disks(const std::vector<STRUCT_DISK_INFO> &disks)
{
    out_puts("List of removable disk connected\r");
    int number = 1;
    for (const STRUCT_DISK_INFO &info : disks) {
        CQXDisk disk(info);
        if (disk.Open()) {
            uint64_t bytes = disk.GetSize();
            // Bytes become GiB; for example, 16,000,000,000 bytes prints as 14.9G.
            double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
            // The record carries the exact byte count and the hex disk id, while the text line
            // shows the rounded size.
            out_record("disk",
                       JsonObject()
                           .add("no", number)
                           .add("diskId", text_printf("%x", info.diskId))
                           .add("path", info.devicePath)
                           .add("friendlyName", info.friendlyName)
                           .add("bytes", static_cast<unsigned long long>(bytes)),
                       text_printf("No=%d\t\tDiskID=%x\tFriendlyName=%s\tDiskSize=%.1fG\r\n", number, info.diskId,
                                   info.friendlyName.c_str(), gib));
            disk.Close();
        }
        ++number;
    }
}

// Logs the platform error and prints a short line, so callers only need to return false.
bool open_disk(CQXDisk &disk)
{
    if (disk.Open())
        return true;
    QX_LOG("Error:Fail to open disk,err=%d.", disk_last_error());
    out_puts("Disk failed to open\r");
    return false;
}

bool list_volumes(const STRUCT_DISK_INFO &info)
{
    std::vector<std::string> volumes;
    // A count of zero and a negative count both mean no mounted volume.
    if (list_disk_volumes(info.diskId, volumes) <= 0) {
        QX_LOG("Error:Disk did not have any mounted volume.");
        out_puts("Disk did not have any mounted volume.\r");
        return false;
    }
    out_puts("List of mounted volume on disk\r");
    int number = 1;
    for (const std::string &volume : volumes) {
        double gib = static_cast<double>(get_volume_size(volume)) / (1024.0 * 1024.0 * 1024.0);
        // %1.f prints the size with no decimals, so 14.9 GiB shows as 15G.
        out_printf("Volume %d \t %s \t %1.fG\r\n", number++, textutil::printable(volume).c_str(), gib);
    }
    return true;
}

bool lock_disk(const STRUCT_DISK_INFO &info)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    if (!disk.Lock()) {
        QX_LOG("Error:Fail to loc disk,err=%d.", disk_last_error());
        out_puts("Disk failed to lock\r");
        return false;
    }
    out_puts("Disk lock ok\r");
    return true;
}

// Locks the disk, zeroes its first 1024 bytes (the MBR sector and the one after it), then remounts
// it. Each step stops the command at its first failure.
bool clear_mbr(const STRUCT_DISK_INFO &info)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    if (!disk.Lock()) {
        QX_LOG("Error:Fail to lock disk,err=%d.", disk_last_error());
        out_puts("Disk failed to lock\r");
        return false;
    }
    std::vector<unsigned char> zeros(1024, 0);
    if (!disk.WriteAt(0, zeros.size(), zeros.data())) {
        QX_LOG("Error:Fail to clear mbr,err=%d.", disk_last_error());
        out_puts("Disk failed to clear mbr\r");
        return false;
    }
    if (!disk.Remount()) {
        QX_LOG("Error:Fail to remount disk,err=%d.", disk_last_error());
        out_puts("Disk failed to remount\r");
        return false;
    }
    out_puts("Disk clear mbr ok\r");
    return true;
}

// Works on the node given as an argument, not on the selected disk.
bool show_volume_root(const std::string &node)
{
    std::string root = get_volume_root(node);
    if (root.empty()) {
        QX_LOG("Error:Fail to get volume from disk,err=%d.", disk_last_error());
        out_puts("failed to get volume root\r");
        return false;
    }
    out_printf("%s\r\n", textutil::printable(root).c_str());
    return true;
}

// A size of 0 is taken as a failed query.
bool show_disk_size(const STRUCT_DISK_INFO &info)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    uint64_t size = disk.GetSize();
    if (size == 0) {
        QX_LOG("Error:Fail to get disk size,err=%d.", disk_last_error());
        out_puts("Disk failed to get size\r");
        return false;
    }
    out_printf("Disk Size %llu\r\n", static_cast<unsigned long long>(size));
    return true;
}

bool remount_disk(const STRUCT_DISK_INFO &info)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    if (!disk.Remount()) {
        QX_LOG("Error:Fail to remount disk,err=%d.", disk_last_error());
        out_puts("Disk failed to remount\r");
        return false;
    }
    out_puts("Disk remount ok\r");
    return true;
}

bool read_sectors(const STRUCT_DISK_INFO &info, const TransferArgs &transfer, const std::string &file)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    // The disk is closed before the result is checked, so it is released on failure too. A failed
    // read is only logged, with no console line.
    bool ok = ReadDisk(disk, transfer.begin, transfer.count, file.c_str());
    disk.Close();
    if (!ok) {
        QX_LOG("Error:Fail to read disk,err=%d.", disk_last_error());
        return false;
    }
    out_printf("Disk read ok,file at %s.\r\n", file.c_str());
    return true;
}

bool write_sectors(const STRUCT_DISK_INFO &info, const TransferArgs &transfer, const std::string &file)
{
    CQXDisk disk(info);
    if (!open_disk(disk))
        return false;
    // As with reading, the disk is closed first, and a failure goes only to the log.
    bool ok = WriteDisk(disk, transfer.begin, file.c_str());
    disk.Close();
    if (!ok) {
        QX_LOG("Error:Fail to write disk,err=%d.", disk_last_error());
        return false;
    }
    out_puts("Disk write ok.\r");
    return true;
}

// Only a partition of a listed removable disk may be formatted, so a mistyped node never
// reaches mkfs on a fixed disk.
bool is_removable_partition(const std::vector<STRUCT_DISK_INFO> &disks, const std::string &node)
{
    for (const STRUCT_DISK_INFO &info : disks) {
        std::vector<std::string> volumes;
        // Disks whose volumes cannot be listed are skipped, not refused.
        if (list_disk_volumes(info.diskId, volumes) <= 0)
            continue;
        for (const std::string &volume : volumes)
            if (volume == node)
                return true;
    }
    return false;
}

bool format_partition(const std::vector<STRUCT_DISK_INFO> &disks, const std::string &node)
{
    // The node must be a mounted volume of one of the scanned removable disks before format_volume
    // runs.
    if (!is_removable_partition(disks, node)) {
        QX_LOG("Error:Refuse to format %s,not a partition of a removable disk.", node.c_str());
        out_printf("%s is not a partition of a removable disk,format refused!\r\n", node.c_str());
        return false;
    }
    out_printf("format volume %s...\r\n", node.c_str());
    if (!format_volume(node)) {
        QX_LOG("Error:Fail to format disk,err=%d.", disk_last_error());
        out_printf("format failed,err=%d\r\n", disk_last_error());
        return false;
    }
    out_puts("format volume ok.\r");
    return true;
}

}  // namespace

bool is_disk_command(const std::string &word) { return find_disk_word(word) != nullptr; }

// Returns false both for a word that is not a disk word and for a failed command, so only
// is_disk_command tells the two apart.
bool run_disk_command(const std::string &word, const std::vector<std::string> &args, bool hasSelector,
                      uint32_t selector)
{
    const DiskWord *entry = find_disk_word(word);
    if (!entry)
        return false;
    TransferArgs transfer;
    // Arguments are checked before the disk scan, so a bad argument never touches a disk.
    if (!check_arguments(*entry, args, transfer))
        return false;

    std::vector<STRUCT_DISK_INFO> disks;
    int count = GetAllDisk(disks);
    // Only -1 is a scan failure. Zero disks is not, so SLD still prints its heading with an empty
    // list.
    if (count == -1) {
        QX_LOG("Error:GetAllDisk failed,err=%d", disk_last_error());
        return false;
    }
    if (word == "SLD") {
        list_disks(disks);
        return true;
    }
    // Every word other than SLD needs at least one connected disk.
    if (count <= 0) {
        out_puts("Not found any connected removable disk!\r");
        return false;
    }

    // Without a selector the first disk found is used. With one, the disk whose diskId equals it
    // is used, and a selector matching none is refused.
    const STRUCT_DISK_INFO *chosen = &disks.front();
    if (hasSelector) {
        chosen = nullptr;
        for (const STRUCT_DISK_INFO &info : disks)
            if (static_cast<int64_t>(info.diskId) == static_cast<int64_t>(selector)) {
                chosen = &info;
                break;
            }
        if (!chosen) {
            out_printf("Disk %d is not connected!\r\n", static_cast<int>(selector));
            return false;
        }
    }
    out_printf("Select disk is %s\r\n", chosen->friendlyName.c_str());

    if (word == "SLV")
        return list_volumes(*chosen);
    if (word == "SLK")
        return lock_disk(*chosen);
    if (word == "SCR")
        return clear_mbr(*chosen);
    // SVR and SFT act on a node from the arguments rather than on the chosen disk, yet they still
    // need a disk to be connected.
    if (word == "SVR")
        return show_volume_root(args[0]);
    if (word == "SSZ")
        return show_disk_size(*chosen);
    if (word == "SRM")
        return remount_disk(*chosen);
    if (word == "SRS")
        return read_sectors(*chosen, transfer, args[2]);
    if (word == "SWS")
        return write_sectors(*chosen, transfer, args[1]);
    // Only SFT reaches this point, since every other word in the table has returned above.
    return format_partition(disks, args[0]);
}
