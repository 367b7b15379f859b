/*
 * Sends console output either straight to stdout (text mode) or as one JSON object per line (JSON
 * mode). In JSON mode, printf-style text is held until a newline, and each complete line becomes a
 * "message" object with carriage returns and CSI escapes removed. Structured events flush any
 * partial line first, so messages and events keep their order. One global state collects the error
 * text, last message, note and extra fields that out_result puts into the final "result" object;
 * set_output_mode resets it.
 */
#include "console/Output.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "base/TextFormat.hpp"
#include "console/TerminalText.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct JsonState {
    std::string pending;  // text of a line not yet ended
    std::string error;
    std::string lastMessage;  // the failure text of a command that failed without a banner
    std::string note;
    // Step events report their time "t" in seconds from this point, which set_output_mode resets.
    Clock::time_point start = Clock::now();
    struct Shown {
        Clock::time_point at;
        int percent = -1;
    };
    // Keyed by the progress kind's name, so each kind is throttled on its own.
    std::map<std::string, Shown> progress;
    std::vector<std::pair<std::string, std::string>> resultExtra;
};

OutputMode g_mode = OutputMode::Text;
JsonState g_json;
ProgressTap g_progressTap = nullptr;

// At most this many progress objects a second per kind, so a long transfer cannot flood a reader.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

void write_line(const std::string &json)
{
    // Flushing after each object lets a reader act on it at once.
    fwrite(json.data(), 1, json.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string location_text(unsigned int locationId)
{
    char text[16];
    // Hexadecimal without a prefix: 0x1a2 gives "1a2".
    snprintf(text, sizeof text, "%x", locationId);
    return text;
}

// The text a person would see on the line: no "\r", no escape sequences.
std::string plain(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\x1b') {
            // CSI: ESC [ parameters, then one final byte in 0x40-0x7E.
            if (i + 1 < line.size() && line[i + 1] == '[') {
                i += 2;
                // Skips to the final byte, and the loop's ++i then steps past it:
                // "\x1b[30;41mFail\r" becomes "Fail". A lone ESC not followed by '[' is dropped by
                // itself.
                while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E))
                    ++i;
            }
            continue;
        }
        if (c != '\r')
            out += c;
    }
    return out;
}

void emit_message(const std::string &line, const char *level = nullptr)
{
    std::string text = plain(line);
    // A line that is empty once stripped, such as the banner's "\r", emits nothing and leaves
    // lastMessage as it was.
    if (text.empty())
        return;
    g_json.lastMessage = text;
    JsonObject object;
    object.add("type", "message").add("text", text);
    if (level)
        object.add("level", level);
    write_line(object.text());
}

void take_text(const char *text, size_t length)
{
    g_json.pending.append(text, length);
    size_t start = 0;
    // Every newline-ended piece becomes a message, and the rest stays pending: "a\nb" emits "a"
    // and keeps "b".
    for (size_t end; (end = g_json.pending.find('\n', start)) != std::string::npos; start = end + 1)
        emit_message(g_json.pending.substr(start, end - start));
    g_json.pending.erase(0, start);
}

void flush_pending()
{
    if (!g_json.pending.empty())
        emit_message(g_json.pending);
    g_json.pending.clear();
}

}  // namespace

void set_output_mode(OutputMode mode)
{
    g_mode = mode;
    g_json = JsonState{};
}

bool json_output() { return g_mode == OutputMode::Json; }

// Text mode returns the bytes written, JSON mode the formatted length.
int out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written;
    if (g_mode == OutputMode::Text) {
        std::string text = vformat_for_terminal(format, args);
        written = static_cast<int>(fwrite(text.data(), 1, text.size(), stdout));
    } else {
        std::string text = vformat_text(format, args);
        written = static_cast<int>(text.size());
        take_text(text.data(), text.size());
    }
    va_end(args);
    return written;
}

int out_puts(const char *text)
{
    if (g_mode == OutputMode::Text)
        return puts(terminal_text(text).c_str());
    std::string line = std::string(text) + "\n";
    take_text(line.data(), line.size());
    return 1;
}

std::string text_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    return text;
}

