/*
 * Checks where a package's written items land on the storage and records what they reach in
 * PackageFacts for the board half. check_placement finds the first parameter item, or notes an env
 * block at address 0 standing in its place. It reads and checks the parameter through
 * check_parameter_text, and for a non-GPT parameter it also checks the parameter's own area. Each
 * other item that has a flash address is then compared with the partition of the same name: start,
 * size against the partition, and size against its own package size. check_item_format adds its
 * format findings, and the errors it raises count toward the closing ok.
 */
#include <cstring>
#include <memory>

#include "base/TextUtil.hpp"
#include "check/CheckParts.hpp"
#include "partition/ParameterFile.hpp"

namespace {

// The parameter item's text; false (reported) when it cannot be read.
bool read_parameter_item(CQXImage &image, const STRUCT_UPDATE_ITEM &item, std::vector<unsigned char> &block,
                         CheckReport &report)
{
    // The lower bound makes sure there is room for a PARM head; the upper bound limits the text to
    // PARM_MAX_TEXT_BYTES plus that overhead.
    if (item.size < PARM_OVERHEAD_BYTES || item.size > PARM_MAX_TEXT_BYTES + PARM_OVERHEAD_BYTES) {
        report.error("parameter", format_text("parameter item has an impossible size (0x%llx bytes)",
                                              static_cast<unsigned long long>(item.size)));
        return false;
    }
    block.assign(item.size, 0);
    if (!image.GetData(static_cast<long long>(item.position), block.size(), block.data())) {
        report.error("parameter", "cannot read the parameter item");
        return false;
    }
    uint32_t textLength = 0;
    // Only the head is checked here. The caller finds the text again through ParamBlockText.
    if (!ReadParamBlockHead(block.data(), block.size(), textLength)) {
        report.error("parameter", "parameter item is not a PARM block");
        return false;
    }
    return true;
}

// partitionSize and flashAddress are local copies, so nothing done to them below changes the
// item's record. The error is raised when the text gives no part address, or when that address
// does not fit the item's area.
void check_parameter_area(const std::vector<unsigned char> &block, const STRUCT_UPDATE_ITEM &item,
                          CheckReport &report)
{
    uint32_t address = 0;
    uint32_t partitionSize = item.record.partitionSize;
    uint32_t flashAddress = item.record.flashAddress;
    const std::string_view text = ParamBlockText(block.data(), block.size());
    if (!GetParameterPartAddress(text, address) ||
        !ApplyParamPartAddress(address, partitionSize, flashAddress, block.size()))
        report.error("parameter", format_text("the eight parameter copies do not fit their area (0x%x sectors)",
                                              item.record.partitionSize));
}

// The first partition whose name, cut at ':', matches is returned. The pointer stays valid only
// while the vector is not changed.
const STRUCT_PARAM_ITEM *find_partition(const std::vector<STRUCT_PARAM_ITEM> &partitions, const std::string &name)
{
    for (const STRUCT_PARAM_ITEM &partition : partitions)
        if (partition_name(partition) == name)
            return &partition;
    return nullptr;
}

// Sectors the item may fill from its address, 0 when only the board can tell (it grows to the end).
uint64_t item_room(const STRUCT_UPDATE_ITEM &item, const STRUCT_PARAM_ITEM *partition)
{
    if (partition)
        return partition->size == PARAM_SIZE_TO_END ? 0 : partition->size;
    return item.record.partitionSize == PARAM_SIZE_TO_END ? 0 : item.record.partitionSize;
}

}  // namespace

// strnlen stops at the end of the array, so a name that fills the whole field without a terminator
// is still read. Everything from the first ':' on is dropped, so "boot:x" gives "boot".
std::string partition_name(const STRUCT_PARAM_ITEM &partition)
{
    std::string name(partition.name, strnlen(partition.name, sizeof partition.name));
    return name.substr(0, name.find(':'));
}

