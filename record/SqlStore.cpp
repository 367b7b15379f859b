/*
 * Implements every RecordStore call in SQL over the back end's exec, query and begin_write, with
 * $n placeholders numbered in the order of the SqlValues passed. Changes of more than one step run
 * through in_transaction, which opens a write transaction, runs the work and commits, or rolls
 * back when the work returns false. A pool value goes from free to claimed (claim_serial), then to
 * used (use_serial) or back to free (give_back_serial, finish_abandoned). Its record_id names the
 * claiming record, 0 when free. The SQLite back end calls prepare_schema as it opens.
 */
#include "record/SqlStore.hpp"

namespace {

// The state strings stored in serial_pool.state; summary counts any state other than used or free
// as claimed.
const char kSerialFree[] = "free";
const char kSerialClaimed[] = "claimed";
const char kSerialUsed[] = "used";

}  // namespace

bool SqlStore::in_transaction(const std::function<bool()> &work)
{
    if (!begin_write())
        return false;
    if (!work()) {
        // rollback runs a statement that may set m_problem itself; saving it first keeps the
        // work's own reason.
        std::string problem = m_problem;
        rollback();
        m_problem = problem;
        return false;
    }
    return commit();
}

// Takes column 0 of each row, so with several rows the last one wins. No row gives 0, which
// callers read as a count of zero or, in finish_abandoned, as no record.
bool SqlStore::single_number(const std::string &sql, const SqlValues &values, long long &number)
{
    bool found = false;
    bool ok = query(sql, values, [&](const SqlRow &row) {
        number = row.number(0);
        found = true;
    });
    if (ok && !found)
        number = 0;
    return ok;
}

bool SqlStore::prepare_schema(bool postgres)
{
    // The existence check, the creation and the version check share one write transaction, so a
    // failing CREATE rolls back and leaves no half schema.
    return in_transaction([&] {
        bool exists = false;
        if (!schema_exists(exists))
            return false;
        if (!exists) {
            for (const std::string &statement : schema_statements(postgres))
                if (!exec(statement, {}))
                    return false;
            return true;
        }
        long long version = 0;
        if (!single_number("SELECT version FROM zentool_schema", {}, version))
            return false;
        // Any other version is refused, older or newer: a store at version 2 is not opened by a
        // program reading version 1.
        if (version != kRecordSchemaVersion) {
            m_problem = "the store has schema version " + std::to_string(version) + ", this zentool reads version " +
                        std::to_string(kRecordSchemaVersion);
            return false;
        }
        return true;
    });
}

bool SqlStore::begin_record(BoardRecord &record)
{
    bool found = false;
    // RETURNING id hands back the new row's id from the same statement; no returned row makes the
    // call fail with a problem set.
    bool ok = query(insert_record_sql() + " RETURNING id", record_values(record), [&](const SqlRow &row) {
        record.id = row.number(0);
        found = true;
    });
    if (ok && !found)
        m_problem = "the store gave no record ID";
    return ok && found;
}

bool SqlStore::finish_record(const BoardRecord &record)
{
    SqlValues values = record_values(record);
    // The id is bound after all the record's own values, as the last placeholder of
    // update_record_sql.
    values.push_back(SqlValue::of(record.id));
    return exec(update_record_sql(), values);
}

bool SqlStore::finish_abandoned(const std::string &station, long long pid, const std::string &error, long long endMs,
                                long long *id)
{
    *id = 0;
    return in_transaction([&] {
        // Only a record still "running" for this station and pid matches. If several do,
        // single_number keeps the id from the last row. No match leaves *id at 0.
        if (!single_number("SELECT id FROM board_records WHERE station = $1 AND pid = $2 AND result = $3",
                           {SqlValue::of(station), SqlValue::of(pid), SqlValue::of(std::string("running"))}, *id))
            return false;
        // No abandoned record: the transaction commits with nothing changed and the call succeeds.
        if (*id == 0)
            return true;
        // The seconds run from the record's start, as a finished record's do.
        return exec("UPDATE board_records SET result = $1, exit_status = 255, error = $2, end_ms = $3, "
                    "seconds = ($4 - start_ms) / 1000.0 WHERE id = $5",
                    {SqlValue::of(std::string("failed")), SqlValue::of(error), SqlValue::of(endMs), SqlValue::of(endMs),
                     SqlValue::of(*id)}) &&
               exec("UPDATE serial_pool SET state = $1, record_id = 0, changed_ms = $2 WHERE record_id = $3 AND state = $4",
                    {SqlValue::of(std::string(kSerialFree)), SqlValue::of(endMs), SqlValue::of(*id),
                     SqlValue::of(std::string(kSerialClaimed))});
    });
}

