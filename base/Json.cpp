/*
 * Writes and reads the compact JSON objects. json_string quotes any bytes as a JSON string, and
 * JsonObject appends name:value pairs to a body that text() closes. json_field and json_text read
 * a top-level value back and unquote it. The reading side does not validate and expects the
 * writer's compact form, with no whitespace between tokens; the helpers skip strings and values by
 * counting brackets.
 */
#include "base/Json.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t utf8_length(const std::string &text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The top bits of the lead byte set the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
    // 11110xxx 4, while any other byte gives 0. For example, 0xC3 >> 5 is 0x6, so 2.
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

// With at on an opening quote, returns the index just past the closing quote, or npos when none
// comes. A backslash skips the byte after it, so \" does not close the string.
size_t skip_string(const std::string &s, size_t at)
{
    for (size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return std::string::npos;
}

size_t skip_value(const std::string &s, size_t at)
{
    if (at >= s.size())
        return std::string::npos;
    if (s[at] == '"')
        return skip_string(s, at);
    // Counts '{' and '[' together against '}' and ']', and skips quoted text whole so that
    // brackets inside strings do not count. The value ends where depth falls back to 0.
    if (s[at] == '{' || s[at] == '[') {
        int depth = 0;
        for (size_t i = at; i < s.size();) {
            if (s[i] == '"') {
                i = skip_string(s, i);
                if (i == std::string::npos)
                    return i;
                continue;
            }
            if (s[i] == '{' || s[i] == '[')
                ++depth;
            else if ((s[i] == '}' || s[i] == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return std::string::npos;
    }
    // A number or literal runs up to the next ',', '}', ']' or space. In {"a":12} the value
    // starting at '1' ends at the '}'.
    size_t i = at;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ')
        ++i;
    return i;
}

// Encodes a code point of at most 0xFFFF, which is all that four hex digits can hold, in one to
// three bytes. For example, 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string &out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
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
    // m_body starts as "{", so a size above 1 means a field is already written and this one needs
    // a comma first.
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
    // %.3f rounds to three decimals: 1.23456 gives 1.235.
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

std::string json_field(const std::string &line, const char *key)
{
    size_t i = 0;
    if (line.empty() || line[0] != '{')
        return "";
    ++i;
    // Each key must start right after '{' or ',' and be followed at once by ':'. Any other layout
    // ends the search with "". Keys are compared without decoding escapes.
    while (i < line.size() && line[i] == '"') {
        size_t keyEnd = skip_string(line, i);
        if (keyEnd == std::string::npos || keyEnd >= line.size() || line[keyEnd] != ':')
            return "";
        // For {"ab":1}, i is 1 and keyEnd is 5, giving "ab"; the value is then the "1" between ':'
        // and '}'.
        std::string name = line.substr(i + 1, keyEnd - i - 2);
        size_t valueEnd = skip_value(line, keyEnd + 1);
        if (valueEnd == std::string::npos)
            return "";
        if (name == key)
            return line.substr(keyEnd + 1, valueEnd - keyEnd - 1);
        i = valueEnd;
        if (i < line.size() && line[i] == ',')
            ++i;
    }
    return "";
}

std::string json_text(const std::string &json)
{
    std::string out;
    if (json.size() < 2 || json.front() != '"')
        return out;
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        char c = json[i];
        if (c != '\\' || i + 2 >= json.size()) {
            out += c;
            continue;
        }
        char e = json[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            if (i + 4 < json.size()) {
                append_utf8(out, strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
            }
            break;
        default: out += e; break;
        }
    }
    return out;
}

