/*
 * Checks the parameter text of a package and hands the caller its partition list and GPT flag,
 * with every finding added to the report. check_parameter_text first parses the text, reporting
 * pieces that do not parse and names that are too long. It then checks the layout: only the last
 * partition may grow, neighbours may not overlap, and no partition may pass a given disk size.
 * When the text sets the GPT flag, check_gpt also tries to build the table from the same
 * partitions. It returns false only when no partition list comes out, so layout errors still leave
 * a list for the placement checks.
 */
#include <cstring>
#include <optional>

#include "base/TextUtil.hpp"
#include "check/CheckParts.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"

namespace {

std::string param_name(const STRUCT_PARAM_ITEM &partition)
{
    return textutil::printable(partition_name(partition));
}

// An empty piece also counts as blank, because find_first_not_of then returns npos.
bool blank(const std::string &text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The GPT command's builder over the same text, so a package that passes here gets its table on the board.
void check_gpt(std::string_view text, std::vector<STRUCT_PARAM_ITEM> partitions, CheckReport &report)
{
    const uint32_t diskSize = GetParameterDiskSize(text);
    std::vector<STRUCT_CONFIG_ITEM> guids;
    GetParameterUuid(text, guids);
    const std::optional<bool> growArgument = ParameterGrowAlign(text);
    const GptGeometry geometry = GetGptGeometry(diskSize, 1);
    // With a disk size of 0 the geometry's fit is not tested, and the build below still runs.
    if (diskSize != 0 && !geometry.fitsDisk) {
        report.error("gpt", format_text("GPT does not fit the disk size 0x%x", diskSize));
        return;
    }
    // The table buffer takes its size from the geometry. A list longer than GPT_ENTRY_COUNT fails
    // before BuildGpt is called, and gets the same error as a failed build.
    std::vector<unsigned char> table(geometry.masterBytes);
    if (partitions.size() > GPT_ENTRY_COUNT ||
        !BuildGpt(table.data(), table.size(), partitions, guids, diskSize, 1, growArgument)) {
        report.error("gpt", format_text("GPT cannot be built from %zu partitions", partitions.size()));
        return;
    }
    report.ok("gpt", "GPT builds from the parameter");
}

}  // namespace

// Findings are added to the report, and partitions is filled by parse_parameter. gpt is set only
// when the function gets as far as the layout checks.
bool check_parameter_text(std::string_view text, CheckReport &report, std::vector<STRUCT_PARAM_ITEM> &partitions,
                          bool &gpt)
{
    std::vector<std::string> overlong, unread;
    // A false return from the parser means only that the text has no mtdparts line; pieces it
    // could not read come back in unread instead.
    if (!parse_parameter(text, partitions, &overlong, &unread)) {
        report.error("parameter", "parameter has no mtdparts line");
        return false;
    }
    bool fine = true;
    for (const std::string &piece : unread) {
        if (blank(piece))
            continue;
        report.error("parameter", "parameter piece " + textutil::printable(piece) + " does not parse");
        fine = false;
    }
    for (const std::string &name : overlong) {
        report.error("parameter", "partition name " + textutil::printable(name) + " is longer than 31 characters");
        fine = false;
    }
    // A text that parses but lists nothing still returns false, so the caller has no list to place
    // items against.
    if (partitions.empty()) {
        report.error("parameter", "parameter lists no partition");
        return false;
    }
    // The ok finding appears only when no piece or name error was reported, although the list is
    // still used either way.
    if (fine)
        report.ok("parameter", format_text("parameter parses, %zu partitions", partitions.size()));

    bool laidOut = true;
    // The last partition is left out, since it is the one allowed to grow.
    for (size_t i = 0; i + 1 < partitions.size(); ++i) {
        if (partitions[i].size == PARAM_SIZE_TO_END) {
            report.error("partition", "partition " + param_name(partitions[i]) + " grows but is not the last");
            laidOut = false;
        }
    }
    // Each partition is compared only with the one before it. For example, a previous partition at
    // 0x2000 with size 0x2000 ends at 0x4000, so a next offset of 0x3000 overlaps it.
    for (size_t i = 1; i < partitions.size(); ++i) {
        const STRUCT_PARAM_ITEM &previous = partitions[i - 1];
        if (previous.size == PARAM_SIZE_TO_END)
            continue;  // reported above
        // The end is summed in 64 bits, so an offset near 0xFFFFFFFF plus a size cannot wrap
        // around and hide an overlap.
        if (partitions[i].offset < uint64_t(previous.offset) + previous.size) {
            report.error("partition", "partitions " + param_name(previous) + " and " + param_name(partitions[i]) +
                                          " overlap");
            laidOut = false;
        }
    }
    const uint32_t diskSize = GetParameterDiskSize(text);
    if (diskSize != PARAM_NO_DISK_SIZE) {
        for (const STRUCT_PARAM_ITEM &partition : partitions) {
            // A growing partition counts as ending one sector after its start, so it fails only
            // when it starts at or past the disk size. For example, with disk 0x100000, a start of
            // 0x100000 gives an end of 0x100001, which is an error.
            const uint64_t end = partition.size == PARAM_SIZE_TO_END ? uint64_t(partition.offset) + 1
                                                          : uint64_t(partition.offset) + partition.size;
            if (end > diskSize) {
                report.error("partition", format_text("partition %s runs past the disk size 0x%x",
                                                      param_name(partition).c_str(), diskSize));
                laidOut = false;
            }
        }
    }
    if (laidOut)
        report.ok("partition", "partitions do not overlap; only the last grows");

    // The flag reaches the caller even when layout errors were found, and the function returns
    // true because a list exists.
    gpt = GetParameterGptFlag(text);
    if (gpt)
        check_gpt(text, partitions, report);
    return true;
}
