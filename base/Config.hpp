// config.ini beside the executable: the item table and the process-wide settings.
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

bool parse_config_file(const std::string &path, std::vector<STRUCT_CONFIG_ITEM> &table);
int find_config_item(const char *name);

// Takes the valid qxusb_id / msc_id items out of the table into the settings.
void take_device_ids(std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
// Reads the flag keys; stdout_buffer_off switches standard output to unbuffered.
void read_flag_settings(const std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
