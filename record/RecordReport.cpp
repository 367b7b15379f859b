/*
 * Turns board records and shift summaries into the text that REC prints, with nothing read from or
 * written to the store. Each record can become a fixed-width table line, a CSV line or a JSON
 * object, and the column order of each line function matches its head function. Times are read and
 * written as UTC in one format by record_time_text and parse_record_time. Yield and boards per
 * hour are worked out from the summary counts both for the text and for the JSON, so the two forms
 * always agree.
 */
#include "record/RecordReport.hpp"

#include <time.h>

#include <cstdio>

#include "base/TextFormat.hpp"
#include "base/TextUtil.hpp"

namespace {

// Quotes a field only when it holds a comma, quote, CR or LF, and doubles each quote inside. So
// a"b becomes "a""b" and plain text passes unchanged.
std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string number_text(long long value) { return std::to_string(value); }

std::string seconds_text(double seconds) { return format_text("%.3f", seconds); }

// Boards per hour over the span from the first start to the last end.
double boards_per_hour(const ShiftSummary &s)
{
    // Returns 0 when there are no finished boards or the span is not positive. For example, 30
    // boards from 0 to 1800000 ms is 0.5 hours, giving 60.
    long long boards = s.ok + s.failed;
    double hours = static_cast<double>(s.lastEndMs - s.firstStartMs) / 3600000.0;
    return boards > 0 && hours > 0 ? static_cast<double>(boards) / hours : 0.0;
}

double yield_percent(const ShiftSummary &s)
{
    long long boards = s.ok + s.failed;
    // For example, 9 ok and 1 failed gives 90. With no boards it gives 0 rather than dividing by
    // zero.
    return boards > 0 ? 100.0 * static_cast<double>(s.ok) / static_cast<double>(boards) : 0.0;
}

}  // namespace

