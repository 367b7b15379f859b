// --record, --serials and REC with the real zentool under zentool-vdev: every board gets a record,
// every board that succeeds a serial number of its own from the pool (written, read back, used), a
// board that fails gives its value back, two stations sharing one store (an SQLite file, a PostgreSQL
// server) never hand out a value twice, and a station killed in the middle of the serial step leaves
// each value used or free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

// RSN of a board, once it is back on the bus after its closing reset.
const char kRsn[] = "rsn() { for i in $(seq 100); do $Z -s $1 RSN > rsn.txt && { cat rsn.txt; return; }; sleep 0.1; done; };";

// The 37th LBA write of UF of this package onto a board in loader mode is the serial number's.
const char kSerialWrite[] = "0x15:37";

struct CsvRecord {
    std::string location, result, serialGiven, error, flashId;
};

// The records of REC --csv (no field of these boards holds a comma, a quote or a line break).
std::vector<CsvRecord> csv_records(const std::string &csv)
{
    std::vector<CsvRecord> records;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // the head
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::string field;
        std::istringstream cells(line);
        while (std::getline(cells, field, ','))
            fields.push_back(field);
        if (line.back() == ',')
            fields.push_back("");
        if (fields.size() != 25)
            continue;
        records.push_back({fields[6], fields[17], fields[24], fields[19], fields[11]});
    }
    return records;
}

class Records : public BoardShellTest {
protected:
    std::string Firmware()
    {
        write_file(m_dir.file("parameter.txt"),
                   "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),-@0x00006000(rootfs:grow)\n");
        RunResult result = run_program(
            {build_path("zentool-pack"), "firmware", "-o", m_dir.file("fw.img"), "--loader", Loader(), "--chip", "0x20",
             "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item",
             "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000", "--item",
             "boot:" + Random("boot.img", 100000) + ",flash=0x4000,psize=0x2000", "--item",
             "rootfs:" + Random("rootfs.img", 300000) + ",flash=0x6000,psize=max"});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("fw.img");
    }

    std::string board(const std::string &port, const std::string &mode, const std::string &extra = "")
    {
        std::filesystem::remove(m_dir.file("board-" + port + ".img"));
        return "port=" + port + ",mode=" + mode + ",size=64M,serial=S" + port + extra + ",image=" +
               m_dir.file("board-" + port + ".img");
    }

    void pool(size_t count, const std::string &prefix = "SN-")
    {
        std::string text;
        for (size_t i = 1; i <= count; ++i)
            text += prefix + std::to_string(1000 + i) + "\n";
        write_file(m_dir.file("pool.txt"), text);
    }

    // Two stations, each a zentool-vdev of its own (a bus of its own) with ten boards plugged in one after
    // another, each watching for ten boards, both recording into STORE. The boards start with their loader:
    // twenty boot downloads at once are a test of the boot-download lock, not of the store.
    void two_stations(const std::string &store)
    {
        Firmware();
        pool(24);
        std::string shell;
        for (int station = 0; station < 2; ++station) {
            std::string line = build_path("zentool-vdev");
            for (int i = 0; i < 10; ++i) {
                // A bus for each station: the boards' port paths differ, as on one host with two jigs.
                std::string port = std::to_string(1 + station) + "-" + std::to_string(2 + i);
                std::string name = std::to_string(station) + "-" + std::to_string(i);
                std::filesystem::remove(m_dir.file(name + ".img"));
                line += " --device port=" + port + ",mode=loader,size=64M,serial=T" +
                        name + ",plug_at_ms=" + std::to_string(i * 300) + ",image=" + m_dir.file(name + ".img");
            }
            shell += line + " -- $Z --watch --count 10 --record '" + store + "' --serials pool.txt UF fw.img > out" +
                     std::to_string(station) + ".txt 2>&1 & ";
        }
        shell += "wait; $Z REC '" + store + "' --csv > recs.csv; $Z REC '" + store + "' summary > summary.txt";
        RunResult r = run({}, shell);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char *out : {"out0.txt", "out1.txt"})
            EXPECT_TRUE(read_file(m_dir.file(out)).ends_with("10 boards: 10 ok, 0 failed\r\n")) << read_file(m_dir.file(out));
        std::vector<CsvRecord> records = csv_records(read_file(m_dir.file("recs.csv")));
        ASSERT_EQ(records.size(), 20u) << read_file(m_dir.file("recs.csv"));
        std::set<std::string> given;
        for (const CsvRecord &record : records) {
            EXPECT_EQ(record.result, "ok");
            EXPECT_TRUE(record.serialGiven.starts_with("SN-10")) << record.serialGiven;
            given.insert(record.serialGiven);
        }
        EXPECT_EQ(given.size(), 20u);
        EXPECT_NE(read_file(m_dir.file("summary.txt")).find("Boards: 20 ok, 0 failed\r\n"), std::string::npos);
        EXPECT_NE(read_file(m_dir.file("summary.txt")).find("Serials: 20 used, 4 left\r\n"), std::string::npos)
            << read_file(m_dir.file("summary.txt"));
    }
};

}  // namespace

