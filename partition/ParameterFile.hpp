// Parameter file text: the partition list and the directives around it, the PARM block and
// where its eight copies go on the device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXTypes.hpp"

// Where the last partition list came from; set by the readers, read by DI and PL.
struct LayoutFlags {
    bool gpt = false;
    bool env = false;
    bool mcu = false;
};
LayoutFlags &layout_flags();

// A parameter buffer is text up to its first NUL byte or its end, whichever comes first.
std::string_view ParameterText(const void *data, size_t length);

// Partition list: true when a line containing "mtdparts" exists, even if no piece was accepted.
// Pieces whose name (flags included) has 32 or more characters are left out; their names go to
// overlongNames when given, for callers that refuse such a list; pieces that do not read at all go to
// unreadPieces when given, for the package check.
bool parse_parameter(std::string_view text, std::vector<STRUCT_PARAM_ITEM> &partitions,
                     std::vector<std::string> *overlongNames = nullptr,
                     std::vector<std::string> *unreadPieces = nullptr);
// The size of a partition given as "-": it grows to the end of the flash.
inline constexpr uint32_t PARAM_SIZE_TO_END = 0xFFFFFFFF;
// What GetParameterDiskSize gives for a text without a usable disk size.
inline constexpr uint32_t PARAM_NO_DISK_SIZE = 0xFFFFFFFF;

// One SIZE@OFFSET(NAME) piece; false when it does not read (the caller skips it).
bool parse_parameter_item(std::string_view piece, std::string &name, uint32_t &offset, uint32_t &size);
// Reads a parameter file, parses it and sets layout_flags().gpt.
bool parse_parameter_file(const std::string &path, std::vector<STRUCT_PARAM_ITEM> &partitions);

bool GetParameterGptFlag(std::string_view text);
// Disk size in sectors; 0xFFFFFFFF when the text has none or it does not read.
uint32_t GetParameterDiskSize(std::string_view text);
// True when a GROW_ALIGN line exists; the flag is that of the last one.
bool GetParameterGrowAlign(std::string_view text, bool &growAlign);
// The GROW_ALIGN flag as the GPT builders take it: none when the text has no such line.
std::optional<bool> ParameterGrowAlign(std::string_view text);
// Partition GUIDs: itemName holds the name, itemValue the 16 GUID bytes in on-disk order.
bool GetParameterUuid(std::string_view text, std::vector<STRUCT_CONFIG_ITEM> &guids);

// The "mtdpart.addr=" value of the partition-list line, skipping comment lines (package path).
// False when there is no such line or the value does not read; 0 when the key is absent.
bool GetParameterPartAddress(std::string_view text, uint32_t &address);

// PARM block: tag, text length, the text, Crc32Boot of the text.
inline constexpr size_t PARM_HEAD_BYTES = 8;
inline constexpr size_t PARM_OVERHEAD_BYTES = 12;
// Longest parameter text accepted from a device; real ones are a few KiB.
inline constexpr uint32_t PARM_MAX_TEXT_BYTES = 0x100000;

std::vector<unsigned char> MakeParamBlock(const void *text, size_t length);
// The text inside a PARM block of blockLength bytes: from byte 8 up to the CRC, or up to a NUL.
std::string_view ParamBlockText(const void *block, size_t blockLength);
bool MakeParamBuffer(const std::string &path, std::vector<unsigned char> &block);
// Reads the head of a PARM block; false when the tag is wrong, the buffer short or the
// length beyond PARM_MAX_TEXT_BYTES.
bool ReadParamBlockHead(const void *data, size_t length, uint32_t &textLength);
// Sectors to read from the block's start to have the whole text (and its CRC).
uint32_t ParamBlockReadSectors(uint32_t textLength);
// Copies the text of a block read from a device; false when the block is shorter than it claims.
bool CopyParamBlockText(const void *block, size_t blockLength, uint32_t textLength, unsigned char *out);

// Placement of the eight copies in a parameter area of areaSectors sectors from areaStart.
inline constexpr unsigned PARM_COPY_COUNT = 8;
inline constexpr uint32_t PARM_FIRST4ACCESS_SECTORS = 8192;
uint32_t ParamCopySectors(size_t blockLength);
uint64_t ParamCopySector(uint32_t areaStart, uint32_t areaSectors, unsigned copyIndex, bool skipFirst4MiB);
// Each copy must fit in its slot of areaSectors / 8 sectors.
bool ParamCopiesFit(uint32_t areaSectors, size_t blockLength);
// Moves the start of the parameter area by mtdpart.addr; false when the address lies beyond the
// partition or the copies no longer fit.
bool ApplyParamPartAddress(uint32_t address, uint32_t &partitionSize, uint32_t &flashAddress, size_t blockLength);
// A protective MBR left by an earlier GPT: 0x55 0xAA at the end of sector 0.
bool HasBootSignature(const void *sector0, size_t length);
