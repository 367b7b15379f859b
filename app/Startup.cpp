/*
 * Runs the whole program. zentool_main strips the global options (--json, --all, --watch, --count,
 * --settle-ms, the record and station options) from in front of the command word and sets the
 * output mode. It then calls run, settles the board record and writes the command's result unless
 * the runner of many boards already wrote one. run sets up the work and log directories, reads
 * config.ini and opens the process log. It then hands the remaining words either to run_all, for
 * --all and --watch, or to dispatch_command, and tears everything down in a fixed order.
 */
#include "app/Startup.hpp"

#include <string.h>
#include <strings.h>

#include <cstdio>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/CheckCommand.hpp"
#include "app/CommandTable.hpp"
#include "app/ConfigFile.hpp"
#include "app/ManyBoards.hpp"
#include "app/RecordRun.hpp"
#include "app/StationPage.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "app/Dispatcher.hpp"
#include "app/Usage.hpp"
#include "base/Arguments.hpp"
#include "base/HostServices.hpp"
#include "comm/UsbContext.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

// Joins two parts with '/', adding another '/' when asked; for example "/opt/zt", "log", true
// gives "/opt/zt/log/". snprintf cuts anything beyond 255 characters.
std::string format_path(const std::string &first, const char *second, bool trailingSlash)
{
    char path[256];
    if (trailingSlash)
        snprintf(path, sizeof(path), "%s%c%s%c", first.c_str(), '/', second, '/');
    else
        snprintf(path, sizeof(path), "%s%c%s", first.c_str(), '/', second);
    return path;
}

// Keeps at most 255 characters, so the result still fits format_path's 256-byte buffer with its
// terminator.
std::string cut_path(const std::string &path) { return path.substr(0, 255); }

// Set by --all and --watch; the runner of many boards writes its own result.
bool g_allBoards = false;
// Filled in by take_global_options and run_all, then passed to run_on_every_board.
ManyBoardsOptions g_manyBoards;
std::string g_countText;  // --count's argument as given, checked once the output mode is known
std::string g_settleText;  // --settle-ms's argument, likewise
bool g_settleGiven = false;
// The runner sets this through the pointer run_all gives it, and zentool_main then writes no
// second result.
bool g_resultWritten = false;

// Takes --json, --all, --watch, --count N and --settle-ms N out of the global options in front of the command word
// (before or after -s <id>).
bool take_global_options(std::vector<char *> &args)
{
    bool json = false;
    // i advances only past "-s <id>"; a taken option is erased so the next word moves into i. The
    // loop stops at the first other word, the command word.
    for (size_t i = 1; i < args.size();) {
        size_t taken = 1;
        if (strcmp(args[i], "--json") == 0)
            json = true;
        else if (strcmp(args[i], "--all") == 0)
            g_allBoards = true;
        else if (strcmp(args[i], "--watch") == 0)
            g_allBoards = g_manyBoards.watch = true;
        else if (strcmp(args[i], "--count") == 0 && i + 1 < args.size()) {
            g_countText = args[i + 1];
            g_allBoards = true;
            taken = 2;
        } else if (strcmp(args[i], "--settle-ms") == 0 && i + 1 < args.size()) {
            g_settleText = args[i + 1];
            g_settleGiven = g_allBoards = true;
            taken = 2;
        } else if (take_record_option(args, i, &taken), taken != 0) {
        } else if (take_station_option(args, i, &taken) && taken) {
        } else if ((strcmp(args[i], "-s") == 0 || strcmp(args[i], "-S") == 0) && i == 1) {
            // -s counts only as the first option, and its selector is kept in args for run and
            // dispatch.
            i += 2;
            continue;
        } else {
            break;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i + taken));
    }
    return json;
}

// The command word as the result names it: the first word after the global options, upper case.
std::string command_word(const std::vector<char *> &args)
{
    // With "-s <id>" in front, the word sits at index 3; for example "zentool -s ABC uf" gives
    // "UF". Without any word the result is empty.
    size_t at = args.size() > 1 && (strcmp(args[1], "-s") == 0 || strcmp(args[1], "-S") == 0) ? 3 : 1;
    std::string word = at < args.size() ? args[at] : "";
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return word;
}

// Declared here because zentool_main calls it before its definition further down.
int run(int argc, char **argv);

bool is_watched_word(const std::string &word)
{
    for (const char *watched : {"UF", "UL", "EF", "DI", "WL", "DB"})
        if (word == watched)
            return true;
    return false;
}