// Six boards plugged in one after another, one of them failing its serial number's write: five records
// ok with five serial numbers that the boards hold (RSN), one record failed whose value went back to
// the pool; REC lists them and sums them up.
TEST_F(Records, WatchHandsOutASerialToEveryBoardThatSucceeds)
{
    std::string firmware = Firmware();
    pool(8);
    RunResult r = run({board("1-2", "loader"), board("1-3", "maskrom"), board("1-4", "loader", ",plug_at_ms=800"),
                       board("1-5", "maskrom", ",plug_at_ms=1200"),
                       board("1-6", "loader", std::string(",plug_at_ms=1600,fault=fail:") + kSerialWrite),
                       board("1-7", "loader", ",plug_at_ms=2000")},
                      "$Z --watch --count 6 --record shift.db --serials pool.txt UF fw.img > out.txt; echo rc=$?;"
                      "$Z REC shift.db --csv > recs.csv; $Z REC shift.db summary;"
                      + std::string(kRsn) + "for l in 12 13 14 15 17; do rsn $l; done");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = read_file(m_dir.file("out.txt"));
    EXPECT_NE(r.out.find("rc=255\n"), std::string::npos) << r.out;
    EXPECT_TRUE(out.ends_with("[16] Writing the serial number failed!\r\n6 boards: 5 ok, 1 failed\r\n")) << out;
    std::vector<CsvRecord> records = csv_records(read_file(m_dir.file("recs.csv")));
    ASSERT_EQ(records.size(), 6u) << read_file(m_dir.file("recs.csv"));
    std::map<std::string, std::string> given;
    for (const CsvRecord &record : records) {
        if (record.location == "16") {
            EXPECT_EQ(record.result, "failed");
            EXPECT_EQ(record.serialGiven, "");
            EXPECT_EQ(record.error, "Writing the serial number failed!");
            continue;
        }
        EXPECT_EQ(record.result, "ok") << record.location;
        EXPECT_EQ(record.flashId, "454d4d4320") << record.location;  // "EMMC ", as RID reads it
        given[record.location] = record.serialGiven;
    }
    ASSERT_EQ(given.size(), 5u);
    std::set<std::string> distinct;
    for (const auto &[location, serial] : given) {
        EXPECT_NE(r.out.find("sn is " + serial + ".\r\n"), std::string::npos) << location << " " << serial << r.out;
        distinct.insert(serial);
    }
    EXPECT_EQ(distinct.size(), 5u);
    // Five values used; the failed board's value is back, so three are left of eight.
    EXPECT_NE(r.out.find("Boards: 5 ok, 1 failed\r\nYield: 83.3%\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serials: 5 used, 3 left\r\n"), std::string::npos) << r.out;
}

