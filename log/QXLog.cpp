/*
 * Writes the process's day log and its binary dumps. A CQXLog is built with a directory that must
 * already exist, or it keeps no directory and writes nothing. Record formats a message, turns it
 * into one printable line and hands it to AppendLine, which opens the day's file from FilePath,
 * appends a time stamp and the line, and closes the file again. SaveCompareDumps writes a pair of
 * new files beside the log without overwriting any, and remembers their paths until TakeSavedDumps
 * collects them. process_log and set_process_log hold the one instance QX_LOG records into.
 */
#include "log/QXLog.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/HostServices.hpp"
#include "base/TextUtil.hpp"

namespace {
// Null until set_process_log stores an instance; QX_LOG then records nothing.
CQXLog *g_processLog = nullptr;

// A line of its own whatever the message carries: control bytes and broken UTF-8 from names and
// device texts are shown as "\xHH", as the console shows them. Tabs stay, and so does the line end
// a format itself asks for.
std::string loggable(std::string_view message, bool keepLineEnd)
{
    // Holds the trailing "\r\n" taken off the message, so printable does not turn it into escapes;
    // it is added back unchanged at the end.
    std::string_view end;
    if (keepLineEnd && message.size() >= 2 && message.substr(message.size() - 2) == "\r\n") {
        end = message.substr(message.size() - 2);
        message.remove_suffix(2);
    }
    std::string out;
    // Each stretch between tabs goes through textutil::printable and the tab itself is copied as
    // is; "a\tb" gives printable("a"), a tab, then printable("b").
    for (size_t start = 0;;) {
        size_t tab = message.find('\t', start);
        out += textutil::printable(message.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            break;
        out += '\t';
        start = tab + 1;
    }
    out += end;
    return out;
}
}

CQXLog *process_log() { return g_processLog; }
void set_process_log(CQXLog *log) { g_processLog = log; }

CQXLog::CQXLog(const std::string &directory, const std::string &prefix, bool enable) : m_enable(enable)
{
    // Binds the properties to this object: LogSavePath can only be read, while EnableLog can be
    // read and set.
    LogSavePath.setContainer(this);
    LogSavePath.getter(&CQXLog::GetLogSavePath);
    EnableLog.setContainer(this);
    EnableLog.getter(&CQXLog::GetEnableLog);
    EnableLog.setter(&CQXLog::SetEnableLog);

    // A directory that is empty or does not exist leaves m_logDir empty, and Record and
    // SaveCompareDumps then write nothing.
    if (!directory.empty() && dir_exists(directory)) {
        m_logDir = directory;
        if (m_logDir.back() != '/')
            m_logDir += '/';
    }
    // The file name is the prefix followed by the date, so an empty prefix gives
    // "LogYYYY-MM-DD.txt".
    m_prefix = prefix.empty() ? "Log" : prefix;
}

void CQXLog::Record(const char *format, ...)
{
    char message[1024] = {0};
    va_list args;
    va_start(args, format);
    // Leaves at most 1022 characters of text; a longer message is cut off. Formatting happens
    // before the enable check, even when nothing is written.
    vsnprintf(message, 1023, format, args);
    va_end(args);
    if (!m_enable || m_logDir.empty())
        return;
    std::string_view pattern(format);
    // Only a format that itself ends in "\r\n" keeps that line end. AppendLine adds its own "\r\n"
    // as well, so such a record is followed by an empty line.
    bool formatEndsLine = pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "\r\n";
    AppendLine(loggable(message, formatEndsLine).c_str());
}

std::string CQXLog::FilePath() const
{
    time_t now = host_clock_seconds();
    struct tm local {};
    // An unreadable local time gives "", and AppendLine then skips the record.
    if (!localtime_r(&now, &local))
        return "";
    char date[32];
    snprintf(date, sizeof(date), "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return m_logDir + m_prefix + date;
}

void CQXLog::AppendLine(const char *message)
{
    time_t now = host_clock_seconds();
    struct tm local {};
    if (!localtime_r(&now, &local))
        return;
    std::string fileName = FilePath();
    if (fileName.empty())
        return;
    // Opened in append mode and closed on every line, so each line goes to the file of the current
    // day when it is written.
    FILE *file = fopen(fileName.c_str(), "ab+");
    if (!file)
        return;
    char stamp[32];
    // Gives "HH:MM:SS" followed by a space and a tab, in front of the message.
    snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d \t", local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = std::string(stamp) + message + "\r\n";
    fwrite(line.data(), 1, line.size(), file);
    fclose(file);
}

bool CQXLog::SaveBuffer(const std::string &path, const void *buffer, size_t length)
{
    // "wb+" truncates any file already there. The result is true only when every byte was written
    // and the close succeeded; a zero length leaves an empty file.
    FILE *file = fopen(path.c_str(), "wb+");
    if (!file)
        return false;
    bool written = length == 0 || fwrite(buffer, 1, length, file) == length;
    return fclose(file) == 0 && written;
}

void CQXLog::PrintBuffer(std::string &out, const void *buffer, size_t length, unsigned int bytesPerLine)
{
    out.clear();
    const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
    for (size_t i = 0; i < length; ++i) {
        // Lines only break past 16 bytes, which no caller asks for.
        if (bytesPerLine > 16 && i > 0 && i % bytesPerLine == 0)
            out += "\r\n";
        char cell[8];
        // Each byte is written as a space and uppercase hex with no padding, so 0x0A becomes " A"
        // and 0xFF becomes " FF".
        snprintf(cell, sizeof(cell), " %X", bytes[i]);
        out += cell;
    }
}

namespace {

// Creates PATH with LENGTH bytes only when no file of that name exists; false when one does or the
// file cannot be written (nothing is left behind then).
bool save_new_file(const std::string &path, const void *buffer, size_t length, bool &exists)
{
    exists = false;
    // The "x" flag makes fopen fail when the file exists, and errno EEXIST then tells that case
    // apart from other failures.
    FILE *file = fopen(path.c_str(), "wbx");
    if (!file) {
        exists = errno == EEXIST;
        return false;
    }
    bool written = length == 0 || fwrite(buffer, 1, length, file) == length;
    if (fclose(file) == 0 && written)
        return true;
    // A file that was only partly written is deleted, so no short dump stays behind.
    remove(path.c_str());
    return false;
}

}  // namespace

void CQXLog::SaveCompareDumps(const void *expected, const void *read, size_t length, const char *label)
{
    // Only the directory is checked, not m_enable, so dumps are saved even while logging is
    // switched off.
    if (m_logDir.empty())
        return;
    time_t now = host_clock_seconds();
    struct tm local {};
    if (!localtime_r(&now, &local))
        return;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    // Failures in the same second, of this run or of another instance, get the next free number.
    for (int number = 1; number < 1000; ++number) {
        // Number 1 has no suffix and later numbers add "-2", "-3", and so on. After 999 names that
        // are all taken, nothing is saved.
        std::string base = m_logDir + stamp + (number > 1 ? "-" + std::to_string(number) : "") + "_" + label;
        std::string expectedPath = base + "file.bin";
        std::string readPath = base + "flash.bin";
        bool exists = false;
        if (!save_new_file(expectedPath, expected, length, exists)) {
            if (exists)
                continue;
            return;
        }
        if (!save_new_file(readPath, read, length, exists)) {
            // When the read-side file name is taken, the expected-side file just written is
            // deleted, so both files of a pair always share one name base.
            remove(expectedPath.c_str());
            if (exists)
                continue;
            return;
        }
        m_savedDumps.push_back(expectedPath);
        m_savedDumps.push_back(readPath);
        return;
    }
}

std::vector<std::string> CQXLog::TakeSavedDumps()
{
    std::vector<std::string> taken;
    // The swap leaves m_savedDumps empty, so each path is returned by one call only.
    taken.swap(m_savedDumps);
    return taken;
}
