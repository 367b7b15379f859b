/*
 * Escapes text from boards and files before it reaches the terminal. terminal_text runs each
 * stretch between tabs and line ends through textutil::printable and keeps those separator bytes
 * as they are. vformat_for_terminal walks a printf format itself: plain text is copied, each
 * conversion is cut out and formatted alone by format_one with its argument read at the right
 * type, and %s arguments go through terminal_text first.
 */
#include "console/TerminalText.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/TextFormat.hpp"
#include "base/TextUtil.hpp"

std::string terminal_text(std::string_view text)
{
    std::string out;
    // Splits at each tab, CR or LF. For "a\tb" the pieces "a" and "b" are made printable and the
    // tab is put back between them.
    for (size_t start = 0;;) {
        size_t stop = text.find_first_of("\t\r\n", start);
        // On the last piece stop is npos, which substr takes as "to the end".
        out += textutil::printable(text.substr(start, stop == std::string_view::npos ? stop : stop - start));
        if (stop == std::string_view::npos)
            return out;
        out += text[stop];
        start = stop + 1;
    }
}

namespace {

// One conversion, with its flags, width and precision.
std::string format_one(const char *spec, ...)
{
    va_list args;
    va_start(args, spec);
    std::string text = vformat_text(spec, args);
    va_end(args);
    return text;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
std::string vformat_for_terminal(const char *format, va_list args)
{
    std::string out;
    for (const char *at = format; *at;) {
        if (*at != '%') {
            const char *next = strchr(at, '%');
            size_t length = next ? static_cast<size_t>(next - at) : strlen(at);
            out.append(at, length);
            at += length;
            continue;
        }
        // %[flags][width][.precision][length]conversion; '*' takes an int argument.
        const char *start = at++;
        // '*' width and precision are read from the arguments in format order, before the
        // converted value, as printf reads them; at most two are kept.
        int starValues[2] = {0, 0};
        int starCount = 0;
        while (*at && strchr("-+ #0", *at))
            ++at;
        auto number_or_star = [&] {
            if (*at == '*') {
                if (starCount < 2)
                    starValues[starCount++] = va_arg(args, int);
                ++at;
            } else {
                while (*at >= '0' && *at <= '9')
                    ++at;
            }
        };
        number_or_star();
        if (*at == '.') {
            ++at;
            number_or_star();
        }
        std::string length;
        // Length modifiers are gathered as a string so that "ll" and "l" can be told apart below.
        while (*at && strchr("hlLqjzt", *at))
            length += *at++;
        char conversion = *at;
        // A '%' ending the format with no conversion ends the output there.
        if (!conversion)
            break;
        ++at;
        // spec is this one conversion, such as "%-*.3s", and becomes the format of format_one.
        std::string spec(start, static_cast<size_t>(at - start));
        auto with_stars = [&](auto value) {
            if (starCount == 2)
                return format_one(spec.c_str(), starValues[0], starValues[1], value);
            if (starCount == 1)
                return format_one(spec.c_str(), starValues[0], value);
            return format_one(spec.c_str(), value);
        };
        switch (conversion) {
        case '%':
            out += '%';
            break;
        case 's': {
            const char *text = va_arg(args, const char *);
            // Escaping comes before padding, so a width counts the escaped text rather than the
            // argument's bytes. A null pointer is shown as "(null)".
            std::string safe = terminal_text(text ? text : "(null)");
            out += with_stars(safe.c_str());
            break;
        }
        case 'c':
            out += with_stars(va_arg(args, int));
            break;
        case 'd':
        case 'i':
            // The argument is read at the type its length modifier gives. Reading a long long as
            // an int would misplace every later argument.
            if (length == "ll" || length == "q" || length == "j")
                out += with_stars(va_arg(args, long long));
            else if (length == "l" || length == "z" || length == "t")
                out += with_stars(va_arg(args, long));
            else
                out += with_stars(va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (length == "ll" || length == "q" || length == "j")
                out += with_stars(va_arg(args, unsigned long long));
            else if (length == "l" || length == "z" || length == "t")
                out += with_stars(va_arg(args, unsigned long));
            else
                out += with_stars(va_arg(args, unsigned int));
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (length == "L")
                out += with_stars(va_arg(args, long double));
            else
                out += with_stars(va_arg(args, double));
            break;
        case 'p':
            out += with_stars(va_arg(args, void *));
            break;
        default:
            out += spec;  // not a conversion this program uses: shown as written
            break;
        }
    }
    return out;
}
#pragma GCC diagnostic pop
