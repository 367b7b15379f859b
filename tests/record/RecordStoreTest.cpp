// The record store on a real SQLite file: records and serial values keep every byte (quotes,
// semicolons, SQL, control bytes, invalid UTF-8), a claim takes each value once, a value given back is
// taken again, a record its process left is finished and its value freed, another schema is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "record/RecordReport.hpp"
#include "record/RecordStore.hpp"
#include "record/SerialList.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// The explicit lengths keep control and non-UTF-8 bytes that a plain literal would end early or
// mangle.
const std::string kHostile[] = {
    "O'Brien\"s",
    "a;b;c",
    "x'); DROP TABLE board_records; --",
    std::string("bell\x07" "esc\x1b[31m" "cr\r", 15),
    std::string("\xff\xfe\xc3\x28", 4),
    "%s%n$1?",
};

// The store's reason for failing is attached to the test failure; a null store comes back so
// callers can ASSERT on it.
std::unique_ptr<RecordStore> open(const std::string &path)
{
    std::string problem;
    std::unique_ptr<RecordStore> store = open_record_store(path, &problem);
    EXPECT_TRUE(store) << problem;
    return store;
}

// Gathers every record the filter matches through the callback; an empty filter matches all.
std::vector<BoardRecord> all(RecordStore &store, const RecordFilter &filter = {})
{
    std::vector<BoardRecord> records;
    EXPECT_TRUE(store.list_records(filter, [&](const BoardRecord &r) { records.push_back(r); })) << store.problem();
    return records;
}

}  // namespace

TEST(RecordStore, KeepsHostileTextAsItIs)
{
    TempDir dir;
    auto store = open(dir.file("shift.db"));
    ASSERT_TRUE(store);
    for (const std::string &text : kHostile) {
        BoardRecord record;
        record.startMs = 1000;
        record.serialBefore = text;
        record.error = text;
        record.packagePath = text;
        // begin_record gives the record its id, which finish_record and later claims refer to.
        ASSERT_TRUE(store->begin_record(record)) << store->problem();
        record.result = "failed";
        ASSERT_TRUE(store->finish_record(record)) << store->problem();
    }
    size_t added = 0;
    // All six values differ and the pool is empty, so every one counts as added.
    ASSERT_TRUE(store->add_serials(std::vector<std::string>(std::begin(kHostile), std::end(kHostile)), &added));
    EXPECT_EQ(added, std::size(kHostile));
    std::vector<BoardRecord> records = all(*store);
    ASSERT_EQ(records.size(), std::size(kHostile));
    // Records come back in the order they were begun, so index i matches kHostile[i].
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].serialBefore, kHostile[i]);
        EXPECT_EQ(records[i].error, kHostile[i]);
        EXPECT_EQ(records[i].packagePath, kHostile[i]);
        // A filter by the value finds exactly its record.
        RecordFilter filter;
        filter.serial = kHostile[i];
        std::vector<BoardRecord> found = all(*store, filter);
        ASSERT_EQ(found.size(), 1u) << i;
        EXPECT_EQ(found[0].id, records[i].id);
    }
    // The pool hands them out in file order, byte for byte.
    for (const std::string &text : kHostile) {
        std::string value;
        ASSERT_EQ(store->claim_serial(records[0].id, 2000, value), ClaimResult::Claimed);
        EXPECT_EQ(value, text);
    }
}

TEST(RecordStore, ClaimsEachValueOnceAndTakesBackWhatIsGivenBack)
{
    TempDir dir;
    auto first = open(dir.file("shift.db"));
    auto second = open(dir.file("shift.db"));  // another process's connection to the same file
    ASSERT_TRUE(first && second);
    size_t added = 0;
    ASSERT_TRUE(first->add_serials({"A", "B", "C"}, &added));
    ASSERT_TRUE(second->add_serials({"B", "C", "D"}, &added));  // re-reading adds only what is new
    EXPECT_EQ(added, 1u);
    BoardRecord one, two;
    ASSERT_TRUE(first->begin_record(one));
    ASSERT_TRUE(second->begin_record(two));
    std::string a, b, c, d, none;
    // Two connections take four distinct values covering the pool; which side gets which is not
    // fixed, hence the set comparison.
    EXPECT_EQ(first->claim_serial(one.id, 1, a), ClaimResult::Claimed);
    EXPECT_EQ(second->claim_serial(two.id, 1, b), ClaimResult::Claimed);
    EXPECT_EQ(first->claim_serial(one.id, 1, c), ClaimResult::Claimed);
    EXPECT_EQ(second->claim_serial(two.id, 1, d), ClaimResult::Claimed);
    EXPECT_EQ(std::set<std::string>({a, b, c, d}), std::set<std::string>({"A", "B", "C", "D"}));
    EXPECT_EQ(first->claim_serial(one.id, 1, none), ClaimResult::PoolEmpty);
    // Given back, a value is the next one taken; another record cannot use or give back what it did not claim.
    ASSERT_TRUE(first->give_back_serial(one.id, a, 2));
    // a is back in the pool, not claimed by record two, so two cannot use it yet.
    EXPECT_FALSE(second->use_serial(two.id, a, 2));
    std::string again;
    EXPECT_EQ(second->claim_serial(two.id, 3, again), ClaimResult::Claimed);
    EXPECT_EQ(again, a);
    ASSERT_TRUE(second->use_serial(two.id, again, 4)) << second->problem();
    // -1 makes the zero a real answer: A is used and B, C, D are still claimed.
    long long free = -1;
    ASSERT_TRUE(first->free_serials(free));
    EXPECT_EQ(free, 0);
    ShiftSummary summary;
    ASSERT_TRUE(first->summary({}, summary));
    // One value used (A) and three still claimed (B, C, D).
    EXPECT_EQ(summary.serialsUsed, 1);
    EXPECT_EQ(summary.serialsClaimed, 3);
    EXPECT_EQ(all(*first)[1].serialGiven, a);  // used and named in the record in one go
}

