/*
 * Runs one device command on many boards, each in a child process started by start_board_run, and
 * merges what the children print. run_on_every_board enters the USB context and opens the signal
 * relay. Without --watch it starts every board found in one scan; with --watch it leaves scanning
 * to run(), which scans every 250 ms. run() polls the relay and each child's output pipe: whole
 * lines go through take_line to the report and the observer, and end of output leads to finish(),
 * which reaps the child, settles a record it left open and frees its port in WatchPorts. A
 * received signal is passed to every child and stops further starts.
 */
#include "app/ManyBoards.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/BoardRun.hpp"
#include "app/BoardsObserver.hpp"
#include "app/BoardsReport.hpp"
#include "app/RecordRun.hpp"
#include "app/SignalRelay.hpp"
#include "app/WatchPorts.hpp"
#include "base/JsonCheck.hpp"
#include "comm/UsbContext.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// How often --watch looks for new boards.
constexpr int kScanMs = 250;

// The port a board is on, as the children are started on it and the ports are kept apart.
std::string port_key(const STRUCT_QXUSB_DEVICE &record)
{
    // usbPath is a fixed char array that need not end in NUL, so strnlen bounds it; an empty path
    // falls back to the location id in hex, e.g. 0x1a2 gives "1a2".
    std::string path(record.usbPath, strnlen(record.usbPath, sizeof record.usbPath));
    return path.empty() ? text_printf("%x", record.locationId) : path;
}

// One invocation's state: the runs, the report built over them and the port watcher. m_words is
// held by reference, so the caller's vector must outlive the object.
class ManyBoards {
public:
    ManyBoards(const std::vector<std::string> &words, CQXScan *scanner, const ManyBoardsOptions &options)
        : m_words(words), m_scanner(scanner), m_options(options), m_report(m_runs),
          m_ports(std::chrono::milliseconds(options.settleMs))
    {
    }

    // Starts a run on every board in mask ROM or loader mode whose port is free; returns how many.
    size_t start_new_boards()
    {
        // Taken before the search, so the scan interval and the poll timeout count from the start
        // of this scan.
        m_lastScan = Clock::now();
        m_scanner->Search(QXUSB_MASKROM | QXUSB_LOADER);
        std::vector<STRUCT_QXUSB_DEVICE> found;
        STRUCT_QXUSB_DEVICE device{};
        // GetDevice is asked for index 0, 1, ... until it returns false, keeping the scanner's
        // order.
        for (int index = 0; m_scanner->GetDevice(index, device); ++index)
            found.push_back(device);
        std::vector<WatchPorts::Seen> seen;
        for (const STRUCT_QXUSB_DEVICE &record : found)
            seen.push_back({port_key(record),
                            std::string(record.serialNumber, strnlen(record.serialNumber, sizeof record.serialNumber))});
        // Only ports that look returns may start a board now; the rest of found is skipped below.
        std::vector<std::string> ready = m_ports.look(seen, Clock::now());
        size_t started = 0;
        for (const STRUCT_QXUSB_DEVICE &record : found) {
            // list holds every run started, finished ones too, so count limits the total: with
            // count 3 and two runs already started, at most one more starts.
            if (m_options.count && m_runs.list.size() >= m_options.count)
                break;
            std::string key = port_key(record);
            if (std::find(ready.begin(), ready.end(), key) == ready.end())
                continue;
            // An exhausted serial pool stops this scan and every later one; boards already running
            // go on.
            if (!may_take_another_board()) {
                m_stopping = true;
                break;
            }
            // The port is marked taken before the child is started, so the same board is not
            // started twice by a later scan.
            m_ports.started(key);
            start(record);
            ++started;
        }
        return started;
    }

