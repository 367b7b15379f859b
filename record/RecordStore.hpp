// The store of board records and of the serial-number pool: one record per board a device command ran
// on, and the values --serials hands out, each claimed, used or given back in one transaction. The
// same tables live in an SQLite file (several processes of one host share it) or on a PostgreSQL
// server (several stations share it). Everything that comes from a board or a package reaches the
// store as a bound parameter, never as SQL text.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The schema this program creates and reads; docs/records.md describes it.
constexpr int kRecordSchemaVersion = 1;

struct BoardRecord {
    long long id = 0;
    long long startMs = 0;  // milliseconds since 1970 (UTC)
    long long endMs = 0;    // 0 while the board runs
    std::string station;    // the host name
    long long pid = 0;      // the board's process, so its parent can finish a record the process left
    std::string commandLine;
    std::string location;
    std::string usbPath;
    std::string serialBefore;
    std::string serialAfter;
    std::string chipInfo;  // hex
    std::string flashId;   // hex
    long long flashBytes = 0;
    std::string storage;
    std::string packagePath;
    long long packageSize = 0;
    std::string packageMd5;
    std::string result = "running";  // "running", "ok" or "failed"
    int exitStatus = 0;
    std::string error;
    std::string note;
    long long bytes = 0;
    double seconds = 0;
    std::string logFile;
    std::string serialGiven;  // the serial number handed out from the pool
};

struct RecordFilter {
    long long sinceMs = 0;  // 0: no bound
    long long untilMs = 0;
    std::string result;
    std::string serial;  // matches the serial before, after or handed out
    std::string port;    // matches the location or the USB port path
};

struct ShiftSummary {
    long long ok = 0;
    long long failed = 0;
    long long running = 0;
    long long firstStartMs = 0;
    long long lastEndMs = 0;
    double medianSeconds = 0;
    std::vector<std::pair<std::string, long long>> topErrors;  // most frequent first
    long long serialsUsed = 0;
    long long serialsLeft = 0;
    long long serialsClaimed = 0;
};

enum class ClaimResult { Claimed, PoolEmpty, Failed };

class RecordStore {
public:
    virtual ~RecordStore() = default;

    // Adds the record (its start), setting its id.
    virtual bool begin_record(BoardRecord &record) = 0;
    // Writes the whole record over the one with its id.
    virtual bool finish_record(const BoardRecord &record) = 0;
    // A record the process `pid` of `station` left running: failed with `error`, its claimed serial
    // given back. *id is the record's id, 0 when there was none.
    virtual bool finish_abandoned(const std::string &station, long long pid, const std::string &error, long long endMs,
                                  long long *id) = 0;
    virtual bool list_records(const RecordFilter &filter, const std::function<void(const BoardRecord &)> &each) = 0;
    virtual bool summary(const RecordFilter &filter, ShiftSummary &out) = 0;

    // Puts the values the pool does not hold yet into it; *added counts them.
    virtual bool add_serials(const std::vector<std::string> &values, size_t *added) = 0;
    // Takes the next free value for the record, in one transaction.
    virtual ClaimResult claim_serial(long long recordId, long long nowMs, std::string &value) = 0;
    // The value the record claimed is now on its board: used, and named in the record, in one transaction.
    virtual bool use_serial(long long recordId, const std::string &value, long long nowMs) = 0;
    // A value the record claimed goes back to the pool.
    virtual bool give_back_serial(long long recordId, const std::string &value, long long nowMs) = 0;
    virtual bool free_serials(long long &count) = 0;

    // What went wrong last, for the log and the banner.
    const std::string &problem() const { return m_problem; }

protected:
    std::string m_problem;
};

// An SQLite file, or a PostgreSQL connection URL (postgres:// or postgresql://). Creates the schema on
// first use and refuses a store of another schema version. Null with *problem set on failure.
std::unique_ptr<RecordStore> open_record_store(const std::string &where, std::string *problem);
bool is_postgres_url(const std::string &where);

// Now, in milliseconds since 1970.
long long record_clock_ms();
