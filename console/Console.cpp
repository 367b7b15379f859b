/*
 * Prints progress lines, step prompts, the error banner, error notes and hex or bit dumps, and in
 * JSON mode hands the same events to the structured output instead. One piece of state, the kind
 * of the last progress line printed, decides whether a later report of that kind erases the line
 * above and rewrites it. The console's other prints close that line first, so it is never erased
 * under foreign text. Step prompts come in start/fail/success triples matched by their offset from
 * each triple's start value; a fail shows the banner, and either end lists the saved compare
 * dumps.
 */
#include "console/Console.hpp"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ErrorNotes.hpp"
#include "console/Output.hpp"
#include "base/TextUtil.hpp"
#include "log/QXLog.hpp"

namespace {

// The kind of the progress line the console printed last, while nothing of its own came after it;
// only that line may be rewritten in place.
int g_openProgressKind = -1;

}  // namespace

void close_progress_line() { g_openProgressKind = -1; }

void erase_progress_line()
{
    if (g_openProgressKind >= 0)
        erase_previous_line();
    g_openProgressKind = -1;
}

// The message is stored as the failure text in both modes, and in JSON mode it is also sent as an
// error-level message.
void print_error_banner(const char *message)
{
    close_progress_line();
    out_error_text(message);  // kept for the result and the board's record; JSON mode shows it there
    if (json_output())
        return;
    // ESC[30;41m sets black text on a red background and ESC[37;40m goes back to white on black;
    // puts of "\r" then ends the line.
    out_printf("%c[30;41m", 27);
    out_printf("%s", message);
    out_printf("%c[37;40m", 27);
    out_puts("\r");
}

namespace {

// The progress kinds as the JSON output names them.
const char *progress_name(ENUM_PROGRESS_PROMPT kind)
{
    switch (kind) {
    case TESTDEVICE_PROGRESS: return "test";
    case DOWNLOADIMAGE_PROGRESS: return "download";
    case CHECKIMAGE_PROGRESS: return "check";
    case TAGBADBLOCK_PROGRESS: return "tagBadBlock";
    case TESTBLOCK_PROGRESS: return "testBlock";
    case ERASEFLASH_PROGRESS: return "erase";
    case ERASESYSTEM_PROGRESS: return "eraseSystem";
    case LOWERFORMAT_PROGRESS: return "format";
    case ERASEUSERDATA_PROGRESS: return "eraseUserdata";
    }
    return "progress";
}

// A kind without a format makes progress_prompt ignore the report entirely.
const char *progress_format(ENUM_PROGRESS_PROMPT kind)
{
    switch (kind) {
    case TESTDEVICE_PROGRESS: return "Test Device... (%d%%)";
    case DOWNLOADIMAGE_PROGRESS: return "Download Image... (%d%%)";
    case CHECKIMAGE_PROGRESS: return "Check Image... (%d%%)";
    case TAGBADBLOCK_PROGRESS: return "Tag Bad Block... (%d%%)";
    case TESTBLOCK_PROGRESS: return "Test Block... (%d%%)";
    case ERASEFLASH_PROGRESS: return "Erase Flash... (%d%%)";
    case ERASESYSTEM_PROGRESS: return "Erase System partition... (%d%%)";
    case LOWERFORMAT_PROGRESS: return "Lowerformat Device... (%d%%)";
    case ERASEUSERDATA_PROGRESS: return " Erase Userdata partition... (%d%%)";
    }
    return nullptr;
}

// Texts of the step triples, indexed by the start value of each triple.
struct PromptTriple {
    int start;
    const char *texts[3];
};
const PromptTriple kPromptTriples[] = {
    {DOWNLOADBOOT_START, {"Download Boot Start", "Download Boot Fail", "Download Boot Success"}},
    {DOWNLOADIDB_START, {"Download IDB Start", "Download IDB Fail", "Download IDB Success"}},
    {DOWNLOADFIRMWARE_START, {"Download Firmware Start", "Download Firmware Fail", "Download Firmware Success"}},
    {TESTDEVICE_START, {"Test Device Start", "Test Device Fail", "Test Device Success"}},
    {RESETDEVICE_START, {"Reset Device Start", "Reset Device Fail", "Reset Device Success"}},
    {WAITMSC_START, {"Wait For MSC Start", "Wait For MSC Fail", "Wait For MSC Success"}},
    {WAITLOADER_START, {"Wait For Loader Start", "Wait For Loader Fail", "Wait For Loader Success"}},
    {WAITMASKROM_START, {"Wait For Maskrom Start", "Wait For Maskrom Fail", "Wait For Maskrom Success"}},
    {ERASEIDB_START, {"Erase IDB Start", "Erase IDB Fail", "Erase IDB Success"}},
    {SWITCHMSC_START, {"Switch MSC Start", "Switch MSC Fail", "Switch MSC Success"}},
    {CHECKCHIP_START, {"Check Chip Start", "Check Chip Fail", "Check Chip Success"}},
    {PREPAREIDB_START, {"Prepare IDB Start", "Prepare IDB Fail", "Prepare IDB Success"}},
    {ERASEFLASH_START, {"Erase Flash Start", "Erase Flash Fail", "Erase Flash Success"}},
    {GETBLOCKSTATE_START, {"Get Block State Start", "Get Block State Fail", "Get Block State Success"}},
    {GETFLASHINFO_START, {"Get FlashInfo Start", "Get FlashInfo Fail", "Get FlashInfo Success"}},
    {LOWERFORMAT_START, {" Lowerformat Device Start", "Lowerformat Device Fail", "Lowerformat Device Success"}},
    {SWITCHUSB3_START, {"Switch Usb3 Start", "Switch Usb3 Fail", "Switch Usb3 Success"}},
};

}  // namespace

