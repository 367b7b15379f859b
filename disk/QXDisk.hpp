// Removable disks of the host: discovery through lsblk, volume operations through the
// standard utilities, and sector access through the block-device node.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct STRUCT_DISK_INFO {
    int diskId = -1;           // major * 100 + minor of the node
    std::string devicePath;    // e.g. /dev/sdb
    std::string friendlyName;  // vendor text up to its first backslash, or empty
};

// Codes of the last disk error besides errno values.
enum : int {
    DISK_ERROR_NO_ID = -3,
    DISK_ERROR_NOT_OPEN = -6,
    DISK_ERROR_NO_VOLUMES = -7,
    DISK_ERROR_SHORT_READ = -9,
    DISK_ERROR_SHORT_WRITE = -10,
};

// The last disk error of the process; meaningful right after a failing operation.
int disk_last_error();
void set_disk_last_error(int error);

// Runs a utility found through PATH with exactly these arguments (no shell is involved) and
// appends its standard output to out. 0: exited with status 0; -1: could not be started;
// -2: exited otherwise. On failure the disk error is errno, the exit status, or 128 + signal.
int run_utility(const std::vector<std::string> &argv, std::string &out);

// One row of raw lsblk output: name, type, removable flag, major:minor, and the fifth column.
struct LsblkRow {
    std::string name;
    std::string type;
    bool removable = false;
    int major = 0;
    int minor = 0;
    std::string fifth;  // cut at its first backslash; empty unless the line has exactly five fields
};
// Parses "name type rm maj:min fifth" lines; lines that do not fit are skipped.
std::vector<LsblkRow> parse_lsblk_rows(const std::string &output);
// Splits one output line at spaces, dropping empty fields (lsblk leaves empty columns blank).
std::vector<std::string> split_lsblk_fields(const std::string &line);
// Decodes the \xHH escapes raw lsblk output uses for blanks and other unsafe characters.
std::string decode_lsblk_escapes(const std::string &text);

// Disk IDs of removable whole disks; returns their count or the negative run_utility result.
int GetAllDisk(std::vector<STRUCT_DISK_INFO> &disks);
// Partition nodes of a removable disk; returns their count or the negative run_utility result.
int list_disk_volumes(int diskId, std::vector<std::string> &volumes);
// Mount point of a node, or empty.
std::string get_volume_root(const std::string &node);
// Size of a node in bytes, or 0.
uint64_t get_volume_size(const std::string &node);
// Makes a FAT file system on the node; true when mkfs.vfat succeeded.
bool format_volume(const std::string &node);

class CQXDisk {
public:
    explicit CQXDisk(const STRUCT_DISK_INFO &info);
    virtual ~CQXDisk();
    CQXDisk(const CQXDisk &) = delete;
    CQXDisk &operator=(const CQXDisk &) = delete;

    bool Open();
    bool ReadAt(uint64_t offset, size_t length, void *buffer);
    bool WriteAt(uint64_t offset, size_t length, const void *buffer);
    uint64_t GetSize();
    bool Lock();
    bool Remount();
    void Close();

private:
    bool CheckUsable();

    int m_diskId;
    int m_fd = -1;
    std::vector<std::string> m_volumes;
    std::string m_devicePath;
    std::string m_friendlyName;
    uint64_t m_size = 0;
};

// Sector transfers between a disk and a file, 64 KiB per system call.
bool ReadDisk(CQXDisk &disk, uint64_t beginSector, uint64_t sectorCount, const char *path);
bool WriteDisk(CQXDisk &disk, uint64_t beginSector, const char *path);