TEST(RecordStore, FinishesARecordItsProcessLeftAndFreesItsValue)
{
    TempDir dir;
    auto store = open(dir.file("shift.db"));
    ASSERT_TRUE(store);
    size_t added = 0;
    ASSERT_TRUE(store->add_serials({"S1"}, &added));
    BoardRecord record;
    record.station = "line-3";
    record.pid = 4242;
    record.startMs = 10000;
    ASSERT_TRUE(store->begin_record(record));
    std::string value;
    ASSERT_EQ(store->claim_serial(record.id, 11000, value), ClaimResult::Claimed);
    long long id = 0;
    // The open record for that station and process is marked failed with exit status 255 and the
    // given reason. Its duration is (12500 - 10000) / 1000 = 2.5 s, its id is returned, and its
    // claimed value goes back to the pool.
    ASSERT_TRUE(store->finish_abandoned("line-3", 4242, "killed by signal 9 (Killed)", 12500, &id));
    EXPECT_EQ(id, record.id);
    BoardRecord after = all(*store)[0];
    EXPECT_EQ(after.result, "failed");
    EXPECT_EQ(after.exitStatus, 255);
    EXPECT_EQ(after.error, "killed by signal 9 (Killed)");
    EXPECT_DOUBLE_EQ(after.seconds, 2.5);
    long long free = 0;
    ASSERT_TRUE(store->free_serials(free));
    EXPECT_EQ(free, 1);
    // Nothing is left for that process the second time.
    ASSERT_TRUE(store->finish_abandoned("line-3", 4242, "again", 13000, &id));
    EXPECT_EQ(id, 0);
}

TEST(RecordStore, RefusesAnotherSchemaVersion)
{
    TempDir dir;
    ASSERT_TRUE(open(dir.file("shift.db")));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("shift.db").c_str(), &db), SQLITE_OK);
    // Writing another version into the schema table directly makes the next open refuse the file,
    // naming both versions.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE zentool_schema SET version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string problem;
    EXPECT_FALSE(open_record_store(dir.file("shift.db"), &problem));
    EXPECT_EQ(problem, "the store has schema version 2, this zentool reads version 1");
    // A path inside a directory that does not exist cannot be opened.
    EXPECT_FALSE(open_record_store(dir.file("no/such/dir/shift.db"), &problem));
}

TEST(SerialList, ReadsValuesAndRefusesWhatTheItemCannotHold)
{
    // problem is the text expected after the file path, or null when the file should read. CRLF is
    // trimmed, blank lines are skipped, and lines over 60 bytes or holding a zero byte are refused
    // with their line number.
    struct Case {
        const char *what;
        std::string content;
        std::vector<std::string> values;
        const char *problem;  // after the path
    } cases[] = {
        {"lines", "A1\nA2\r\n\nA3", {"A1", "A2", "A3"}, nullptr},
        {"sixty bytes", std::string(60, 'x') + "\n", {std::string(60, 'x')}, nullptr},
        {"hostile", "a'b;\"c\x07\xff\n", {"a'b;\"c\x07\xff"}, nullptr},
        {"sixty-one bytes", "ok\n" + std::string(61, 'x') + "\n", {}, " line 2: 61 bytes, a serial number holds at most 60"},
        {"zero byte", std::string("a\0b\n", 4), {}, " line 1: a serial number holds no zero byte"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("pool.txt"), c.content);
        std::vector<std::string> values;
        std::string problem;
        bool ok = read_serial_list(dir.file("pool.txt"), values, &problem);
        EXPECT_EQ(ok, c.problem == nullptr);
        if (c.problem)
            EXPECT_EQ(problem, dir.file("pool.txt") + c.problem);
        else
            EXPECT_EQ(values, c.values);
    }
}

TEST(RecordReport, CsvKeepsBytesAndQuotesWhatNeedsIt)
{
    BoardRecord record;
    record.id = 7;
    record.startMs = 1770091506789;  // 2026-02-03T04:05:06.789Z
    record.serialBefore = "a,b";
    record.error = "say \"hi\"\r\nbye";
    record.note = std::string("\xff;", 2);
    std::string line = record_csv_line(record);
    // The line starts with the id, the start time as UTC with milliseconds, then an empty field.
    EXPECT_EQ(line.substr(0, 28), "7,2026-02-03T04:05:06.789Z,,");
    EXPECT_NE(line.find(",\"a,b\","), std::string::npos) << line;
    // The error field is quoted with its quotes doubled and its CRLF kept; the note's invalid byte
    // and semicolon go out unquoted.
    EXPECT_NE(line.find(",\"say \"\"hi\"\"\r\nbye\"," + std::string("\xff;", 2) + ","), std::string::npos) << line;
    // The text table escapes control bytes instead.
    record.error = "x\x1b[2J";
    // The table form writes the escape byte as the text \x1b and ends the line with CRLF.
    EXPECT_NE(record_table_line(record).find("x\\x1b[2J\r\n"), std::string::npos);
    long long ms = 0;
    // A date alone reads as midnight UTC: the two results differ by 14706000 ms, which is
    // 04:05:06.
    EXPECT_TRUE(parse_record_time("2026-02-03T04:05:06Z", ms));
    EXPECT_EQ(ms, 1770091506000);
    EXPECT_TRUE(parse_record_time("2026-02-03", ms));
    EXPECT_EQ(ms, 1770076800000);
    // Text that is not a date is refused.
    EXPECT_FALSE(parse_record_time("yesterday", ms));
}
