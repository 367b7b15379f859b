// The text of config.ini as items: "key = value" lines, read by app/ConfigFile from the file beside the
// executable. A pure function, so the fuzz target drives it without a file.
#pragma once
#include <string_view>
#include <vector>

#include "QXTypes.hpp"

// Replaces the table with the text's items, in order. The text ends at its first NUL. A line that is
// empty, starts with "#" or has no "=" is skipped, as is one whose key or value is empty once the spaces
// around it are trimmed; a line's closing "\r" is dropped. Keys and values longer than their fields are cut.
void parse_config_text(std::string_view text, std::vector<STRUCT_CONFIG_ITEM> &table);
