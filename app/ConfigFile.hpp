// Reading config.ini beside the executable into the item table and the process settings.
#pragma once
#include <string>
#include <vector>

#include "base/Config.hpp"

bool parse_config_file(const std::string &path, std::vector<STRUCT_CONFIG_ITEM> &table);

// Takes the valid qxusb_id / msc_id items out of the table into the settings.
void take_device_ids(std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
// Reads the flag keys; stdout_buffer_off switches standard output to unbuffered.
void read_flag_settings(const std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
