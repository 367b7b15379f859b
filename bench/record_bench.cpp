// The record store's cost, each against a floor measured in the same run: adding and finishing one
// board's record, with and without opening the store (under 5 ms wanted), against a bare SQLite insert and update of a row of the same size,
// and REC's shift summary over 1,000,000 records (under 1 s wanted) against one full count of the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "record/RecordStore.hpp"

namespace {

// Builds a path under /tmp that includes this process's id, so parallel runs get separate stores.
// It also deletes any database, WAL file or shared-memory file left there, so each benchmark
// starts with no store; the empty suffix removes the main file.
std::string temp_store(const char *name)
{
    std::string path = std::string("/tmp/zentool-record-bench-") + std::to_string(getpid()) + "-" + name;
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((path + suffix).c_str());
    return path;
}

// Makes a fixed record for index i. Starts are 30 s apart, and a run lasts 20 s plus (i % 97) ×
// 100 ms, so i = 5 gives seconds = 20.5. Every record with i % 50 == 0 fails with exit status 255.
// Of those, multiples of 100 report the firmware error and the rest the IDB error. Over 1,000,000
// records that is 20,000 failed and 980,000 ok.
BoardRecord sample(long long i)
{
    BoardRecord r;
    r.startMs = 1770000000000 + i * 30000;
    r.endMs = r.startMs + 20000 + (i % 97) * 100;
    r.station = "station-1";
    r.pid = 1000 + i;
    r.commandLine = "zentool -s 12 --json UF /srv/fw/release-2026-02.img";
    r.location = "12";
    r.usbPath = "1-2";
    r.serialBefore = "S" + std::to_string(i);
    r.serialAfter = r.serialBefore;
    r.chipInfo = "2000000056422d323032360000000000";
    // 8 << 30 bytes is 8 GiB.
    r.flashBytes = 8LL << 30;
    r.packagePath = "/srv/fw/release-2026-02.img";
    r.packageSize = 700000000;
    r.packageMd5 = "93b9bde146b3b95ff4920f8dd1d8437d";
    r.result = i % 50 == 0 ? "failed" : "ok";
    r.exitStatus = r.result == "ok" ? 0 : 255;
    r.error = r.result == "ok" ? "" : (i % 100 == 0 ? "Download Firmware Fail" : "Download IDB Fail");
    r.bytes = 700000000;
    r.seconds = static_cast<double>(r.endMs - r.startMs) / 1000.0;
    r.logFile = "/home/line/zentool/log/log_12_2026-02-03.txt";
    return r;
}

// The store is opened once, outside the timed loop, so each iteration times only the two writes a
// board makes: begin as "running", then finish. If opening fails, the benchmark is skipped with
// the store's own message.
void StoreRecord(benchmark::State &state)
{
    std::string path = temp_store("store.db");
    std::string problem;
    auto store = open_record_store(path, &problem);
    if (!store) {
        state.SkipWithError(problem.c_str());
        return;
    }
    long long i = 0;
    for (auto _ : state) {
        // The index keeps rising across iterations, so every record gets a distinct pid and
        // serial.
        BoardRecord record = sample(i++);
        record.result = "running";
        store->begin_record(record);
        record.result = "ok";
        store->finish_record(record);
    }
}
BENCHMARK(StoreRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a board's process adds: it opens the store (schema check) too. Under --all and --watch the parent
// holds the store open meanwhile (range 1); a lone run opens it alone (range 0).
void OpenAndStoreRecord(benchmark::State &state)
{
    std::string path = temp_store("open.db");
    std::string parentProblem;
    // With range 1, a second connection stays open on the same file for the whole run, so every
    // timed open happens beside it. With range 0 the pointer is null and each open is alone.
    std::unique_ptr<RecordStore> parent = state.range(0) ? open_record_store(path, &parentProblem) : nullptr;
    long long i = 0;
    for (auto _ : state) {
        std::string problem;
        // The store is opened and destroyed inside the loop, so both its open and its close are
        // counted in every iteration.
        auto store = open_record_store(path, &problem);
        BoardRecord record = sample(i++);
        record.result = "running";
        store->begin_record(record);
        record.result = "ok";
        store->finish_record(record);
    }
}
BENCHMARK(OpenAndStoreRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same two statements straight on SQLite, in the same journal mode.
void StoreRecordFloor(benchmark::State &state)
{
    std::string path = temp_store("floor.db");
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr, *update = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (a, b, c) VALUES (?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE t SET a = ?, b = ?, c = ? WHERE id = ?", -1, &update, nullptr);
    std::string text(400, 'x');
    for (auto _ : state) {
        // SQLITE_STATIC is enough here because text and the literals outlive every step.
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "running", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, 1);
        sqlite3_step(insert);
        // The statement must be reset before it can be bound and stepped again on the next
        // iteration.
        sqlite3_reset(insert);
        sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_bind_text(update, 2, "ok", -1, SQLITE_STATIC);
        sqlite3_bind_int64(update, 3, 2);
        // The update targets the row the insert just made, read back through last_insert_rowid.
        sqlite3_bind_int64(update, 4, sqlite3_last_insert_rowid(db));
        sqlite3_step(update);
        sqlite3_reset(update);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close(db);
}
BENCHMARK(StoreRecordFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of a million records, filled once through the store's own tables in one transaction.
const std::string &million_store()
{
    // The path is static, so the million rows are written once per process and shared by both
    // summary benchmarks. A non-empty path means the fill has already been done.
    static std::string path;
    if (!path.empty())
        return path;
    path = temp_store("million.db");
    std::string problem;
    {
        // The store is opened in its own scope so it creates its schema and is closed before the
        // raw connection below starts writing.
        auto store = open_record_store(path, &problem);
        if (!store) {
            fprintf(stderr, "%s\n", problem.c_str());
            exit(1);
        }
    }
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // One transaction around the whole fill means a single commit instead of one per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    // The insert names 24 columns. flash_id, storage and note are given as literal empty strings,
    // which leaves 21 placeholders to bind.
    sqlite3_prepare_v2(db,
                       "INSERT INTO board_records (start_ms, end_ms, station, pid, command_line, location, usb_path, "
                       "serial_before, serial_after, chip_info, flash_id, flash_bytes, storage, package_path, package_size, "
                       "package_md5, result, exit_status, error, note, bytes, seconds, log_file, serial_given) VALUES "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, '', ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (long long i = 0; i < 1000000; ++i) {
        BoardRecord r = sample(i);
        // c is the 1-based placeholder index, so each bind must stay in the same order as the
        // columns. Adding a column means inserting its bind at the matching place.
        int c = 1;
        sqlite3_bind_int64(insert, c++, r.startMs);
        sqlite3_bind_int64(insert, c++, r.endMs);
        sqlite3_bind_text(insert, c++, r.station.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, c++, r.pid);
        sqlite3_bind_text(insert, c++, r.commandLine.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.location.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.usbPath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.serialBefore.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.serialAfter.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.chipInfo.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, c++, r.flashBytes);
        sqlite3_bind_text(insert, c++, r.packagePath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, c++, r.packageSize);
        sqlite3_bind_text(insert, c++, r.packageMd5.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, c++, r.result.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, c++, r.exitStatus);
        sqlite3_bind_text(insert, c++, r.error.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, c++, r.bytes);
        sqlite3_bind_double(insert, c++, r.seconds);
        sqlite3_bind_text(insert, c++, r.logFile.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite copy the text at bind time. This matters because the
        // temporary "SN-" string is destroyed before the step runs.
        sqlite3_bind_text(insert, c++, ("SN-" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

void SummaryOfAMillion(benchmark::State &state)
{
    std::string problem;
    // Calling million_store() here, outside the loop, puts the one-time fill before timing starts.
    auto store = open_record_store(million_store(), &problem);
    for (auto _ : state) {
        ShiftSummary summary;
        store->summary({}, summary);
        benchmark::DoNotOptimize(summary);
        // Every sample record is either ok or failed, so the two counts must add up to exactly
        // 1,000,000.
        if (summary.ok + summary.failed != 1000000)
            state.SkipWithError("the summary did not count a million boards");
    }
}
// The iteration count is fixed at 5 because each run scans a million rows.
BENCHMARK(SummaryOfAMillion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The floor: one full count of the same table.
void SummaryOfAMillionFloor(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open(million_store().c_str(), &db);
    for (auto _ : state) {
        sqlite3_stmt *count = nullptr;
        // The statement is prepared inside the loop, so the floor includes compiling it as well as
        // the full scan.
        sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(end_ms) FROM board_records", -1, &count, nullptr);
        sqlite3_step(count);
        benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
}
BENCHMARK(SummaryOfAMillionFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
