/*
 * Splits config text into lines and turns each key=value line into an item of fixed-size fields,
 * replacing the caller's table.
 */
#include "base/ConfigText.hpp"

#include <cstring>
#include <string>

#include "base/TextUtil.hpp"

namespace {

// Copies at most N-1 bytes and always terminates: with N = 32, a 40-character value keeps its
// first 31.
template <size_t N>
void copy_cut(char (&field)[N], std::string_view text)
{
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

}  // namespace

void parse_config_text(std::string_view text, std::vector<STRUCT_CONFIG_ITEM> &table)
{
    // The text ends at its first NUL, as a C string would.
    text = text.substr(0, text.find('\0'));
    table.clear();
    size_t start = 0;
    // The <= lets a last line without a newline be read; after a final newline, start equals the
    // size and yields an empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.back() == '\r')
            line.remove_suffix(1);
        // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = textutil::trim_spaces(line.substr(0, equals));
        std::string_view value = textutil::trim_spaces(line.substr(equals + 1));
        if (key.empty() || value.empty())
            continue;
        STRUCT_CONFIG_ITEM item{};
        copy_cut(item.itemName, key);
        copy_cut(item.itemValue, value);
        table.push_back(item);
    }
}