void progress_prompt(unsigned int locationId, ENUM_PROGRESS_PROMPT kind, long long total, long long current,
                     ENUM_CALL_STEP phase)
{
    const char *format = progress_format(kind);
    if (!format)
        return;
    out_progress(locationId, progress_name(kind), current, total);  // writes nothing in text mode
    if (json_output())
        return;
    // Truncated: current 50 of total 200 gives 25; a total of 0 gives 0 rather than dividing by
    // zero.
    int percent = total == 0 ? 0 : static_cast<int>(static_cast<double>(current) / static_cast<double>(total) * 100);
    char line[256];
    snprintf(line, sizeof(line), format, percent);
    // A later report with no line of its own kind above it starts one, so no other text is erased.
    if (phase != CALL_FIRST && g_openProgressKind == static_cast<int>(kind))
        erase_previous_line();
    out_printf("%s\r\n", line);
    // Marks this kind as open, so the next report of it rewrites this line.
    g_openProgressKind = static_cast<int>(kind);
}

// Example: a prompt equal to a triple's start+1 gives offset 1, the fail text. Values outside
// every triple print nothing.
void upgrade_prompt(unsigned int locationId, ENUM_UPGRADE_PROMPT prompt, unsigned int)
{
    for (const auto &triple : kPromptTriples) {
        int offset = static_cast<int>(prompt) - triple.start;
        if (offset < 0 || offset > 2)
            continue;
        const char *text = triple.texts[offset];
        close_progress_line();
        if (json_output()) {
            // The step's name: the text without its state word (and the leading space one has).
            std::string step = text;
            // " Lowerformat Device Start" loses its leading space, and the cut at the last space
            // leaves "Lowerformat Device".
            step = step.substr(step.find_first_not_of(' '));
            step = step.substr(0, step.rfind(' '));
            static const char *const kStates[] = {"start", "fail", "success"};
            out_step(locationId, step, kStates[offset]);
        }
        // In JSON mode a fail yields both the step event and the banner's error message, while
        // start and success yield only the step event; every text is logged in both modes.
        if (offset == 1)
            print_error_banner(text);
        else if (!json_output())
            out_printf("%s\r\n", text);
        QX_LOG("%s", text);
        // A step's end tells where the data of a compare that failed in it went.
        if (offset != 0)
            print_saved_dumps();
        return;
    }
}

