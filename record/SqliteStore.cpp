// The SQLite back end: one file, in WAL mode with a busy timeout, so the processes of one station (a
// parent and its boards, or two watches) share it; a write transaction is taken at once (IMMEDIATE),
// so writers queue on the timeout instead of failing at commit.
#include <sqlite3.h>

#include <cmath>

#include "record/SqliteStore.hpp"

namespace {

// Long enough for every board of a busy station to write its record in turn.
constexpr int kBusyTimeoutMs = 30000;

class StatementRow : public SqlRow {
public:
    explicit StatementRow(sqlite3_stmt *statement) : m_statement(statement) {}
    std::string text(int column) const override
    {
        const void *bytes = sqlite3_column_blob(m_statement, column);
        int size = sqlite3_column_bytes(m_statement, column);
        return bytes ? std::string(static_cast<const char *>(bytes), static_cast<size_t>(size)) : std::string();
    }
    long long number(int column) const override { return sqlite3_column_int64(m_statement, column); }
    double real(int column) const override { return sqlite3_column_double(m_statement, column); }

private:
    sqlite3_stmt *m_statement;
};

class SqliteStore : public SqlStore {
public:
    ~SqliteStore() override
    {
        if (m_db)
            sqlite3_close(m_db);
    }

    bool open(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            m_problem = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            return false;
        }
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        // A board's process closes its connection as it ends; the checkpoint SQLite would run then (a sync
        // of the whole file) is left to the automatic ones during writes, so a record costs no sync.
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // WAL lets readers run beside the one writer; NORMAL syncs at checkpoints, which WAL keeps safe
        // against a killed process (only a power cut may lose the last transactions).
        return exec("PRAGMA journal_mode=WAL", {}) && exec("PRAGMA synchronous=NORMAL", {}) && prepare_schema(false);
    }

protected:
    bool exec(const std::string &sql, const SqlValues &values) override
    {
        return query(sql, values, [](const SqlRow &) {});
    }

    bool query(const std::string &sql, const SqlValues &values, const std::function<void(const SqlRow &)> &each) override
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
            return fail(statement);
        for (size_t i = 0; i < values.size(); ++i) {
            const SqlValue &value = values[i];
            int index = static_cast<int>(i + 1);
            int bound = value.isText ? sqlite3_bind_text(statement, index, value.text.data(),
                                                         static_cast<int>(value.text.size()), SQLITE_TRANSIENT)
                        : value.isReal ? sqlite3_bind_double(statement, index, value.real)
                                       : sqlite3_bind_int64(statement, index, value.number);
            if (bound != SQLITE_OK)
                return fail(statement);
        }
        StatementRow row(statement);
        for (;;) {
            int step = sqlite3_step(statement);
            if (step == SQLITE_ROW) {
                each(row);
                continue;
            }
            if (step != SQLITE_DONE)
                return fail(statement);
            break;
        }
        sqlite3_finalize(statement);
        return true;
    }

    bool begin_write() override { return exec("BEGIN IMMEDIATE", {}); }
    std::string next_free_serial_sql() const override
    {
        return "SELECT value FROM serial_pool WHERE state = $1 ORDER BY seq LIMIT 1";
    }
    std::string add_serial_sql() const override
    {
        return "INSERT INTO serial_pool (value, state, record_id, changed_ms) VALUES ($1, $2, 0, $3) "
               "ON CONFLICT (value) DO NOTHING";
    }
    bool schema_exists(bool &exists) override
    {
        exists = false;
        return query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'zentool_schema'", {},
                     [&](const SqlRow &) { exists = true; });
    }

private:
    bool fail(sqlite3_stmt *statement)
    {
        m_problem = sqlite3_errmsg(m_db);
        sqlite3_finalize(statement);
        return false;
    }

    sqlite3 *m_db = nullptr;
};

}  // namespace

std::unique_ptr<RecordStore> open_sqlite_store(const std::string &path, std::string *problem)
{
    auto store = std::make_unique<SqliteStore>();
    if (!store->open(path)) {
        *problem = store->problem();
        return nullptr;
    }
    return store;
}
