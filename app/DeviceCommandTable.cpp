/*
 * Maps each device command word to a handler that checks the arguments of the command line and
 * calls one device operation with them. Handlers read arguments through the context, where
 * argument(2) is the first one after the word. On bad input they print a message and return false
 * before the device is touched. Some words fall back to a file item from the configuration when no
 * file is given. run_device_command finds the word in a fixed array by exact, case-sensitive
 * comparison and returns the handler's result.
 */
#include "app/DeviceCommandTable.hpp"

#include <cstdio>

#include "app/DeviceCommands.hpp"
#include "base/Arguments.hpp"
#include "base/Config.hpp"
#include "base/HostServices.hpp"
#include "base/Storage.hpp"
#include "image/ImageProbes.hpp"
#include "partition/PartitionCommands.hpp"
#include "scan/ScanCommands.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

using Handler = bool (*)(DeviceCommandContext &);

// Reads a number argument, printing its message when it is not one.
bool number_argument(const DeviceCommandContext &context, size_t number, const char *message, uint32_t &value)
{
    if (parse_number_argument(context.argument(number), value))
        return true;
    // puts appends a newline, so a message ending in "\r" prints as one CRLF-terminated line.
    puts(message);
    return false;
}

bool refuse(const char *message)
{
    puts(message);
    return false;
}

// The file item of config.ini for a command given without a file, or nullptr.
const char *configured_file(const char *itemName)
{
    // A negative index means the item is absent; otherwise the returned pointer refers into the
    // configuration table's own storage.
    int index = find_config_item(itemName);
    return index < 0 ? nullptr : config_table()[static_cast<size_t>(index)].itemValue;
}

bool command_rd(DeviceCommandContext &c)
{
    uint32_t subcode = 0;
    // Zero or one argument: with none the subcode stays 0, and with one it must parse and lie in 0
    // to 6.
    if (c.argumentCount() > 1)
        return refuse("Parameter of [RD] command is invalid,please check help!\r");
    if (c.argumentCount() == 1 && (!parse_number_argument(c.argument(2), subcode) || subcode > 6))
        return refuse("Subcode is invalid,please check!\r");
    return reset_device(c.device, subcode);
}

bool command_ssd(DeviceCommandContext &c)
{
    // With no argument, -1 is passed in place of a storage number.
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
    if (c.argumentCount() != 1)
        return refuse("Parameter of [SN] command is invalid,please check help!\r");
    return write_vendor_sn(c.device, c.argument(2).c_str());
}

bool command_db(DeviceCommandContext &c)
{
    // An explicit argument wins over the configured loader item; with neither, the command is
    // refused.
    const char *loader = c.argumentCount() ? c.argument(2).c_str() : configured_file("loader");
    if (!loader)
        return refuse("No found loader item from config!\r");
    return download_boot(c.device, loader);
}

bool command_ef(DeviceCommandContext &c)
{
    // Falls back to the same loader item as DB when no file is given.
    const char *file = c.argumentCount() ? c.argument(2).c_str() : configured_file("loader");
    if (!file)
        return refuse("No found loader item from config!\r");
    return erase_flash(c.device, file);
}

bool command_rf(DeviceCommandContext &c)
{
    // Two or three arguments: begin, length and an optional output file, which is passed as
    // nullptr when absent.
    if (c.argumentCount() != 2 && c.argumentCount() != 3)
        return refuse("Parameter of [RF] command is invalid,please check help!\r");
    uint32_t begin = 0, length = 0;
    // The short-circuit stops at the first bad number, so only that number's message is printed.
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "Length is invalid,please check!\r", length))
        return false;
    return read_efuse(c.device, begin, length, c.argumentCount() == 3 ? c.argument(4).c_str() : nullptr);
}

bool command_wl(DeviceCommandContext &c)
{
    // Accepted forms are WL begin file and WL begin size file; with two arguments the size stays 0
    // and the file is argument(3).
    if (c.argumentCount() < 2)
        return refuse("Parameter of [WL] command is invalid,please check help!\r");
    uint32_t begin = 0, size = 0;
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin))
        return false;
    std::string file = c.argument(3);
    if (c.argumentCount() >= 3) {
        file = c.argument(4);
        // A size of -1 is mapped to 0xFFFFFFFF instead of being parsed.
        if (to_lower(c.argument(3)) == "-1")
            size = 0xFFFFFFFF;
        else if (!number_argument(c, 3, "Size is invalid,please check!\r", size))
            return false;
    }
    uint32_t ubiValue = 0;
    // The probes run in the order sparse, UBI, JFFS, and the first match decides. Each of these
    // formats needs a nonzero size, and -1 counts as one.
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
    // A plain image given no size is written with 0xFFFFFFFF as its size.
    return write_lba(c.device, begin, size == 0 ? 0xFFFFFFFF : size, file.c_str());
}

