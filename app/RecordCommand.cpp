/*
 * REC reads its options from argument 3 on, opens the store named by argument 2, then prints
 * either the shift summary or every record the filters let through, as a text table, CSV or JSON
 * Lines. Options are read before the store is opened, so a bad option never opens it.
 */
#include "app/RecordCommand.hpp"

#include <memory>

#include "app/CommandTable.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "record/RecordReport.hpp"
#include "record/RecordStore.hpp"

namespace {

enum class Format { Table, Csv, JsonLines };

struct RecOptions {
    bool summary = false;
    Format format = Format::Table;
    RecordFilter filter;
};

bool refuse(const std::string &text)
{
    print_error_banner(text.c_str());
    return false;
}

// Everything after the store: "summary", a format, and the filters with their values.
bool read_options(const CommandContext &c, RecOptions &options)
{
    // Index 2 is the store, so options start at 3.
    for (size_t i = 3; i < c.args.size(); ++i) {
        const std::string &word = c.args[i];
        if (word == "summary") {
            options.summary = true;
            continue;
        }
        if (word == "--csv" || word == "--jsonl") {
            options.format = word == "--csv" ? Format::Csv : Format::JsonLines;
            continue;
        }
        // Each filter takes the next word as its value; an unknown word or a filter with no value
        // refuses the whole command.
        bool filter = word == "--since" || word == "--until" || word == "--result" || word == "--serial" || word == "--port";
        if (!filter)
            return refuse("REC does not know " + word + "!");
        if (i + 1 >= c.args.size())
            return refuse("REC " + word + " needs a value!");
        // ++i consumes the value, so it is not read again as an option.
        const std::string &value = c.args[++i];
        if (word == "--since" || word == "--until") {
            long long ms = 0;
            // Times are parsed to milliseconds; a repeated --since or --until keeps the last
            // value.
            if (!parse_record_time(value, ms))
                return refuse("REC " + word + " takes a UTC time as 2026-02-03 or 2026-02-03T04:05:06!");
            (word == "--since" ? options.filter.sinceMs : options.filter.untilMs) = ms;
        } else if (word == "--result") {
            // Only the three result names are accepted; the value goes to the store as written.
            if (value != "ok" && value != "failed" && value != "running")
                return refuse("REC --result takes ok, failed or running!");
            options.filter.result = value;
        } else {
            (word == "--serial" ? options.filter.serial : options.filter.port) = value;
        }
    }
    return true;
}

std::string record_text(Format format, const BoardRecord &record)
{
    switch (format) {
    case Format::Csv:
        return record_csv_line(record);
    case Format::JsonLines:
        return record_json(record).text() + "\n";
    case Format::Table:
        break;
    }
    // Table output falls out of the switch to the table line.
    return record_table_line(record);
}

}  // namespace

bool command_rec(CommandContext &c)
{
    RecOptions options;
    if (!read_options(c, options))
        return false;
    std::string problem;
    std::unique_ptr<RecordStore> store = open_record_store(c.argument(2), &problem);
    if (!store) {
        QX_LOG("Error:%s->Fail to open record store %s,%s", "command_rec", c.argument(2).c_str(), problem.c_str());
        return refuse("Opening the record store failed: " + problem);
    }
    if (options.summary) {
        ShiftSummary summary;
        if (!store->summary(options.filter, summary))
            return refuse("Reading the record store failed: " + store->problem());
        out_record("summary", summary_json(summary), summary_text(summary));
        return true;
    }
    // The header goes only to text output, and JSON Lines has none.
    if (!json_output() && options.format != Format::JsonLines)
        out_printf("%s", (options.format == Format::Csv ? record_csv_head() : record_table_head()).c_str());
    // CSV lines bypass out_record so the export stays byte for byte; table and JSON Lines records
    // pass both their JSON and their text to out_record.
    bool ok = store->list_records(options.filter, [&](const BoardRecord &record) {
        if (options.format == Format::Csv)
            out_data(record_text(options.format, record));  // an export: the bytes as they are stored
        else
            out_record("record", record_json(record), record_text(options.format, record));
    });
    if (!ok)
        return refuse("Reading the record store failed: " + store->problem());
    return true;
}
