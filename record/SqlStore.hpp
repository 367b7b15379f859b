// The store's logic written once over four primitives (run a statement, run a query row by row, begin a
// write transaction, end it), which each back end gives for its engine.
#pragma once
#include <functional>
#include <string>

#include "record/RecordSql.hpp"
#include "record/RecordStore.hpp"

class SqlStore : public RecordStore {
public:
    bool begin_record(BoardRecord &record) override;
    bool finish_record(const BoardRecord &record) override;
    bool finish_abandoned(const std::string &station, long long pid, const std::string &error, long long endMs,
                          long long *id) override;
    bool list_records(const RecordFilter &filter, const std::function<void(const BoardRecord &)> &each) override;
    bool summary(const RecordFilter &filter, ShiftSummary &out) override;
    bool add_serials(const std::vector<std::string> &values, size_t *added) override;
    ClaimResult claim_serial(long long recordId, long long nowMs, std::string &value) override;
    bool use_serial(long long recordId, const std::string &value, long long nowMs) override;
    bool give_back_serial(long long recordId, const std::string &value, long long nowMs) override;
    bool free_serials(long long &count) override;

    // Creates the schema when the store has none, refuses another version.
    bool prepare_schema(bool postgres);

protected:
    virtual bool exec(const std::string &sql, const SqlValues &values) = 0;
    // Calls `each` for every row; false on an error.
    virtual bool query(const std::string &sql, const SqlValues &values, const std::function<void(const SqlRow &)> &each) = 0;
    // A transaction that writes: taken at once, so two writers queue instead of failing at commit.
    virtual bool begin_write() = 0;
    bool commit() { return exec("COMMIT", {}); }
    void rollback() { exec("ROLLBACK", {}); }
    // The statement that picks the next free value and locks it against other claims.
    virtual std::string next_free_serial_sql() const = 0;
    // Inserting a value the pool holds already does nothing.
    virtual std::string add_serial_sql() const = 0;
    virtual bool schema_exists(bool &exists) = 0;

private:
    // `work` inside one write transaction; rolled back when it fails.
    bool in_transaction(const std::function<bool()> &work);
    bool single_number(const std::string &sql, const SqlValues &values, long long &number);
};
