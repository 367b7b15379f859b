// What REC prints of the store, as pure functions of the records: a text table, CSV, JSON Lines, and
// the shift summary. Times are UTC, written as 2026-02-03T04:05:06.789Z.
#pragma once
#include <string>

#include "base/Json.hpp"
#include "record/RecordStore.hpp"

std::string record_time_text(long long ms);
// "2026-02-03", "2026-02-03T04:05", "2026-02-03T04:05:06" (a space for the T, a trailing Z) as UTC
// milliseconds; false for anything else.
bool parse_record_time(const std::string &text, long long &ms);

// The text table: its head line, then one line per record; text from boards has its control bytes
// escaped, so the terminal shows them instead of obeying them.
std::string record_table_head();
std::string record_table_line(const BoardRecord &record);
// CSV (RFC 4180): the head line, then one line per record with every column, bytes as stored.
std::string record_csv_head();
std::string record_csv_line(const BoardRecord &record);
// The fields of a record as JSON ("recordId" first), for JSON Lines and for --json.
JsonObject record_json(const BoardRecord &record);

// The shift summary as text lines, and as JSON fields.
std::string summary_text(const ShiftSummary &summary);
JsonObject summary_json(const ShiftSummary &summary);
