#include "DiskHost.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using testsupport::read_file;
using testsupport::write_file;

// The columns are name, type, rm, maj:min and vendor, with spaces escaped as \x20. Of the rm=1
// rows, only the @D@ nodes are disks.
const char *const kDiskListing =
    "/dev/sda disk 0 8:0 ATA\\x20\\x20\\x20\\x20\\x20\n"
    "/dev/sda1 part 0 8:1 \n"
    "/dev/sda2 part 0 8:2 \n"
    "@D@/sdb disk 1 8:16 SanDisk\\x20\n"
    "@D@/sdb1 part 1 8:17 \n"
    "@D@/sdb2 part 1 8:18 \n"
    "@D@/sdc disk 1 8:32 Generic-\\x20\\x20\\x20\\x20\\x20\\x20\\x20\\x20\n"
    "@D@/sdc1 part 1 8:33 \n"
    "@D@/sdd disk 1 8:48 \n"
    "/dev/sr0 rom 1 11:0 HL-DT-ST\n"
    "/dev/loop0 loop 0 7:0 \n"
    "/dev/nvme0n1 disk 0 259:0 \n";

// The volume listing for major 8, with the mount point last. sdb2 and sdd have none.
const char *const kVolumeListing =
    "/dev/sda disk 0 8:0 \n"
    "/dev/sda1 part 0 8:1 /boot\n"
    "/dev/sda2 part 0 8:2 /\n"
    "@D@/sdb disk 1 8:16 \n"
    "@D@/sdb1 part 1 8:17 /media/user/SANDISK\n"
    "@D@/sdb2 part 1 8:18 \n"
    "@D@/sdc disk 1 8:32 \n"
    "@D@/sdc1 part 1 8:33 /media/user/MY\\x20CARD\n"
    "@D@/sdd disk 1 8:48 \n";

// An unmounted node's line is its name followed by a space and nothing else.
const char *const kMountListing =
    "/dev/sda \n"
    "/dev/sda1 /boot\n"
    "/dev/sda2 /\n"
    "@D@/sdb \n"
    "@D@/sdb1 /media/user/SANDISK\n"
    "@D@/sdb2 \n"
    "@D@/sdc \n"
    "@D@/sdc1 /media/user/MY\\x20CARD\n"
    "@D@/sdd \n";

namespace {

// Every stand-in logs its argument vector, one bracketed argument each, to calls.log.
const char *const kLogCall =
    "#!/bin/sh\n"
    "S=\"${0%/*}/..\"\n"
    "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$S/calls.log\"\n";

const char *const kLsblk =
    "if [ \"$#\" = 5 ] && [ \"$5\" = name,type,rm,maj:min,vendor ]; then cat \"$S/disks.txt\"; exit 0; fi\n"
    "if [ \"$#\" = 7 ] && [ \"$7\" = name,type,rm,maj:min,mountpoint ]; then\n"
    "  f=\"$S/volumes.$3.txt\"; if [ -f \"$f\" ]; then cat \"$f\"; fi; exit 0\n"
    "fi\n"
    "if [ \"$#\" = 6 ] && [ \"$5\" = name,mountpoint ]; then\n"
    "  node=$(printf '%s' \"$6\" | sed 's/ /\\\\x20/g'); found=0\n"
    "  while IFS= read -r line; do\n"
    "    case \"${line%% *}\" in \"$node\"*) printf '%s\\n' \"$line\"; found=1;; esac\n"
    "  done < \"$S/mounts.txt\"\n"
    "  if [ $found = 1 ]; then exit 0; fi\n"
    "  echo \"lsblk: $node: not a block device\" >&2; exit 32\n"
    "fi\n"
    "if [ \"$#\" = 7 ] && [ \"$6\" = name,size ]; then\n"
    "  node=$7\n"
    "  if [ -b \"$node\" ]; then size=$(blockdev --getsize64 \"$node\")\n"
    "  elif [ -f \"$node\" ]; then size=$(stat -c %s \"$node\")\n"
    "  else echo \"lsblk: $node: not a block device\" >&2; exit 32; fi\n"
    "  printf '%s %s\\n' \"$(printf '%s' \"$node\" | sed 's/ /\\\\x20/g')\" \"$size\"; exit 0\n"
    "fi\n"
    "echo 'lsblk stand-in: unexpected arguments' >&2; exit 64\n";

// $2 is the node because $1 is -A. A node listed whole-line in umount.fail is busy; otherwise its
// line is rewritten with an empty mount point through a temporary file.
const char *const kUmount =
    "node=$2\n"
    "if [ -f \"$S/umount.fail\" ] && grep -qxF -- \"$node\" \"$S/umount.fail\"; then\n"
    "  echo \"umount: $node: target is busy.\" >&2; exit 32\n"
    "fi\n"
    "tmp=\"$S/mounts.tmp\"; : > \"$tmp\"\n"
    "while IFS= read -r line; do\n"
    "  if [ \"${line%% *}\" = \"$node\" ]; then printf '%s \\n' \"$node\" >> \"$tmp\";\n"
    "  else printf '%s\\n' \"$line\" >> \"$tmp\"; fi\n"
    "done < \"$S/mounts.txt\"\n"
    "mv \"$tmp\" \"$S/mounts.txt\"\n";

// Re-reading the table: a disk whose partition table is gone loses its partitions, named
// like the disk or listed against it in partitions.txt.
const char *const kPartprobe =
    "node=$1\n"
    "if [ -f \"$S/partprobe.fail\" ]; then exit 1; fi\n"
    "if ! sfdisk -d \"$node\" >/dev/null 2>&1; then\n"
    "  for f in \"$S\"/volumes.*.txt \"$S/mounts.txt\"; do\n"
    "    [ -f \"$f\" ] || continue\n"
    "    : > \"$f.tmp\"\n"
    "    while IFS= read -r line; do\n"
    "      name=${line%% *}\n"
    "      case \"$name\" in \"$node\"?*) continue;; esac\n"
    "      if [ -f \"$S/partitions.txt\" ] && grep -qxF -- \"$node $name\" \"$S/partitions.txt\"; then continue; fi\n"
    "      printf '%s\\n' \"$line\" >> \"$f.tmp\"\n"
    "    done < \"$f\"\n"
    "    mv \"$f.tmp\" \"$f\"\n"
    "  done\n"
    "fi\n"
    "exit 0\n";

// The logging header comes first, so S is already set when the body runs.
void write_tool(const std::string &path, const std::string &body)
{
    write_file(path, std::string(kLogCall) + body);
    chmod(path.c_str(), 0755);
}

}  // namespace

