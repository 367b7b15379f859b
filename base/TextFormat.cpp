/*
 * Formats printf-style text into a std::string in two passes. vsnprintf with no buffer measures
 * the length, then a buffer one byte larger receives the text.
 */
#include "base/TextFormat.hpp"

#include <cstdio>
#include <vector>

std::string vformat_text(const char *format, va_list args)
{
    va_list copy;
    // The measuring pass consumes a va_list, so it works on a copy and args stays usable for the
    // second pass.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length from a bad format ends in an empty string.
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
}

std::string format_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    return text;
}
