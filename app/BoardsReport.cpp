/*
 * Shows many board runs in one of three modes fixed at construction: JSON, a live block redrawn at
 * a terminal, or plain lines. event, started and finished are called for each board as its child
 * reports. With --json, events are passed on with the board's location added; at a terminal each
 * call redraws the block of running boards; otherwise step changes and outcomes print one line
 * each. At the end, summary prints the table in text mode and result emits the closing JSON
 * record. The runs are held by reference, so the BoardRuns must outlive the report.
 */
#include "app/BoardsReport.hpp"

#include <unistd.h>

#include "base/Json.hpp"
#include "console/Output.hpp"

namespace {

// The child's line with the board's location, when it names none, right after its "type".
std::string with_location(const std::string &line, const std::string &location)
{
    // Only a line that begins exactly with this head is rewritten; a line that already names a
    // location, or has another shape, passes through unchanged.
    static const std::string head = "{\"type\":";
    std::string type = json_field(line, "type");
    if (!json_field(line, "location").empty() || line.compare(0, head.size(), head) != 0 || type.empty())
        return line;
    // end falls just past the type's value as written: for a line starting {"type":"step", end is
    // 8 + 6 = 14, and the location goes in right after "step".
    size_t end = head.size() + type.size();
    return line.substr(0, end) + ",\"location\":" + json_string(location) + line.substr(end);
}

JsonObject board_fields(const BoardRun &board)
{
    JsonObject fields;
    fields.add("location", board.location)
        .add("serial", board.serial)
        .add("ok", board.ok)
        .add("exit", board.exit)
        .add_fixed3("seconds", board.seconds)
        .add("bytes", board.bytes())
        .add("usbPath", board.usbPath)
        .add_if(!board.ok, "error", board.error);
    // A recordId of 0 means no record, and the field is left out.
    if (board.recordId)
        fields.add("recordId", board.recordId);
    fields.add_if(!board.serialGiven.empty(), "serialGiven", board.serialGiven);
    return fields;
}

std::string outcome_line(const BoardRun &board)
{
    return "[" + board.location + "] " + (board.ok ? std::string("ok") : "failed: " + board.error);
}

std::string live_line(const BoardRun &board)
{
    std::string text = "[" + board.location + "]";
    if (!board.serial.empty())
        text += " " + board.serial;
    if (board.percent >= 0) {
        double seconds = std::chrono::duration<double>(BoardRun::Clock::now() - board.started).count();
        // The rate over the time so far, by the same formula megabytesPerSecond applies to the
        // final seconds.
        double rate = seconds > 0 ? static_cast<double>(board.bytes()) / seconds / 1e6 : 0.0;
        text += " " + board.stepName + text_printf(" %d%% %.2f MB/s", board.percent, rate);
    } else if (!board.step.empty()) {
        text += " " + board.step;
    }
    return text;
}

}  // namespace

BoardsReport::BoardsReport(const BoardRuns &runs)
    : m_runs(runs), m_live(!json_output() && isatty(STDOUT_FILENO))
{
}

void BoardsReport::event(const BoardRun &board, const std::string &line)
{
    std::string type = json_text(json_field(line, "type"));
    if (type == "result")
        return;  // the parent's own result names every board
    if (json_output()) {
        if (!line.empty() && line[0] == '{')
            out_json_line(with_location(line, board.location));
        else if (!line.empty())
            out_event("message", JsonObject().add("text", line).add("location", board.location));
        out_flush();  // a line controller reads the events as they come
        return;
    }
    // In text mode every other event type, messages included, is dropped.
    if (type != "step" && type != "progress")
        return;
    if (m_live)
        redraw();
    else if (type == "step")
        out_printf("[%s] %s\r\n", board.location.c_str(), board.step.c_str());
    out_flush();
}

void BoardsReport::started(const BoardRun &)
{
    if (m_live)
        redraw();
}

void BoardsReport::finished(const BoardRun &board)
{
    if (json_output())
        out_event("board", board_fields(board));
    else if (m_live)
        redraw(outcome_line(board));
    else
        out_printf("%s\r\n", outcome_line(board).c_str());
    out_flush();
}

// The finished boards' lines stay above the block of running boards.
void BoardsReport::redraw(const std::string &above)
{
    // Moves the cursor up over the block drawn last and clears to the end of the screen, so the
    // block is rewritten in place. A finished board's line printed above the block is not counted
    // in m_drawn, so it scrolls up and stays.
    if (m_drawn)
        out_printf("\x1b[%zuA", m_drawn);
    out_printf("\r\x1b[J");
    if (!above.empty())
        out_printf("%s\r\n", above.c_str());
    m_drawn = 0;
    for (const BoardRun &board : m_runs.list) {
        if (board.running()) {
            out_printf("%s\r\n", live_line(board).c_str());
            ++m_drawn;
        }
    }
    out_flush();
}

void BoardsReport::summary() const
{
    size_t failed = 0;
    // The header's widths match the row format below, so the columns line up.
    out_printf("%-10s %-20s %-7s %8s %12s %8s\r\n", "Location", "Serial", "Result", "Seconds", "Bytes", "MB/s");
    for (const BoardRun &board : m_runs.list) {
        out_printf("%-10s %-20s %-7s %8.1f %12lld %8.2f\r\n", board.location.c_str(), board.serial.c_str(),
                   board.ok ? "ok" : "failed", board.seconds, board.bytes(), board.megabytesPerSecond());
        if (!board.ok)
            ++failed;
    }
    for (const BoardRun &board : m_runs.list)
        if (!board.ok)
            out_printf("[%s] %s\r\n", board.location.c_str(), board.error.c_str());
    size_t total = m_runs.list.size();
    out_printf("%zu board%s: %zu ok, %zu failed\r\n", total, total == 1 ? "" : "s", total - failed, failed);
}

void BoardsReport::result(const std::string &word) const
{
    std::string list = "[";
    for (const BoardRun &board : m_runs.list)
        list += (list.size() > 1 ? "," : "") + board_fields(board).text();
    list += "]";
    // An empty list counts as failure, so a run that started no boards never reports ok.
    bool ok = !m_runs.list.empty() && m_runs.all_ok();
    out_event("result", JsonObject().add("command", word).add("ok", ok).add("exit", ok ? 0 : 255).add_raw("boards", list));
}