// Two lowercase hex digits per byte: {0xAB, 0x01} gives "ab01".
std::string hex_bytes(const unsigned char *bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += text_printf("%02x", bytes[i]);
    return text;
}

void out_flush()
{
    fflush(stdout);
}

void out_json_line(const std::string &object)
{
    if (g_mode != OutputMode::Json)
        return;
    flush_pending();
    write_line(object);
}

void out_event(const char *type, const JsonObject &fields)
{
    if (g_mode != OutputMode::Json)
        return;
    flush_pending();
    std::string body = fields.text();
    // substr(1) drops the body's opening brace so its fields follow "type": an empty body "{}"
    // gives {"type":"x"}, and {"a":1} gives {"type":"x","a":1}.
    std::string object = "{\"type\":" + json_string(type) + (body.size() > 2 ? "," + body.substr(1) : "}");
    write_line(object);
}

void out_record(const char *type, const JsonObject &fields, const std::string &text)
{
    if (g_mode == OutputMode::Json)
        out_event(type, fields);
    else {
        std::string safe = terminal_text(text);
        fwrite(safe.data(), 1, safe.size(), stdout);
    }
}

// Raw bytes go only to a text-mode stdout; JSON mode drops them.
void out_data(const std::string &bytes)
{
    if (g_mode == OutputMode::Text)
        fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void out_step(unsigned int locationId, const std::string &step, const char *state)
{
    double seconds = std::chrono::duration<double>(Clock::now() - g_json.start).count();
    out_event("step", JsonObject().add("step", step).add("state", state).add("location", location_text(locationId))
                          .add_fixed3("t", seconds));
}

void out_progress(unsigned int locationId, const char *what, long long done, long long total)
{
    // The tap sees every report in both modes, before any throttling.
    if (g_progressTap)
        g_progressTap(what, done, total);
    if (g_mode != OutputMode::Json)
        return;
    int percent = total <= 0 ? 100 : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
    auto now = Clock::now();
    JsonState::Shown &shown = g_json.progress[what];
    bool last = total <= 0 || done >= total;
    // A percent already shown is never sent again. A non-final report within 250 ms of the last
    // one shown is dropped without updating the stored state. For example, 10% at t0 is sent, 11%
    // at t0 + 100 ms is dropped, and 100% right after is sent because it is final.
    if (percent == shown.percent || (!last && shown.percent >= 0 && now - shown.at < kProgressInterval))
        return;
    shown = {now, percent};
    out_event("progress", JsonObject()
                              .add("what", what)
                              .add("percent", percent)
                              .add("done", done)
                              .add("total", total)
                              .add_if(locationId != 0, "location", location_text(locationId)));
}

void out_error_text(const std::string &text)
{
    // Stored in both modes so out_failure_text has it; only JSON mode emits it as a message.
    g_json.error = plain(text);
    if (g_mode != OutputMode::Json)
        return;
    flush_pending();
    emit_message(text, "error");
}

void out_note(const std::string &text) { g_json.note = plain(text); }

std::string out_failure_text() { return g_json.error.empty() ? g_json.lastMessage : g_json.error; }

std::string out_note_text() { return g_json.note; }

void out_result_extra(const std::string &key, const std::string &json) { g_json.resultExtra.emplace_back(key, json); }

void set_progress_tap(ProgressTap tap) { g_progressTap = tap; }

void out_result(const std::string &command, bool ok)
{
    if (g_mode != OutputMode::Json)
        return;
    JsonObject fields;
    // Failure is reported as exit 255. The error field appears only on failure and only when some
    // text exists, with the banner text preferred over the last message.
    fields.add("command", command).add("ok", ok).add("exit", ok ? 0 : 255);
    if (!ok && !(g_json.error.empty() && g_json.lastMessage.empty()))
        fields.add("error", g_json.error.empty() ? g_json.lastMessage : g_json.error);
    if (!g_json.note.empty())
        fields.add("note", g_json.note);
    // Extra fields follow in the order they were added, inserted as raw JSON.
    for (const auto &[key, json] : g_json.resultExtra)
        fields.add_raw(key.c_str(), json);
    out_event("result", fields);
}