// With --json each board object and the closing result name the board's record and its serial number;
// REC's JSON Lines and --json carry the same records.
TEST_F(Records, JsonNamesTheRecordAndTheSerial)
{
    std::string firmware = Firmware();
    pool(2, "J-");
    RunResult r = run({board("1-2", "loader"), board("1-3", "loader")},
                      "$Z --all --json --record shift.db --serials pool.txt UF fw.img; $Z --json REC shift.db;"
                      "$Z --json REC shift.db summary --result ok");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(problems(r.out), "") << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"J(\{"type":"board","location":"12",[^\n]*"recordId":[12],"serialGiven":"J-100[12]"\}\n)J")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"J(\{"type":"record","recordId":1,[^\n]*"result":"ok",[^\n]*"serialGiven":"J-100[12]"\}\n)J")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"J(\{"type":"summary","ok":2,"failed":0,[^\n]*"serialsUsed":2,"serialsLeft":0,)J")))
        << r.out;
    // The pool is empty now: the next board is not taken, and says why.
    RunResult empty = run({board("1-4", "loader")}, "$Z --all --record shift.db --serials pool.txt UF fw.img");
    EXPECT_EQ(empty.status, 255);
    EXPECT_EQ(empty.out, "\x1b[30;41mThe serial number pool is empty, no more boards are taken!\x1b[37;40m\r\n"
                         "\x1b[30;41mNo board found for --all!\x1b[37;40m\r\n");
}

