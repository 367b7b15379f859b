// Console output: the error banner, progress lines rewritten in place, step prompts and dumps.
#pragma once
#include <cstddef>

#include "QXTypes.hpp"

void print_error_banner(const char *message);

// Moves the cursor up one line and clears that line, so a progress line is rewritten in place.
void erase_previous_line();
// Erases the last line only when it is the progress line the console printed last (nothing of the
// console's own came after it); otherwise prints nothing.
void erase_progress_line();
// Text printed outside the console's own functions ends the progress line: the next later report
// starts a line of its own.
void close_progress_line();

// A percentage line that is printed only when the whole-number percentage rises,
// first as a new line and then rewritten in place.
class PercentLine {
public:
    // what: the kind of progress the JSON output names.
    explicit PercentLine(const char *format, const char *what = "file") : m_format(format), m_what(what) {}
    void update(double done, double total);
    // Whether a line (or, with --json, a progress object) was shown.
    bool shown() const { return m_shown >= 0; }

private:
    const char *m_format;
    const char *m_what;
    int m_shown = -1;
};

void progress_prompt(unsigned int locationId, ENUM_PROGRESS_PROMPT kind, long long total, long long current,
                     ENUM_CALL_STEP phase);
void upgrade_prompt(unsigned int locationId, ENUM_UPGRADE_PROMPT prompt, unsigned int extra);
// The note for a last-error code on a line of its own; nothing for a code without one.
void print_error_note(int code);
// Where the data of the compares that failed since the last call went, one line per file.
void print_saved_dumps();
void print_buffer_hex(const unsigned char *buffer, size_t length);
void print_bit_table(const unsigned char *buffer, unsigned int count, unsigned int first);
