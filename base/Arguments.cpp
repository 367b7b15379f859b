/*
 * Helpers that turn command-line text into numbers or into upper- or lower-case strings, each
 * working on its argument alone.
 */
#include "base/Arguments.hpp"

#include <cctype>
#include <cstdlib>

bool parse_number_argument(const std::string &text, uint32_t &value)
{
    if (text.empty()) {
        value = 0;
        return true;
    }
    const char *start = text.c_str();
    char *end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-0 octal, so "010" is 8.
    unsigned long long number = strtoull(start, &end, 0);
    // "0x" alone leaves the "x" unread, so it is refused like any trailing text.
    if (end == start || *end != '\0')
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

uint32_t parse_hex_prefix(const std::string &text)
{
    // Reads leading hex digits and ignores what follows: "1Fz" gives 0x1F, and text without them
    // gives 0.
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

std::string to_upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string to_lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}
