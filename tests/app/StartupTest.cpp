// Start-up: working and log directories, config.ini beside the executable, the start-up log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "support/TestSupport.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The only day file in a log directory (runs never straddle two days in these tests' eyes:
// a straddle shows as two files and the test reports it).
std::string only_log_file(const std::string &dir)
{
    std::vector<std::string> files;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::directory_iterator(dir))
            files.push_back(entry.path().string());
    // The result is empty when the directory is missing or empty, or when it holds two or more
    // files, so tests that expect no log and tests that expect exactly one both check emptiness.
    return files.size() == 1 ? files[0] : std::string();
}

bool is_stamp(const std::string &text, size_t at)
{
    // The 10-byte stamp must fit before any index is read; for example, a 9-byte text checked at 0
    // returns false. Only the shape is checked (digits, two colons, a space, a tab), so "99:99:99
    // \t" also passes.
    if (at + 10 > text.size())
        return false;
    for (size_t i : {0, 1, 3, 4, 6, 7})
        if (!isdigit(static_cast<unsigned char>(text[at + i])))
            return false;
    return text[at + 2] == ':' && text[at + 5] == ':' && text[at + 8] == ' ' && text[at + 9] == '\t';
}

// Strips the "HH:MM:SS \t" stamp of every line so lines compare byte for byte.
std::string without_stamps(const std::string &log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        // Each slice keeps its '\n', so line ends survive the stripping. A last line without '\n'
        // runs to the end of the log.
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        // Only a stamp at the very start of a line is removed. For example, "12:00:01 \tZentool
        // v2.36\r\n" becomes "Zentool v2.36\r\n".
        size_t skip = is_stamp(log, at) ? 10 : 0;
        out += log.substr(at + skip, end - at - skip);
        at = end;
    }
    return out;
}

// A day file name: prefix, then YYYY-MM-DD.txt.
bool is_day_file(const std::string &name, const std::string &prefix)
{
    // The 14 characters after the prefix are "YYYY-MM-DD" (10) plus ".txt" (4). Digits and dashes
    // are checked, but whether the date is a real calendar date is not.
    if (name.size() != prefix.size() + 14 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string date = name.substr(prefix.size());
    for (size_t i = 0; i < 10; ++i)
        if ((i == 4 || i == 7) ? date[i] != '-' : !isdigit(static_cast<unsigned char>(date[i])))
            return false;
    return date.substr(10) == ".txt";
}

// A private root with bin/ holding a copy of the program and an empty home/. The tests write
// config.ini into binDir, beside this copy.
struct Installation {
    TempDir root;
    std::string binDir, home, binary;
    Installation()
    {
        binDir = root.file("bin");
        home = root.file("home");
        fs::create_directories(binDir);
        fs::create_directories(home);
        binary = copy_zentool_to(binDir);
    }
    RunResult run(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) const
    {
        RunOptions options;
        options.env = env;
        // HOME points at the fake home unless the caller passes its own value, which then wins,
        // even when it is empty.
        if (!options.env.count("HOME"))
            options.env["HOME"] = home;
        // The current directory is root, not binDir, so a config.ini written in root is the one in
        // the current directory.
        options.cwd = root.path();
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }
};

}  // namespace

TEST(Startup, LogGoesUnderHomeWithThreeStartupLines)
{
    Installation inst;
    RunResult result = inst.run({"-v"});
    ASSERT_EQ(result.status, 0);
    std::string logFile = only_log_file(inst.home + "/zentool/log");
    ASSERT_FALSE(logFile.empty());
    EXPECT_TRUE(is_day_file(fs::path(logFile).filename().string(), "Log"));
    std::string log = read_file(logFile);
    EXPECT_TRUE(is_stamp(log, 0));
    EXPECT_EQ(without_stamps(log), "Zentool v2.36\r\n"
                                   "Current process in " + inst.binDir + "\r\n"
                                   "No found config.ini,in the " + inst.binDir + "/config.ini\r\n"
                                   "Command Line: " + inst.binary + " -v\r\n");
}

TEST(Startup, SelectorNamesTheLogFile)
{
    Installation inst;
    inst.run({"-s", "1a2", "-v"});
    std::string logFile = only_log_file(inst.home + "/zentool/log");
    EXPECT_TRUE(is_day_file(fs::path(logFile).filename().string(), "log_1a2_"));
}

TEST(Startup, HomeUnsetOrEmptyFallsBackToProcessDirectory)
{
    for (const char *home : {"\x01unset", ""}) {
        Installation inst;
        // For both values the program must put its log under binDir/log instead of under home.
        RunResult result = inst.run({"-v"}, {{"HOME", home}});
        ASSERT_EQ(result.status, 0);
        EXPECT_FALSE(only_log_file(inst.binDir + "/log").empty());
        // An empty home shows that nothing was created there, not even the zentool working
        // directory.
        EXPECT_TRUE(fs::is_empty(inst.home));
    }
}

TEST(Startup, ConfigBesideExecutableOnly)
{
    Installation inst;
    // A config.ini in the current directory is not read.
    write_file(inst.root.file("config.ini"), "log_dir=.\n");
    RunResult result = inst.run({"-v"});
    // The config.ini in root was ignored: stdout has no "Using" line, and the log stays under
    // home.
    EXPECT_EQ(result.out, "Zentool v2.36\r\n");
    EXPECT_FALSE(only_log_file(inst.home + "/zentool/log").empty());

    write_file(inst.binDir + "/config.ini", "log_dir=.\n");
    result = inst.run({"-v"});
    // "Using" is printed before the version line. The log lands in binDir/log although the current
    // directory is root, so "." is taken relative to the executable's directory.
    EXPECT_EQ(result.out, "Using " + inst.binDir + "/config.ini\r\nZentool v2.36\r\n");
    std::string logFile = only_log_file(inst.binDir + "/log");
    ASSERT_FALSE(logFile.empty());
    EXPECT_NE(read_file(logFile).find("Using " + inst.binDir + "/config.ini\r\n"), std::string::npos);
    // The home working directory is still created.
    EXPECT_TRUE(fs::is_directory(inst.home + "/zentool"));
}

