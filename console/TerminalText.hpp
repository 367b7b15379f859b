// What text mode writes to the terminal of bytes that come from boards and files: control bytes, DEL,
// the C1 controls and bytes that are not UTF-8 become "\xHH", as in the log, so a serial number or a
// name cannot move the cursor, ring the bell or set colours. Tabs and line ends stay: the program's
// own texts carry them; its own escape sequences come from the formats, never from arguments.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

std::string terminal_text(std::string_view text);
// printf into a string, with the text of every %s argument passed through terminal_text.
std::string vformat_for_terminal(const char *format, va_list args);