bool SqlStore::list_records(const RecordFilter &filter, const std::function<void(const BoardRecord &)> &each)
{
    SqlValues values;
    // filter_clause appends its own values to `values`, so its placeholders come first; ORDER BY
    // id lists records in insertion order.
    std::string sql = std::string("SELECT id, ") + kRecordColumns + " FROM board_records" + filter_clause(filter, values) +
                      " ORDER BY id";
    return query(sql, values, [&](const SqlRow &row) { each(record_from_row(row)); });
}

bool SqlStore::summary(const RecordFilter &filter, ShiftSummary &out)
{
    out = ShiftSummary{};
    SqlValues values;
    std::string where = filter_clause(filter, values);
    bool ok = query("SELECT result, COUNT(*), MIN(start_ms), MAX(end_ms) FROM board_records" + where + " GROUP BY result",
                    values, [&](const SqlRow &row) {
                        std::string result = row.text(0);
                        long long count = row.number(1);
                        (result == "ok" ? out.ok : result == "failed" ? out.failed : out.running) += count;
                        long long first = row.number(2);
                        long long last = row.number(3);
                        // A zero start is passed over so it cannot become the first; the groups'
                        // earliest non-zero start wins.
                        if (first && (!out.firstStartMs || first < out.firstStartMs))
                            out.firstStartMs = first;
                        // A running record's end of 0 never raises the last end.
                        if (last > out.lastEndMs)
                            out.lastEndMs = last;
                    });
    if (!ok)
        return false;
    long long finished = out.ok + out.failed;
    if (finished > 0) {
        // Finished records (ok or failed) are those with an end; read in order of seconds from its index.
        SqlValues medianValues;
        std::string medianWhere = filter_clause(filter, medianValues);
        // filter_clause gives an empty string when nothing filters, else a WHERE clause, so the
        // extra condition joins with WHERE or with AND.
        medianWhere += medianWhere.empty() ? " WHERE " : " AND ";
        medianValues.push_back(SqlValue::of(finished / 2));
        // OFFSET finished/2 picks the middle row. With 5 finished, the offset is 2, the third of
        // five; with 4, the offset is 2, the upper middle one. The placeholder's number is the
        // value count: after two filter values it is $3.
        std::string sql = "SELECT seconds FROM board_records" + medianWhere + "end_ms > 0 ORDER BY seconds LIMIT 1 OFFSET $" +
                          std::to_string(medianValues.size());
        if (!query(sql, medianValues, [&](const SqlRow &row) { out.medianSeconds = row.real(0); }))
            return false;
        SqlValues errorValues;
        std::string errorWhere = filter_clause(filter, errorValues);
        errorWhere += errorWhere.empty() ? " WHERE " : " AND ";
        errorValues.push_back(SqlValue::of(std::string("failed")));
        // The five most frequent error texts of failed records; equal counts sort by the error
        // text.
        std::string errors = "SELECT error, COUNT(*) FROM board_records" + errorWhere + "result = $" +
                             std::to_string(errorValues.size()) + " GROUP BY error ORDER BY 2 DESC, 1 LIMIT 5";
        if (!query(errors, errorValues,
                   [&](const SqlRow &row) { out.topErrors.emplace_back(row.text(0), row.number(1)); }))
            return false;
    }
    // The pool counts ignore the filter and cover the whole pool.
    return query("SELECT state, COUNT(*) FROM serial_pool GROUP BY state", {}, [&](const SqlRow &row) {
        std::string state = row.text(0);
        (state == kSerialUsed ? out.serialsUsed : state == kSerialFree ? out.serialsLeft : out.serialsClaimed) +=
            row.number(1);
    });
}

