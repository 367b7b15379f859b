/*
 * Reads the parameter text a board is laid out from and wraps it for storage on flash. Every
 * reader treats the text as ending at its first NUL and scans it line by line, with a callback
 * that returns false once done; most of them skip lines starting with '#'. parse_parameter turns
 * the mtdparts list into partition items. Other readers pick out the GPT flag, disk size,
 * GROW_ALIGN, uuid lines and the mtdpart.addr value. parse_parameter_file records the GPT flag in
 * the shared layout_flags(). The PARM helpers build and read a block of magic, 32-bit length, text
 * and CRC, and place its copies in sectors.
 */
#include "partition/ParameterFile.hpp"

#include <errno.h>
#include <stdio.h>

#include <cstring>
#include <memory>

#include "base/ByteOrder.hpp"
#include "base/ScopedFile.hpp"
#include "base/TextUtil.hpp"
#include "image/Checksum.hpp"
#include "log/QXLog.hpp"
#include "partition/Gpt.hpp"

// A single function-local instance, created on the first call and shared by every caller;
// parse_parameter_file sets its gpt field.
LayoutFlags &layout_flags()
{
    static LayoutFlags flags;
    return flags;
}

std::string_view ParameterText(const void *data, size_t length)
{
    if (!data || length == 0)
        return {};
    const char *text = static_cast<const char *>(data);
    const void *nul = memchr(text, 0, length);
    // Returns a view into data, not a copy, so it must not outlive the buffer; text after an
    // embedded NUL is ignored.
    return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : length);
}

namespace {

using namespace textutil;

// "0x" followed by hexadecimal digits, as the partition list writes its numbers.
bool read_prefixed_hex(std::string_view text, const char *prefix, uint32_t &value)
{
    // The prefix is compared case-sensitively, so readers of upper-cased lines pass 0X.
    if (text.size() < 2 || text.substr(0, 2) != prefix)
        return false;
    return read_hex_digits(text.substr(2), value);
}

// Keeps at most 31 characters; longer names are refused so that two long names never collide.
bool copy_name(std::string_view name, char (&field)[32])
{
    // The zeroed tail means the name always ends in a NUL inside the field, where BuildGpt's name
    // loop stops.
    if (name.size() >= sizeof(field))
        return false;
    memset(field, 0, sizeof(field));
    memcpy(field, name.data(), name.size());
    return true;
}

}  // namespace

// Reads size@offset(name): 0x2000@0x4000(boot) gives size 0x2000, offset 0x4000 and name boot. A
// size containing '-', as in -@0x100000(userdata:grow), means PARAM_SIZE_TO_END. Flags stay in the
// name, and the outputs change only on success.
bool parse_parameter_item(std::string_view piece, std::string &name, uint32_t &offset, uint32_t &size)
{
    size_t at = piece.find('@');
    if (at == std::string_view::npos)
        return false;
    size_t open = piece.find('(', at + 1);
    if (open == std::string_view::npos)
        return false;
    size_t close = piece.find(')', open + 1);
    if (close == std::string_view::npos)
        return false;

    std::string_view sizeText = trim_spaces(piece.substr(0, at));
    std::string_view offsetText = trim_spaces(piece.substr(at + 1, open - at - 1));
    std::string_view nameText = trim_spaces(piece.substr(open + 1, close - open - 1));

    uint32_t readSize = 0;
    if (sizeText.find('-') != std::string_view::npos)
        readSize = PARAM_SIZE_TO_END;
    else if (!read_prefixed_hex(sizeText, "0x", readSize))
        return false;
    uint32_t readOffset = 0;
    if (!read_prefixed_hex(offsetText, "0x", readOffset))
        return false;
    name.assign(nameText);
    offset = readOffset;
    size = readSize;
    return true;
}

