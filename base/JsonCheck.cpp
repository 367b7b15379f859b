/*
 * Checks one text by recursive descent, with a single cursor m_at into a string_view.
 * is_json_object builds a fresh Checker, and whole_object requires a '{', parses it through value,
 * skips trailing whitespace and requires the end of the text. Each rule method advances m_at past
 * what it accepts and returns false at the first byte it cannot take. The check then fails without
 * backtracking, so m_at is meaningless after a false.
 */
#include "base/JsonCheck.hpp"

#include <cstdint>

namespace {

// Deep enough for any object zentool writes; deeper input is refused rather than recursed into.
constexpr int kMaxDepth = 64;

class Checker {
public:
    explicit Checker(std::string_view text) : m_text(text) {}

    bool whole_object()
    {
        space();
        if (peek() != '{' || !value(0))
            return false;
        space();
        return m_at == m_text.size();
    }

private:
    // End of text gives -1, which equals no character. Bytes come back as unsigned, so 0x80 and up
    // are never negative.
    int peek() const { return m_at < m_text.size() ? static_cast<unsigned char>(m_text[m_at]) : -1; }
    bool take(char c)
    {
        if (peek() != static_cast<unsigned char>(c))
            return false;
        ++m_at;
        return true;
    }
    void space()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
            ++m_at;
    }
    bool literal(std::string_view word)
    {
        // substr clamps at the end of text, so a cut-off word such as "tru" simply does not match.
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }
    bool digits()
    {
        size_t start = m_at;
        while (peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > start;
    }
    // A '0' may not be followed by another digit, so "01" fails. A '.' or an exponent needs digits
    // after it, so "1." fails while "-0.5e+3" passes.
    bool number()
    {
        take('-');
        if (take('0')) {
            if (peek() >= '0' && peek() <= '9')
                return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }
    bool hex4(uint32_t &code)
    {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int c = peek();
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return false;
            code = code << 4 | static_cast<uint32_t>(digit);
            ++m_at;
        }
        return true;
    }
    // One UTF-8 sequence of a code point that is not a surrogate; the lead byte is not ASCII.
    bool utf8()
    {
        unsigned lead = static_cast<unsigned>(peek());
        // 0xC0, 0xC1 and 0xF5 up cannot lead a sequence, since they could only start overlong
        // forms or values past U+10FFFF.
        size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || m_at + length > m_text.size())
            return false;
        uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k) {
            unsigned next = static_cast<unsigned char>(m_text[m_at + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        // Catches overlong forms: E0 80 80 decodes to 0, below 0x800, and is refused.
        uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        m_at += length;
        return true;
    }
    bool string()
    {
        if (!take('"'))
            return false;
        for (;;) {
            int c = peek();
            // c < 0 is the end of text inside a string. Raw bytes below 0x20 must be escaped in
            // JSON.
            if (c < 0 || c < 0x20)
                return false;
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                ++m_at;
                int escaped = peek();
                if (escaped < 0)
                    return false;
                ++m_at;
                if (escaped == 'u') {
                    uint32_t code;
                    if (!hex4(code))
                        return false;
                    // A high surrogate takes its low one with it; a lone one is not a character.
                    if (code >= 0xDC00 && code <= 0xDFFF)
                        return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        uint32_t low;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(escaped)) == std::string_view::npos) {
                    return false;
                }
            } else if (c < 0x80) {
                ++m_at;
            } else if (!utf8()) {
                return false;
            }
        }
    }
    bool value(int depth)
    {
        // The top object is at depth 0 and each container adds one, so a value at depth 65 is
        // refused before any deeper recursion.
        if (depth > kMaxDepth)
            return false;
        space();
        switch (peek()) {
        case '{':
            return members(depth);
        case '[':
            return elements(depth);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            // Anything else, including the end of text, must be a number; a '+' or a stray byte
            // fails there for want of digits.
            return number();
        }
    }
    bool members(int depth)
    {
        // The caller has already seen the '{'. "{}" and "{ }" pass, and a trailing comma fails
        // because a key string must follow every ','. Duplicate keys are not checked.
        take('{');
        space();
        if (take('}'))
            return true;
        for (;;) {
            space();
            if (!string())
                return false;
            space();
            if (!take(':') || !value(depth + 1))
                return false;
            space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }
    bool elements(int depth)
    {
        take('[');
        space();
        if (take(']'))
            return true;
        for (;;) {
            // "[1,]" fails here, since ']' is not a value.
            if (!value(depth + 1))
                return false;
            space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }

    std::string_view m_text;
    size_t m_at = 0;
};

}  // namespace

bool is_json_object(std::string_view text) { return Checker(text).whole_object(); }