void check_placement(CQXImage &image, const std::vector<STRUCT_UPDATE_ITEM> &items, CheckReport &report,
                     PackageFacts &facts)
{
    std::vector<STRUCT_PARAM_ITEM> partitions;
    const STRUCT_UPDATE_ITEM *parameterItem = nullptr;
    bool env = false;
    // Only the first parameter item is kept. An env item counts only at flash address 0, and it
    // sets both the local flag and facts.env.
    for (const STRUCT_UPDATE_ITEM &item : items) {
        if (item.record.flashAddress == NO_FLASH_ADDRESS)
            continue;
        if (item.partitionName == "parameter" && !parameterItem)
            parameterItem = &item;
        if (item.partitionName == "env" && item.record.flashAddress == 0)
            env = facts.env = true;
    }
    bool haveList = false;
    // With neither a parameter nor an env block, an error is reported. With env alone there is no
    // error and no list, so items are checked against their own records.
    if (parameterItem) {
        std::vector<unsigned char> block;
        if (read_parameter_item(image, *parameterItem, block, report)) {
            haveList = check_parameter_text(ParamBlockText(block.data(), block.size()), report, partitions, facts.gpt);
            // The area check applies only to a non-GPT parameter.
            if (!facts.gpt)
                check_parameter_area(block, *parameterItem, report);
        }
    } else if (!env) {
        report.error("parameter", "package has no parameter item");
    }
    // A growing partition is recorded with 0 sectors and toEnd set, leaving its real size for the
    // board to tell.
    for (const STRUCT_PARAM_ITEM &partition : partitions)
        facts.regions.push_back({partition_name(partition), partition.offset,
                                 partition.size == PARAM_SIZE_TO_END ? 0 : partition.size, partition.size == PARAM_SIZE_TO_END});

    int placed = 0, faults = 0;
    for (const STRUCT_UPDATE_ITEM &item : items) {
        const uint32_t address = item.record.flashAddress;
        // The parameter item is skipped by address identity, since it was already checked above.
        if (address == NO_FLASH_ADDRESS || &item == parameterItem)
            continue;
        const std::string name = textutil::printable(item.partitionName);
        // Without a list there is no lookup and no warning, and every item is placed by its own
        // record.
        const STRUCT_PARAM_ITEM *partition = haveList ? find_partition(partitions, item.partitionName) : nullptr;
        if (haveList && !partition)
            report.warning("item", format_text("item %s names no partition of the parameter; it goes to 0x%x",
                                               name.empty() ? "(unnamed)" : name.c_str(), address));
        if (partition && partition->offset != address) {
            report.error("item", format_text("item %s is at 0x%x but partition %s starts at 0x%x", name.c_str(), address,
                                             name.c_str(), partition->offset));
            ++faults;
        }
        // Only items without a partition add a region of their own. A growing one is rounded up to
        // whole sectors, so 0x300 bytes gives (768 + 511) / 512 = 2 sectors.
        if (!partition)
            facts.regions.push_back({name, address, item.record.partitionSize == PARAM_SIZE_TO_END ? (item.size + 511) / 512
                                                                                      : item.record.partitionSize,
                                     false});
        // For example, a room of 0x800 sectors allows 0x100000 bytes. A room of 0 skips the test.
        const uint64_t room = item_room(item, partition);
        if (room != 0 && item.size > room * 512) {
            report.error("item", format_text("item %s (0x%llx bytes) runs past partition %s (0x%llx sectors)",
                                             name.c_str(), static_cast<unsigned long long>(item.size), name.c_str(),
                                             static_cast<unsigned long long>(room)));
            ++faults;
        }
        // UF gives an item the room its own package size says, whatever the parameter lists.
        const uint32_t psize = item.record.partitionSize;
        // This applies only when the package gives a smaller size than the partition. For example,
        // with a partition of 0x2000 sectors and a package size of 0x1000, an item of 0x300000
        // bytes exceeds 0x1000 × 512 = 0x200000, which is an error.
        if (partition && psize != PARAM_SIZE_TO_END && psize < room && item.size > uint64_t(psize) * 512) {
            report.error("item", format_text("item %s (0x%llx bytes) runs past its package size (0x%x sectors)",
                                             name.c_str(), static_cast<unsigned long long>(item.size), psize));
            ++faults;
        }
        // The difference in the error count takes in whatever check_item_format reported for this
        // item.
        const int before = report.errors();
        check_item_format(image, item, address, room, report, facts);
        faults += report.errors() - before;
        ++placed;
    }
    // placed counts every item checked, faulty ones included.
    if (faults == 0)
        report.ok("item", format_text("written items fit their partitions (%d)", placed));
}