    // Polls the children, the signals and (with --watch) the bus until every run has ended.
    void run(const SignalRelay &relay)
    {
        for (;;) {
            // A scan happens only while watching, not stopping, below the count, and at least 250
            // ms after the last scan.
            if (!m_stopping && m_options.watch && !done_counting() && since_scan_ms() >= kScanMs)
                start_new_boards();
            // The loop ends once nothing runs and no new board can come: not watching, stopping,
            // or the count reached.
            if (m_runs.running() == 0 && (!m_options.watch || m_stopping || done_counting()))
                break;
            // fds[0] is always the relay and fds[i + 1] belongs to polled[i]; both are rebuilt
            // each pass because runs end and start.
            std::vector<pollfd> fds = {{relay.fd(), POLLIN, 0}};
            std::vector<BoardRun *> polled;
            for (BoardRun &board : m_runs.list) {
                if (board.out.valid()) {
                    fds.push_back({board.out.get(), POLLIN, 0});
                    polled.push_back(&board);
                }
            }
            // The timeout is what is left of the scan interval, never below 0: 100 ms after a scan
            // it is 150. Without --watch or while stopping, -1 waits for output or a signal alone.
            int timeout = m_options.watch && !m_stopping ? std::max(0, kScanMs - since_scan_ms()) : -1;
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                // A poll interrupted by a signal just starts the pass again; the relay then
                // reports it.
                if (errno == EINTR)
                    continue;
                QX_LOG("Error:poll failed,err=%d", errno);
                return;  // BoardRuns kills and reaps what is left
            }
            if (fds[0].revents & POLLIN) {
                // take() is drained until it returns 0; each signal number is sent to every child
                // and marks the run as stopping.
                for (int number; (number = relay.take()) != 0;) {
                    m_stopping = true;
                    m_runs.signal_all(number);
                }
            }
            // POLLHUP and POLLERR lead to a read too, whose 0 or error then finishes the board.
            for (size_t i = 0; i < polled.size(); ++i)
                if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))
                    read_from(*polled[i]);
        }
    }

    BoardRuns &runs() { return m_runs; }
    BoardsReport &report() { return m_report; }