DiskHost::DiskHost()
{
    // Readable by everyone, so the program can also run as an unprivileged user.
    chmod(dir().c_str(), 0755);
    std::filesystem::create_directories(dir() + "/bin");
    std::filesystem::create_directories(dir() + "/home");
    chmod((dir() + "/home").c_str(), 0777);
    write_tool(dir() + "/bin/lsblk", kLsblk);
    write_tool(dir() + "/bin/umount", kUmount);
    write_tool(dir() + "/bin/partprobe", kPartprobe);
    write_file(dir() + "/calls.log", "");
    chmod((dir() + "/calls.log").c_str(), 0666);
    set_disks("");
    set_mounts("");
}

std::string DiskHost::expand(const std::string &text) const
{
    std::string out = text;
    // The search resumes after the inserted directory, so a directory name that itself contains
    // "@D@" is not expanded again.
    for (size_t at = out.find("@D@"); at != std::string::npos; at = out.find("@D@", at + dir().size()))
        out.replace(at, 3, dir());
    return out;
}

void DiskHost::set_disks(const std::string &listing) { write_file(dir() + "/disks.txt", expand(listing)); }
void DiskHost::set_volumes(int major, const std::string &listing)
{
    write_file(dir() + "/volumes." + std::to_string(major) + ".txt", expand(listing));
}
void DiskHost::set_mounts(const std::string &listing) { write_file(dir() + "/mounts.txt", expand(listing)); }
std::string DiskHost::mounts() const { return read_file(dir() + "/mounts.txt"); }
// Each call replaces the file, so only the last node given fails to unmount.
void DiskHost::fail_umount_of(const std::string &node) { write_file(dir() + "/umount.fail", node + "\n"); }
// partitions.txt also holds one pair at a time.
void DiskHost::own_partition(const std::string &disk, const std::string &partition)
{
    write_file(dir() + "/partitions.txt", disk + " " + partition + "\n");
}
// The marker file stays, so every later partprobe in the test fails.
void DiskHost::fail_partprobe() { write_file(dir() + "/partprobe.fail", ""); }
// Each call rewrites the tool so that it exits with the given status.
void DiskHost::stand_in_mkfs(int status) { write_tool(dir() + "/bin/mkfs.vfat", "exit " + std::to_string(status) + "\n"); }

// Truncating first means existing content is replaced by zeros of the new length.
void DiskHost::make_node(const std::string &name, uint64_t size)
{
    std::string path = node(name);
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// asNobody runs the program through setpriv as uid and gid 65534 with no supplementary groups,
// using a copy made once in the host directory. cwd is the host directory, so relative file names
// land there.
testsupport::RunResult DiskHost::run(const std::vector<std::string> &args, bool asNobody)
{
    std::vector<std::string> argv;
    if (asNobody) {
        // Copied into the host directory so the unprivileged user can run it.
        std::string program = dir() + "/zentool";
        if (!testsupport::path_exists(program))
            testsupport::copy_zentool_to(dir());
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
    } else {
        argv = {testsupport::zentool_path()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions options;
    options.env["PATH"] = dir() + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    options.env["HOME"] = dir() + "/home";
    options.cwd = dir();
    return testsupport::run_program(argv, options);
}

// One entry per logged call, in the order the calls were made.
std::vector<std::string> DiskHost::calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir() + "/calls.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void DiskHost::clear_calls() { write_file(dir() + "/calls.log", ""); }

// Returns empty when the program has never logged. Files are joined in directory order, so tests
// only search the text.
std::string DiskHost::log_text() const
{
    std::string text;
    std::string logDir = dir() + "/home/zentool/log";
    if (!std::filesystem::exists(logDir))
        return text;
    for (const auto &entry : std::filesystem::directory_iterator(logDir))
        text += read_file(entry.path().string());
    return text;
}
