/*
 * Builds the SQL that the SQLite and PostgreSQL back ends share, from one ordered column list.
 * Insert and update statements, record_values, record_from_row and the CREATE TABLE all walk
 * kColumnNames in the same order. A column must therefore be added or moved in all of them
 * together. Filters turn into numbered placeholders with their values appended alongside, and the
 * schema differs per engine only in its type names.
 */
#include "record/RecordSql.hpp"

#include <sstream>

namespace {

// There are 24 columns after id. Their order sets the parameter numbers, the value order and the
// read order of a row.
const char *const kColumnNames[] = {
    "start_ms",     "end_ms",       "station",     "pid",      "command_line", "location",    "usb_path",
    "serial_before", "serial_after", "chip_info",   "flash_id", "flash_bytes",  "storage",     "package_path",
    "package_size", "package_md5",  "result",      "exit_status", "error",     "note",        "bytes",
    "seconds",      "log_file",     "serial_given",
};
constexpr int kColumnCount = sizeof kColumnNames / sizeof kColumnNames[0];

std::string joined_columns()
{
    std::string text;
    for (int i = 0; i < kColumnCount; ++i)
        text += std::string(i ? ", " : "") + kColumnNames[i];
    return text;
}

// Text columns hold what boards and packages give: BYTEA on PostgreSQL, so any byte is kept as it is.
std::string text_type(bool postgres) { return postgres ? "BYTEA" : "TEXT"; }

}  // namespace

// The string is a function-local static, so the pointer stays valid for the whole run. The lambda
// runs once, at static initialisation.
const char *const kRecordColumns = [] {
    static const std::string text = joined_columns();
    return text.c_str();
}();

std::string insert_record_sql()
{
    std::string sql = "INSERT INTO board_records (" + joined_columns() + ") VALUES (";
    for (int i = 0; i < kColumnCount; ++i)
        sql += (i ? ", $" : "$") + std::to_string(i + 1);
    return sql + ")";
}

std::string update_record_sql()
{
    std::string sql = "UPDATE board_records SET ";
    for (int i = 0; i < kColumnCount; ++i)
        sql += std::string(i ? ", " : "") + kColumnNames[i] + " = $" + std::to_string(i + 1);
    // The id is bound after all the columns, as $25.
    return sql + " WHERE id = $" + std::to_string(kColumnCount + 1);
}

SqlValues record_values(const BoardRecord &r)
{
    return {SqlValue::of(r.startMs),      SqlValue::of(r.endMs),         SqlValue::of(r.station),
            SqlValue::of(r.pid),          SqlValue::of(r.commandLine),   SqlValue::of(r.location),
            SqlValue::of(r.usbPath),      SqlValue::of(r.serialBefore),  SqlValue::of(r.serialAfter),
            SqlValue::of(r.chipInfo),     SqlValue::of(r.flashId),       SqlValue::of(r.flashBytes),
            SqlValue::of(r.storage),      SqlValue::of(r.packagePath),   SqlValue::of(r.packageSize),
            SqlValue::of(r.packageMd5),   SqlValue::of(r.result),        SqlValue::of(static_cast<long long>(r.exitStatus)),
            SqlValue::of(r.error),        SqlValue::of(r.note),          SqlValue::of(r.bytes),
            SqlValue::of_real(r.seconds), SqlValue::of(r.logFile),       SqlValue::of(r.serialGiven)};
}

BoardRecord record_from_row(const SqlRow &row)
{
    BoardRecord r;
    // c starts at 0, which is id. The query must select id first and then kRecordColumns in order.
    int c = 0;
    r.id = row.number(c++);
    r.startMs = row.number(c++);
    r.endMs = row.number(c++);
    r.station = row.text(c++);
    r.pid = row.number(c++);
    r.commandLine = row.text(c++);
    r.location = row.text(c++);
    r.usbPath = row.text(c++);
    r.serialBefore = row.text(c++);
    r.serialAfter = row.text(c++);
    r.chipInfo = row.text(c++);
    r.flashId = row.text(c++);
    r.flashBytes = row.number(c++);
    r.storage = row.text(c++);
    r.packagePath = row.text(c++);
    r.packageSize = row.number(c++);
    r.packageMd5 = row.text(c++);
    r.result = row.text(c++);
    r.exitStatus = static_cast<int>(row.number(c++));
    r.error = row.text(c++);
    r.note = row.text(c++);
    r.bytes = row.number(c++);
    r.seconds = row.real(c++);
    r.logFile = row.text(c++);
    r.serialGiven = row.text(c++);
    return r;
}

