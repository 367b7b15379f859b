/*
 * Maps command words to their handlers, each with an argument rule and a scope. find_command looks
 * an upper-cased word up in kCommands by exact match. run_command checks the argument count
 * against the entry's rule, printing its refusal on a mismatch, and otherwise calls the handler.
 * Host words need no USB, LD works on the bus, and Device words run on the chosen device through
 * run_device_command. The handlers parse and range-check numbers, fall back to config.ini for
 * missing files, and run flows that may download a loader under a shared mutex.
 */
#include "app/CommandTable.hpp"
#include "app/CheckCommand.hpp"
#include "app/DeviceListing.hpp"

#include <cstdint>
#include <cstdio>

#include "app/DeviceCommands.hpp"
#include "app/RecordCommand.hpp"
#include "console/Output.hpp"
#include "app/Dispatcher.hpp"
#include "app/Usage.hpp"
#include "base/Arguments.hpp"
#include "base/Config.hpp"
#include "base/HostServices.hpp"
#include "base/Storage.hpp"
#include "disk/DiskCommands.hpp"
#include "image/ImageCommands.hpp"
#include "image/ImageProbes.hpp"
#include "log/QXLog.hpp"
#include "partition/PartitionCommands.hpp"
#include "scan/QXScan.hpp"
#include "scan/ScanCommands.hpp"
#include "upgrade/UpgradeCommands.hpp"
#include "writers/WriterCommands.hpp"

namespace {

// Reads a number argument, printing its message when it is not one.
bool number_argument(const DeviceCommandContext &context, size_t number, const char *message, uint32_t &value)
{
    // parse_number_argument decides what counts as a number; on failure the handler's own message
    // is printed.
    if (parse_number_argument(context.argument(number), value))
        return true;
    out_puts(message);
    return false;
}

// Prints the message and returns false, so a handler can refuse in one return.
bool refuse(const char *message)
{
    out_puts(message);
    return false;
}

// The file item of config.ini for a command given without a file, or nullptr.
const char *configured_file(const char *itemName)
{
    int index = find_config_item(itemName);
    // A negative index means config.ini has no such item. The pointer refers into the config table
    // itself.
    return index < 0 ? nullptr : config_table()[static_cast<size_t>(index)].itemValue;
}

bool command_rd(DeviceCommandContext &c)
{
    uint32_t subcode = 0;
    // argument(2) is the first word after the command. Without one the subcode is 0; with one it
    // must parse and be at most 6, so "RD 7" is refused before the device is touched.
    if (c.argumentCount() == 1 && (!parse_number_argument(c.argument(2), subcode) || subcode > 6))
        return refuse("Subcode is invalid,please check!\r");
    return reset_device(c.device, subcode);
}

bool command_rp(DeviceCommandContext &c)
{
    // The pipe is 2 unless an argument of 0, 1 or 2 is given.
    uint32_t pipe = 2;
    if (c.argumentCount() == 1 && (!parse_number_argument(c.argument(2), pipe) || pipe > 2))
        return refuse("Pipe is invalid,please check!\r");
    return reset_pipe(c.device, pipe);
}

bool command_ssd(DeviceCommandContext &c)
{
    // With no argument, -1 goes to switch_storage.
    if (c.argumentCount() == 0)
        return switch_storage(c.device, -1);
    uint32_t number = 0;
    // Only 1-10 name a storage; anything else is refused before the device is touched.
    if (!parse_number_argument(c.argument(2), number) || number < 1 || number > 10)
        return refuse("storage no is invalid,please check!\r");
    return switch_storage(c.device, static_cast<int>(number));
}

bool command_sn(DeviceCommandContext &c)
{
    return write_vendor_sn(c.device, c.argument(2).c_str());
}

// The flows whose step lists download a loader into a mask ROM share the lock, so instances running
// on several boards never download at the same moment.
template <typename Flow>
bool with_boot_download_lock(Flow flow)
{
    // The lock is held for the whole flow and released after it returns, whatever its result.
    open_shared_mutex(kSharedMutexName);
    bool result = flow();
    close_shared_mutex();
    return result;
}

bool command_db(DeviceCommandContext &c)
{
    // Without an argument the loader item of config.ini is used. DB runs outside the shared lock,
    // unlike EF, UL and UF.
    const char *loader = c.argumentCount() ? c.argument(2).c_str() : configured_file("loader");
    if (!loader)
        return refuse("No found loader item from config!\r");
    return download_boot(c.device, loader);
}

bool command_ef(DeviceCommandContext &c)
{
    const char *file = c.argumentCount() ? c.argument(2).c_str() : configured_file("loader");
    if (!file)
        return refuse("No found loader item from config!\r");
    return with_boot_download_lock([&] { return erase_flash(c.device, file); });
}

bool command_rf(DeviceCommandContext &c)
{
    uint32_t begin = 0, length = 0;
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "Length is invalid,please check!\r", length))
        return false;
    // The output file is optional: with three arguments it is the third, otherwise nullptr goes to
    // read_efuse.
    return read_efuse(c.device, begin, length, c.argumentCount() == 3 ? c.argument(4).c_str() : nullptr);
}

