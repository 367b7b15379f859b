// Start-up: working and log directories, config.ini beside the executable, the start-up log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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
    return files.size() == 1 ? files[0] : std::string();
}

// Strips the "HH:MM:SS \t" stamps so lines compare byte for byte.
std::string without_stamps(const std::string &log)
{
    static const std::regex stamp("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \t");
    return std::regex_replace(log, stamp, "$1");
}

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
        if (!options.env.count("HOME"))
            options.env["HOME"] = home;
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
    EXPECT_TRUE(std::regex_match(fs::path(logFile).filename().string(), std::regex("Log\\d{4}-\\d{2}-\\d{2}\\.txt")));
    std::string log = read_file(logFile);
    EXPECT_TRUE(std::regex_search(log, std::regex("^\\d{2}:\\d{2}:\\d{2} \tZentool v2.36\r\n")));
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
    EXPECT_TRUE(std::regex_match(fs::path(logFile).filename().string(),
                                 std::regex("log_1a2_\\d{4}-\\d{2}-\\d{2}\\.txt")));
}

TEST(Startup, HomeUnsetOrEmptyFallsBackToProcessDirectory)
{
    for (const char *home : {"\x01unset", ""}) {
        Installation inst;
        RunResult result = inst.run({"-v"}, {{"HOME", home}});
        ASSERT_EQ(result.status, 0);
        EXPECT_FALSE(only_log_file(inst.binDir + "/log").empty());
        EXPECT_TRUE(fs::is_empty(inst.home));
    }
}

TEST(Startup, ConfigBesideExecutableOnly)
{
    Installation inst;
    // A config.ini in the current directory is not read.
    write_file(inst.root.file("config.ini"), "log_dir=.\n");
    RunResult result = inst.run({"-v"});
    EXPECT_EQ(result.out, "Zentool v2.36\r\n");
    EXPECT_FALSE(only_log_file(inst.home + "/zentool/log").empty());

    write_file(inst.binDir + "/config.ini", "log_dir=.\n");
    result = inst.run({"-v"});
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
    write_file(inst.binDir + "/config.ini", "log_dir = " + custom + "\r\n");
    inst.run({"-v"});
    EXPECT_FALSE(only_log_file(custom + "/log").empty());

    Installation quiet;
    write_file(quiet.binDir + "/config.ini", "LOG_OFF=TRUE\n");
    quiet.run({"-v"});
    EXPECT_TRUE(only_log_file(quiet.home + "/zentool/log").empty());
    EXPECT_TRUE(fs::is_directory(quiet.home + "/zentool/log"));
}

TEST(Startup, LastArgumentLdSilencesLogOnlyWithoutConfig)
{
    Installation inst;
    inst.run({"-v", "Ld"});
    EXPECT_TRUE(only_log_file(inst.home + "/zentool/log").empty());

    Installation configured;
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
    while (big.size() < 10 * 1024 * 1024)
        big += "key" + std::to_string(big.size()) + " = /some/value/path\n";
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
        EXPECT_EQ(result.out, "Using " + inst.binDir + "/config.ini\r\nZentool v2.36\r\n");
    }
}
