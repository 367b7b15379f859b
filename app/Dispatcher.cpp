/*
 * Turns one command line into one run. It logs the line, strips an optional -s selector,
 * upper-cases the word and looks it up in the command table. Host words run at once without USB,
 * and bus words run after the USB context is entered. Device words also need a search, a chosen
 * device, a cross-process lock on that board and a started board record before the handler runs.
 * Hints about unusable or refused boards are printed on the failure paths.
 */
#include "app/Dispatcher.hpp"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/CommandTable.hpp"
#include "app/RecordRun.hpp"
#include "console/Output.hpp"
#include "app/UsbDiagnostics.hpp"
#include "base/Arguments.hpp"
#include "base/BoardLock.hpp"
#include "comm/UsbContext.hpp"
#include "console/Console.hpp"
#include "log/QXLog.hpp"
#include "scan/DeviceSelector.hpp"
#include "scan/QXScan.hpp"

namespace {

struct Selector : DeviceSelector {
    bool present = false;
};

// Without a selector the first device found is used; with one, devices are tried in scanner order
// until GetDevice fails, and the first match wins.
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
        if (selector_matches(selector, device))
            return true;
    }
    QX_LOG("Error:Fail to find specific qxusb!");
    print_error_banner("No found specific qxusb device!");
    return false;
}

// One board, one run, across processes: a board another process is running a command on is refused
// before anything is sent to it.
bool lock_board(const STRUCT_QXUSB_DEVICE &device, BoardLock &lock)
{
    // strnlen bounds the length by the array size, so a path that fills the whole field is still
    // copied correctly.
    std::string path(device.usbPath, strnlen(device.usbPath, sizeof device.usbPath));
    // A device with no USB path runs without a lock.
    if (path.empty())
        return true;
    switch (lock.take(path)) {
    case BoardLock::Outcome::Taken:
        return true;
    case BoardLock::Outcome::Failed:
        // Without its lock file the board is still served, as before there was one.
        QX_LOG("Error:Fail to open the board lock %s,err=%d", lock.path().c_str(), errno);
        return true;
    case BoardLock::Outcome::Busy:
        break;
    }
    QX_LOG("Error:board %s%s is busy,holder pid=%ld", kUsbPathPrefix, path.c_str(), static_cast<long>(lock.holder()));
    // The process number is only shown when the lock reports a positive holder.
    std::string holder = lock.holder() > 0 ? text_printf(" (process %ld)", static_cast<long>(lock.holder())) : "";
    out_printf("Board %s%s is running a command in another zentool%s.\r\n", kUsbPathPrefix, path.c_str(),
               holder.c_str());
    print_error_banner("The board is busy,nothing was done!");
    return false;
}

}  // namespace

bool dispatch_command(int argc, char **argv, CQXScan *scanner)
{
    std::string commandLine;
    // Each argument gets a leading space, so the logged line starts with one.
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
        static_cast<DeviceSelector &>(selector) = parse_device_selector(args.size() > 2 ? args[2] : std::string());
        selector.present = true;
        // Removes the flag and its value, or only the flag when it is last; what remains must
        // still hold a word.
        args.erase(args.begin() + 1, args.begin() + (args.size() > 2 ? 3 : 2));
        if (args.size() < 2) {
            print_error_banner("Command is invalid,please check help!");
            return false;
        }
    }
    if (args.size() < 2)
        args.push_back(std::string());
    std::string word = to_upper(args[1]);

    const CommandEntry *entry = find_command(word);
    STRUCT_QXUSB_DEVICE device{};
    CommandContext context{args, device, selector.present, selector.number, scanner};
    // The context is built before any device is chosen, so host and bus words see the blank device
    // record.
    if (entry && entry->scope == CommandScope::Host)
        return run_command(*entry, context);

    // Notes the devices the USB library may not open, for the hints after the command's texts.
    UsbOpenWatch openWatch;
    int status = context_enter();
    if (status < 0) {
        QX_LOG("Error:context_enter failed,err=%d", status);
        out_puts("failed to call context_enter!\r");
        print_unusable_board_hints(*scanner);
        return false;
    }
    if (entry && entry->scope == CommandScope::Bus) {
        bool result = run_command(*entry, context);
        print_listing_hints(*scanner, openWatch);
        return result;
    }
    if (scanner->Search(7) == 0) {
        print_error_banner("No found any qxusb device,please plug device in!");
        print_unusable_board_hints(*scanner);
        return false;
    }
    if (!choose_device(scanner, selector, device))
        return false;
    // The lock lives on the stack and is released when dispatch_command returns.
    BoardLock boardLock;  // held until the command is done
    if (!lock_board(device, boardLock))
        return false;
    QX_LOG("Current Device Location ID:%x", device.locationId);
    if (!begin_board_record(device, args))
        return false;

    bool result = false;
    // forget() runs after the search, the selection and the record have started, just before the
    // handler.
    openWatch.forget();
    if (entry) {
        result = run_command(*entry, context);
        if (!result)
            print_denied_hints(openWatch.denied());
    } else
        out_puts("command is invalid,please press zentool -h to check usage!\r");
    QX_LOG("Command mode out");
    return result;
}