bool command_wl(DeviceCommandContext &c)
{
    uint32_t begin = 0, size = 0;
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin))
        return false;
    // With two arguments the second is the file and size stays 0. With three, the second is the
    // size and the third the file: "WL 0x2000 -1 a.img" gives a size of 0xFFFFFFFF.
    std::string file = c.argument(3);
    if (c.argumentCount() >= 3) {
        file = c.argument(4);
        if (to_lower(c.argument(3)) == "-1")
            size = 0xFFFFFFFF;
        else if (!number_argument(c, 3, "Size is invalid,please check!\r", size))
            return false;
    }
    // The kind probes run in the order sparse, UBI, JFFS, and the first match picks the writer.
    // Those three kinds need a size, while a plain image given none is written with 0xFFFFFFFF.
    uint32_t ubiValue = 0;
    if (is_sparse_image(file.c_str())) {
        if (size == 0)
            return refuse("Image is sparse format,please tell the size!\r");
        return write_sparse_lba(c.device, begin, size, file.c_str());
    }
    if (is_ubi_image(file.c_str(), &ubiValue)) {
        if (size == 0)
            return refuse("Image is ubi format,please tell the size!\r");
        return write_ubi_lba(c.device, begin, size, ubiValue, file.c_str());
    }
    if (is_jffs_image(file.c_str())) {
        if (size == 0)
            return refuse("Image is jffs format,please tell the size!\r");
        return write_jffs_lba(c.device, begin, size, file.c_str());
    }
    return write_lba(c.device, begin, size == 0 ? 0xFFFFFFFF : size, file.c_str());
}

bool command_rl(DeviceCommandContext &c)
{
    uint32_t begin = 0, count = 0;
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "Len is invalid,please check!\r", count))
        return false;
    // The file is optional, and arguments past the fourth are ignored.
    return read_lba(c.device, begin, count, c.argumentCount() >= 3 ? c.argument(4).c_str() : nullptr);
}

