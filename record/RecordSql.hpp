// The SQL both back ends share: the columns of a board record in one order, the statements with their
// numbered parameters ($1, $2, ... in the order they first appear, which SQLite numbers alike), and
// the filter of REC as a clause with its bound values. No value is ever written into SQL text.
#pragma once
#include <string>
#include <vector>

#include "record/RecordStore.hpp"

struct SqlValue {
    bool isText = false;
    std::string text;
    long long number = 0;
    double real = 0;
    bool isReal = false;

    static SqlValue of(const std::string &value) { return SqlValue{true, value, 0, 0, false}; }
    static SqlValue of(long long value) { return SqlValue{false, {}, value, 0, false}; }
    static SqlValue of_real(double value) { return SqlValue{false, {}, 0, value, true}; }
};
using SqlValues = std::vector<SqlValue>;

// A row of a result, column by column, as the back end reads it.
class SqlRow {
public:
    virtual ~SqlRow() = default;
    virtual std::string text(int column) const = 0;
    virtual long long number(int column) const = 0;
    virtual double real(int column) const = 0;
};

// Every column of board_records after id, in order.
extern const char *const kRecordColumns;
// "INSERT INTO board_records (...) VALUES ($1, ...)", the values of a record in that order.
std::string insert_record_sql();
// "UPDATE board_records SET col = $1, ... WHERE id = $N".
std::string update_record_sql();
SqlValues record_values(const BoardRecord &record);
// A row of "SELECT id, <kRecordColumns> ...".
BoardRecord record_from_row(const SqlRow &row);

// " WHERE ..." (or "") for the filter, its values appended to `values`.
std::string filter_clause(const RecordFilter &filter, SqlValues &values);

// The schema for an engine: "sqlite" or "postgres"; the statements run one after another.
std::vector<std::string> schema_statements(bool postgres);
