// Helpers shared by the test programs: running the real binary, temporary directories, files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added or replaced; a value of "\x01unset" removes the variable
    std::string cwd;                         // empty: the current directory
    std::string stdinText;                   // fed to standard input, then closed
    int timeoutSeconds = 120;
};

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

// Path of the built program, e.g. zentool_path() == "<build>/zentool".
std::string zentool_path();
std::string build_path(const std::string &relative);
std::string source_path(const std::string &relative);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string read_file(const std::string &path);
// Up to `length` bytes from `offset` on (fewer at the end of the file, none past it), read without the rest
// of the file: a check of a few sectors of a board's storage image reads only those.
std::string read_file_range(const std::string &path, uint64_t offset, size_t length);
// The messages of a day log's text, each without its time stamp (what precedes its first tab).
std::vector<std::string> log_messages(const std::string &text);
void write_file(const std::string &path, const std::string &content);
bool path_exists(const std::string &path);
// Copies the built zentool into dir (so a config.ini beside it is read) and returns the copy's path.
std::string copy_zentool_to(const std::string &dir);

// Puts the process-wide singletons back as a fresh process has them (USB context left, default
// settings, no config items, no log), so in-process runs of commands do not see each other.
void reset_process_state();

}  // namespace testsupport