// Counting rows before and after gives the new values, since add_serial_sql skips values the pool
// holds; a value repeated in `values` counts once. All inserts share one timestamp, and a failure
// rolls back all of them.
bool SqlStore::add_serials(const std::vector<std::string> &values, size_t *added)
{
    *added = 0;
    return in_transaction([&] {
        long long before = 0;
        long long after = 0;
        if (!single_number("SELECT COUNT(*) FROM serial_pool", {}, before))
            return false;
        long long now = record_clock_ms();
        for (const std::string &value : values)
            if (!exec(add_serial_sql(), {SqlValue::of(value), SqlValue::of(std::string(kSerialFree)), SqlValue::of(now)}))
                return false;
        if (!single_number("SELECT COUNT(*) FROM serial_pool", {}, after))
            return false;
        *added = static_cast<size_t>(after - before);
        return true;
    });
}

ClaimResult SqlStore::claim_serial(long long recordId, long long nowMs, std::string &value)
{
    bool empty = false;
    // The select and the update share one write transaction, with next_free_serial_sql locking the
    // row, so two records cannot claim the same value.
    bool ok = in_transaction([&] {
        bool found = false;
        if (!query(next_free_serial_sql(), {SqlValue::of(std::string(kSerialFree))}, [&](const SqlRow &row) {
                value = row.text(0);
                found = true;
            }))
            return false;
        if (!found) {
            // An empty pool is no error: the transaction commits with nothing changed and
            // PoolEmpty comes back.
            empty = true;
            return true;
        }
        return exec("UPDATE serial_pool SET state = $1, record_id = $2, changed_ms = $3 WHERE value = $4",
                    {SqlValue::of(std::string(kSerialClaimed)), SqlValue::of(recordId), SqlValue::of(nowMs),
                     SqlValue::of(value)});
    });
    if (!ok)
        return ClaimResult::Failed;
    return empty ? ClaimResult::PoolEmpty : ClaimResult::Claimed;
}

bool SqlStore::use_serial(long long recordId, const std::string &value, long long nowMs)
{
    return in_transaction([&] {
        long long claimed = 0;
        // Checked inside the transaction: exactly one row must still be claimed by this record, so
        // a value given back or held by another record is never marked used.
        if (!single_number("SELECT COUNT(*) FROM serial_pool WHERE value = $1 AND record_id = $2 AND state = $3",
                           {SqlValue::of(value), SqlValue::of(recordId), SqlValue::of(std::string(kSerialClaimed))},
                           claimed))
            return false;
        if (claimed != 1) {
            m_problem = "the value is no longer claimed by this board's record";
            return false;
        }
        // The pool state and the record's serial_given commit together or not at all.
        return exec("UPDATE serial_pool SET state = $1, changed_ms = $2 WHERE value = $3",
                    {SqlValue::of(std::string(kSerialUsed)), SqlValue::of(nowMs), SqlValue::of(value)}) &&
               exec("UPDATE board_records SET serial_given = $1 WHERE id = $2", {SqlValue::of(value), SqlValue::of(recordId)});
    });
}

bool SqlStore::give_back_serial(long long recordId, const std::string &value, long long nowMs)
{
    // One statement, so no transaction. A value that is not claimed by this record is left as it
    // is, and the call still succeeds.
    return exec("UPDATE serial_pool SET state = $1, record_id = 0, changed_ms = $2 WHERE value = $3 AND record_id = $4 "
                "AND state = $5",
                {SqlValue::of(std::string(kSerialFree)), SqlValue::of(nowMs), SqlValue::of(value), SqlValue::of(recordId),
                 SqlValue::of(std::string(kSerialClaimed))});
}

bool SqlStore::free_serials(long long &count)
{
    // Counts the pool's free values only.
    return single_number("SELECT COUNT(*) FROM serial_pool WHERE state = $1", {SqlValue::of(std::string(kSerialFree))},
                         count);
}
