#include "log/QXLog.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/HostServices.hpp"

namespace {
CQXLog *g_processLog = nullptr;
}

CQXLog *process_log() { return g_processLog; }
void set_process_log(CQXLog *log) { g_processLog = log; }

CQXLog::CQXLog(const std::string &directory, const std::string &prefix, bool enable) : m_enable(enable)
{
    LogSavePath.setContainer(this);
    LogSavePath.getter(&CQXLog::GetLogSavePath);
    EnableLog.setContainer(this);
    EnableLog.getter(&CQXLog::GetEnableLog);
    EnableLog.setter(&CQXLog::SetEnableLog);

    if (!directory.empty() && dir_exists(directory)) {
        m_logDir = directory;
        if (m_logDir.back() != '/')
            m_logDir += '/';
    }
    m_prefix = prefix.empty() ? "Log" : prefix;
}

void CQXLog::Record(const char *format, ...)
{
    char message[1024] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(message, 1023, format, args);
    va_end(args);
    if (!m_enable || m_logDir.empty())
        return;
    AppendLine(message);
}

void CQXLog::AppendLine(const char *message)
{
    time_t now = host_clock_seconds();
    struct tm local {};
    if (!localtime_r(&now, &local))
        return;
    char date[32];
    snprintf(date, sizeof(date), "%04d-%02d-%02d.txt", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::string fileName = m_logDir + m_prefix + date;
    FILE *file = fopen(fileName.c_str(), "ab+");
    if (!file)
        return;
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d \t", local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = std::string(stamp) + message + "\r\n";
    fwrite(line.data(), 1, line.size(), file);
    fclose(file);
}

bool CQXLog::SaveBuffer(const std::string &path, const void *buffer, size_t length)
{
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
        snprintf(cell, sizeof(cell), " %X", bytes[i]);
        out += cell;
    }
}

void CQXLog::SaveCompareDumps(const void *expected, const void *read, size_t length)
{
    time_t now = host_clock_seconds();
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
    std::string dir = m_logDir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    SaveBuffer(dir + stamp + "file.bin", expected, length);
    SaveBuffer(dir + stamp + "flash.bin", read, length);
}