bool parse_parameter(std::string_view text, std::vector<STRUCT_PARAM_ITEM> &partitions,
                     std::vector<std::string> *overlongNames, std::vector<std::string> *unreadPieces)
{
    partitions.clear();
    if (overlongNames)
        overlongNames->clear();
    if (unreadPieces)
        unreadPieces->clear();
    // seen records an mtdparts line without a colon, which makes the result true with no
    // partitions. A text with no such word at all gives false. Comment lines are not skipped.
    bool seen = false;
    std::string_view list;
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty())
            return true;
        size_t word = line.find("mtdparts");
        if (word == std::string_view::npos)
            return true;
        seen = true;
        size_t colon = line.find(':', word);
        if (colon == std::string_view::npos)
            return true;
        // The list starts after the first colon that follows the word.
        list = line.substr(colon + 1);
        found = true;
        return false;
    });
    if (!found)
        return seen;

    for_each_piece(list, ',', [&](std::string_view piece) {
        std::string name;
        STRUCT_PARAM_ITEM item{};
        // Pieces that do not parse and names too long for the field are left out and optionally
        // reported, and the result stays true.
        if (!parse_parameter_item(piece, name, item.offset, item.size)) {
            if (unreadPieces)
                unreadPieces->emplace_back(piece);
            return;
        }
        if (copy_name(name, item.name))
            partitions.push_back(item);
        else if (overlongNames)
            overlongNames->push_back(name);
    });
    return true;
}

bool GetParameterGptFlag(std::string_view text)
{
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return true;
        std::string upper = to_upper(line);
        // Both words may appear anywhere in one non-comment line, in any case, e.g. TYPE: GPT or
        // gpt type.
        if (upper.find("TYPE") != std::string::npos && upper.find("GPT") != std::string::npos) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

uint32_t GetParameterDiskSize(std::string_view text)
{
    uint32_t size = PARAM_NO_DISK_SIZE;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return true;
        std::string upper = to_upper(line);
        size_t colon = upper.find(':');
        // The first line with DISKSIZE and any colon ends the scan, even when its value fails to
        // parse and leaves the default; DISKSIZE:0x100000 gives 0x100000.
        if (upper.find("DISKSIZE") == std::string::npos || colon == std::string::npos)
            return true;
        uint32_t value = 0;
        if (read_prefixed_hex(trim_spaces(std::string_view(upper).substr(colon + 1)), "0X", value))
            size = value;
        return false;
    });
    return size;
}

bool GetParameterGrowAlign(std::string_view text, bool &growAlign)
{
    static constexpr std::string_view key = "GROW_ALIGN:";
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return true;
        std::string upper = to_upper(line);
        size_t position = upper.find(key);
        if (position == std::string::npos)
            return true;
        found = true;
        // Every matching line is read, so the last one wins. Only a value that trims to exactly 1
        // is true; 0 or anything else is false.
        growAlign = trim_spaces(std::string_view(upper).substr(position + key.size())) == "1";
        return true;
    });
    return found;
}

std::optional<bool> ParameterGrowAlign(std::string_view text)
{
    bool growAlign = false;
    if (!GetParameterGrowAlign(text, growAlign))
        return std::nullopt;
    return growAlign;
}

bool GetParameterUuid(std::string_view text, std::vector<STRUCT_CONFIG_ITEM> &guids)
{
    // The key is matched case-sensitively and comment lines are not skipped.
    // uuid:boot=00112233-4455-6677-8899-AABBCCDDEEFF gives name boot and its 32 digits, with the
    // dashes dropped wherever they stand.
    static constexpr std::string_view key = "uuid:";
    static constexpr size_t maxNameLength = 19;
    guids.clear();
    for_each_line(text, [&](std::string_view line) {
        size_t position = line.find(key);
        if (position == std::string_view::npos)
            return true;
        std::string_view rest = line.substr(position + key.size());
        size_t equals = rest.find('=');
        if (rest.empty() || equals == std::string_view::npos)
            return true;
        std::string_view name = trim_spaces(rest.substr(0, equals));
        std::string digits;
        for (char c : trim_spaces(rest.substr(equals + 1)))
            if (c != '-')
                digits += c;
        // A name cut short could match another partition, and a mistyped digit would give a
        // GUID nobody asked for: both lines are refused.
        if (digits.size() != 32 || name.size() > maxNameLength || !all_hex_digits(digits))
            return true;
        STRUCT_CONFIG_ITEM item{};
        memcpy(item.itemName, name.data(), name.size());
        // Stored in GPT byte order, ready for BuildGpt to copy into an entry. Duplicate names are
        // all kept, and find_guid uses the first.
        ParseGuidString(digits.c_str(), reinterpret_cast<unsigned char *>(item.itemValue));
        guids.push_back(item);
        return true;
    });
    return !guids.empty();
}

