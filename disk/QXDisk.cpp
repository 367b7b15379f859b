// One removable disk opened through its block-device node.
#include "disk/QXDisk.hpp"
#include "console/Output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Builds "utility [option] node". For example, ("umount", "-A", "/dev/sdb1") runs umount -A
// /dev/sdb1.
bool run_on_node(const char *utility, const char *option, const std::string &node)
{
    // A node that starts with "-" would be taken as an option.
    if (node.empty() || node[0] == '-') {
        set_disk_last_error(EINVAL);
        return false;
    }
    std::vector<std::string> argv{utility};
    if (option)
        argv.push_back(option);
    argv.push_back(node);
    std::string output;
    return run_utility(argv, output) == 0;
}

}  // namespace

// Only copies the info. No descriptor is opened until Open, so every I/O call fails with
// DISK_ERROR_NOT_OPEN before that.
CQXDisk::CQXDisk(const STRUCT_DISK_INFO &info)
    : m_diskId(info.diskId), m_devicePath(info.devicePath), m_friendlyName(info.friendlyName)
{
}

CQXDisk::~CQXDisk() { Close(); }

// The gate for every I/O method. It checks the ID first, then the descriptor, and stores the
// matching error code.
bool CQXDisk::CheckUsable()
{
    if (m_diskId < 0) {
        set_disk_last_error(DISK_ERROR_NO_ID);
        return false;
    }
    if (m_fd < 0) {
        set_disk_last_error(DISK_ERROR_NOT_OPEN);
        return false;
    }
    return true;
}

// Calling Open again closes the previous descriptor first. The size is measured once here and
// cached.
bool CQXDisk::Open()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    // Synchronous writes: a write returns only when the data is on the disk.
    int fd = open(m_devicePath.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        out_printf("open failed, %s err=%d\r\n", m_devicePath.c_str(), error);
        set_disk_last_error(error);
        return false;
    }
    // On a block device, seeking to the end returns the device size in bytes. The rewind
    // afterwards restores offset 0.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        int error = errno;
        out_printf("seek failed,%d %s err=%d\r\n", fd, m_devicePath.c_str(), error);
        set_disk_last_error(error);
        close(fd);
        return false;
    }
    m_fd = fd;
    m_size = static_cast<uint64_t>(end);
    return true;
}

// Loops because read may return fewer bytes than asked. EINTR is retried, and other errors store
// errno.
bool CQXDisk::ReadAt(uint64_t offset, size_t length, void *buffer)
{
    if (!CheckUsable())
        return false;
    if (lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        set_disk_last_error(errno);
        return false;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t count = read(m_fd, static_cast<char *>(buffer) + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            set_disk_last_error(errno);
            return false;
        }
        if (count == 0)
            break;
        done += static_cast<size_t>(count);
    }
    // Reading at or past the end is a short read too, never silent zeros.
    if (done != length) {
        set_disk_last_error(DISK_ERROR_SHORT_READ);
        return false;
    }
    return true;
}

// A zero or failing write stops the loop. It is then reported as DISK_ERROR_SHORT_WRITE, not as
// errno.
bool CQXDisk::WriteAt(uint64_t offset, size_t length, const void *buffer)
{
    if (!CheckUsable())
        return false;
    if (lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        set_disk_last_error(errno);
        return false;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t count = write(m_fd, static_cast<const char *>(buffer) + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<size_t>(count);
    }
    if (done != length) {
        set_disk_last_error(DISK_ERROR_SHORT_WRITE);
        return false;
    }
    return true;
}

uint64_t CQXDisk::GetSize()
{
    if (!CheckUsable())
        return 0;
    return m_size;
}

// Stores the partition list in m_volumes and unmounts each mounted partition. The whole-disk node
// is unmounted only if its mount point did not match one of those partitions.
bool CQXDisk::Lock()
{
    if (!CheckUsable())
        return false;
    if (list_disk_volumes(m_diskId, m_volumes) < 0) {
        set_disk_last_error(DISK_ERROR_NO_VOLUMES);
        return false;
    }
    std::string diskRoot = get_volume_root(m_devicePath);
    for (const std::string &volume : m_volumes) {
        std::string root = get_volume_root(volume);
        if (root.empty())
            continue;
        // The first failing unmount returns false, and unmounts already done stay done.
        if (!run_on_node("umount", "-A", volume))
            return false;
        // lsblk reports the first mounted partition for the whole disk too.
        if (root == diskRoot)
            diskRoot.clear();
    }
    if (diskRoot.empty())
        return true;
    return run_on_node("umount", "-A", m_devicePath);
}

// Runs partprobe on the whole-disk node; the descriptor stays open.
bool CQXDisk::Remount()
{
    if (!CheckUsable())
        return false;
    return run_on_node("partprobe", nullptr, m_devicePath);
}

// Also clears the device path, so a later Open tries an empty path and fails. m_diskId is kept.
void CQXDisk::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_volumes.clear();
    m_devicePath.clear();
    m_friendlyName.clear();
    m_size = 0;
}
