// Reading config.ini beside the executable into the item table and the process settings.
#pragma once
#include <string>
#include <vector>

#include "base/Config.hpp"

// Reads a regular file of at most 1 MiB into the table. On false the table is left as it was and problem,
// when given, holds the line for the log (which does not exist yet while the file is read).
bool parse_config_file(const std::string &path, std::vector<STRUCT_CONFIG_ITEM> &table,
                       std::string *problem = nullptr);

// Takes the valid qxusb_id / msc_id items out of the table into the settings.
void take_device_ids(std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
// Reads the flag keys; stdout_buffer_off switches standard output to unbuffered.
void read_flag_settings(const std::vector<STRUCT_CONFIG_ITEM> &table, ProcessSettings &settings);