bool GetParameterPartAddress(std::string_view text, uint32_t &address)
{
    static constexpr std::string_view key = "mtdpart.addr=";
    std::string_view list;
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return true;
        // Picks the same mtdparts line as parse_parameter, but skips comments and keeps the whole
        // line. A missing mtdpart.addr= gives address 0 and true, and the value ends at the next
        // space.
        size_t word = line.find("mtdparts");
        if (word == std::string_view::npos || line.find(':', word) == std::string_view::npos)
            return true;
        list = line;
        found = true;
        return false;
    });
    if (!found)
        return false;
    size_t position = list.find(key);
    if (position == std::string_view::npos) {
        address = 0;
        return true;
    }
    std::string_view value = list.substr(position + key.size());
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    value = value.substr(0, value.find(' '));
    return read_c_number(value, address);
}

bool parse_parameter_file(const std::string &path, std::vector<STRUCT_PARAM_ITEM> &partitions)
{
    static const char *const name = "parse_parameter_file";
    partitions.clear();
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        QX_LOG("%s failed,err=%d,can't open file: %s\r\n", name, errno, path.c_str());
        return false;
    }
    fseeko(file.get(), 0, SEEK_END);
    off_t total = ftello(file.get());
    fseeko(file.get(), 0, SEEK_SET);
    // A failed ftello returns -1 and is rejected here too.
    if (total < 0 || total > 0x7FFFFFFF) {
        // Parameter files are small; a size that does not fit an int is not one.
        QX_LOG("%s failed,err=%d,read=%d,total=%d\r\n", name, EFBIG, 0, -1);
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(total));
    size_t read = buffer.empty() ? 0 : fread(buffer.data(), 1, buffer.size(), file.get());
    if (read < buffer.size()) {
        QX_LOG("%s failed,err=%d,read=%d,total=%d\r\n", name, errno, static_cast<int>(read), static_cast<int>(total));
        return false;
    }
    std::string_view text = ParameterText(buffer.data(), buffer.size());
    // On failure the GPT flag is cleared rather than kept from an earlier file; an empty file ends
    // here too, since no mtdparts is found.
    bool result = parse_parameter(text, partitions);
    if (result) {
        layout_flags().gpt = GetParameterGptFlag(text);
    } else {
        QX_LOG("%s failed,can't find mtdparts in the parameter\r\n", name);
        layout_flags().gpt = false;
    }
    return result;
}

std::vector<unsigned char> MakeParamBlock(const void *text, size_t length)
{
    // The layout is PARM, the text length as little-endian 32 bits, the text, then Crc32Boot of
    // the text alone; the block starts zeroed.
    std::vector<unsigned char> block(length + PARM_OVERHEAD_BYTES, 0);
    memcpy(block.data(), "PARM", 4);
    put_le32(block.data() + 4, static_cast<uint32_t>(length));
    if (length)
        memcpy(block.data() + PARM_HEAD_BYTES, text, length);
    put_le32(block.data() + PARM_HEAD_BYTES + length, Crc32Boot(block.data() + PARM_HEAD_BYTES, length));
    return block;
}

std::string_view ParamBlockText(const void *block, size_t blockLength)
{
    // Checks only the length, not the magic or the CRC.
    if (!block || blockLength < PARM_OVERHEAD_BYTES)
        return {};
    return ParameterText(static_cast<const unsigned char *>(block) + PARM_HEAD_BYTES, blockLength - PARM_OVERHEAD_BYTES);
}