// Prints 16 bytes per row, prefixed by the row number as eight decimal digits, and followed by the
// row's printable characters (others shown as '.'). Each row's characters are printed when the
// next row starts or after the loop; a buffer under 16 bytes gets hex only.
void print_buffer_hex(const unsigned char *buffer, size_t length)
{
    char column[17] = {0};
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0) {
            if (i > 15)
                out_printf("     %s\r\n", column);
            out_printf("%08d ", static_cast<int>(i / 16));
        }
        out_printf("%02X ", buffer[i]);
        column[i % 16] = isprint(buffer[i]) ? static_cast<char>(buffer[i]) : '.';
    }
    if (length > 15) {
        // A short last row keeps only its own characters.
        size_t tail = length % 16;
        // For length 20 the tail is 4, so column[4] ends the text and the previous row's
        // characters at positions 4 to 15 are not printed again.
        if (tail)
            column[tail] = '\0';
        out_printf("     %s\r\n", column);
    }
}

// Prints a header of hex column digits 0 to f, then one cell per byte (" 1" for nonzero, " 0" for
// zero) in rows of 16, each labelled by its four-digit decimal row number.
void print_bit_table(const unsigned char *buffer, unsigned int count, unsigned int first)
{
    std::string table = "     ";
    for (int c = 0; c < 16; ++c) {
        char number[8];
        snprintf(number, sizeof(number), c == 0 ? "%x" : " %x", c);
        table += number;
    }
    table += "\r\n";
    unsigned int row = first / 16;
    unsigned int column = 0;
    std::string cells;
    while (count != 0) {
        // Positions before first in its row are blank: first = 20 starts at row 1, pads columns 0
        // to 3, and puts the first value in column 4.
        if (row * 16 + column < first) {
            cells += "  ";
        } else {
            cells += *buffer++ ? " 1" : " 0";
            --count;
        }
        if (++column == 16) {
            char number[16];
            snprintf(number, sizeof(number), "%04d", row);
            table += number + cells + "\r\n";
            cells.clear();
            ++row;
            column = 0;
        }
    }
    // A partial last row gets no line end of its own; the final out_printf supplies it. A count of
    // 0 prints only the header.
    if (column != 0) {
        char number[16];
        snprintf(number, sizeof(number), "%04d", row);
        table += number + cells;
    }
    out_printf("%s\r\n", table.c_str());
}

void erase_previous_line()
{
    // ESC[1A moves the cursor up one line and ESC[2K clears that whole line.
    out_printf("%c[%dA", 27, 1);
    out_printf("%c[2K", 27);
}

// Only a rising whole percentage prints; m_shown starts at -1, so the first call prints even at
// 0%. A total of 0 counts as 100%.
void PercentLine::update(double done, double total)
{
    int percent = total == 0 ? 100 : static_cast<int>(done / total * 100);
    if (percent <= m_shown)
        return;
    if (json_output()) {
        // Location 0 leaves the location field out of the JSON progress object.
        out_progress(0, m_what, static_cast<long long>(done), static_cast<long long>(total));
        m_shown = percent;
        return;
    }
    // Closing the console's progress line keeps progress_prompt from erasing this line; the erase
    // below assumes this line is still the last one printed.
    close_progress_line();
    if (m_shown >= 0)
        erase_previous_line();
    out_printf(m_format, percent);
    // Lengthy copies show their progress even when standard output is a pipe.
    out_flush();
    m_shown = percent;
}

// The note is stored for the JSON result and also printed; in JSON mode that print becomes a
// message object.
void print_error_note(int code)
{
    std::string note = get_error_note(code);
    if (note.empty())
        return;
    close_progress_line();
    out_note(note);
    out_printf("%s\r\n", note.c_str());
}

void print_saved_dumps()
{
    CQXLog *log = process_log();
    if (!log)
        return;
    std::vector<std::string> dumps = log->TakeSavedDumps();
    if (!dumps.empty())
        close_progress_line();
    // Paths come in pairs, expected data then read-back data; an unpaired last path prints
    // nothing.
    for (size_t i = 0; i + 1 < dumps.size(); i += 2) {
        out_printf("Expected data saved to %s\r\n", textutil::printable(dumps[i]).c_str());
        out_printf("Data read back saved to %s\r\n", textutil::printable(dumps[i + 1]).c_str());
    }
}