std::string record_time_text(long long ms)
{
    // An unset time of 0, or a negative one, prints as empty text instead of the epoch.
    if (ms <= 0)
        return "";
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts{};
    gmtime_r(&seconds, &parts);
    // ms % 1000 supplies the fraction, so 1500 becomes 1970-01-01T00:00:01.500Z.
    return format_text("%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
}

bool parse_record_time(const std::string &text, long long &ms)
{
    struct tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int used = 0;
    std::string body = text;
    if (!body.empty() && body.back() == 'Z')
        body.pop_back();
    // %n records how many characters the date consumed. A bare date such as "2026-02-03" uses all
    // 10 and skips the time part.
    if (sscanf(body.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3)
        return false;
    if (static_cast<size_t>(used) != body.size()) {
        int more = 0;
        // The %n after the minutes, and again after the seconds, leaves in more the end of
        // whatever matched. For "T04:05", more is 6 even though the ":SS" part failed. At least
        // the separator, hour and minute must be read.
        int fields = sscanf(body.c_str() + used, "%c%2d:%2d%n:%2d%n", &separator, &hour, &minute, &more, &second, &more);
        // Both checks require that the whole text was consumed, so trailing characters such as
        // ".5" reject the input.
        if (fields < 3 || (separator != 'T' && separator != ' ') || static_cast<size_t>(used + more) != body.size())
            return false;
    }
    // The day is not checked against its month and a second of 60 passes. timegm normalises such
    // values, so "2026-02-31" lands in early March.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    ms = static_cast<long long>(timegm(&parts)) * 1000;
    return true;
}

std::string record_table_head()
{
    return format_text("%-8s %-24s %-10s %-20s %-7s %8s  %s\r\n", "ID", "Start", "Location", "Serial", "Result", "Seconds",
                       "Error");
}

std::string record_table_line(const BoardRecord &r)
{
    // The serial shown is the one given, or else the one read after, or else the one read before.
    const std::string &serial = !r.serialGiven.empty() ? r.serialGiven : !r.serialAfter.empty() ? r.serialAfter : r.serialBefore;
    return format_text("%-8lld %-24s %-10s %-20s %-7s %8.1f  %s\r\n", r.id, record_time_text(r.startMs).c_str(),
                       textutil::printable(r.location).c_str(), textutil::printable(serial).c_str(), r.result.c_str(),
                       r.seconds, textutil::printable(r.error).c_str());
}

std::string record_csv_head()
{
    return "id,start,end,station,pid,command_line,location,usb_path,serial_before,serial_after,chip_info,flash_id,"
           "flash_bytes,storage,package_path,package_size,package_md5,result,exit_status,error,note,bytes,seconds,"
           "log_file,serial_given\r\n";
}

std::string record_csv_line(const BoardRecord &r)
{
    // These 25 fields follow record_csv_head one for one. Unset times become empty fields.
    const std::string fields[] = {number_text(r.id),     record_time_text(r.startMs), record_time_text(r.endMs),
                                  r.station,             number_text(r.pid),          r.commandLine,
                                  r.location,            r.usbPath,                   r.serialBefore,
                                  r.serialAfter,         r.chipInfo,                  r.flashId,
                                  number_text(r.flashBytes), r.storage,               r.packagePath,
                                  number_text(r.packageSize), r.packageMd5,           r.result,
                                  number_text(r.exitStatus), r.error,                 r.note,
                                  number_text(r.bytes),  seconds_text(r.seconds),     r.logFile,
                                  r.serialGiven};
    std::string line;
    for (const std::string &field : fields)
        line += (line.empty() ? "" : ",") + csv_field(field);
    return line + "\r\n";
}

JsonObject record_json(const BoardRecord &r)
{
    JsonObject json;
    // The key "exit" differs from the exit_status column name. Seconds are written with three
    // decimals.
    json.add("recordId", r.id)
        .add("start", record_time_text(r.startMs))
        .add("end", record_time_text(r.endMs))
        .add("station", r.station)
        .add("pid", r.pid)
        .add("commandLine", r.commandLine)
        .add("location", r.location)
        .add("usbPath", r.usbPath)
        .add("serialBefore", r.serialBefore)
        .add("serialAfter", r.serialAfter)
        .add("chipInfo", r.chipInfo)
        .add("flashId", r.flashId)
        .add("flashBytes", r.flashBytes)
        .add("storage", r.storage)
        .add("packagePath", r.packagePath)
        .add("packageSize", r.packageSize)
        .add("packageMd5", r.packageMd5)
        .add("result", r.result)
        .add("exit", r.exitStatus)
        .add("error", r.error)
        .add("note", r.note)
        .add("bytes", r.bytes)
        .add_fixed3("seconds", r.seconds)
        .add("logFile", r.logFile)
        .add("serialGiven", r.serialGiven);
    return json;
}

std::string summary_text(const ShiftSummary &s)
{
    std::string text = format_text("Boards: %lld ok, %lld failed", s.ok, s.failed);
    // Running boards and claimed serials appear in the text only when nonzero, while the JSON
    // always carries them.
    if (s.running)
        text += format_text(", %lld running", s.running);
    text += "\r\n";
    text += format_text("Yield: %.1f%%\r\n", yield_percent(s));
    text += format_text("Boards per hour: %.1f\r\n", boards_per_hour(s));
    text += format_text("Median seconds per board: %.1f\r\n", s.medianSeconds);
    if (!s.topErrors.empty()) {
        text += "Most frequent errors:\r\n";
        for (const auto &[error, count] : s.topErrors)
            text += format_text("%8lld  %s\r\n", count, textutil::printable(error).c_str());
    }
    text += format_text("Serials: %lld used, %lld left", s.serialsUsed, s.serialsLeft);
    if (s.serialsClaimed)
        text += format_text(", %lld claimed", s.serialsClaimed);
    return text + "\r\n";
}

JsonObject summary_json(const ShiftSummary &s)
{
    std::string errors = "[";
    for (const auto &[error, count] : s.topErrors)
        errors += (errors.size() > 1 ? "," : "") + JsonObject().add("error", error).add("count", count).text();
    errors += "]";
    JsonObject json;
    json.add("ok", s.ok)
        .add("failed", s.failed)
        .add("running", s.running)
        .add_fixed3("yieldPercent", yield_percent(s))
        .add_fixed3("boardsPerHour", boards_per_hour(s))
        .add_fixed3("medianSeconds", s.medianSeconds)
        .add_raw("topErrors", errors)
        .add("serialsUsed", s.serialsUsed)
        .add("serialsLeft", s.serialsLeft)
        .add("serialsClaimed", s.serialsClaimed);
    return json;
}