bool MakeParamBuffer(const std::string &path, std::vector<unsigned char> &block)
{
    static const char *const name = "MakeParamBuffer";
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        QX_LOG("Error:%s->Fail to open %s,err=%d", name, path.c_str(), errno);
        return false;
    }
    fseeko(file.get(), 0, SEEK_END);
    off_t total = ftello(file.get());
    fseeko(file.get(), 0, SEEK_SET);
    // The block records its text length in 32 bits.
    if (total < 0 || total > 0x7FFFFFFF) {
        QX_LOG("Error:%s->Fail to read,err=%d,read=%d,total=%d", name, EFBIG, 0, -1);
        return false;
    }
    std::vector<unsigned char> text(static_cast<size_t>(total));
    size_t read = text.empty() ? 0 : fread(text.data(), 1, text.size(), file.get());
    if (read < text.size()) {
        QX_LOG("Error:%s->Fail to read,err=%d,read=%d,total=%d", name, errno, static_cast<int>(read),
               static_cast<int>(total));
        return false;
    }
    block = MakeParamBlock(text.data(), text.size());
    return true;
}

bool ReadParamBlockHead(const void *data, size_t length, uint32_t &textLength)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // Checks the magic and the length cap, not the CRC; textLength is left untouched on failure.
    if (!bytes || length < PARM_HEAD_BYTES || memcmp(bytes, "PARM", 4) != 0)
        return false;
    uint32_t claimed = get_le32(bytes + 4);
    if (claimed > PARM_MAX_TEXT_BYTES)
        return false;
    textLength = claimed;
    return true;
}

uint32_t ParamBlockReadSectors(uint32_t textLength)
{
    // This equals rounding textLength + 12 bytes up to whole sectors: 500 gives 1, and 501 gives
    // 2.
    return static_cast<uint32_t>((static_cast<uint64_t>(textLength) + 11) / SECTOR_SIZE + 1);
}

bool CopyParamBlockText(const void *block, size_t blockLength, uint32_t textLength, unsigned char *out)
{
    // blockLength is checked against the head first, so the subtraction cannot wrap; out must hold
    // textLength bytes.
    if (!block || !out || blockLength < PARM_HEAD_BYTES || blockLength - PARM_HEAD_BYTES < textLength)
        return false;
    memcpy(out, static_cast<const unsigned char *>(block) + PARM_HEAD_BYTES, textLength);
    return true;
}

uint32_t ParamCopySectors(size_t blockLength)
{
    // Rounded up: a 1000-byte block takes 2 sectors.
    return static_cast<uint32_t>((static_cast<uint64_t>(blockLength) + SECTOR_SIZE - 1) / SECTOR_SIZE);
}

uint64_t ParamCopySector(uint32_t areaStart, uint32_t areaSectors, unsigned copyIndex, bool skipFirst4MiB)
{
    uint64_t start = areaStart;
    if (skipFirst4MiB)
        start += PARM_FIRST4ACCESS_SECTORS;
    // The area is cut into PARM_COPY_COUNT equal slots, with sizes rounded down, and copy
    // copyIndex starts its slot. The 4 MiB skip moves every start, but the slot size is still
    // taken from areaSectors.
    return start + static_cast<uint64_t>(copyIndex) * (areaSectors / PARM_COPY_COUNT);
}

bool ParamCopiesFit(uint32_t areaSectors, size_t blockLength)
{
    // Each slot must hold the whole block; the product is taken in 64 bits.
    return static_cast<uint64_t>(areaSectors / PARM_COPY_COUNT) * SECTOR_SIZE >= blockLength;
}

bool ApplyParamPartAddress(uint32_t address, uint32_t &partitionSize, uint32_t &flashAddress, size_t blockLength)
{
    // An address beyond the partition fails with both outputs unchanged. Otherwise both outputs
    // change even when the copies then do not fit, and an address equal to the size leaves no
    // room.
    if (address > partitionSize)
        return false;
    partitionSize -= address;
    flashAddress = address;
    return ParamCopiesFit(partitionSize, blockLength);
}

bool HasBootSignature(const void *sector0, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(sector0);
    // Bytes 510 and 511 of the first sector hold the 55 AA that write_protective_mbr stores.
    return bytes && length >= SECTOR_SIZE && bytes[510] == 0x55 && bytes[511] == 0xAA;
}
