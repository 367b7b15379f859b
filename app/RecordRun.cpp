/*
 * Keeps one board record per process in a record store while a device command runs.
 * take_record_option takes --record and --serials, and record_child_arguments passes the ones
 * given on to child processes. begin_board_record opens the store (first finishing this station's
 * records whose process is gone), fills the serial pool, adds a running record and hooks the
 * download byte count and, with --serials, the serial hand-out step; finish_board_record fills in
 * the outcome from run_facts and the output texts and removes the hooks. A parent running many
 * boards uses prepare_record_for_boards, may_take_another_board and settle_abandoned_record. All
 * state lives in two globals, so a process has at most one record open.
 */
#include "app/RecordRun.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>

#include "base/Config.hpp"
#include "base/Json.hpp"
#include "comm/QXComm.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "record/RecordStore.hpp"
#include "record/RunFacts.hpp"
#include "record/SerialList.hpp"
#include "upgrade/SerialStep.hpp"
#include "upgrade/UpgradeCommands.hpp"

namespace {

struct RecordOptions {
    std::string store;  // --record, else config.ini's `record`
    bool storeGiven = false;
    std::string serials;
};

// Filled only by take_record_option.
RecordOptions g_options;

struct ActiveRecord {
    std::unique_ptr<RecordStore> store;
    BoardRecord record;
    bool open = false;
    // bytesBefore banks the totals of finished transfers and bytesDone holds the current one.
    long long bytesBefore = 0;
    long long bytesDone = 0;
    bool poolEmptySaid = false;
};

// The store is opened once and kept for the rest of the process.
ActiveRecord g_active;

std::string station_name()
{
    char name[256] = {};
    // The zeroed buffer and the size less one keep a terminating NUL even when the name is cut; a
    // failure gives an empty station name.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string store_location()
{
    // A given --record wins over config.ini, even when its value is empty; the config key is
    // matched without regard to case, and an empty location means no recording.
    if (g_options.storeGiven)
        return g_options.store;
    for (const STRUCT_CONFIG_ITEM &item : config_table())
        if (strcasecmp(item.itemName, "record") == 0)
            return item.itemValue;
    return "";
}

// Only "download" progress is counted. A done value below the last one means a new transfer began,
// so the last total is banked: 100 then 40 gives bytesBefore 100 and bytesDone 40, 140 in all.
void count_bytes(const char *what, long long done, long long)
{
    if (strcmp(what, "download") != 0)
        return;
    if (done < g_active.bytesDone)
        g_active.bytesBefore += g_active.bytesDone;
    g_active.bytesDone = done;
}

// Records this station left running whose process is gone (a station killed as a whole): failed, and
// the serial each had claimed back in the pool, so none stays claimed by nobody.
void recover_abandoned()
{
    std::string station = station_name();
    std::vector<long long> gone;
    RecordFilter running;
    running.result = "running";
    // Signal 0 only checks existence; a process counts as gone only on ESRCH, so one that exists
    // but may not be signaled is left running.
    g_active.store->list_records(running, [&](const BoardRecord &record) {
        if (record.station == station && record.pid > 0 && kill(static_cast<pid_t>(record.pid), 0) != 0 && errno == ESRCH)
            gone.push_back(record.pid);
    });
    // Each gone pid's record is finished after the listing has ended, and its id logged.
    for (long long pid : gone) {
        long long id = 0;
        g_active.store->finish_abandoned(station, pid, "its process ended without finishing the record",
                                         record_clock_ms(), &id);
        QX_LOG("Info:record %lld of process %lld finished as abandoned", id, pid);
    }
}

bool open_store()
{
    // The store, and with it the recovery of abandoned records, is opened only on the first call.
    if (g_active.store)
        return true;
    std::string where = store_location();
    std::string problem;
    g_active.store = open_record_store(where, &problem);
    if (g_active.store) {
        recover_abandoned();
        return true;
    }
    QX_LOG("Error:%s->Fail to open record store %s,%s", "record", where.c_str(), problem.c_str());
    print_error_banner(text_printf("Opening the record store failed: %s", problem.c_str()).c_str());
    return false;
}

// Reads the pool file into the store; false after its banner.
bool fill_pool()
{
    std::vector<std::string> values;
    std::string problem;
    if (!read_serial_list(g_options.serials, values, &problem)) {
        QX_LOG("Error:%s->%s", "record", problem.c_str());
        print_error_banner(text_printf("Reading the serial numbers failed: %s", problem.c_str()).c_str());
        return false;
    }
    size_t added = 0;
    if (!g_active.store->add_serials(values, &added)) {
        QX_LOG("Error:%s->Fail to add serials,%s", "record", g_active.store->problem().c_str());
        print_error_banner("Adding the serial numbers to the store failed!");
        return false;
    }
    QX_LOG("Info:%zu of %zu serial numbers new in the pool", added, values.size());
    return true;
}

// --serials needs a record store and the UF command, compared without regard to case; an empty
// word fails the UF check.
bool serials_fit(const std::string &word)
{
    if (g_options.serials.empty())
        return true;
    if (store_location().empty()) {
        print_error_banner("--serials goes with --record only!");
        return false;
    }
    if (strcasecmp(word.c_str(), "UF") != 0) {
        print_error_banner("--serials goes with UF only!");
        return false;
    }
    return true;
}

}  // namespace

// taken becomes 2 when the option and its value are consumed and stays 0 when the value is missing
// or the option is neither.
void take_record_option(const std::vector<char *> &args, size_t i, size_t *taken)
{
    *taken = 0;
    if (i + 1 >= args.size() || !args[i + 1])
        return;
    if (strcmp(args[i], "--record") == 0) {
        g_options.store = args[i + 1];
        g_options.storeGiven = true;
        *taken = 2;
    } else if (strcmp(args[i], "--serials") == 0) {
        g_options.serials = args[i + 1];
        *taken = 2;
    }
}

std::vector<std::string> record_child_arguments()
{
    std::vector<std::string> args;
    if (g_options.storeGiven)
        args.insert(args.end(), {"--record", g_options.store});
    if (!g_options.serials.empty())
        args.insert(args.end(), {"--serials", g_options.serials});
    return args;
}

bool begin_board_record(const STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &words)
{
    // Without a store nothing is recorded, and --serials then fails with its record-only banner.
    if (store_location().empty())
        return g_options.serials.empty() || serials_fit("");
    // words[1] is the word checked against UF.
    std::string word = words.size() > 1 ? words[1] : "";
    if (!serials_fit(word) || !open_store())
        return false;
    BoardRecord &record = g_active.record;
    record.startMs = record_clock_ms();
    record.station = station_name();
    record.pid = getpid();
    // The command line is the words joined by single spaces.
    for (size_t i = 0; i < words.size(); ++i)
        record.commandLine += (i ? " " : "") + words[i];
    record.location = text_printf("%x", device.locationId);
    record.usbPath = std::string(device.usbPath, strnlen(device.usbPath, sizeof device.usbPath));
    record.serialBefore = std::string(device.serialNumber, strnlen(device.serialNumber, sizeof device.serialNumber));
    if (CQXLog *log = process_log())
        record.logFile = log->FilePath();
    // The pool is filled before the record is added, so a bad serial list leaves no running record
    // behind.
    if (!g_options.serials.empty() && !fill_pool())
        return false;
    if (!g_active.store->begin_record(record)) {
        QX_LOG("Error:%s->Fail to add record,%s", "record", g_active.store->problem().c_str());
        print_error_banner(text_printf("Adding the board's record failed: %s", g_active.store->problem().c_str()).c_str());
        return false;
    }
    g_active.open = true;
    // The hooks are installed only once the record exists, and both are removed again in
    // finish_board_record.
    set_progress_tap(count_bytes);
    if (!g_options.serials.empty()) {
        // The step takes its store and record id from the globals when it runs.
        set_firmware_closing_step([](CQXComm &comm) {
            return hand_out_serial(comm, *g_active.store, g_active.record.id, &run_facts().serialGiven);
        });
    }
    return true;
}

void finish_board_record(bool ok)
{
    // Does nothing unless a record is open, so a second call is harmless.
    if (!g_active.open)
        return;
    g_active.open = false;
    set_progress_tap(nullptr);
    set_firmware_closing_step({});
    BoardRecord &record = g_active.record;
    const RunFacts &facts = run_facts();
    record.endMs = record_clock_ms();
    // e.g. 1500 ms between start and end gives 1.5 seconds.
    record.seconds = static_cast<double>(record.endMs - record.startMs) / 1000.0;
    record.result = ok ? "ok" : "failed";
    record.exitStatus = ok ? 0 : 255;
    // A failed run keeps the failure text from the output; a successful one clears the error.
    record.error = ok ? "" : out_failure_text();
    record.note = out_note_text();
    record.bytes = g_active.bytesBefore + g_active.bytesDone;
    record.chipInfo = facts.chipInfo;
    record.flashId = facts.flashId;
    record.flashBytes = facts.flashBytes;
    record.storage = facts.storage;
    record.packagePath = facts.packagePath;
    record.packageSize = facts.packageSize;
    record.packageMd5 = facts.packageMd5;
    record.serialGiven = facts.serialGiven;
    // serialAfter is the serial handed out when there was one, else the serial the board had.
    record.serialAfter = facts.serialGiven.empty() ? record.serialBefore : facts.serialGiven;
    // A failed finish is only logged; the record id still goes into the result.
    if (!g_active.store->finish_record(record))
        QX_LOG("Error:%s->Fail to finish record %lld,%s", "record", record.id, g_active.store->problem().c_str());
    out_result_extra("recordId", std::to_string(record.id));
    if (!record.serialGiven.empty())
        out_result_extra("serialGiven", json_string(record.serialGiven));
}

bool prepare_record_for_boards(const std::string &word)
{
    // Parent side of begin_board_record: it checks --serials, opens the store and fills the pool,
    // but adds no record.
    if (store_location().empty())
        return g_options.serials.empty() || serials_fit(word);
    if (!serials_fit(word) || !open_store())
        return false;
    return g_options.serials.empty() || fill_pool();
}

bool recording_boards() { return !store_location().empty(); }

// True unless a serial pool is in use and holds no free serial; a failed count is let through, and
// the empty-pool banner is shown once.
bool may_take_another_board()
{
    if (g_options.serials.empty() || !g_active.store)
        return true;
    long long free = 0;
    if (!g_active.store->free_serials(free)) {
        QX_LOG("Error:%s->Fail to count free serials,%s", "record", g_active.store->problem().c_str());
        return true;  // the board's own claim will say what is wrong
    }
    if (free > 0)
        return true;
    if (!g_active.poolEmptySaid) {
        g_active.poolEmptySaid = true;
        print_error_banner("The serial number pool is empty, no more boards are taken!");
    }
    return false;
}

long long settle_abandoned_record(pid_t pid, const std::string &error)
{
    // With no store open there is no record to settle and the id is 0.
    if (!g_active.store)
        return 0;
    long long id = 0;
    // A failed finish is logged and the id it left, possibly 0, is returned.
    if (!g_active.store->finish_abandoned(station_name(), pid, error, record_clock_ms(), &id))
        QX_LOG("Error:%s->Fail to finish the record of process %d,%s", "record", static_cast<int>(pid),
               g_active.store->problem().c_str());
    return id;
}