private:
    // count 0 means no limit, so counting is never done.
    bool done_counting() const { return m_options.count && m_runs.list.size() >= m_options.count; }

    int since_scan_ms() const
    {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastScan).count());
    }

    void start(const STRUCT_QXUSB_DEVICE &record)
    {
        // The run joins the list before its process starts, so a board that cannot start still
        // counts toward count and shows in the report.
        BoardRun &board = m_runs.list.emplace_back();
        board.locationId = record.locationId;
        board.location = text_printf("%x", record.locationId);
        board.usbPath = std::string(record.usbPath, strnlen(record.usbPath, sizeof record.usbPath));
        board.port = port_key(record);
        board.serial = std::string(record.serialNumber, strnlen(record.serialNumber, sizeof record.serialNumber));
        QX_LOG("Starting %s on location %s", m_words.empty() ? "" : m_words[0].c_str(), board.location.c_str());
        // On failure the board is finished at once with ok false and the errno of the start in its
        // error text.
        if (!start_board_run(board, m_words)) {
            board.error = text_printf("could not start its process (%s)", strerror(errno));
            board.ok = false;
            m_report.finished(board);
            if (m_options.observer)
                m_options.observer->finished(board);
            return;
        }
        // The report is told before the observer, here and at every other event.
        m_report.started(board);
        if (m_options.observer)
            m_options.observer->started(board);
    }

    void read_from(BoardRun &board)
    {
        // Up to 64 KiB per read; the line splitter keeps any unfinished line for the next read.
        char buffer[65536];
        ssize_t got = read(board.out.get(), buffer, sizeof buffer);
        // EINTR and EAGAIN read nothing; the next poll tries again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // 0 is end of output and any other error is treated the same: the child is done.
        if (got <= 0) {
            finish(board);
            return;
        }
        // feed calls take_line once for each complete line in the bytes read so far.
        board.lines.feed(std::string_view(buffer, static_cast<size_t>(got)),
                         [&](const std::string &line) { take_line(board, line); });
    }

    // Every whole line of a child passes here, and only whole JSON objects (or plain text lines, which
    // the report turns into messages) go on: a cut or broken object would make the output no JSON.
    void take_line(BoardRun &board, const std::string &line)
    {
        // Empty lines and lines that start with '{' but do not parse are dropped, and only the
        // non-empty ones are logged; any other text line goes on to the report as it is.
        bool object = is_json_object(line);
        if (!object && (line.empty() || line[0] == '{')) {
            if (!line.empty())
                QX_LOG("Error:board %s wrote a line that is no JSON object,dropped", board.location.c_str());
            return;
        }
        // Only a parsed object reaches the board's own event handling; text lines go straight to
        // the report.
        if (object)
            board.take_event(line);
        m_report.event(board, line);
        if (m_options.observer)
            m_options.observer->event(board, line);
    }

    // Where every board ends, once its process has.
    void finish(BoardRun &board)
    {
        board.lines.finish();  // a line the child did not end is dropped
        if (board.lines.dropped() > 0)
            QX_LOG("Error:board %s: %zu cut or overlong lines dropped", board.location.c_str(), board.lines.dropped());
        // The pipe is closed before reaping, so the board is no longer polled.
        board.out.reset();
        // The child's pid is kept for settle_abandoned_record, which finishes the record by pid.
        pid_t pid = board.pid;
        reap_board_run(board);
        // A child that never wrote its result may have left a running record; it is finished as
        // abandoned with the board's error and its id kept for the report.
        if (!board.sawResult)
            board.recordId = settle_abandoned_record(pid, board.error);
        // Freeing the port lets a later scan start a new board there.
        m_ports.ended(board.port);
        m_report.finished(board);
        if (m_options.observer)
            m_options.observer->finished(board);
    }

    const std::vector<std::string> &m_words;
    CQXScan *m_scanner;
    ManyBoardsOptions m_options;
    BoardRuns m_runs;
    BoardsReport m_report;
    WatchPorts m_ports;
    // Set at the start of every scan; since_scan_ms counts from it.
    Clock::time_point m_lastScan;
    // Set by a signal or an exhausted serial pool; it ends scanning and lets run() return once the
    // running boards end.
    bool m_stopping = false;
};

}  // namespace

int run_on_every_board(const std::vector<std::string> &words, CQXScan *scanner, const ManyBoardsOptions &options,
                       bool *wroteResult)
{
    *wroteResult = false;
    // A negative status from context_enter ends the command with 255 before any child starts.
    int status = context_enter();
    if (status < 0) {
        QX_LOG("Error:context_enter failed,err=%d", status);
        out_puts("failed to call context_enter!\r");
        return 255;
    }
    SignalRelay relay;
    if (!relay.open()) {
        print_error_banner("Starting the boards' processes failed!");
        return 255;
    }
    // The command word is upper-cased for the JSON result, e.g. "uf" becomes "UF".
    std::string word = words.empty() ? std::string() : words[0];
    for (char &c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    ManyBoards boards(words, scanner, options);
    // With --watch no scan happens here; the hint is shown only in text output and the first scan
    // is left to run().
    if (options.watch) {
        if (!json_output())
            out_printf("Watching for boards, Ctrl-C ends the watch\r\n");
        out_flush();
    } else if (boards.start_new_boards() == 0) {
        print_error_banner("No board found for --all!");
        return 255;
    }
    boards.run(relay);

    // A run with no board at all is a failure even though no board failed.
    bool ok = !boards.runs().list.empty() && boards.runs().all_ok();
    // JSON output closes with one result naming every board and tells the caller so; text output
    // prints the summary instead.
    if (json_output()) {
        boards.report().result(word);
        *wroteResult = true;
    } else {
        boards.report().summary();
    }
    out_flush();
    return ok ? 0 : 255;
}
