// A host with removable disks for the disk commands: stand-in lsblk, umount and partprobe
// first in PATH that print recorded listings and log their argument vectors, and disk nodes
// that are regular files (or loop devices) made by the test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.hpp"

class DiskHost {
public:
    DiskHost();
    const std::string &dir() const { return m_dir.path(); }
    // "@D@" in recorded listings stands for the host directory.
    std::string expand(const std::string &text) const;
    std::string node(const std::string &name) const { return dir() + "/" + name; }

    void set_disks(const std::string &listing);
    void set_volumes(int major, const std::string &listing);
    void set_mounts(const std::string &listing);
    std::string mounts() const;
    void fail_umount_of(const std::string &node);
    void fail_partprobe();
    // A partition whose node is not named after its disk (a loop device over its range).
    void own_partition(const std::string &disk, const std::string &partition);
    // A stand-in mkfs.vfat that logs its call and exits with the status given.
    void stand_in_mkfs(int status);
    void make_node(const std::string &name, uint64_t size);

    testsupport::RunResult run(const std::vector<std::string> &args, bool asNobody = false);
    std::vector<std::string> calls() const;
    void clear_calls();
    std::string log_text() const;

private:
    testsupport::TempDir m_dir;
};

// The listings below describe a host with a fixed SATA disk, three removable disks (8:16, 8:32,
// 8:48), a CD drive and a loop device, as lsblk prints them in raw mode.
extern const char *const kDiskListing;
extern const char *const kVolumeListing;
extern const char *const kMountListing;
