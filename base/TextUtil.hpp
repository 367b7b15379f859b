// Small text helpers shared by the configuration, partition-table and disk-listing readers.
// Byte-order helpers are in base/ByteOrder.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textutil {

// Calls visit(line) for each line, without its "\n" and one "\r" before it; stops when visit
// returns false.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!visit(line))
            return;
    }
}

// Calls visit(piece) for each piece between separators; an empty last piece is left out.
template <typename Visit>
void for_each_piece(std::string_view text, char separator, Visit visit)
{
    while (!text.empty()) {
        size_t end = text.find(separator);
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            return;
        text = text.substr(end + 1);
    }
}

// Removes spaces (never tabs) at both ends.
inline std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

inline std::string to_upper(std::string_view text)
{
    std::string upper(text);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

inline bool all_hex_digits(std::string_view text)
{
    for (char c : text)
        if (hex_digit_value(c) < 0)
            return false;
    return true;
}

// Digits of one base, at least one, all of them, fitting 32 bits.
inline bool read_digits(std::string_view text, unsigned base, uint32_t &value)
{
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char c : text) {
        int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return false;
        result = result * base + static_cast<unsigned>(digit);
        if (result > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

inline bool read_hex_digits(std::string_view text, uint32_t &value) { return read_digits(text, 16, value); }

// An unsigned number in C notation: "0x"/"0X" hexadecimal, a leading "0" octal, else decimal.
inline bool read_c_number(std::string_view text, uint32_t &value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return read_digits(text.substr(2), 16, value);
    if (text.size() > 1 && text[0] == '0')
        return read_digits(text.substr(1), 8, value);
    return read_digits(text, 10, value);
}

// Text from a file made safe for the terminal: control bytes, DEL, the C1 controls and bytes that
// are not valid UTF-8 become "\xHH"; printable ASCII and valid UTF-8 stay as they are.
inline std::string printable(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7F)
                escape(lead);
            else
                out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length and smallest code point of a sequence with this lead byte; 0 for a byte that cannot lead.
        size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        valid = valid && code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
                !(code >= 0x80 && code <= 0x9F);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            escape(lead);
            ++i;
        }
    }
    return out;
}

}  // namespace textutil
