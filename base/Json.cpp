#include "base/Json.hpp"

#include <cstdio>

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8_length(const std::string &text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && lead < 0xC2) || (length == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) ||
        (length == 3 && lead == 0xED && byte(i + 1) >= 0xA0) || (length == 4 && lead == 0xF0 && byte(i + 1) < 0x90) ||
        (length == 4 && (lead > 0xF4 || (lead == 0xF4 && byte(i + 1) >= 0x90))))
        return 0;
    return length;
}

}  // namespace

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (size_t length = utf8_length(text, i)) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

void JsonObject::key(const char *name)
{
    if (m_body.size() > 1)
        m_body += ',';
    m_body += json_string(name);
    m_body += ':';
}

JsonObject &JsonObject::add(const char *name, const std::string &value)
{
    key(name);
    m_body += json_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, long long value)
{
    key(name);
    m_body += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, unsigned long long value)
{
    key(name);
    m_body += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, bool value)
{
    key(name);
    m_body += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add_fixed3(const char *name, double value)
{
    char number[64];
    snprintf(number, sizeof number, "%.3f", value);
    key(name);
    m_body += number;
    return *this;
}

JsonObject &JsonObject::add_raw(const char *name, const std::string &json)
{
    key(name);
    m_body += json;
    return *this;
}
