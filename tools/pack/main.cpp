// zentool-pack: writes loader files, firmware packages and multi-storage files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Storage.hpp"
#include "image/FirmwareLayout.hpp"
#include "tools/pack/PackBuilder.hpp"

namespace {

// Printed after every usage error and for -h/--help; it lists all three kinds with their options.
const char kUsage[] =
    "usage:\n"
    "  zentool-pack loader -o OUT [--tag BOOT|LDR] [--version MAJOR.MINOR] [--merge-version N]\n"
    "               [--chip TAG] [--time \"YYYY-MM-DD HH:MM:SS\"] [--signed] [--code-rc4-off]\n"
    "               [--boot-rc4-off] [--no-crc] [--471 NAME=FILE[@DELAY_MS]]... [--472 NAME=FILE[@DELAY_MS]]...\n"
    "               [--entry NAME=FILE]...\n"
    "  zentool-pack firmware -o OUT --loader LOADER [--version A.B.C] [--version2 N] [--chip TAG]\n"
    "               [--time \"YYYY-MM-DD HH:MM:SS\"] [--os-type N] [--word53 N] [--storage NAME|N]\n"
    "               [--extension FILE] [--count-extension N]\n"
    "               [--item PARTITION:FILE[,name=STORED][,flash=SECTORS][,psize=SECTORS|max]\n"
    "                                     [,zeros=BYTES][,gap=BYTES]]...\n"
    "  zentool-pack storage -o OUT [--package STORAGE:NAME=FILE | --divider | --link STORAGE:NAME]...\n";

// Prints the message and then the full usage to stderr. It returns 2, where read and build
// failures return 1, so each run_ function can return the result straight from main.
int usage_error(const std::string &message)
{
    fprintf(stderr, "zentool-pack: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// strtoull with base 0 accepts decimal, "0x" hex and leading-zero octal: "0x800" gives 2048 and
// "010" gives 8. A leading '-' is refused because strtoull would wrap it to a huge unsigned value.
// Trailing text ("12k") and ERANGE overflow both fail.
bool parse_number(const std::string &text, uint64_t &value)
{
    if (text.empty() || text[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtoull(text.c_str(), &end, 0);
    return *end == 0 && errno == 0;
}

// Range-checks the number before narrowing, so "0x100000000" fails instead of becoming 0.
bool parse_u32(const std::string &text, uint32_t &value)
{
    uint64_t number;
    if (!parse_number(text, number) || number > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// "A.B" or "A.B.C" with each part checked against its field width, or a plain number (one part).
bool parse_version(const std::string &text, const std::vector<unsigned> &shifts, const std::vector<uint64_t> &limits,
                   uint32_t &version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    // A single part skips the field checks and becomes the raw version word, so for the loader's
    // {8, 0} fields "258" equals "1.2" (1 << 8 | 2).
    if (parts.size() == 1)
        return parse_u32(text, version);
    // The part count must equal the field count, so "1.2.3" fails for the two-field loader
    // version.
    if (parts.size() != shifts.size())
        return false;
    version = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t value;
        if (!parse_number(parts[i], value) || value > limits[i])
            return false;
        // The limits keep each part inside its own field. For the package fields {24, 16, 0},
        // "1.2.3" gives 0x01020003.
        version |= static_cast<uint32_t>(value) << shifts[i];
    }
    return true;
}

// Reads the whole file in 64 KiB chunks. The limit is checked after each chunk, so up to one chunk
// past the limit is held before it fails. An empty file succeeds with an empty vector. Failure
// sets no message; callers add their own.
bool read_file(const std::string &path, std::vector<uint8_t> &data, uint64_t limit)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    data.clear();
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        data.insert(data.end(), buffer, buffer + got);
        if (data.size() > limit) {
            fclose(file);
            return false;
        }
    }
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// NAME=FILE[@DELAY]
bool parse_loader_entry(const std::string &text, int kind, bool allowDelay, zenpack::LoaderEntrySpec &entry)
{
    size_t equals = text.find('=');
    // The name is everything before the first '=' and must not be empty; its length is not checked
    // here.
    if (equals == std::string::npos || equals == 0)
        return false;
    entry.kind = kind;
    entry.name = text.substr(0, equals);
    std::string file = text.substr(equals + 1);
    size_t at = file.rfind('@');
    if (allowDelay && at != std::string::npos) {
        if (!parse_u32(file.substr(at + 1), entry.delayMs))
            return false;
        file = file.substr(0, at);
    }
    // Each entry file is capped at 64 MiB.
    return read_file(file, entry.data, 64u << 20);
}

int run_loader(const std::vector<std::string> &args)
{
    zenpack::LoaderSpec spec;
    // The release time defaults to now; --time replaces it.
    spec.releaseTime = zenpack::current_release_time();
    std::string output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        // Takes the next argument as the value and advances i so the loop skips it. Fails when the
        // option is the last argument.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string text;
        // Flags are tested before value() so they never consume the following argument.
        if (option == "--signed") {
            spec.isSigned = true;
        } else if (option == "--code-rc4-off") {
            spec.codeRc4Off = true;
        } else if (option == "--boot-rc4-off") {
            spec.bootRc4Off = true;
        } else if (option == "--no-crc") {
            spec.noBootCrc = true;
        } else if (!value(text)) {
            return usage_error("missing value or unknown option " + option);
        } else if (option == "-o") {
            output = text;
        } else if (option == "--tag") {
            if (text != "BOOT" && text != "LDR" && text != "LDR ")
                return usage_error("bad tag " + text);
            // "LDR" is padded to the four-character tag "LDR ".
            spec.tag = text == "BOOT" ? "BOOT" : "LDR ";
        } else if (option == "--version") {
            if (!parse_version(text, {8, 0}, {255, 255}, spec.version))
                return usage_error("bad loader version " + text);
        } else if (option == "--merge-version") {
            if (!parse_u32(text, spec.mergeVersion))
                return usage_error("bad merge version " + text);
        } else if (option == "--chip") {
            if (!zenpack::parse_chip_type(text, spec.chipType))
                return usage_error("bad chip tag " + text);
        } else if (option == "--time") {
            if (!zenpack::parse_release_time(text, spec.releaseTime))
                return usage_error("bad time " + text);
        } else if (option == "--471" || option == "--472" || option == "--entry") {
            zenpack::LoaderEntrySpec entry;
            // --entry makes a loader entry, which takes no @DELAY.
            int kind = option == "--471" ? ENTRY_471 : option == "--472" ? ENTRY_472 : ENTRY_LOADER;
            if (!parse_loader_entry(text, kind, kind != ENTRY_LOADER, entry))
                return usage_error("bad entry " + text);
            // Entries keep their command-line order.
            spec.entries.push_back(std::move(entry));
        } else {
            return usage_error("unknown option " + option);
        }
    }
    if (output.empty())
        return usage_error("no output file (-o)");
    std::vector<uint8_t> bytes;
    std::string error;
    if (!zenpack::build_loader(spec, bytes, error))
        return fprintf(stderr, "zentool-pack: %s\n", error.c_str()), 1;
    FILE *file = fopen(output.c_str(), "wb");
    // ok is false when the open fails or the write is short. The fclose result is folded in so
    // that a failure flushing at close is also reported.
    bool ok = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file)
        ok = fclose(file) == 0 && ok;
    if (!ok)
        return fprintf(stderr, "zentool-pack: cannot write %s: %s\n", output.c_str(), strerror(errno)), 1;
    return 0;
}

// PARTITION:FILE[,key=value...]
bool parse_item(const std::string &text, zenpack::ItemSpec &item, std::string &error)
{
    // The partition is the text before the first ':', so it cannot contain ':' while the file path
    // can.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "item needs PARTITION:FILE: " + text;
        return false;
    }
    item.partition = text.substr(0, colon);
    // The rest is split on every comma and the first field is the source path, so a path
    // containing ',' cannot be given.
    std::vector<std::string> fields;
    size_t start = colon + 1;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(text.substr(start, comma - start));
    fields.push_back(text.substr(start));
    item.sourcePath = fields[0];
    size_t slash = item.sourcePath.rfind('/');
    // The stored name defaults to the last path component: "out/boot.img" is stored as "boot.img".
    item.fileName = slash == std::string::npos ? item.sourcePath : item.sourcePath.substr(slash + 1);
    // An empty partition (":FILE") means the item is written to no partition; otherwise the flash
    // address starts at 0 unless flash= sets it.
    item.flashAddress = item.partition.empty() ? NO_FLASH_ADDRESS : 0;
    for (size_t i = 1; i < fields.size(); ++i) {
        size_t equals = fields[i].find('=');
        std::string key = fields[i].substr(0, equals);
        // A field without '=' gets an empty value, which matches no case below and fails. So does
        // "name=" with nothing after it.
        std::string value = equals == std::string::npos ? std::string() : fields[i].substr(equals + 1);
        uint64_t number = 0;
        // The value is parsed once. flash and psize also accept the words "none" and "max", while
        // zeros and gap take the full 64 bits.
        bool numeric = parse_number(value, number);
        if (key == "name" && !value.empty())
            item.fileName = value;
        else if (key == "flash" && value == "none")
            item.flashAddress = NO_FLASH_ADDRESS;
        else if (key == "flash" && numeric && number <= 0xFFFFFFFFull)
            item.flashAddress = static_cast<uint32_t>(number);
        else if (key == "psize" && value == "max")
            item.partitionSize = 0xFFFFFFFF;
        else if (key == "psize" && numeric && number <= 0xFFFFFFFFull)
            item.partitionSize = static_cast<uint32_t>(number);
        else if (key == "zeros" && numeric)
            item.leadingZeros = number;
        else if (key == "gap" && numeric)
            item.gapBefore = number;
        else {
            error = "bad item field " + fields[i];
            return false;
        }
    }
    return true;
}

int run_firmware(const std::vector<std::string> &args)
{
    zenpack::FirmwareSpec spec;
    spec.releaseTime = zenpack::current_release_time();
    std::string output, loaderPath, error;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        // Every firmware option takes a value, so an unknown option also consumes the next
        // argument before it is rejected.
        if (i + 1 >= args.size())
            return usage_error("missing value or unknown option " + option);
        const std::string text = args[++i];
        uint32_t number = 0;
        if (option == "-o") {
            output = text;
        } else if (option == "--loader") {
            loaderPath = text;
        } else if (option == "--version") {
            // Package version A.B.C packs A into bits 24..31, B into 16..23 and C into 0..15.
            if (!parse_version(text, {24, 16, 0}, {255, 255, 65535}, spec.version))
                return usage_error("bad package version " + text);
        } else if (option == "--version2") {
            if (!parse_u32(text, spec.version2))
                return usage_error("bad version2 " + text);
        } else if (option == "--chip") {
            if (!zenpack::parse_chip_type(text, spec.chipType))
                return usage_error("bad chip tag " + text);
        } else if (option == "--time") {
            if (!zenpack::parse_release_time(text, spec.releaseTime))
                return usage_error("bad time " + text);
        } else if (option == "--os-type") {
            if (!parse_u32(text, spec.osType))
                return usage_error("bad OS type " + text);
        } else if (option == "--word53") {
            if (!parse_u32(text, number) || number > 0xFFFF)
                return usage_error("bad word53 " + text);
            spec.headerWord53 = static_cast<uint16_t>(number);
        } else if (option == "--storage") {
            // A known storage name is tried first. A result of 0 means an unknown name, so the
            // text is then read as a number, and "0" itself is accepted.
            spec.storage = storage_name_to_code(text);
            if (spec.storage == 0 && !parse_u32(text, spec.storage))
                return usage_error("bad storage " + text);
        } else if (option == "--extension") {
            // Capped at EXTENSION_MAX_BYTES. An empty file is refused because empty extension data
            // would mean an unsigned package rather than a signed one.
            if (!read_file(text, spec.extension, EXTENSION_MAX_BYTES))
                return usage_error("cannot read extension data " + text + " (at most 512 bytes)");
            if (spec.extension.empty())
                return usage_error("extension data must not be empty");
        } else if (option == "--count-extension") {
            if (!parse_u32(text, spec.countExtension))
                return usage_error("bad count extension " + text);
        } else if (option == "--item") {
            zenpack::ItemSpec item;
            if (!parse_item(text, item, error))
                return usage_error(error);
            spec.items.push_back(std::move(item));
        } else {
            return usage_error("unknown option " + option);
        }
    }
    // The loader is read only after all options are parsed, so --loader may appear anywhere.
    if (output.empty() || loaderPath.empty())
        return usage_error("firmware needs -o and --loader");
    if (!read_file(loaderPath, spec.loader, 64u << 20))
        return fprintf(stderr, "zentool-pack: cannot read loader %s\n", loaderPath.c_str()), 1;
    // build_firmware writes to the output path itself, so nothing is written here.
    if (!zenpack::build_firmware(spec, output, error))
        return fprintf(stderr, "zentool-pack: %s\n", error.c_str()), 1;
    return 0;
}

bool parse_storage(const std::string &text, uint32_t &code)
{
    // Same rule as --storage: a known name first, then a number, with 0 from an unknown name
    // falling through to the number.
    code = storage_name_to_code(text);
    return code != 0 || parse_u32(text, code);
}

int run_storage(const std::vector<std::string> &args)
{
    std::vector<zenpack::StorageEntrySpec> entries;
    std::string output, error;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &option = args[i];
        // --divider is the only option here without a value; it gets storage 0 and empty names.
        if (option == "--divider") {
            entries.push_back({zenpack::StorageEntrySpec::DIVIDER, 0, "", ""});
            continue;
        }
        if (i + 1 >= args.size())
            return usage_error("missing value or unknown option " + option);
        const std::string text = args[++i];
        if (option == "-o") {
            output = text;
            continue;
        }
        // Every option other than -o and --divider must start with STORAGE: before the option
        // itself is checked, so an unknown option is reported as "bad storage" when its value has
        // no valid prefix.
        size_t colon = text.find(':');
        zenpack::StorageEntrySpec entry;
        if (colon == std::string::npos || !parse_storage(text.substr(0, colon), entry.storage))
            return usage_error("bad storage in " + text);
        std::string rest = text.substr(colon + 1);
        if (option == "--package") {
            // NAME ends at the first '=', so a package name cannot contain '=' but its file path
            // can.
            size_t equals = rest.find('=');
            if (equals == std::string::npos)
                return usage_error("package needs STORAGE:NAME=FILE: " + text);
            entry.name = rest.substr(0, equals);
            entry.packagePath = rest.substr(equals + 1);
        } else if (option == "--link") {
            entry.kind = zenpack::StorageEntrySpec::LINK;
            // A link gives only a name, which build_storage_firmware resolves to the package entry
            // of that name.
            entry.name = rest;
        } else {
            return usage_error("unknown option " + option);
        }
        // Entries stay in command-line order, with dividers where they were given.
        entries.push_back(entry);
    }
    if (output.empty())
        return usage_error("no output file (-o)");
    if (!zenpack::build_storage_firmware(entries, output, error))
        return fprintf(stderr, "zentool-pack: %s\n", error.c_str()), 1;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("no kind given");
    std::string kind = argv[1];
    // argv[1] chooses the kind and every later argument goes to its handler.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (kind == "loader")
        return run_loader(args);
    if (kind == "firmware")
        return run_firmware(args);
    if (kind == "storage")
        return run_storage(args);
    // Help goes to stdout with exit 0, unlike usage errors.
    if (kind == "-h" || kind == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    return usage_error("unknown kind " + kind);
}
