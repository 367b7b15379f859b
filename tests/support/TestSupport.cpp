/*
 * Runs a built program as a child process with pipes on its three standard streams, a merged
 * environment and a deadline, and holds the file and temporary-directory helpers the tests share.
 * run_program writes all of standard input and closes it before reading. It then polls both output
 * pipes until each reaches its end or the deadline kills the child. reset_process_state puts back
 * the singletons that an in-process command run changes.
 */
#include "support/TestSupport.hpp"

#include "base/Config.hpp"
#include "comm/UsbContext.hpp"
#include "console/Console.hpp"
#include "log/QXLog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

// Read directly so the child starts from this process's environment with options.env laid over it.
extern char **environ;

namespace testsupport {

std::string build_path(const std::string &relative) { return std::string(ZENTOOL_BINARY_DIR) + "/" + relative; }
std::string source_path(const std::string &relative) { return std::string(ZENTOOL_SOURCE_DIR) + "/" + relative; }
std::string zentool_path() { return build_path("zentool"); }

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options)
{
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 onto fds 0 to 2 in the child
    // clears that flag on the copies. A failure returns a RunResult with status -1 and no output.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        return {};
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        // Any inherited variable named in options.env is dropped here, so the entry below replaces
        // it; one set to the unset marker is not added back at all.
        if (!options.env.count(key))
            envStrings.push_back(entry);
    }
    for (const auto &[key, value] : options.env)
        if (value != "\x01unset")
            envStrings.push_back(key + "=" + value);
    std::vector<char *> envp, args;
    for (auto &entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto &arg : argvCopy)
        args.push_back(arg.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Exit 126 marks a failed chdir and 127 a failed execve, both reported through
        // result.status like any exit code.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!options.stdinText.empty()) {
        // Ignored so that a child exiting without reading makes write fail with EPIPE instead of
        // killing the test program.
        signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
        (void)ignored;
    }
    // Closing gives the child end of file on standard input, also when no text was given.
    close(inPipe[1]);

    RunResult result;
    // With timeoutSeconds 120 the deadline lies 120 s ahead; each poll waits at most the
    // milliseconds still left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int remaining = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (remaining <= 0) {
            // A killed child is reaped by waitpid below and reported as 128 + 9 = 137.
            kill(pid, SIGKILL);
            break;
        }
        // An interrupted poll goes round again with the time left recomputed; any other poll error
        // ends the reading.
        if (poll(fds, 2, remaining) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            // End of file (0) or a read error retires that pipe. POLLHUP alone still reaches read,
            // which returns 0 once the data is drained.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its code; a signal gives 128 plus the signal number.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zentool-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure the path stays empty and the destructor
    // removes nothing.
    char *made = mkdtemp(pattern.data());
    m_path = made ? made : "";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

std::string read_file(const std::string &path)
{
    // Straight into the string: a stream buffer in between costs two more copies of a whole storage image.
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    struct stat status;
    size_t chunk = 1 << 16;
    // A 1 MiB regular file gives chunk 1048577: the first read returns 1048576 and the string is
    // cut to that. The next read, of 64 KiB, returns 0 and ends the loop. A missing or empty file
    // yields an empty string.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        chunk = static_cast<size_t>(status.st_size) + 1;  // one read, and one more that finds the end
    for (;;) {
        size_t done = bytes.size();
        bytes.resize(done + chunk);
        ssize_t n = read(fd, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) {
            // Drops the unread space before retrying, so the next pass grows from the same size.
            bytes.resize(done);
            continue;
        }
        bytes.resize(done + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0)
            break;
        chunk = 1 << 16;
    }
    close(fd);
    return bytes;
}

std::vector<std::string> log_messages(const std::string &text)
{
    std::vector<std::string> lines;
    // A last line without CR LF is still taken. "12:00\tstart\r\nend" gives "start", then "end";
    // empty text gives no lines.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        std::string line = text.substr(at, end - at);
        size_t tab = line.find('\t');
        lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        at = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
}

std::string read_file_range(const std::string &path, uint64_t offset, size_t length)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    bytes.resize(length);
    size_t done = 0;
    while (done < length) {
        // pread keeps no file position, so a retry reads from offset + done. An offset at or past
        // the end gives 0 at once and an empty result.
        ssize_t n = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool path_exists(const std::string &path) { return std::filesystem::exists(path); }

std::string copy_zentool_to(const std::string &dir)
{
    std::string target = dir + "/zentool";
    // std::filesystem::copy_file throws filesystem_error when the copy cannot be made.
    std::filesystem::copy_file(zentool_path(), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

void reset_process_state()
{
    // BoardBus's destructor runs this after its boards' commands, so the next test starts from
    // defaults.
    context_leave();
    process_settings() = ProcessSettings{};
    config_table().clear();
    set_process_log(nullptr);
    close_progress_line();
}

}  // namespace testsupport
