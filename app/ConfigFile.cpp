/*
 * Loads the configuration file into a table of name/value items and turns selected items into
 * process settings. parse_config_file reads the whole file once it has been checked to be a small
 * regular file, and hands the text to parse_config_text. take_device_ids moves valid id items out
 * of the table. read_flag_settings reads boolean and numeric keys from the table. Key matching is
 * case-insensitive throughout.
 */
#include "app/ConfigFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ConfigText.hpp"
#include "base/ScopedFile.hpp"

namespace {

// Far above any real configuration; a bigger file is not one.
constexpr unsigned long kMaxConfigFileBytes = 1ul << 20;

// Linear scan with a case-insensitive key match; when a key appears more than once, the earliest
// item wins.
const STRUCT_CONFIG_ITEM *first_item(const std::vector<STRUCT_CONFIG_ITEM> &table, const char *key)
{
    for (const auto &item : table)
        if (strcasecmp(item.itemName, key) == 0)
            return &item;
    return nullptr;
}

// Any value other than "true" in any case, such as "1" or "yes", sets false; a missing key leaves
// the value untouched, so the caller's default stands.
void read_bool(const std::vector<STRUCT_CONFIG_ITEM> &table, const char *key, bool &value)
{
    if (const STRUCT_CONFIG_ITEM *item = first_item(table, key))
        value = strcasecmp(item->itemValue, "true") == 0;
}

}  // namespace

bool parse_config_file(const std::string &path, std::vector<STRUCT_CONFIG_ITEM> &table, std::string *problem)
{
    // Formats the message with the path as first argument and the value as second; every failure
    // returns through it, so problem is only written when the result is false.
    auto fail = [&](const char *format, unsigned long value) {
        if (problem) {
            char text[512];
            snprintf(text, sizeof(text), format, path.c_str(), value);
            *problem = text;
        }
        return false;
    };
    // Non-blocking, so a FIFO put in its place cannot hold start-up waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail("Ignored %s,opening failed,err=%lu", static_cast<unsigned long>(errno));
    ScopedFile file(fdopen(fd, "rb"));
    // fdopen failed, so no FILE owns the descriptor yet and it has to be closed by hand; past this
    // point the ScopedFile closes it.
    if (!file) {
        close(fd);
        return fail("Ignored %s,opening failed,err=%lu", static_cast<unsigned long>(errno));
    }
    struct stat status;
    // The checks use the status of the open descriptor, so they describe the file actually opened
    // rather than whatever the path names later.
    if (fstat(fd, &status) != 0)
        return fail("Ignored %s,reading failed,err=%lu", static_cast<unsigned long>(errno));
    if (!S_ISREG(status.st_mode))
        return fail("Ignored %s,it is not a regular file", 0);
    // A file of exactly 1048576 bytes is still accepted; one byte more is refused.
    if (status.st_size > static_cast<off_t>(kMaxConfigFileBytes))
        return fail("Ignored %s,it is larger than %lu bytes", kMaxConfigFileBytes);
    std::string text(static_cast<size_t>(status.st_size), '\0');
    // errno is cleared so that a short read which sets no errno logs err=0 instead of a stale
    // value.
    errno = 0;
    // An empty file skips fread and is parsed as empty text, still returning true.
    if (!text.empty() && fread(text.data(), 1, text.size(), file.get()) != text.size())
        return fail("Ignored %s,reading failed,err=%lu", static_cast<unsigned long>(errno));
    parse_config_text(text, table);
    return true;
}

void take_device_ids(std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings)
{
    // Erasing returns the next iterator, so the loop only advances in the else branch; malformed
    // id items stay in the table, and when several valid items share a key the last one sets the
    // settings.
    for (auto it = table.begin(); it != table.end();) {
        unsigned short ids[4];
        if (strcasecmp(it->itemName, "qxusb_id") == 0 &&
            sscanf(it->itemValue, "%hx#%hx#%hx#%hx", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
            std::copy(ids, ids + 4, settings.qxusbId);
            it = table.erase(it);
        } else if (strcasecmp(it->itemName, "msc_id") == 0 &&
                   sscanf(it->itemValue, "%hx#%hx", &ids[0], &ids[1]) == 2) {
            std::copy(ids, ids + 2, settings.mscId);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

void read_flag_settings(const std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings)
{
    read_bool(table, "rb_check_off", settings.rbCheckOff);
    read_bool(table, "log_off", settings.logOff);
    read_bool(table, "lba_parity", settings.lbaParity);
    read_bool(table, "nor_single_idb", settings.norSingleIdb);
    // strtoul with base 0 accepts decimal, 0x hex and leading-0 octal: "0x20" gives 32, which is
    // fully parsed and above 10, so it becomes 6. When text follows the number, the parsed prefix
    // is kept as it is.
    if (const STRUCT_CONFIG_ITEM *item = first_item(table, "force_data_band")) {
        char *end = nullptr;
        unsigned long value = strtoul(item->itemValue, &end, 0);
        settings.forceDataBand = static_cast<uint32_t>(value);
        if (end && *end == '\0' && settings.forceDataBand > 10)
            settings.forceDataBand = 6;
    }
    read_bool(table, "stdout_buffer_off", settings.stdoutBufferOff);
    // Unbuffering happens as soon as the flag is read, so all later standard output is written
    // immediately.
    if (settings.stdoutBufferOff)
        setvbuf(stdout, nullptr, _IONBF, 0);
    read_bool(table, "usb3_transfer_on", settings.usb3TransferOn);
    read_bool(table, "close_check_idb", settings.closeCheckIdb);
}
