// Discovery and volume operations through the host's lsblk, umount and mkfs.vfat.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/TextUtil.hpp"
#include "disk/QXDisk.hpp"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char **environ;

namespace {

// The process-wide last error that disk_last_error returns. Failure paths here and in CQXDisk
// overwrite it, and successes leave it unchanged.
int g_diskError = 0;

// Enough for any real listing; a runaway child cannot make us hold more.
constexpr size_t kMaxCapturedOutput = 16u << 20;

// Owns a posix_spawn file-action list and destroys it only if init succeeded. Copying is deleted
// so it is destroyed exactly once.
class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t *get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

// Closes its descriptor on reset or destruction. ref lets a raw descriptor be stored into it
// directly.
class ScopedFd {
public:
    ScopedFd() = default;
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int &ref() { return m_fd; }
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A node that starts with "-" would be read by the utility as an option.
bool is_acceptable_node(const std::string &node) { return !node.empty() && node[0] != '-'; }

// Accepts only text that is entirely an in-range int. "8" passes; "8a", "" and overflowing values
// fail.
bool parse_int(const std::string &text, int &value)
{
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Splits at '\n'. A trailing newline adds no empty last line, but "a\n\nb" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Builds the argv "lsblk", then the options in order, with the node last.
std::vector<std::string> lsblk_command(std::initializer_list<const char *> options, const std::string &node)
{
    std::vector<std::string> argv{"lsblk"};
    for (const char *option : options)
        argv.push_back(option);
    argv.push_back(node);
    return argv;
}

}  // namespace

int disk_last_error() { return g_diskError; }
void set_disk_last_error(int error) { g_diskError = error; }

// Reads the child's output until end of file before reaping it. A child that never closes its
// stdout therefore blocks this call.
int run_utility(const std::vector<std::string> &argv, std::string &out)
{
    if (argv.empty()) {
        g_diskError = EINVAL;
        return -1;
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 below installs the write end as fd
    // 1, and that copy does not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        g_diskError = errno;
        return -1;
    }
    ScopedFd readEnd, writeEnd;
    readEnd.ref() = pipeFds[0];
    writeEnd.ref() = pipeFds[1];

    FileActions actions;
    // In the child, stdin and stderr point at /dev/null and stdout at the pipe. Any failure to set
    // this up is reported as ENOMEM.
    if (!actions.ok() || posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
        g_diskError = ENOMEM;
        return -1;
    }
    std::vector<char *> args;
    // posix_spawnp takes non-const char pointers. args points into copies, so copies must outlive
    // the spawn call.
    std::vector<std::string> copies = argv;
    for (auto &arg : copies)
        args.push_back(arg.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    int spawnError = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    // The parent must drop its write end, or read below never sees end of file because a writer
    // would still be open.
    writeEnd.reset();
    if (spawnError != 0) {
        g_diskError = spawnError;
        return -1;
    }

    char piece[256];
    for (;;) {
        ssize_t count = read(readEnd.get(), piece, 255);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 means the child closed its output. Any error other than EINTR also ends the
        // loop.
        if (count <= 0)
            break;
        // Keep draining past the limit so the child never blocks on a full pipe.
        if (out.size() < kMaxCapturedOutput)
            out.append(piece, static_cast<size_t>(count));
    }
    readEnd.reset();

    int status = 0;
    // Retried on EINTR. This also reaps the child, so it leaves no zombie.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            g_diskError = errno;
            return -2;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    // For example, exit status 1 stores 1, and a child killed by signal 9 stores 137.
    g_diskError = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return -2;
}

// Runs of spaces produce no empty fields: "a  b " gives "a" and "b". The <= bound lets the last
// field be taken, and start = size + 1 ends the loop.
std::vector<std::string> split_lsblk_fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// For example, "a\x41" decodes to "aA". A backslash that is not followed by x and two hex digits
// is copied as it is.
std::string decode_lsblk_escapes(const std::string &text)
{
    auto hex = textutil::hex_digit_value;
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            decoded += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Expects name, type, rm, maj:min and an optional fifth field. For example, "/dev/sdb disk 1 8:16
// Vendor" gives major 8 and minor 16.
std::vector<LsblkRow> parse_lsblk_rows(const std::string &output)
{
    std::vector<LsblkRow> rows;
    for (const std::string &line : split_lines(output)) {
        std::vector<std::string> fields = split_lsblk_fields(line);
        if (fields.size() < 4)
            continue;
        size_t colon = fields[3].find(':');
        if (colon == std::string::npos)
            continue;
        LsblkRow row;
        // IDs are major * 100 + minor; numbers beyond that scheme cannot name a disk.
        if (!parse_int(fields[3].substr(0, colon), row.major) ||
            !parse_int(fields[3].substr(colon + 1), row.minor) || row.major < 0 || row.minor < 0 ||
            row.major > 1000000 || row.minor > 1000000)
            continue;
        // Node names carry lsblk's \xHH escapes like mount points do; undecoded they open nothing.
        row.name = decode_lsblk_escapes(fields[0]);
        row.type = fields[1];
        // Any rm text other than "0" counts as removable.
        row.removable = fields[2] != "0";
        // lsblk escapes blanks, so a vendor with spaces stays a single field. The cut keeps only
        // the part before the first escape: "Foo\x20Bar" becomes "Foo".
        if (fields.size() == 5)
            row.fifth = fields[4].substr(0, fields[4].find('\\'));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Returns the removable whole disks and their count, or the negative run_utility result with the
// list left empty.
int GetAllDisk(std::vector<STRUCT_DISK_INFO> &disks)
{
    disks.clear();
    std::string output;
    int result = run_utility({"lsblk", "-n", "-p", "-r", "-o", "name,type,rm,maj:min,vendor"}, output);
    if (result != 0)
        return result;
    for (const LsblkRow &row : parse_lsblk_rows(output)) {
        if (!row.removable || row.type != "disk")
            continue;
        STRUCT_DISK_INFO info;
        // For example, /dev/sdb at 8:16 gets diskId 816.
        info.diskId = row.major * 100 + row.minor;
        info.devicePath = row.name;
        info.friendlyName = row.fifth;
        disks.push_back(std::move(info));
    }
    return static_cast<int>(disks.size());
}

// Splits the ID back apart: 816 gives major 8 and minor 16. lsblk -I limits the listing to that
// major.
int list_disk_volumes(int diskId, std::vector<std::string> &volumes)
{
    volumes.clear();
    if (diskId < 0) {
        g_diskError = DISK_ERROR_NO_ID;
        return -1;
    }
    int major = diskId / 100;
    int minor = diskId % 100;
    std::string output;
    int result = run_utility(
        {"lsblk", "-n", "-I", std::to_string(major), "-p", "-r", "-o", "name,type,rm,maj:min,mountpoint"}, output);
    if (result != 0)
        return result;
    for (const LsblkRow &row : parse_lsblk_rows(output)) {
        if (!row.removable || row.type != "part" || row.major != major)
            continue;
        // Only minors from minor+1 to minor+15 are kept; for disk 8:16 these are 8:17 through
        // 8:31.
        if (row.minor > minor && row.minor <= minor + 15)
            volumes.push_back(row.name);
    }
    return static_cast<int>(volumes.size());
}

// The run_utility result is ignored, so failures come back empty. An unmounted node prints only
// its name, so it has one field and is skipped.
std::string get_volume_root(const std::string &node)
{
    if (!is_acceptable_node(node)) {
        g_diskError = EINVAL;
        return {};
    }
    std::string output;
    run_utility(lsblk_command({"-n", "-p", "-r", "-o", "name,mountpoint"}, node), output);
    for (const std::string &line : split_lines(output)) {
        std::vector<std::string> fields = split_lsblk_fields(line);
        if (fields.size() == 2)
            return decode_lsblk_escapes(fields[1]);
    }
    return {};
}

// -b makes lsblk print bytes. Only the first line is read, and anything that is not a whole number
// gives 0.
uint64_t get_volume_size(const std::string &node)
{
    if (!is_acceptable_node(node)) {
        g_diskError = EINVAL;
        return 0;
    }
    std::string output;
    run_utility(lsblk_command({"-n", "-p", "-r", "-b", "-o", "name,size"}, node), output);
    std::vector<std::string> lines = split_lines(output);
    if (lines.empty())
        return 0;
    std::vector<std::string> fields = split_lsblk_fields(lines[0]);
    if (fields.size() < 2)
        return 0;
    uint64_t size = 0;
    const char *end = fields[1].data() + fields[1].size();
    auto [ptr, ec] = std::from_chars(fields[1].data(), end, size);
    return ec == std::errc() && ptr == end ? size : 0;
}

// The utility's output is discarded. On failure, g_diskError holds whatever run_utility stored.
bool format_volume(const std::string &node)
{
    if (!is_acceptable_node(node)) {
        g_diskError = EINVAL;
        return false;
    }
    std::string output;
    return run_utility({"mkfs.vfat", node}, output) == 0;
}