// Refusals before any board is touched: a pool file holding a value longer than the serial-number item,
// --serials without --record or with another command than UF, a store that cannot be opened.
TEST_F(Records, Refusals)
{
    Loader();
    write_file(m_dir.file("long.txt"), "OK-1\n" + std::string(61, 'L') + "\n");
    struct Case {
        std::string command;
        std::string banner;
    } cases[] = {
        {"$Z --record shift.db --serials long.txt -s 12 UF loader.bin",
         "Reading the serial numbers failed: long.txt line 2: 61 bytes, a serial number holds at most 60"},
        {"$Z --serials long.txt -s 12 UF loader.bin", "--serials goes with --record only!"},
        {"$Z --record shift.db --serials long.txt -s 12 UL loader.bin", "--serials goes with UF only!"},
        {"$Z --record no/such/dir/shift.db -s 12 RID", "Opening the record store failed: unable to open database file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        RunResult r = run({board("1-2", "loader")}, c.command);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "\x1b[30;41m" + c.banner + "\x1b[37;40m\r\n");
        EXPECT_EQ(read_file(trace()).find("cbw"), std::string::npos) << read_file(trace());
    }
}

// Hostile serial numbers (quotes, semicolons, SQL, control bytes, invalid UTF-8) go onto the boards and
// into the store as they are, and REC's CSV lists them byte for byte.
TEST_F(Records, HostileSerialsAreKeptAsTheyAre)
{
    std::string firmware = Firmware();
    const std::string hostile[] = {"a'b\";c", "x'); DROP TABLE serial_pool; --", std::string("\x07\x1b[2J\xff\xfe", 7)};
    write_file(m_dir.file("pool.txt"), hostile[0] + "\n" + hostile[1] + "\n" + hostile[2] + "\n");
    RunResult r = run({board("1-2", "loader"), board("1-3", "loader"), board("1-4", "loader")},
                      "$Z --all --record shift.db --serials pool.txt UF fw.img > out.txt; $Z REC shift.db --csv");
    EXPECT_EQ(r.status, 0) << r.out << read_file(m_dir.file("out.txt"));
    for (const std::string &value : hostile) {
        std::string field = value.find_first_of(",\"") == std::string::npos
                                ? value
                                : "\"" + std::regex_replace(value, std::regex("\""), "\"\"") + "\"";
        EXPECT_TRUE(r.out.find("," + field + "\r\n") != std::string::npos) << value << "\n" << r.out;
    }
    // The vendor items on the boards hold the bytes (the trace shows each item's size).
    std::string trace = read_file(this->trace());
    for (const std::string &value : hostile)
        EXPECT_NE(trace.find("vendor-item=1 size=" + std::to_string(value.size())), std::string::npos);
}

// A station killed (SIGKILL) while it writes a board's serial number: after its restart every value is
// used by exactly one recorded board or free, none stays claimed, and the killed board's record is failed.
TEST_F(Records, KilledInTheSerialStepNeitherLosesNorDoublesAValue)
{
    std::string firmware = Firmware();
    pool(3);
    RunResult r = run({board("1-2", "loader", std::string(",fault=timeout:") + kSerialWrite)},
                      "$Z --record shift.db --serials pool.txt -s 12 UF fw.img > first.txt & P=$!;"
                      "until grep -qs 'claimed serial' zentool/log/log_12_*; do sleep 0.05; done; kill -KILL $P; wait $P;"
                      "$Z --record shift.db --serials pool.txt -s 12 UF fw.img > second.txt; echo rc=$?;"
                      "$Z REC shift.db --csv > recs.csv; $Z REC shift.db summary;" + std::string(kRsn) + "rsn 12");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out << read_file(m_dir.file("second.txt"));
    std::vector<CsvRecord> records = csv_records(read_file(m_dir.file("recs.csv")));
    ASSERT_EQ(records.size(), 2u) << read_file(m_dir.file("recs.csv"));
    EXPECT_EQ(records[0].result, "failed");
    EXPECT_EQ(records[0].error, "its process ended without finishing the record");
    EXPECT_EQ(records[0].serialGiven, "");
    EXPECT_EQ(records[1].result, "ok");
    EXPECT_EQ(records[1].serialGiven, "SN-1001");  // the value the killed run had claimed, free again
    EXPECT_NE(r.out.find("sn is SN-1001.\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serials: 1 used, 2 left\r\n"), std::string::npos) << r.out;
}

// Two stations on one SQLite file: twenty boards, twenty records, twenty distinct serial numbers.
TEST_F(Records, TwoStationsShareOneSqliteStore) { two_stations(m_dir.file("shift.db")); }

// The same on a PostgreSQL server started here, on loopback, in the temporary directory; as root the
// server runs as an unprivileged user.
TEST_F(Records, TwoStationsShareOnePostgresStore)
{
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    if (!path_exists(bin + "initdb") || !path_exists(bin + "pg_ctl"))
        GTEST_SKIP() << "the PostgreSQL server is not installed";
    std::string data = m_dir.file("pg");
    std::string as = getuid() == 0 ? "runuser -u nobody -- " : "";
    int port = 20000 + getpid() % 20000;
    std::string url = "postgresql://zentool@127.0.0.1:" + std::to_string(port) + "/postgres";
    RunResult start = run({}, "chmod 755 " + m_dir.path() + " && mkdir " + data + " && " +
                                  (getuid() == 0 ? "chown nobody " + data + " && " : "") + as + bin +
                                  "initdb -D " + data + " -A trust -U zentool > pg-init.txt 2>&1 && " + as + bin +
                                  "pg_ctl -D " + data + " -l " + data + "/server.log -w -o \"-c listen_addresses=127.0.0.1 -p " +
                                  std::to_string(port) + " -k " + data + "\" start > pg-start.txt 2>&1");
    ASSERT_EQ(start.status, 0) << read_file(m_dir.file("pg-init.txt")) << read_file(m_dir.file("pg-start.txt"));
    two_stations(url);
    // Hostile text survives the server too (BYTEA keeps every byte), on a database of its own.
    std::string other = "postgresql://zentool@127.0.0.1:" + std::to_string(port) + "/hostile";
    const std::string value("q'\";\x07\xff", 6);
    write_file(m_dir.file("hostile.txt"), value + "\n");
    RunResult hostile = run({board("1-2", "loader")},
                            bin + "createdb -h 127.0.0.1 -p " + std::to_string(port) + " -U zentool hostile && $Z --record '" +
                                other + "' --serials hostile.txt -s 12 UF fw.img > o.txt && $Z REC '" + other + "' --csv");
    EXPECT_EQ(hostile.status, 0) << hostile.out << hostile.err << read_file(m_dir.file("o.txt"));
    EXPECT_NE(hostile.out.find(",ok,0,,,400824,"), std::string::npos) << hostile.out;
    EXPECT_TRUE(hostile.out.ends_with(",\"q'\"\";\x07\xff\"\r\n")) << hostile.out;
    run({}, as + bin + "pg_ctl -D " + data + " -m immediate stop > /dev/null 2>&1");
}
