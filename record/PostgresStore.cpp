// The PostgreSQL back end, for a line of several stations: the same tables, the text columns as BYTEA
// so a serial or an error keeps every byte (invalid UTF-8 too); strings go out as binary parameters,
// numbers as text, and a claim locks the free value it takes (FOR UPDATE SKIP LOCKED), so two
// stations claiming at once take two values.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#include "base/TextUtil.hpp"
#include "record/SqliteStore.hpp"

namespace {

// Type OID of bytea. Every string parameter goes out with it, and a result column with it is
// hex-decoded in ResultRow::text.
constexpr Oid kByteaOid = 17;
// Taken while the schema is looked at and created, so two stations starting at once create it once.
constexpr long long kSchemaLockKey = 0x7a656e746f6f6c;  // "zentool"

// Reads one row of a PGresult it does not own. It is only valid inside the callback of query,
// before that result is cleared.
class ResultRow : public SqlRow {
public:
    ResultRow(PGresult *result, int row) : m_result(result), m_row(row) {}
    std::string text(int column) const override
    {
        const char *value = PQgetvalue(m_result, m_row, column);
        int length = PQgetlength(m_result, m_row, column);
        std::string raw(value, static_cast<size_t>(length));
        // Results are asked for in text format, so bytea arrives as "\x" and then hex digit pairs.
        // Other columns, or values without that prefix, come back as they are.
        if (PQftype(m_result, column) != kByteaOid || raw.size() < 2 || raw[0] != '\\' || raw[1] != 'x')
            return raw;
        std::string bytes;
        // Each pair gives one byte, so "\x41420a" becomes "AB\n". Decoding stops at the first pair
        // that is not hex, and a lone last digit is dropped.
        for (size_t i = 2; i + 1 < raw.size(); i += 2) {
            int high = textutil::hex_digit_value(raw[i]);
            int low = textutil::hex_digit_value(raw[i + 1]);
            if (high < 0 || low < 0)
                break;
            bytes += static_cast<char>(high * 16 + low);
        }
        return bytes;
    }
    // A NULL column reads as an empty string, and atoll turns that, or any text that is not a
    // number, into 0.
    long long number(int column) const override { return atoll(PQgetvalue(m_result, m_row, column)); }
    double real(int column) const override { return strtod(PQgetvalue(m_result, m_row, column), nullptr); }

private:
    PGresult *m_result;
    int m_row;
};

class PostgresStore : public SqlStore {
public:
    ~PostgresStore() override
    {
        if (m_connection)
            PQfinish(m_connection);
    }

    bool open(const std::string &url)
    {
        // PQconnectdb returns null only when libpq cannot allocate the connection object, hence
        // the "out of memory" text.
        m_connection = PQconnectdb(url.c_str());
        if (!m_connection || PQstatus(m_connection) != CONNECTION_OK) {
            m_problem = m_connection ? trimmed(PQerrorMessage(m_connection)) : "out of memory";
            return false;
        }
        // Raising client_min_messages to warning keeps notices, such as those from statements that
        // find the schema already there, out of the output.
        return exec("SET client_min_messages = warning", {}) && prepare_schema(true);
    }

protected:
    bool exec(const std::string &sql, const SqlValues &values) override
    {
        return query(sql, values, [](const SqlRow &) {});
    }

    bool query(const std::string &sql, const SqlValues &values, const std::function<void(const SqlRow &)> &each) override
    {
        // The vectors are sized before the loop and never grow. This keeps the c_str pointers into
        // numbers valid until PQexecParams has used them.
        std::vector<std::string> numbers(values.size());
        std::vector<const char *> pointers(values.size());
        std::vector<int> lengths(values.size());
        std::vector<int> formats(values.size());
        std::vector<Oid> types(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const SqlValue &value = values[i];
            // Strings are bound as binary bytea with an explicit length, so NUL bytes and invalid
            // UTF-8 reach the server intact.
            if (value.isText) {
                pointers[i] = value.text.data();
                lengths[i] = static_cast<int>(value.text.size());
                formats[i] = 1;
                types[i] = kByteaOid;
                continue;
            }
            // Numbers are sent as text with type 0, so the server infers the type from the
            // statement. "%.17g" keeps every bit of a double.
            char text[64];
            if (value.isReal)
                snprintf(text, sizeof text, "%.17g", value.real);
            else
                snprintf(text, sizeof text, "%lld", value.number);
            numbers[i] = text;
            pointers[i] = numbers[i].c_str();
        }
        PGresult *result = PQexecParams(m_connection, sql.c_str(), static_cast<int>(values.size()), types.data(),
                                        pointers.data(), lengths.data(), formats.data(), 0);
        // A null result also reports a fatal status here, so a failed send takes the error branch
        // and nothing else.
        ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            m_problem = trimmed(PQerrorMessage(m_connection));
            PQclear(result);
            return false;
        }
        for (int row = 0; row < PQntuples(result); ++row)
            each(ResultRow(result, row));
        PQclear(result);
        return true;
    }

    bool begin_write() override { return exec("BEGIN", {}); }
    // SKIP LOCKED passes over rows that another open transaction holds, so two stations claiming
    // at once each lock a different lowest-seq value. The lock lasts until that transaction ends.
    std::string next_free_serial_sql() const override
    {
        return "SELECT value FROM serial_pool WHERE state = $1 ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED";
    }
    std::string add_serial_sql() const override
    {
        // A value already in the pool is skipped rather than failing the insert, so adding the
        // same list twice is harmless.
        return "INSERT INTO serial_pool (value, state, record_id, changed_ms) VALUES ($1, $2, 0, $3) "
               "ON CONFLICT (value) DO NOTHING";
    }
    bool schema_exists(bool &exists) override
    {
        exists = false;
        // The advisory lock is held until the transaction ends. A second station starting at the
        // same time waits here, then finds the table. to_regclass yields NULL when the table is
        // absent, so no row arrives and exists stays false.
        return exec("SELECT pg_advisory_xact_lock($1)", {SqlValue::of(kSchemaLockKey)}) &&
               query("SELECT 1 WHERE to_regclass('zentool_schema') IS NOT NULL", {},
                     [&](const SqlRow &) { exists = true; });
    }

private:
    static std::string trimmed(std::string text)
    {
        // libpq error messages end with a newline, which would break the one-line problem text.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    PGconn *m_connection = nullptr;
};

}  // namespace

std::unique_ptr<RecordStore> open_postgres_store(const std::string &url, std::string *problem)
{
    auto store = std::make_unique<PostgresStore>();
    // problem must point somewhere, because it is written on every failure.
    if (!store->open(url)) {
        *problem = store->problem();
        return nullptr;
    }
    return store;
}
