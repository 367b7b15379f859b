#include "app/Startup.hpp"

#include <string.h>
#include <strings.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/ConfigFile.hpp"
#include "app/Dispatcher.hpp"
#include "app/Usage.hpp"
#include "base/HostServices.hpp"
#include "comm/UsbContext.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"

namespace {

std::string format_path(const std::string &first, const char *second, bool trailingSlash)
{
    char path[256];
    if (trailingSlash)
        snprintf(path, sizeof(path), "%s%c%s%c", first.c_str(), '/', second, '/');
    else
        snprintf(path, sizeof(path), "%s%c%s", first.c_str(), '/', second);
    return path;
}

std::string cut_path(const std::string &path) { return path.substr(0, 255); }

}  // namespace

int zentool_main(int argc, char **argv)
{
    if (argc <= 1) {
        print_usage();
        return 0;
    }

    std::string processDir = cut_path(get_process_dir());
    std::string homeDir = get_home_dir();
    std::string workDir;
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
        printf("Using %s\r\n", configPath.c_str());
        parse_config_file(configPath, table, &configProblem);
        for (const auto &item : table) {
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
    if (argc >= 4 && (strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "-S") == 0)) {
        char text[256];
        snprintf(text, sizeof(text), "log_%s_", argv[2]);
        prefix = text;
    }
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
    bool result = dispatch_command(argc, argv, scanner.get());

    scanner.reset();
    set_process_log(nullptr);
    log.reset();
    context_leave();
    fflush(stdout);
    return result ? 0 : 255;
}