// --all and --watch: refuse -s, words that run no device command and a --count without --watch or
// without a number of boards, else run the word on every board.
int run_all(int argc, char **argv, CQXScan *scanner)
{
    const char *option = g_manyBoards.watch ? "--watch" : "--all";
    if (argc >= 2 && (strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "-S") == 0)) {
        print_error_banner(text_printf("%s does not go with -s!", option).c_str());
        return 255;
    }
    std::string word = argc >= 2 ? argv[1] : "";
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const CommandEntry *entry = find_command(word);
    if (!entry || entry->scope != CommandScope::Device) {
        print_error_banner(text_printf("%s runs a device command only!", option).c_str());
        return 255;
    }
    if (g_manyBoards.watch && !is_watched_word(word)) {
        print_error_banner("--watch runs UF, UL, EF, DI, WL or DB only!");
        return 255;
    }
    if (!g_countText.empty()) {
        uint32_t count = 0;
        if (!g_manyBoards.watch) {
            print_error_banner("--count goes with --watch only!");
            return 255;
        }
        // A count of 0, like one that does not parse, is refused.
        if (!parse_number_argument(g_countText, count) || count == 0) {
            print_error_banner("--count takes a number of boards above 0!");
            return 255;
        }
        g_manyBoards.count = count;
    }
    if (g_settleGiven) {
        uint32_t settle = 0;
        if (!g_manyBoards.watch) {
            print_error_banner("--settle-ms goes with --watch only!");
            return 255;
        }
        if (!parse_number_argument(g_settleText, settle)) {
            print_error_banner("--settle-ms takes a number of milliseconds!");
            return 255;
        }
        g_manyBoards.settleMs = settle;
    }
    // A broken package fails once here rather than once on every board, with what CK finds in it.
    if (word == "UF" && argc >= 3 && (!check_package_before_boards(argv[2]) || !check_firmware_package(argv[2])))
        return 255;
    // The record store and pool are readied before the station page opens and before any board is
    // taken.
    if (!prepare_record_for_boards(word))
        return 255;
    StationPage station;
    if (!station.open(word))
        return 255;
    if (recording_boards())
        station.keep_records();
    // nullptr when no page was started, so the runner then reports to no observer.
    g_manyBoards.observer = station.observer();
    int status = run_on_every_board(std::vector<std::string>(argv + 1, argv + argc), scanner, g_manyBoards,
                                    &g_resultWritten);
    // Closes the page only after every board's process has been handled.
    station.close();
    return status;
}

}  // namespace

// Returns 0 on success and 255 on failure.
int zentool_main(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    bool json = take_global_options(args);
    set_output_mode(json ? OutputMode::Json : OutputMode::Text);
    // A trailing nullptr gives run an argv-style array; the count passed leaves it out.
    args.push_back(nullptr);
    int status = run(static_cast<int>(args.size()) - 1, args.data());
    // Called with the outcome on every path, whatever run returned.
    finish_board_record(status == 0);
    if (!g_resultWritten)
        out_result(command_word(std::vector<char *>(args.begin(), args.end() - 1)), status == 0);
    out_flush();
    return status;
}

namespace {

int run(int argc, char **argv)
{
    // --all or --watch without a command word is a usage error, refused below like any other word.
    if (argc <= 1 && !g_allBoards) {
        print_usage();
        return 0;
    }

    std::string processDir = cut_path(get_process_dir());
    std::string homeDir = get_home_dir();
    std::string workDir;
    // With a home directory the work directory is ~/zentool, created when missing; otherwise the
    // process's own directory is used.
    if (!homeDir.empty()) {
        workDir = cut_path(homeDir + "/zentool");
        if (!dir_exists(workDir))
            make_dir(workDir);
    } else {
        workDir = processDir;
    }

    std::string configPath = format_path(processDir, "config.ini", false);
    bool haveConfig = file_exists(configPath);
    ProcessSettings &settings = process_settings();
    std::vector<STRUCT_CONFIG_ITEM> &table = config_table();
    std::string configProblem;
    if (haveConfig) {
        out_printf("Using %s\r\n", configPath.c_str());
        parse_config_file(configPath, table, &configProblem);
        for (const auto &item : table) {
            // Only the first log_dir entry counts; "." stands for the process directory.
            if (strcasecmp(item.itemName, "log_dir") == 0) {
                workDir = strcmp(item.itemValue, ".") == 0 ? processDir : std::string(item.itemValue);
                break;
            }
        }
    }

    std::string logDir = format_path(workDir, "log", true);
    if (!dir_exists(logDir))
        make_dir(logDir);

    std::string prefix;
    // A per-board prefix is used only when -s comes with a selector and a command word, as in "-s
    // ABC uf".
    if (argc >= 4 && (strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "-S") == 0)) {
        char text[256];
        snprintf(text, sizeof(text), "log_%s_", argv[2]);
        prefix = text;
        // The selector names a file in the log directory, never another path: a serial number may hold '/'.
        for (char &c : prefix)
            if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '_';
    }
    // The log is made before the settings are read, so logOff can only switch it off afterwards.
    auto log = std::make_unique<CQXLog>(logDir, prefix, true);
    set_process_log(log.get());

    if (haveConfig) {
        take_device_ids(table, settings);
        read_flag_settings(table, settings);
    } else if (strcasecmp(argv[argc - 1], "ld") == 0) {
        settings.logOff = true;
    }
    if (settings.logOff)
        log->EnableLog = false;

    log->Record("Zentool %s", kProgramVersion);
    log->Record("Current process in %s", processDir.c_str());
    if (haveConfig) {
        log->Record("Using %s", configPath.c_str());
        if (!configProblem.empty())
            log->Record("%s", configProblem.c_str());
    } else
        log->Record("No found config.ini,in the %s", configPath.c_str());

    std::unique_ptr<CQXScan> scanner(create_configured_scanner());
    bool result = false;
    if (g_allBoards)
        result = run_all(argc, argv, scanner.get()) == 0;
    else if (const char *option = station_option_given())
        print_error_banner(text_printf("%s goes with --all or --watch only!", option).c_str());
    else
        result = dispatch_command(argc, argv, scanner.get());

    // The scanner goes first. The process log pointer is cleared before the log is destroyed, so
    // nothing keeps pointing at it, and context_leave comes last.
    scanner.reset();
    set_process_log(nullptr);
    log.reset();
    context_leave();
    out_flush();
    return result ? 0 : 255;
}

}  // namespace
