#include "app/Dispatcher.hpp"

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/DeviceCommandTable.hpp"
#include "app/Usage.hpp"
#include "base/Arguments.hpp"
#include "comm/UsbContext.hpp"
#include "console/Console.hpp"
#include "disk/DiskCommands.hpp"
#include "image/ImageCommands.hpp"
#include "log/QXLog.hpp"
#include "partition/PartitionCommands.hpp"
#include "scan/QXScan.hpp"

namespace {

struct Selector {
    bool present = false;
    std::string text;
    uint32_t number = 0;
};

// Host words need no USB; returns false in *handled when the word is not one of them.
bool run_host_command(const std::string &word, const std::vector<std::string> &args, const Selector &selector,
                      bool *handled)
{
    *handled = true;
    size_t count = args.size() - 2;
    if (word == "-H") {
        print_usage();
        return true;
    }
    if (word == "LG") {
        CQXLog *log = process_log();
        std::string path = log ? static_cast<std::string>(log->LogSavePath) : std::string();
        printf("Program Log will save in the %s\r\n", path.c_str());
        return true;
    }
    if (word == "-V") {
        printf("Zentool %s\r\n", kProgramVersion);
        return true;
    }
    if (word == "SFI") {
        if (count != 1 && count != 2) {
            puts("SFI command is invalid,please check help!\r");
            return false;
        }
        uint32_t entryNo = 0xFFFFFFFF;
        if (count == 2 && !parse_number_argument(args[3], entryNo)) {
            puts("EntryNo is invalid,please check!\r");
            return false;
        }
        return show_firmware_info(args[2].c_str(), static_cast<int>(entryNo));
    }
    if (word == "EXF") {
        if (count != 2) {
            puts("EXF command is invalid,please check help!\r");
            return false;
        }
        return extract_firmware(args[2].c_str(), args[3].c_str());
    }
    if (word == "GPT") {
        if (count != 2) {
            puts("GPT command is invalid,please check help!\r");
            return false;
        }
        return create_gpt_by_parameter(args[2].c_str(), args[3].c_str());
    }
    if (is_disk_command(word))
        return run_disk_command(word, std::vector<std::string>(args.begin() + 2, args.end()), selector.present,
                                selector.number);
    *handled = false;
    return false;
}

bool choose_device(CQXScan *scanner, const Selector &selector, STRUCT_QXUSB_DEVICE &device)
{
    if (!selector.present) {
        if (scanner->GetDevice(0, device))
            return true;
        QX_LOG("Error:Fail to get info of qxusb!");
        print_error_banner("Getting information of qxusb device failed!");
        return false;
    }
    for (int index = 0; scanner->GetDevice(index, device); ++index) {
        if (device.locationId == selector.number || strcasecmp(device.serialNumber, selector.text.c_str()) == 0)
            return true;
    }
    QX_LOG("Error:Fail to find specific qxusb!");
    print_error_banner("No found specific qxusb device!");
    return false;
}

}  // namespace

bool dispatch_command(int argc, char **argv, CQXScan *scanner)
{
    std::string commandLine;
    for (int i = 0; i < argc; ++i) {
        commandLine += " ";
        commandLine += argv[i];
    }
    QX_LOG("Command Line:%s", commandLine.c_str());

    std::vector<std::string> args(argv, argv + argc);
    if (args.empty())
        args.push_back("zentool");
    Selector selector;
    if (args.size() > 1 && (args[1] == "-s" || args[1] == "-S")) {
        selector.present = true;
        selector.text = args.size() > 2 ? args[2] : std::string();
        selector.number = parse_hex_prefix(selector.text);
        args.erase(args.begin() + 1, args.begin() + (args.size() > 2 ? 3 : 2));
        if (args.size() < 2) {
            print_error_banner("Command is invalid,please check help!");
            return false;
        }
    }
    if (args.size() < 2)
        args.push_back(std::string());
    std::string word = to_upper(args[1]);

    bool handled = false;
    bool result = run_host_command(word, args, selector, &handled);
    if (handled)
        return result;

    int status = context_enter();
    if (status < 0) {
        QX_LOG("Error:context_enter failed,err=%d", status);
        puts("failed to call context_enter!\r");
        return false;
    }
    if (word == "LD") {
        printf("List of qxusb connected(%d)\r\n", scanner->Search(7));
        scanner->PrintDevices();
        return true;
    }
    if (scanner->Search(7) == 0) {
        print_error_banner("No found any qxusb device,please plug device in!");
        return false;
    }
    STRUCT_QXUSB_DEVICE device{};
    if (!choose_device(scanner, selector, device))
        return false;
    QX_LOG("Current Device Location ID:%x", device.locationId);

    DeviceCommandContext context{args, device};
    bool recognised = false;
    result = run_device_command(word, context, &recognised);
    if (!recognised)
        puts("command is invalid,please press zentool -h to check usage!\r");
    QX_LOG("Command mode out");
    return result;
}