TEST(Startup, LogDirOtherValueAndLogOff)
{
    Installation inst;
    std::string custom = inst.root.file("custom");
    fs::create_directories(custom);
    // Spaces around '=' and a CRLF line end must still be understood.
    write_file(inst.binDir + "/config.ini", "log_dir = " + custom + "\r\n");
    inst.run({"-v"});
    EXPECT_FALSE(only_log_file(custom + "/log").empty());

    Installation quiet;
    // Upper-case key and value still turn the log off. The log directory is still created but
    // stays empty.
    write_file(quiet.binDir + "/config.ini", "LOG_OFF=TRUE\n");
    quiet.run({"-v"});
    EXPECT_TRUE(only_log_file(quiet.home + "/zentool/log").empty());
    EXPECT_TRUE(fs::is_directory(quiet.home + "/zentool/log"));
}

TEST(Startup, LastArgumentLdSilencesLogOnlyWithoutConfig)
{
    Installation inst;
    // "Ld" is matched in any case: the config below uses "ld".
    inst.run({"-v", "Ld"});
    EXPECT_TRUE(only_log_file(inst.home + "/zentool/log").empty());

    Installation configured;
    // A config.ini holding only a comment is enough to make the Ld argument be ignored.
    write_file(configured.binDir + "/config.ini", "# nothing\n");
    configured.run({"-v", "ld"});
    EXPECT_FALSE(only_log_file(configured.home + "/zentool/log").empty());
}

TEST(Startup, HostileConfigFilesDoNotCrash)
{
    std::string overlong(5000, 'k');
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 131 + 7) & 0xFF);
    std::string big;
    // Over 10 MiB of lines, past the 1 MiB limit tested below, so this file must be refused
    // without any trouble.
    while (big.size() < 10 * 1024 * 1024)
        big += "key" + std::to_string(big.size()) + " = /some/value/path\n";
    // The explicit length 5 keeps the three NUL bytes, which a plain literal would cut at the
    // first one.
    const std::string cases[] = {
        overlong + "=" + overlong + "\n" + "loader=" + overlong,
        junk,
        "rb_check_off=false",  // no trailing newline
        big,
        std::string("\0\0\0=\n", 5),
        "=\n=x\nx=\n#=\n\r\n",
    };
    for (const auto &content : cases) {
        Installation inst;
        write_file(inst.binDir + "/config.ini", content);
        RunResult result = inst.run({"-v"});
        EXPECT_EQ(result.status, 0);
        // Whatever the content, stdout holds only the "Using" line and the version.
        EXPECT_EQ(result.out, "Using " + inst.binDir + "/config.ini\r\nZentool v2.36\r\n");
    }
}

// Only a regular config.ini of at most 1 MiB is read; anything else is logged and the program goes
// on with an empty table (its log_off line is not obeyed), -V included.
TEST(Startup, ConfigThatIsNoFileIsLoggedAndSkipped)
{
    // The bad files carry log_off so that reading one by mistake would leave no log file; the
    // ASSERT on logFile then fails.
    const std::string quiet = "log_off=true\n";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *logLine;
    } cases[] = {
        {"directory", [](const std::string &path) { fs::create_directory(path); },
         "Ignored %s,it is not a regular file"},
        {"fifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         "Ignored %s,it is not a regular file"},
        {"sparse 8 GiB",
         [&](const std::string &path) {
             write_file(path, quiet);
             // 8ll keeps the shift in 64 bits. The result is an 8 GiB sparse file whose size alone
             // is over the limit.
             ASSERT_EQ(truncate(path.c_str(), 8ll << 30), 0);
         },
         "Ignored %s,it is larger than 1048576 bytes"},
        {"1 MiB + 1",
         [&](const std::string &path) { write_file(path, quiet + std::string((1 << 20) + 1 - quiet.size(), '#')); },
         "Ignored %s,it is larger than 1048576 bytes"},
        {"link to /dev/zero", [](const std::string &path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
         "Ignored %s,it is not a regular file"},
    };
    for (const auto &c : cases) {
        Installation inst;
        const std::string config = inst.binDir + "/config.ini";
        c.make(config);
        // Both -V and -v must print the "Using" line and refuse the file.
        for (const char *word : {"-V", "-v"}) {
            RunResult result = inst.run({word});
            EXPECT_EQ(result.status, 0) << c.what;
            EXPECT_EQ(result.out, "Using " + config + "\r\nZentool v2.36\r\n") << c.what;
        }
        std::string logFile = only_log_file(inst.home + "/zentool/log");
        ASSERT_FALSE(logFile.empty()) << c.what;
        std::string log = without_stamps(read_file(logFile));
        char line[512];
        // logLine has one %s, filled with the config path. The search below requires this line to
        // follow the "Using" line directly.
        snprintf(line, sizeof(line), c.logLine, config.c_str());
        EXPECT_NE(log.find("Using " + config + "\r\n" + line + "\r\n"), std::string::npos) << c.what << log;
    }

    // Exactly 1 MiB is still a configuration.
    Installation inst;
    // Exactly 1048576 bytes is read, so its log_off is obeyed and no log file appears.
    write_file(inst.binDir + "/config.ini", quiet + std::string((1 << 20) - quiet.size(), '#'));
    EXPECT_EQ(inst.run({"-v"}).status, 0);
    EXPECT_TRUE(only_log_file(inst.home + "/zentool/log").empty());
}
