/*
 * Builds three installable texts from data the program already holds: a man page, a bash
 * completion script and a udev rules file. The first two come from the usage text, the command
 * table and the help rows here; the rules come from the built-in USB ID tables. command_help is
 * the shared step: it pairs each command-table word with its help row and usage synopsis. When the
 * two tables disagree it returns an error text, and man_page_text and bash_completion_text then
 * return false without producing output. The small string helpers normalize usage lines and escape
 * text for roff.
 */
#include "app/InstallFiles.hpp"

#include <cctype>
#include <cstdio>
#include <set>

#include "QXConstants.hpp"
#include "app/CommandTable.hpp"
#include "app/Dispatcher.hpp"
#include "app/Usage.hpp"

namespace {

// One help entry per command word. Word is compared exactly with the command table's words, and a
// usage line naming the word overrides synopsis.
struct HelpRow {
    const char *word;
    const char *synopsis;  // only for words the usage text does not list
    const char *description;
};

// These rows must match the command table one to one: a table word without a row, or a row whose
// word the table lacks, makes command_help fail. Output follows the command table's order, not
// this one.
const HelpRow kHelp[] = {
    {"-H", nullptr, "Print the usage text."},
    {"-V", nullptr, "Print the version."},
    {"LG", nullptr, "Print where the log of this run is kept."},
    {"SFI", nullptr, "Show the contents of a firmware package, multi-storage firmware file or loader file."},
    {"EXF", nullptr, "Extract a firmware package or loader file into a directory."},
    {"GPT", nullptr, "Build a GPT image from a parameter file."},
    {"CK", nullptr,
     "Check a firmware package, multi-storage firmware file or loader file (and a loader beside it) without writing "
     "anything: one line per finding, then the verdict. With -s, or with one board connected in loader mode, also "
     "check it against that board."},
    {"REC", nullptr,
     "Read the board records of a store (--record): a text table, CSV or JSON Lines, filtered by time, result, "
     "serial number or port; with summary the shift's boards ok and failed, yield, boards per hour, median time per "
     "board, the most frequent errors and the serial numbers used and left."},
    {"SLD", "SLD", "List the host's removable disks with their disk IDs."},
    {"SLV", "SLV", "List the partitions of the removable disk chosen with -s."},
    {"SLK", "SLK", "Unmount the removable disk and its partitions."},
    {"SCR", "SCR", "Clear the master boot record of the removable disk and re-read its partition table."},
    {"SVR", "SVR <Volume>", "Print the mount point of a partition of a removable disk."},
    {"SSZ", "SSZ", "Print the size of the removable disk in bytes."},
    {"SRM", "SRM", "Re-read the partition table of the removable disk."},
    {"SRS", "SRS <BeginSec> <SectorLen> <File>", "Read sectors of the removable disk into a file."},
    {"SWS", "SWS <BeginSec> <File>", "Write a file to sectors of the removable disk."},
    {"SFT", "SFT <Volume>", "Format a partition of a removable disk with FAT."},
    {"LD", nullptr, "List the connected devices in mask-ROM, loader and mass-storage mode."},
    {"RD", nullptr, "Reset the device; the subcode (0 to 6) chooses the kind of reset."},
    {"RP", nullptr, "Clear a halt of the bulk pipes: 0 the read pipe, 1 the write pipe, 2 (the default) both."},
    {"SD", nullptr, "Switch a mass-storage or camera-mode device to download mode."},
    {"TD", nullptr, "Test whether the device is ready."},
    {"RCB", nullptr, "Read the capability bytes of the device."},
    {"RFI", nullptr, "Read the flash geometry."},
    {"RCI", nullptr, "Read the chip information."},
    {"ROC", nullptr, "Read the OTP chip information."},
    {"RSM", nullptr, "Read the secure mode."},
    {"RID", nullptr, "Read the flash ID."},
    {"PL", nullptr, "List the partitions of the device."},
    {"SSD", nullptr, "List the storages of the device and switch to the one chosen (or to the number given)."},
    {"SU3", nullptr, "Move the device to a USB 3 port."},
    {"SN", nullptr, "Write the serial number into the vendor storage."},
    {"RSN", nullptr, "Read the serial number from the vendor storage."},
    {"LF", "LF", "Low-level format the flash."},
    {"DB", nullptr, "Download a loader into a device in mask-ROM mode."},
    {"EF", nullptr, "Erase the flash."},
    {"RF", "RF <Begin> <Length> [File]", "Read efuse data, into a file or to the console."},
    {"WL", nullptr, "Write a file to logical blocks; sparse, UBI and JFFS2 images need the size."},
    {"RL", nullptr, "Read logical blocks, into a file or to the console."},
    {"EL", nullptr, "Erase logical blocks."},
    {"UL", nullptr, "Upgrade the loader kept on the storage of the device."},
    {"UF", nullptr, "Upgrade a whole firmware package."},
    {"VF", nullptr, "Compare the items of a firmware package with what the device holds where UF puts them, without writing."},
    {"RCL", nullptr, "Read the communication log of the device into a file."},
    {"RUN", nullptr, "Load U-Boot, trust and boot images into memory and start them."},
    {"DI", nullptr, "Download partition images, named by option or by partition name."},
};

// Strips spaces, tabs, CR and LF at both ends, so "  LD: x \r" gives "LD: x". An all-blank string
// gives an empty one.
std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Turns each tab into a space and keeps one blank of each run, so a tab followed by two spaces
// between a and b becomes a single space.
std::string single_blanks(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\t')
            c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

// With no space the whole text comes back, because find yields npos and substr then takes
// everything.
std::string first_token(const std::string &text) { return text.substr(0, text.find(' ')); }

// Text for a roff line: backslashes and hyphens escaped, no request at the line start.
std::string roff(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // A bare backslash would begin a roff escape, so it becomes \e. Hyphens become \- so they
        // print as minus signs.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // Escaping runs first, so only text that itself starts with a dot or an apostrophe gets the \&
    // prefix. That prefix keeps roff from reading the line as a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

std::string hex4(uint16_t value)
{
    char text[8];
    // Prints four lowercase hex digits, zero-padded, so 0x1a2b gives 1a2b and 0x81 gives 0081.
    // Eight bytes hold the at most four digits of a 16-bit value plus the terminator.
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Puts single spaces between the words; an empty list gives an empty string.
std::string join(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

}  // namespace

std::vector<UsageEntry> usage_entries()
{
    std::vector<UsageEntry> entries;
    // A line is kept only if, once trimmed, it is not blank, does not start with a dash and has a
    // colon. The text before the first colon and the trimmed, blank-collapsed text after it form
    // the entry. So "Upgrade:\tUF  <File>" gives Upgrade and "UF <File>".
    for (const char *line : usage_lines()) {
        std::string text = trim(line);
        size_t colon = text.find(':');
        if (text.empty() || text[0] == '-' || colon == std::string::npos)
            continue;
        entries.push_back({text.substr(0, colon), single_blanks(trim(text.substr(colon + 1)))});
    }
    return entries;
}

bool command_help(std::vector<CommandHelp> &help, std::string &error)
{
    // The vector is cleared first, so on failure it holds only the items built before the failing
    // word.
    help.clear();
    std::vector<UsageEntry> usage = usage_entries();
    for (const CommandEntry &entry : command_table()) {
        const HelpRow *row = nullptr;
        // This is a linear search; if two rows shared a word, the later one would be used.
        for (const HelpRow &candidate : kHelp)
            if (std::string(candidate.word) == entry.word)
                row = &candidate;
        if (!row) {
            error = std::string("no help for the word ") + entry.word;
            return false;
        }
        // The row's synopsis is only a fallback: any matching usage line below overwrites it, and
        // with several matches the last one wins.
        CommandHelp item{entry.word, row->synopsis ? row->synopsis : "", row->description,
                         entry.scope == CommandScope::Host};
        for (const UsageEntry &line : usage) {
            std::string token = first_token(line.synopsis);
            // The usage shows the help and version words without their dash.
            if (token == entry.word || "-" + token == entry.word)
                item.synopsis = entry.word + line.synopsis.substr(token.size());
        }
        // A word with neither a usage line nor a row synopsis stops the whole build, so no entry
        // ever lacks a synopsis.
        if (item.synopsis.empty()) {
            error = std::string("no synopsis for the word ") + entry.word;
            return false;
        }
        help.push_back(item);
    }
    // This reverse check catches rows whose word the table lacks. The loop above cannot see those,
    // because it walks the table.
    for (const HelpRow &row : kHelp)
        if (!find_command(row.word)) {
            error = std::string("help for a word the command table does not have: ") + row.word;
            return false;
        }
    return true;
}

// Collects completion candidates from each <...> or [...] group. Each group is split on | and the
// first word of each alternative is taken. A word is kept when it is a dash option or made only of
// uppercase letters and digits, and longer than one character either way. "X [-f|FILE name]
// <Begin>" gives -f and FILE, while the mixed-case Begin is dropped.
std::vector<std::string> synopsis_options(const std::string &synopsis)
{
    std::vector<std::string> options;
    size_t open = 0;
    while ((open = synopsis.find_first_of("<[", open)) != std::string::npos) {
        size_t close = synopsis.find_first_of(">]", open);
        // An unclosed bracket ends the scan, so groups after it are never read.
        if (close == std::string::npos)
            break;
        std::string group = synopsis.substr(open + 1, close - open - 1);
        size_t start = 0;
        // The <= lets the last alternative run with bar at the group's end; start then passes the
        // size and the loop stops. An empty group yields one empty word, which neither test keeps.
        while (start <= group.size()) {
            size_t bar = group.find('|', start);
            if (bar == std::string::npos)
                bar = group.size();
            std::string option = first_token(group.substr(start, bar - start));
            bool dashed = option.size() > 1 && option[0] == '-';
            bool upper = option.size() > 1;
            for (char c : option)
                upper = upper && (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)));
            if (dashed || upper)
                options.push_back(option);
            start = bar + 1;
        }
        open = close + 1;
    }
    return options;
}

bool man_page_text(std::string &text, std::string &error)
{
    std::vector<CommandHelp> help;
    if (!command_help(help, error))
        return false;
    // Emits one .TP entry per item of the chosen scope. The word is set in bold and the rest of
    // the synopsis in roman, with the description on the next line.
    auto commands = [&](bool host) {
        std::string out;
        for (const CommandHelp &item : help) {
            if (item.host != host)
                continue;
            // This relies on the synopsis beginning with the word. Every usage-derived synopsis
            // does, and so does every synopsis written in kHelp.
            std::string rest = item.synopsis.substr(item.word.size());
            out += ".TP\n\\fB" + roff(item.word) + "\\fR" + roff(rest) + "\n" + roff(item.description) + "\n";
        }
        return out;
    };
    text = ".\\\" Made from the usage text and the command table of zentool at build time.\n";
    // The header's fields are title, section, an empty third field, the source carrying the
    // version, and the manual's title.
    text += ".TH ZENTOOL 1 \"\" \"zentool " + std::string(kProgramVersion) + "\" \"User Commands\"\n";
    text += ".SH NAME\nzentool \\- flash and service devices over USB\n";
    text += ".SH SYNOPSIS\n.B zentool\n[\\fB\\-\\-json\\fR] [\\fB\\-s\\fR \\fIlocationID\\fR|\\fIserial\\fR|\\fBusb:\\fR\\fIpath\\fR] "
            "\\fIcommand\\fR [\\fIarguments\\fR]\n";
    text += ".br\n.B zentool\n\\fB\\-\\-all\\fR [\\fB\\-\\-json\\fR] \\fIcommand\\fR [\\fIarguments\\fR]\n";
    text += ".br\n.B zentool\n\\fB\\-\\-watch\\fR [\\fB\\-\\-count\\fR \\fIN\\fR] [\\fB\\-\\-settle\\-ms\\fR \\fIN\\fR] [\\fB\\-\\-json\\fR] "
            "\\fBUF\\fR|\\fBUL\\fR|\\fBEF\\fR|\\fBDI\\fR|\\fBWL\\fR|\\fBDB\\fR [\\fIarguments\\fR]\n";
    text += ".SH DESCRIPTION\n"
            "\\fBzentool\\fR flashes and services devices built on a family of systems-on-chip over USB:\n"
            "in the mask-ROM mode of their boot ROM, in the mode of a loader running on the device, or in a\n"
            "mass-storage or camera mode that it can switch into download mode.\n"
            "It runs one command per invocation.\n"
            "Command words are not case-sensitive.\n"
            "Numbers are unsigned in C notation (16, 0x10, 020); \\-1 means all ones.\n";
    text += ".SH OPTIONS\n.TP\n\\fB\\-s\\fR \\fIselector\\fR\n"
            "Run the command on the device whose location ID (hexadecimal: the bus digit, then one digit\n"
            "per port, so bus 1 port 2 port 3 is 123) or serial number matches, as \\fBLD\\fR lists them.\n"
            "\\fBusb:\\fR\\fIbus\\fR\\fB-\\fR\\fIport\\fR[\\fB.\\fR\\fIport\\fR...] (as \\fBusb:1-3.2\\fR) names the board by its USB port path\n"
            "alone, as the kernel names it in sysfs and \\fBLD \\-\\-json\\fR gives it (\\fBusbPath\\fR).\n"
            "A device command holds its board for its whole run: another zentool aimed at the same board\n"
            "meanwhile says so and fails without touching it.\n"
            "For the removable-disk commands the selector is the disk ID.\n"
            ".TP\n\\fB\\-\\-json\\fR\n"
            "Write JSON Lines to standard output instead of text: one compact object per line, each with a\n"
            "\\fBtype\\fR: \\fBmessage\\fR for a line of text, \\fBstep\\fR and \\fBprogress\\fR for the flashing\n"
            "flows, a record (\\fBdevice\\fR, \\fBflashInfo\\fR, \\fBpartition\\fR, ...) for what the information\n"
            "commands read, and last one \\fBresult\\fR with \\fBok\\fR, \\fBexit\\fR and, on failure, \\fBerror\\fR.\n"
            "Given before the command word, before or after \\fB\\-s\\fR.\n"
            "The types and fields are described in docs/json.md and docs/zentool-events.schema.json.\n"
            ".TP\n\\fB\\-\\-all\\fR\n"
            "Run the device command on every device connected in mask-ROM or loader mode, all at once, each\n"
            "in a process of its own. Each step line is prefixed with the device's location ID, as in\n"
            "\\fB[12] Download Boot Start\\fR (at a terminal, one line per device is rewritten in place\n"
            "instead), and a summary follows: location, serial number, result, seconds, bytes written and\n"
            "MB/s for each device, then each failed device with its error. The exit status is 0 only when\n"
            "every device succeeded. With \\fB\\-\\-json\\fR the devices' objects carry their \\fBlocation\\fR and\n"
            "the one \\fBresult\\fR lists them in \\fBboards\\fR. Given before the command word; not with\n"
            "\\fB\\-s\\fR. UF checks its package once before any device is touched.\n"
            ".TP\n\\fB\\-\\-watch\\fR\n"
            "Keep watching the bus and run the command (UF, UL, EF, DI, WL or DB) on each device that appears in\n"
            "mask-ROM or loader mode, once per watch, as \\fB\\-\\-all\\fR does: a device re-enumerating during its\n"
            "own run, or back on its port with the serial number it last showed, is not started again; another\n"
            "device is new once its port has been empty for the settle time, and one that comes while its port's\n"
            "run goes on is started when that run ends.\n"
            "Ctrl-C ends the watch: the devices still running get the signal, then the summary follows. With\n"
            "\\fB\\-\\-json\\fR each device's outcome is a \\fBboard\\fR object the moment it ends.\n"
            ".TP\n\\fB\\-\\-count\\fR \\fIN\\fR\n"
            "With \\fB\\-\\-watch\\fR: end once \\fIN\\fR devices are done.\n"
            ".TP\n\\fB\\-\\-settle\\-ms\\fR \\fIN\\fR\n"
            "With \\fB\\-\\-watch\\fR: how long a port must stay empty before a device that appears there\n"
            "counts as a new one (default 2000).\n"
            ".TP\n\\fB\\-\\-record\\fR \\fIstore\\fR\n"
            "Add one record per device a device command runs on (alone, with \\fB\\-\\-all\\fR or \\fB\\-\\-watch\\fR) to\n"
            "the store: an SQLite file, or a PostgreSQL URL (postgresql://...) for a line of stations. The\n"
            "config.ini key \\fBrecord\\fR gives a store for every run. \\fBREC\\fR reads it; docs/records.md\n"
            "describes its tables.\n"
            ".TP\n\\fB\\-\\-serials\\fR \\fIfile\\fR\n"
            "With \\fB\\-\\-record\\fR and \\fBUF\\fR: take the file's values (one per line, at most 60 bytes)\n"
            "into the store's pool, and give each device that succeeds the next free one before its closing\n"
            "reset, written as \\fBSN\\fR does and read back as \\fBRSN\\fR does. A device that fails gives its value\n"
            "back; when the pool is empty no more devices are taken.\n"
            ".TP\n\\fB\\-\\-http\\fR [\\fIaddress\\fR:]\\fIport\\fR\n"
            "With \\fB\\-\\-all\\fR or \\fB\\-\\-watch\\fR: serve a read-only station page of the devices, live,\n"
            "and their state as JSON at /api/state, while they run (docs/station.md). The address is loopback\n"
            "unless given; port 0 picks a free one. The page's address is printed first. The config.ini key\n"
            "\\fBhttp\\fR sets the same.\n"
            ".TP\n\\fB\\-\\-http\\-token\\fR \\fItoken\\fR\n"
            "The access token every request to the page must carry (?token= once, then a cookie; or\n"
            "Authorization: Bearer). Required for an address other than loopback. The config.ini key\n"
            "\\fBhttp_token\\fR sets the same, out of sight of other users' process lists.\n";
    // Host commands come first. Within each section, entries keep the command table's order.
    text += ".SH HOST COMMANDS\nThese need no device.\n" + commands(true);
    text += ".SH DEVICE COMMANDS\nThese run on the first device found, or on the one chosen with \\fB\\-s\\fR.\n" +
            commands(false);
    text += ".SH EXIT STATUS\n0 on success, 255 on failure.\n";
    text += ".SH FILES\n.TP\n.I config.ini\n"
            "Optional settings beside the executable: \\fIkey\\fR=\\fIvalue\\fR lines and # comments.\n"
            ".TP\n.I ~/zentool/log/\nThe log, one file per day.\n"
            ".TP\n.I " + roff(kUdevRulesName) + "\n"
            "The udev rule, in the udev rules directory: it gives the user at the seat, and the members of\n"
            "the plugdev group, access to the boards.\n"
            "Without it, only root can open them; zentool then names the board it could not open.\n";
    text += ".SH SEE ALSO\n.BR udev (7)\n";
    return true;
}

// Fails with command_help's error, so when the help rows and the command table are out of step, no
// script is produced.
bool bash_completion_text(std::string &text, std::string &error)
{
    std::vector<CommandHelp> help;
    if (!command_help(help, error))
        return false;
    // The global options lead the words offered at the command position, followed by every command
    // word in table order.
    std::vector<std::string> words{"-s", "--json", "--all", "--watch", "--count", "--settle-ms", "--record", "--serials",
                                   "--http", "--http-token"};
    std::string cases;
    for (const CommandHelp &item : help) {
        words.push_back(item.word);
        std::vector<std::string> options = synopsis_options(item.synopsis);
        // Only words with options get a case branch; the others fall through to filename
        // completion alone.
        if (!options.empty())
            cases += "        " + item.word + ") options=\"" + join(options) + "\" ;;\n";
    }
    // The script skips global options, one extra word for those taking an argument, then two words
    // for -s and its selector, then global options again. So "--count 3 -s 12 --json UF" puts
    // first at 6, the UF. Selector completion queries LD twice, as text for IDs and serial numbers
    // and as JSON for port paths. Words are offered in lowercase when the typed prefix has a
    // lowercase letter. After the word, its uppercased form picks the case branch, and file names
    // are offered too.
    text = "# bash completion for zentool, made from its usage text and command table at build time.\n"
           "_zentool()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    # The global options come before the command word, --json, --all, --watch, --count N,\n"
           "    # --settle-ms N, --record S, --serials F, --http ADDRESS and --http-token TOKEN before or\n"
           "    # after -s.\n"
           "    local first=1\n"
           "    while [[ ${COMP_WORDS[first]} == --@(json|all|watch|count|settle-ms|record|serials|http|http-token) ]]; do\n"
           "        [[ ${COMP_WORDS[first]} == --@(count|settle-ms|record|serials|http|http-token) ]] && first=$((first + 1))\n"
           "        first=$((first + 1))\n"
           "    done\n"
           "    [[ ${COMP_WORDS[first]} == -[sS] ]] && first=$((first + 2))\n"
           "    while [[ ${COMP_WORDS[first]} == --@(json|all|watch|count|settle-ms|record|serials|http|http-token) ]]; do\n"
           "        [[ ${COMP_WORDS[first]} == --@(count|settle-ms|record|serials|http|http-token) ]] && first=$((first + 1))\n"
           "        first=$((first + 1))\n"
           "    done\n"
           "    # The selector: location IDs and serial numbers of the devices connected now.\n"
           "    if [[ $prev == -[sS] && $COMP_CWORD -lt $first ]]; then\n"
           "        local devices\n"
           "        devices=$(\"${COMP_WORDS[0]}\" LD 2>/dev/null | tr -d '\\r' |\n"
           "            sed -n 's/.*LocationID=\\([0-9a-fA-F]*\\).*SerialNo=\\(.*\\)$/\\1 \\2/p')\n"
           "        # and their port paths, usb:BUS-PORT[.PORT...], the exact form\n"
           "        devices+=\" $(\"${COMP_WORDS[0]}\" --json LD 2>/dev/null |\n"
           "            sed -n 's/.*\"usbPath\":\"\\([0-9.-]*\\)\".*/usb:\\1/p')\"\n"
           "        COMPREPLY=($(compgen -W \"$devices\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    if [[ $COMP_CWORD -eq $first ]]; then\n"
           "        local words=\"" + join(words) + "\"\n"
           "        [[ $cur == *[a-z]* ]] && words=${words,,}\n"
           "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    (( COMP_CWORD > first )) || return\n"
           "    local word=${COMP_WORDS[first]^^} options=\n"
           "    case $word in\n" +
           cases +
           "    esac\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\") $(compgen -f -- \"$cur\"))\n"
           "}\n"
           "complete -F _zentool zentool\n";
    return true;
}

std::string udev_rules_text()
{
    // Removal events, events outside the usb subsystem and events for anything other than a whole
    // USB device jump to the end label, so only device nodes reach the access rules.
    std::string text =
        "# zentool: access to the boards in download mode (mask ROM and loader) and in mass-storage and\n"
        "# camera mode, for the user at the seat (uaccess) or, where seats are not managed, for the\n"
        "# members of the plugdev group. Made from the built-in USB IDs of zentool at build time;\n"
        "# boards added through qxusb_id or msc_id in config.ini need rules of their own.\n"
        "ACTION==\"remove\", GOTO=\"zentool_end\"\n"
        "SUBSYSTEM!=\"usb\", GOTO=\"zentool_end\"\n"
        "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"zentool_end\"\n";
    std::set<std::pair<uint16_t, uint16_t>> seen;
    // Writes one rule per distinct vendor/product pair across both tables. A pair already seen is
    // skipped, so a pair listed in both tables appears only under the mask-ROM and loader heading.
    // Each rule sets mode 0660, group plugdev and the uaccess tag.
    auto rule = [&](uint16_t vendorId, uint16_t productId) {
        if (!seen.insert({vendorId, productId}).second)
            return;
        text += "ATTR{idVendor}==\"" + hex4(vendorId) + "\", ATTR{idProduct}==\"" + hex4(productId) +
                "\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n";
    };
    text += "\n# Mask-ROM and loader mode\n";
    for (const QX_DOWNLOAD_ID_ROW &row : QX_DOWNLOAD_ID_ROWS)
        rule(row.vendorId, row.productId);
    text += "\n# Mass-storage and camera mode\n";
    for (const QX_MSC_ID_ROW &row : QX_MSC_ID_ROWS)
        rule(row.vendorId, row.productId);
    // This label, the target of the skip rules at the top, closes the file so every matching event
    // ends here.
    text += "\nLABEL=\"zentool_end\"\n";
    return text;
}
