/*
 * Maps medium names to storage-mask bits through fixed tables. kLookupOrder serves name lookup and
 * picks the single name for a mask; kListedStorages names every set medium it holds.
 * storage_code_to_index uses its own table of indices.
 */
#include "base/Storage.hpp"

#include <strings.h>

#include "QXTypes.hpp"

namespace {
struct StorageName {
    const char *name;
    uint32_t code;
};
// Names are matched, and set bits tested, in this one order.
const StorageName kLookupOrder[] = {
    {"FLASH", STORAGE_FLASH}, {"EMMC", STORAGE_EMMC}, {"SD", STORAGE_SD},     {"SD1", STORAGE_SD1},
    {"SPINOR", STORAGE_SPINOR}, {"SPINAND", STORAGE_SPINAND}, {"RAM", STORAGE_RAM}, {"USB", STORAGE_USB},
    {"SATA", STORAGE_SATA},   {"PCIE", STORAGE_PCIE},
};
// The media that appear in storage lists, in rising bit order.
const StorageName kListedStorages[] = {
    {"FLASH", STORAGE_FLASH},     {"EMMC", STORAGE_EMMC},     {"SD", STORAGE_SD},   {"SPINAND", STORAGE_SPINAND},
    {"SPINOR", STORAGE_SPINOR}, {"SATA", STORAGE_SATA}, {"PCIE", STORAGE_PCIE},
};
}  // namespace

uint32_t storage_name_to_code(const std::string &name)
{
    // strcasecmp makes "emmc" match EMMC. An unknown name gives 0.
    for (const auto &entry : kLookupOrder)
        if (strcasecmp(name.c_str(), entry.name) == 0)
            return entry.code;
    return 0;
}

std::string storage_lookup_names()
{
    std::string names;
    for (const auto &entry : kLookupOrder)
        names += (names.empty() ? "" : "|") + std::string(entry.name);
    return names;
}

std::string storage_code_to_name(uint32_t mask)
{
    // The first entry in kLookupOrder whose bits meet the mask wins, so a mask of FLASH and SD
    // gives only "FLASH".
    for (const auto &entry : kLookupOrder)
        if (mask & entry.code)
            return entry.name;
    return std::string();
}

std::string storage_mask_to_names(uint32_t mask)
{
    std::string names;
    // Names appear in table order, joined by "|". A mask meeting no entry gives an empty string.
    for (const auto &entry : kListedStorages) {
        if (!(mask & entry.code))
            continue;
        if (!names.empty())
            names += "|";
        names += entry.name;
    }
    return names;
}

int storage_code_to_index(uint32_t mask)
{
    static const struct {
        uint32_t code;
        int index;
    } kIndexOrder[] = {{STORAGE_FLASH, 0}, {STORAGE_EMMC, 1},    {STORAGE_SD, 2},
                       {STORAGE_SD1, 3},   {STORAGE_SPINOR, 9}, {STORAGE_SPINAND, 8}};
    // The first entry in kIndexOrder whose bits meet the mask decides, SPINOR before SPINAND; -1
    // when none of the six does.
    for (const auto &entry : kIndexOrder)
        if (mask & entry.code)
            return entry.index;
    return -1;
}