bool command_rl(DeviceCommandContext &c)
{
    // At least two arguments; an optional third names the output file, and any further ones are
    // ignored.
    if (c.argumentCount() < 2)
        return refuse("Parameter of [RL] command is invalid,please check help!\r");
    uint32_t begin = 0, count = 0;
    if (!number_argument(c, 2, "Begin is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "Len is invalid,please check!\r", count))
        return false;
    return read_lba(c.device, begin, count, c.argumentCount() >= 3 ? c.argument(4).c_str() : nullptr);
}

bool command_el(DeviceCommandContext &c)
{
    // Exactly two arguments, the begin sector and the count; EL takes no file.
    if (c.argumentCount() != 2)
        return refuse("Parameter of [EL] command is invalid,please check help!\r");
    uint32_t begin = 0, count = 0;
    if (!number_argument(c, 2, "BeginSec is invalid,please check!\r", begin) ||
        !number_argument(c, 3, "EraseCount is invalid,please check!\r", count))
        return false;
    return erase_lba(c.device, begin, count);
}

bool command_ul(DeviceCommandContext &c)
{
    // Without arguments the configured loader is used, with noReset false and storage code 0.
    if (c.argumentCount() == 0) {
        const char *loader = configured_file("loader");
        if (!loader)
            return refuse("No found loader item from config!\r");
        return upgrade_loader(c.device, loader, false, 0);
    }
    bool noReset = false;
    uint32_t storage = 0;
    // Every argument after the loader file is an option: -noreset in any case sets noReset, and
    // anything else goes through storage_name_to_code, so the last storage name wins.
    for (size_t i = 3; i < c.args.size(); ++i) {
        std::string option = to_lower(c.args[i]);
        if (option == "-noreset")
            noReset = true;
        else
            storage = storage_name_to_code(option);
    }
    return upgrade_loader(c.device, c.argument(2).c_str(), noReset, storage);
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
        // Only the second argument is checked, and it must be exactly lower-case "-noreset";
        // unlike UL, it is not lowered first.
        noReset = c.argumentCount() >= 2 && c.argument(3) == "-noreset";
    }
    // The shared mutex is opened around the upgrade and closed afterwards, whether or not the
    // upgrade succeeded.
    open_shared_mutex(kSharedMutexName);
    bool result = upgrade_firmware(c.device, firmware.c_str(), noReset);
    close_shared_mutex();
    return result;
}

bool command_rcl(DeviceCommandContext &c)
{
    if (c.argumentCount() != 1)
        return refuse("Parameter of [RCL] command is invalid,please check help!\r");
    return read_com_log(c.device, c.argument(2).c_str());
}

bool command_run(DeviceCommandContext &c)
{
    // Exactly six arguments: three addresses, then the uboot, trust and boot files in that order.
    if (c.argumentCount() != 6)
        return refuse("Parameter of [RUN] command is invalid,please check help!\r");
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
    if (c.argumentCount() == 0)
        return refuse("Parameter of [DI] command is invalid,please check help!\r");
    // Everything after the word is passed on, so any checks beyond requiring one argument are left
    // to download_image_command.
    return download_image_command(c.device, std::vector<std::string>(c.args.begin() + 2, c.args.end()));
}

struct DeviceCommand {
    const char *word;
    Handler handler;
};

// Captureless lambdas convert to the Handler function pointer, so words without argument checks
// need no named function.
const DeviceCommand kDeviceCommands[] = {
    {"RD", command_rd},
    {"SD", [](DeviceCommandContext &c) { return switch_device(c.device); }},
    {"TD", [](DeviceCommandContext &c) { return test_device(c.device); }},
    {"RCB", [](DeviceCommandContext &c) { return read_capability(c.device, true); }},
    {"RFI", [](DeviceCommandContext &c) { return read_flash_info(c.device); }},
    {"RCI", [](DeviceCommandContext &c) { return read_chip_info(c.device); }},
    {"ROC", [](DeviceCommandContext &c) { return read_otp_chip(c.device); }},
    {"RSM", [](DeviceCommandContext &c) { return read_secure_mode(c.device); }},
    {"RID", [](DeviceCommandContext &c) { return read_flash_id(c.device); }},
    {"PL", [](DeviceCommandContext &c) { return partition_list(c.device); }},
    {"SSD", command_ssd},
    {"SU3", [](DeviceCommandContext &c) { return switch_usb3(c.device); }},
    {"SN", command_sn},
    {"RSN", [](DeviceCommandContext &c) { return read_vendor_sn(c.device); }},
    {"LF", [](DeviceCommandContext &c) { return lower_format(c.device); }},
    {"DB", command_db},
    {"EF", command_ef},
    {"RF", command_rf},
    {"WL", command_wl},
    {"RL", command_rl},
    {"EL", command_el},
    {"UL", command_ul},
    {"UF", command_uf},
    {"RCL", command_rcl},
    {"RUN", command_run},
    {"DI", command_di},
};

}  // namespace

bool run_device_command(const std::string &upperWord, DeviceCommandContext &context, bool *recognised)
{
    // Linear search with exact comparison, so the word must already be upper case.
    for (const auto &command : kDeviceCommands) {
        if (upperWord == command.word) {
            *recognised = true;
            return command.handler(context);
        }
    }
    *recognised = false;
    return false;
}
