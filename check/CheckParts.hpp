// The parts of the package check, each in its own file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "check/PackageCheck.hpp"
#include "base/TextFormat.hpp"
#include "image/QXBoot.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"

// A partition's name without its flags (":grow"), as items name partitions.
std::string partition_name(const STRUCT_PARAM_ITEM &partition);
// A chip type as its tag when it is four printable characters, else as a number.
std::string chip_text(uint32_t chipType);

// The loader's tag and CRC and each entry inside it; true when its header parsed.
bool check_loader(CQXBoot &boot, CheckReport &report);

// The parameter, and each written item against its partition and in its own format.
void check_placement(CQXImage &image, const std::vector<STRUCT_UPDATE_ITEM> &items, CheckReport &report,
                     PackageFacts &facts);

// The parameter text: it parses, its partitions neither overlap nor run past a stated disk size, only the last
// grows, and a GPT can be built from it. The partitions go to partitions.
bool check_parameter_text(std::string_view text, CheckReport &report, std::vector<STRUCT_PARAM_ITEM> &partitions,
                          bool &gpt);

// An item in its own format (sparse, UBI, JFFS2) against room sectors from first (room 0: not known).
void check_item_format(CQXImage &image, const STRUCT_UPDATE_ITEM &item, uint64_t first, uint64_t room,
                       CheckReport &report, PackageFacts &facts);
