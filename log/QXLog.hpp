// The day log: one text file per calendar day, one appended line per record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
    // The two sides of a failed compare beside the log, "<stamp>_<label>file.bin" the expected bytes and
    // "<stamp>_<label>flash.bin" the bytes read. The stamp is the local date and time
    // ("20240309-021457"), with "-2", "-3", ... added when a dump of that second exists already, so
    // no dump overwrites another. The paths written are kept for TakeSavedDumps.
    void SaveCompareDumps(const void *expected, const void *read, size_t length, const char *label = "");
    // The paths of the dumps saved since the last call, in the order they were written.
    std::vector<std::string> TakeSavedDumps();
    static void PrintBuffer(std::string &out, const void *buffer, size_t length, unsigned int bytesPerLine);
    // The file today's lines go to ("" when the local time cannot be read).
    std::string FilePath() const;

private:
    std::string GetLogSavePath() { return m_logDir; }
    bool GetEnableLog() { return m_enable; }
    void SetEnableLog(bool enable) { m_enable = enable; }
    void AppendLine(const char *message);

    std::string m_logDir;
    std::string m_prefix;
    bool m_enable;
    std::vector<std::string> m_savedDumps;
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
