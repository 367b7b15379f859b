// The day log: one text file per calendar day, one appended line per record.
#pragma once
#include <cstdint>
#include <string>

#include "Property.hpp"

class CQXLog {
public:
    CQXLog(const std::string &directory, const std::string &prefix, bool enable);
    ~CQXLog() = default;
    CQXLog(const CQXLog &) = delete;
    CQXLog &operator=(const CQXLog &) = delete;

    property<CQXLog, std::string, 1> LogSavePath;
    property<CQXLog, bool, 3> EnableLog;

    void Record(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool SaveBuffer(const std::string &path, const void *buffer, size_t length);
    // The two sides of a failed compare beside the log, stamped "%02d-%02d-%02d" with the local time:
    // "<stamp>file.bin" the expected bytes, "<stamp>flash.bin" the bytes read.
    void SaveCompareDumps(const void *expected, const void *read, size_t length);
    static void PrintBuffer(std::string &out, const void *buffer, size_t length, unsigned int bytesPerLine);

private:
    std::string GetLogSavePath() { return m_logDir; }
    bool GetEnableLog() { return m_enable; }
    void SetEnableLog(bool enable) { m_enable = enable; }
    void AppendLine(const char *message);

    std::string m_logDir;
    std::string m_prefix;
    bool m_enable;
};

// The process-wide log; absent before start-up creates it and after it is destroyed.
CQXLog *process_log();
void set_process_log(CQXLog *log);

// Records into the process log when there is one.
#define QX_LOG(...)                                   \
    do {                                              \
        if (CQXLog *qx_log_ = process_log())          \
            qx_log_->Record(__VA_ARGS__);             \
    } while (0)