std::string filter_clause(const RecordFilter &filter, SqlValues &values)
{
    std::vector<std::string> terms;
    // Each value gets the placeholder for its position in values. Values already in the vector
    // move the numbering up, so the clause fits whatever parameters came before.
    auto next = [&values](SqlValue value) {
        values.push_back(std::move(value));
        return "$" + std::to_string(values.size());
    };
    // A zero since or until means no bound at all.
    if (filter.sinceMs)
        terms.push_back("start_ms >= " + next(SqlValue::of(filter.sinceMs)));
    if (filter.untilMs)
        terms.push_back("start_ms < " + next(SqlValue::of(filter.untilMs)));
    if (!filter.result.empty())
        terms.push_back("result = " + next(SqlValue::of(filter.result)));
    if (!filter.serial.empty()) {
        std::string p = next(SqlValue::of(filter.serial));
        // One placeholder is used three times, which numbered parameters allow, so the serial is
        // bound only once.
        terms.push_back("(serial_before = " + p + " OR serial_after = " + p + " OR serial_given = " + p + ")");
    }
    if (!filter.port.empty()) {
        std::string p = next(SqlValue::of(filter.port));
        terms.push_back("(location = " + p + " OR usb_path = " + p + ")");
    }
    std::string clause;
    // For example, since plus serial gives " WHERE start_ms >= $1 AND (serial_before = $2 OR
    // ...)".
    for (size_t i = 0; i < terms.size(); ++i)
        clause += (i ? " AND " : " WHERE ") + terms[i];
    return clause;
}

std::vector<std::string> schema_statements(bool postgres)
{
    std::string id = postgres ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    std::string seq = postgres ? "seq BIGSERIAL PRIMARY KEY" : "seq INTEGER PRIMARY KEY AUTOINCREMENT";
    std::string number = postgres ? "BIGINT" : "INTEGER";
    std::string real = postgres ? "DOUBLE PRECISION" : "REAL";
    std::string text = text_type(postgres);
    std::ostringstream records;
    records << "CREATE TABLE board_records (" << id;
    for (int i = 0; i < kColumnCount; ++i) {
        std::string name = kColumnNames[i];
        bool isNumber = name == "start_ms" || name == "end_ms" || name == "pid" || name == "flash_bytes" ||
                        name == "package_size" || name == "exit_status" || name == "bytes";
        // Numeric columns are picked by name and seconds is made real. Every other column gets the
        // engine's text type, and each column is NOT NULL.
        records << ", " << name << " " << (name == "seconds" ? real : isNumber ? number : text) << " NOT NULL";
    }
    records << ")";
    // The version row is inserted last, after every table and index exists.
    return {
        "CREATE TABLE zentool_schema (version " + number + " NOT NULL)",
        records.str(),
        "CREATE INDEX board_records_start ON board_records (start_ms)",
        // The summary reads these indexes alone, never the wide rows: the counts and the span of a shift,
        // the median time (in order of seconds), the most frequent errors.
        "CREATE INDEX board_records_span ON board_records (result, start_ms, end_ms)",
        "CREATE INDEX board_records_seconds ON board_records (seconds, end_ms)",
        "CREATE INDEX board_records_errors ON board_records (result, error)",
        "CREATE INDEX board_records_process ON board_records (station, pid, result)",
        "CREATE TABLE serial_pool (" + seq + ", value " + text + " NOT NULL UNIQUE, state " + text +
            " NOT NULL, record_id " + number + " NOT NULL, changed_ms " + number + " NOT NULL)",
        "CREATE INDEX serial_pool_state ON serial_pool (state, seq)",
        "INSERT INTO zentool_schema (version) VALUES (" + std::to_string(kRecordSchemaVersion) + ")",
    };
}
