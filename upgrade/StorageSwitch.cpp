/*
 * Makes the board's storage match a requested code. It reads the current storage and switches only
 * when it differs, then reads it again to confirm the change. Every failure logs with the caller's
 * handler name, prints an error banner and returns false, so a caller only has to stop its flow.
 */
#include "upgrade/StorageSwitch.hpp"

#include <cstdio>
#include <string>

#include "base/Storage.hpp"
#include "comm/DeviceStorage.hpp"
#include "console/Console.hpp"
#include "log/QXLog.hpp"

namespace {

// Shared exit for the failure paths: logLine takes the handler name for its %s.
bool fail(const StorageSwitchTexts &texts, const char *logLine, const char *banner)
{
    QX_LOG(logLine, texts.handler);
    print_error_banner(banner);
    return false;
}

}  // namespace

bool select_board_storage(CQXComm &comm, uint32_t storage, const StorageSwitchTexts &texts)
{
    const std::string wanted = storage_code_to_name(storage);
    unsigned char capability[64] = {};
    uint32_t mask = 0;
    if (!get_device_storage(comm, capability, mask))
        return fail(texts, "Error:%s->Fail to get device storage", "Failed to get storage from device");
    // With logWhenSelected false, a board already on the wanted storage returns without any log
    // line.
    if (mask == storage && !texts.logWhenSelected)
        return true;
    char info[128];
    snprintf(info, sizeof(info), "current storage=%s,switch storage=%s", storage_code_to_name(mask).c_str(),
             wanted.c_str());
    QX_LOG("Info:%s", info);
    if (mask == storage)
        return true;
    if (!switch_device_storage(comm, storage))
        return fail(texts, texts.switchFailedLog, "Failed to switch storage");
    // A successful switch command is not enough: the storage is read back and must equal the
    // requested code.
    if (!get_device_storage(comm, capability, mask))
        return fail(texts, "Error:%s->Fail to get device storage after switching",
                    "Failed to get storage from device after switching");
    if (mask != storage) {
        snprintf(info, sizeof(info), "Fail to switch,current storage=%s,switch storage=%s",
                 storage_code_to_name(mask).c_str(), wanted.c_str());
        QX_LOG("Error:%s->%s", texts.handler, info);
        print_error_banner("Failed to switch storage");
        return false;
    }
    return true;
}
