// The process-wide settings and the item table read from config.ini (app/ConfigFile reads the file).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

struct ProcessSettings {
    bool rbCheckOff = true;
    bool closeCheckIdb = false;
    bool usb3TransferOn = false;
    bool norSingleIdb = false;
    bool lbaParity = false;
    bool logOff = false;
    bool stdoutBufferOff = false;
    uint32_t forceDataBand = 0;
    uint16_t qxusbId[4] = {0, 0, 0, 0};
    uint16_t mscId[2] = {0, 0};
};

std::vector<STRUCT_CONFIG_ITEM> &config_table();
ProcessSettings &process_settings();

// The index of the item, or -1 when there is none or its value names no existing file.
int find_config_item(const char *name);