bool command_el(DeviceCommandContext &c)
{
    uint32_t begin = 0, count = 0;
    if (!number_argument(c, 2, "BeginSec is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "EraseCount is invalid,please check!\r", count))
        return false;
    return erase_lba(c.device, begin, count);
}

bool command_ul(DeviceCommandContext &c)
{
    // With no arguments the configured loader is written with a reset and storage code 0.
    if (c.argumentCount() == 0) {
        const char *loader = configured_file("loader");
        if (!loader)
            return refuse("No found loader item from config!\r");
        return with_boot_download_lock([&] { return upgrade_loader(c.device, loader, false, 0); });
    }
    bool noReset = false;
    uint32_t storage = 0;
    // args is indexed like argument(), so args[2] is the loader path and the options start at 3.
    // Each option is -noreset or a storage name, and when several names are given the last one
    // wins.
    for (size_t i = 3; i < c.args.size(); ++i) {
        std::string option = to_lower(c.args[i]);
        if (option == "-noreset") {
            noReset = true;
            continue;
        }
        storage = storage_name_to_code(option);
        // A misspelt name would quietly write the loader to the current storage instead.
        if (storage == 0) {
            QX_LOG("Error:%s->Invalid storage,%s", "upgrade_loader", c.args[i].c_str());
            std::string message = "Storage is invalid,please use " + storage_lookup_names() + "!\r";
            return refuse(message.c_str());
        }
    }
    return with_boot_download_lock([&] { return upgrade_loader(c.device, c.argument(2).c_str(), noReset, storage); });
}

bool command_uf(DeviceCommandContext &c)
{
    std::string firmware;
    bool noReset = false;
    if (c.argumentCount() == 0) {
        const char *configured = configured_file("firmware");
        if (!configured)
            return refuse("No found firmware item from config!\r");
        firmware = configured;
    } else {
        firmware = c.argument(2);
        // The second argument is compared as given, so "-NoReset" is not taken as the option here,
        // while UL lower-cases its options first.
        noReset = c.argumentCount() >= 2 && c.argument(3) == "-noreset";
    }
    return with_boot_download_lock([&] { return upgrade_firmware(c.device, firmware.c_str(), noReset); });
}

bool command_vf(DeviceCommandContext &c)
{
    return verify_firmware(c.device, c.argument(2).c_str());
}

bool command_rcl(DeviceCommandContext &c)
{
    return read_com_log(c.device, c.argument(2).c_str());
}

bool command_run(DeviceCommandContext &c)
{
    uint32_t uboot = 0, trust = 0, boot = 0;
    if (!number_argument(c, 2, "Address of uboot is invalid,please check!\r", uboot) ||
        !number_argument(c, 3, "Address of trust is invalid,please check!\r", trust) ||
        !number_argument(c, 4, "Address of boot is invalid,please check!\r", boot))
        return false;
    return run_system(c.device, uboot, trust, boot, c.argument(5).c_str(), c.argument(6).c_str(),
                      c.argument(7).c_str());
}

bool command_di(DeviceCommandContext &c)
{
    // DI gets the words after the command, from argument 2 onward.
    return download_image_command(c.device, std::vector<std::string>(c.args.begin() + 2, c.args.end()));
}

bool command_help(CommandContext &)
{
    print_usage();
    return true;
}

bool command_version(CommandContext &)
{
    out_record("version", JsonObject().add("version", kProgramVersion), text_printf("Zentool %s\r\n", kProgramVersion));
    return true;
}

bool command_log(CommandContext &)
{
    CQXLog *log = process_log();
    // Without a process log, both the record and the text show an empty path.
    std::string path = log ? static_cast<std::string>(log->LogSavePath) : std::string();
    out_record("log", JsonObject().add("path", path), text_printf("Program Log will save in the %s\r\n", path.c_str()));
    return true;
}

bool command_sfi(CommandContext &c)
{
    // With no entry number this stays 0xFFFFFFFF, which the int cast turns into -1.
    uint32_t entryNo = 0xFFFFFFFF;
    if (c.argumentCount() == 2 && !number_argument(c, 3, "EntryNo is invalid,please check!\r", entryNo))
        return false;
    return show_firmware_info(c.argument(2).c_str(), static_cast<int>(entryNo));
}

bool command_exf(CommandContext &c) { return extract_firmware(c.argument(2).c_str(), c.argument(3).c_str()); }

bool command_gpt(CommandContext &c) { return create_gpt_by_parameter(c.argument(2).c_str(), c.argument(3).c_str()); }

// The disk words check their own arguments; the selector, when given, is the disk ID.
bool command_disk(CommandContext &c)
{
    // argument(1) is the command word itself, upper-cased to choose the disk command.
    return run_disk_command(to_upper(c.argument(1)), std::vector<std::string>(c.args.begin() + 2, c.args.end()),
                            c.hasSelector, c.selector);
}

bool command_ld(CommandContext &c)
{
    // The count that Search returns heads the list that print_device_list then prints from the
    // same scanner.
    out_printf("List of qxusb connected(%d)\r\n", c.scanner->Search(7));
    print_device_list(*c.scanner);
    return true;
}

// kAny has no refusal, so run_command never checks the count for it.
constexpr ArgumentRule kAny{};
// Allows minimum to maximum arguments after the word, both inclusive; SIZE_MAX sets no upper
// bound.
constexpr ArgumentRule invalid(size_t minimum, size_t maximum, const char *refusal)
{
    return ArgumentRule{minimum, maximum, refusal};
}

using enum CommandScope;

// Each entry holds the word, its scope, its argument rule, its handler and a flag. find_command
// returns the first entry whose word matches.
const CommandEntry kCommands[] = {
    // Host words: no USB.
    {"-H", Host, kAny, command_help, true},
    {"-V", Host, kAny, command_version, true},
    {"LG", Host, kAny, command_log, true},
    {"SFI", Host, invalid(1, 2, "SFI command is invalid,please check help!\r"), command_sfi, true},
    {"EXF", Host, invalid(2, 2, "EXF command is invalid,please check help!\r"), command_exf, true},
    {"GPT", Host, invalid(2, 2, "GPT command is invalid,please check help!\r"), command_gpt, true},
    // A host word that also checks against a board when one is at hand; it never needs one.
    {"CK", Host, invalid(1, 2, "CK command is invalid,please check help!\r"), check_firmware_command, true},
    {"REC", Host, invalid(1, 12, "REC command is invalid,please check help!\r"), command_rec, true},
    {"SLD", Host, kAny, command_disk, false},
    {"SLV", Host, kAny, command_disk, false},
    {"SLK", Host, kAny, command_disk, false},
    {"SCR", Host, kAny, command_disk, false},
    {"SVR", Host, kAny, command_disk, false},
    {"SSZ", Host, kAny, command_disk, false},
    {"SRM", Host, kAny, command_disk, false},
    {"SRS", Host, kAny, command_disk, false},
    {"SWS", Host, kAny, command_disk, false},
    {"SFT", Host, kAny, command_disk, false},
    // The bus: every device word enters the USB context first.
    {"LD", Bus, kAny, command_ld, true},
    // Device words, run on the chosen device.
    {"RD", Device, invalid(0, 1, "Parameter of [RD] command is invalid,please check help!\r"), command_rd, true},
    {"RP", Device, invalid(0, 1, "Parameter of [RP] command is invalid,please check help!\r"), command_rp, true},
    {"SD", Device, kAny, [](CommandContext &c) { return switch_device(c.device); }, true},
    {"TD", Device, kAny, [](CommandContext &c) { return test_device(c.device); }, true},
    {"RCB", Device, kAny, [](CommandContext &c) { return read_capability(c.device, true); }, true},
    {"RFI", Device, kAny, [](CommandContext &c) { return read_flash_info(c.device); }, true},
    {"RCI", Device, kAny, [](CommandContext &c) { return read_chip_info(c.device); }, true},
    {"ROC", Device, kAny, [](CommandContext &c) { return read_otp_chip(c.device); }, true},
    {"RSM", Device, kAny, [](CommandContext &c) { return read_secure_mode(c.device); }, true},
    {"RID", Device, kAny, [](CommandContext &c) { return read_flash_id(c.device); }, true},
    {"PL", Device, kAny, [](CommandContext &c) { return partition_list(c.device); }, true},
    {"SSD", Device, kAny, command_ssd, true},
    {"SU3", Device, kAny, [](CommandContext &c) { return switch_usb3(c.device); }, true},
    {"SN", Device, invalid(1, 1, "Parameter of [SN] command is invalid,please check help!\r"), command_sn, true},
    {"RSN", Device, kAny, [](CommandContext &c) { return read_vendor_sn(c.device); }, true},
    {"LF", Device, kAny, [](CommandContext &c) { return lower_format(c.device); }, false},
    {"DB", Device, kAny, command_db, true},
    {"EF", Device, kAny, command_ef, true},
    {"RF", Device, invalid(2, 3, "Parameter of [RF] command is invalid,please check help!\r"), command_rf, false},
    {"WL", Device, invalid(2, SIZE_MAX, "Parameter of [WL] command is invalid,please check help!\r"), command_wl, true},
    {"RL", Device, invalid(2, SIZE_MAX, "Parameter of [RL] command is invalid,please check help!\r"), command_rl, true},
    {"EL", Device, invalid(2, 2, "Parameter of [EL] command is invalid,please check help!\r"), command_el, true},
    {"UL", Device, kAny, command_ul, true},
    {"UF", Device, kAny, command_uf, true},
    {"VF", Device, invalid(1, 1, "Parameter of [VF] command is invalid,please check help!\r"), command_vf, true},
    {"RCL", Device, invalid(1, 1, "Parameter of [RCL] command is invalid,please check help!\r"), command_rcl, true},
    {"RUN", Device, invalid(6, 6, "Parameter of [RUN] command is invalid,please check help!\r"), command_run, true},
    {"DI", Device, invalid(1, SIZE_MAX, "Parameter of [DI] command is invalid,please check help!\r"), command_di, true},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry *find_command(const std::string &upperWord)
{
    // The comparison is exact, so the caller must upper-case the word; "rd" matches nothing.
    for (const CommandEntry &entry : kCommands)
        if (upperWord == entry.word)
            return &entry;
    return nullptr;
}

bool run_command(const CommandEntry &entry, CommandContext &context)
{
    const ArgumentRule &rule = entry.rule;
    size_t count = context.argumentCount();
    // "EL 100" has one argument against a range of 2 to 2, so the EL refusal prints and the
    // handler never runs.
    if (rule.refusal && (count < rule.minimum || count > rule.maximum))
        return refuse(rule.refusal);
    return entry.handler(context);
}

bool run_device_command(const std::string &upperWord, DeviceCommandContext &context, bool *recognised)
{
    const CommandEntry *entry = find_command(upperWord);
    *recognised = entry && entry->scope == CommandScope::Device;
    return *recognised && run_command(*entry, context);
}
