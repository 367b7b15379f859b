/*
 * Holds the config item table and the process settings as function-local statics made on first
 * use, and looks items up by name, ignoring case.
 */
#include "base/Config.hpp"

#include <strings.h>

#include "base/HostServices.hpp"

std::vector<STRUCT_CONFIG_ITEM> &config_table()
{
    static std::vector<STRUCT_CONFIG_ITEM> table;
    return table;
}

ProcessSettings &process_settings()
{
    static ProcessSettings settings;
    return settings;
}

int find_config_item(const char *name)
{
    const auto &table = config_table();
    for (size_t i = 0; i < table.size(); ++i) {
        // The first matching name decides; a later duplicate is never reached.
        if (strcasecmp(table[i].itemName, name) == 0)
            return file_exists(table[i].itemValue) ? static_cast<int>(i) : -1;
    }
    return -1;
}
