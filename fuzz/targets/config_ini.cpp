// config.ini as the start-up reads it: any text gives items whose keys and values are whole fields, never
// empty, without the spaces around them, and a text written of items gives them back in order. The first
// byte picks the part; the rest is the text, or what the written items are made of.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ConfigText.hpp"
#include "FuzzInput.hpp"

template <size_t N>
static size_t field_length(const char (&field)[N])
{
    const size_t length = strnlen(field, N);
    if (length == N)  // not terminated inside its field
        abort();
    return length;
}

static void any_text(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<STRUCT_CONFIG_ITEM> table;
    parse_config_text(text, table);
    const std::string_view used = text.substr(0, text.find('\0'));
    size_t lines = 1;
    for (char c : used)
        lines += c == '\n';
    if (table.size() > lines)
        abort();
    for (const STRUCT_CONFIG_ITEM &item : table) {
        const size_t name = field_length(item.itemName), value = field_length(item.itemValue);
        if (name == 0 || value == 0 || item.itemName[0] == ' ' || item.itemValue[0] == ' ' ||
            memchr(item.itemName, '=', name) || memchr(item.itemName, '\n', name) || memchr(item.itemValue, '\n', value))
            abort();
    }
    // The same text gives the same items.
    std::vector<STRUCT_CONFIG_ITEM> again;
    parse_config_text(text, again);
    if (again.size() != table.size() || (!table.empty() && memcmp(again.data(), table.data(), table.size() * sizeof table[0]) != 0))
        abort();
}

// A word of 1 to 12 letters, digits, "_", "#" or "." (never first "#"), from the input.
static std::string word(FuzzInput &in)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_#.";
    std::string text;
    for (size_t length = in.u8() % 12 + 1; text.size() < length;) {
        const char c = kLetters[in.u8() % (sizeof kLetters - 1)];
        if (!(text.empty() && c == '#'))
            text += c;
    }
    return text;
}

static void written_items(FuzzInput &in)
{
    std::vector<std::pair<std::string, std::string>> items;
    std::string text;
    for (size_t count = in.u8() % 9; count > 0; --count) {
        // A comment, a line without "=" and an empty line between items change nothing.
        switch (in.u8() % 4) {
        case 0: text += "# " + word(in) + " = " + word(in) + "\n"; break;
        case 1: text += word(in) + "\n"; break;
        case 2: text += "\n"; break;
        default: break;
        }
        std::string key = word(in), value = word(in) + (in.flag() ? "=" + word(in) : std::string());
        text += std::string(in.u8() % 3, ' ') + key + std::string(in.u8() % 3, ' ') + "=" +
                std::string(in.u8() % 3, ' ') + value + std::string(in.u8() % 3, ' ') + (in.flag() ? "\r\n" : "\n");
        items.emplace_back(key, value);
    }
    std::vector<STRUCT_CONFIG_ITEM> table;
    parse_config_text(text, table);
    if (table.size() != items.size())
        abort();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].first != table[i].itemName || items[i].second != table[i].itemValue)
            abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        FuzzInput in(data + 1, size - 1);
        written_items(in);
    } else {
        any_text(data + 1, size - 1);
    }
    return 0;
}
