// The one sink of standard output. In text mode it writes what it is given, byte for byte. With
// --json, standard output carries JSON Lines only: text becomes "message" objects (one per line,
// without "\r\n" and terminal escapes), and the console's steps, progress, records and the closing
// result are objects of their own, each flushed as it is written.
#pragma once
#include <cstddef>
#include <string>

#include "base/Json.hpp"

enum class OutputMode { Text, Json };
void set_output_mode(OutputMode mode);
bool json_output();

int out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Like puts: the text and a line feed.
int out_puts(const char *text);
void out_flush();
// printf into a string, for the text of a record.
std::string text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Bytes as lower-case hex digits, for IDs in records.
std::string hex_bytes(const unsigned char *bytes, size_t count);

// JSON mode only (text mode writes nothing): one line that is a JSON object already, as it stands
// (another process's event passed on).
void out_json_line(const std::string &object);
// JSON mode only (text mode writes nothing): an object with its "type" first.
void out_event(const char *type, const JsonObject &fields);
// A record of an information command: text mode prints `text` as it stands, JSON mode the fields.
void out_record(const char *type, const JsonObject &fields, const std::string &text);
// Text mode: an export a program reads (CSV), written byte for byte, never escaped; nothing in JSON mode.
void out_data(const std::string &bytes);
// A step of the flashing flows: state "start", "success" or "fail".
void out_step(unsigned int locationId, const std::string &step, const char *state);
// Progress of `what`, throttled by time; the last report (done == total) always goes out.
void out_progress(unsigned int locationId, const char *what, long long done, long long total);
// A failure banner's text, shown as an error message and kept for the result.
void out_error_text(const std::string &text);
// A note for the last error, kept for the result.
void out_note(const std::string &text);
// The failure text and the note the result carries (kept in text mode too, for the board's record).
std::string out_failure_text();
std::string out_note_text();
// A field the closing result carries besides its own (the board's record ID); `json` is JSON already.
void out_result_extra(const std::string &key, const std::string &json);
// Sees every progress report, in either mode, before it is shown (the board's record counts bytes).
using ProgressTap = void (*)(const char *what, long long done, long long total);
void set_progress_tap(ProgressTap tap);
// The command's closing object: {"type":"result","command":...,"ok":...,"exit":...}.
void out_result(const std::string &command, bool ok);
