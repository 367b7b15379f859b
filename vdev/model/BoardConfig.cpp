/*
 * Reads a board description, either an INI-like board file or a comma-separated SPEC string, into
 * a BoardConfig with its list of StorageConfig entries. Each key=value pair goes through
 * apply_key, which sends storage keys to apply_storage_key and handles board keys itself, using
 * the small text parsers above it. parse_board_spec loads any file= board files first and then
 * applies its own keys on top. finish_board_config must run after parsing: it fills per-kind
 * defaults, checks that sizes, pages and blocks fit together, and picks a default image name for
 * each storage.
 */
#include "vdev/model/BoardConfig.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <strings.h>

#include "QXConstants.hpp"

namespace vdev {

namespace {

// Strips spaces, tabs, CR and LF from both ends; a string made only of these characters yields an
// empty string.
std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Accepts decimal, 0x-prefixed hex or 0-prefixed octal (strtoull base 0), so "0x10" and "16" both
// give 16 and "010" gives 8; value is left untouched on failure.
bool parse_u64(const std::string &text, uint64_t &value)
{
    // strtoull would negate a leading minus and return a huge value, so negative text is rejected
    // before parsing.
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // errno catches overflow, end at the start means no digits at all, and a non-NUL end means
    // trailing text such as "12k".
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    value = parsed;
    return true;
}

// Range-checks against max before narrowing, so the cast cannot truncate as long as max fits in T,
// e.g. cs_mask uses max 0x0F for a small field.
template <typename T>
bool parse_uint(const std::string &text, T &value, uint64_t max)
{
    uint64_t parsed = 0;
    if (!parse_u64(text, parsed) || parsed > max)
        return false;
    value = static_cast<T>(parsed);
    return true;
}

// Accepts "1"/"0" exactly and yes/on/true or no/off/false in any letter case; anything else fails
// and leaves value unchanged.
bool parse_bool(const std::string &text, bool &value)
{
    if (text == "1" || strcasecmp(text.c_str(), "yes") == 0 || strcasecmp(text.c_str(), "on") == 0 ||
        strcasecmp(text.c_str(), "true") == 0) {
        value = true;
        return true;
    }
    if (text == "0" || strcasecmp(text.c_str(), "no") == 0 || strcasecmp(text.c_str(), "off") == 0 ||
        strcasecmp(text.c_str(), "false") == 0) {
        value = false;
        return true;
    }
    return false;
}

// Hexadecimal bytes, separated by spaces or not ("2C DA 90", "2cda90").
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &bytes, size_t maxBytes)
{
    bytes.clear();
    // Holds the pending high nibble, or -1 when the next digit starts a new byte; colons and tabs
    // are skipped like spaces, so "2c:da" also parses.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t')
            continue;
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = nibble;
        } else {
            // Checked only when a byte is completed, so maxBytes full bytes are allowed and the
            // next complete byte fails.
            if (bytes.size() >= maxBytes)
                return false;
            bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // An odd digit count leaves a dangling nibble and fails; empty text succeeds with no bytes.
    return high < 0;
}

// Input shorter than N is zero-padded on the right, so "AB" into a 4-byte array gives AB 00 00 00;
// more than N bytes fails without touching out.
template <size_t N>
bool parse_hex_array(const std::string &text, std::array<uint8_t, N> &out)
{
    std::vector<uint8_t> bytes;
    if (!parse_hex_bytes(text, bytes, N))
        return false;
    // out is cleared only after a successful parse, so a bad value keeps the previous array
    // contents.
    out.fill(0);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// Case-insensitive; Off has a name in board_mode_name but no entry in this table, so it cannot be
// chosen from text.
bool parse_mode(const std::string &text, BoardMode &mode)
{
    static const struct {
        const char *name;
        BoardMode mode;
    } kModes[] = {{"maskrom", BoardMode::MaskRom}, {"maskrom-loaded", BoardMode::MaskRomLoaded},
                  {"loader", BoardMode::Loader},   {"msc", BoardMode::Msc},
                  {"camera", BoardMode::Camera}};
    for (const auto &entry : kModes)
        if (strcasecmp(text.c_str(), entry.name) == 0) {
            mode = entry.mode;
            return true;
        }
    return false;
}

// Case-insensitive match of the storage kind name; the table holds the same seven kinds that
// storage_kind_name prints.
bool parse_kind(const std::string &text, StorageKind &kind)
{
    static const struct {
        const char *name;
        StorageKind kind;
    } kKinds[] = {{"emmc", StorageKind::Emmc}, {"sd", StorageKind::Sd},       {"nand", StorageKind::Nand},
                  {"nor", StorageKind::Nor},   {"spinand", StorageKind::SpiNand}, {"sata", StorageKind::Sata},
                  {"pcie", StorageKind::Pcie}};
    for (const auto &entry : kKinds)
        if (strcasecmp(text.c_str(), entry.name) == 0) {
            kind = entry.kind;
            return true;
        }
    return false;
}

// Fault syntax: KIND[:ARG...] (see the README).
bool parse_fault(const std::string &text, FaultConfig &fault)
{
    // Splits on every colon, keeping empty fields, so "fail::2" gives three parts and the empty
    // second one then fails to parse.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    // Safe to index because the loop always pushes at least one part, even for empty text.
    const std::string &kind = parts[0];
    // Shared form KIND:OPCODE[:NTH[:VALUE]]; OPCODE is 0..255 or "*" (stored as -1), NTH must be
    // at least 1, and VALUE falls back to defaultValue. Example: "fail:0x28:2:5" gives opcode
    // 0x28, nth 2, value 5.
    auto opcode_args = [&](FaultKind k, uint32_t defaultValue) {
        fault.kind = k;
        fault.value = defaultValue;
        if (parts.size() < 2 || parts.size() > 4)
            return false;
        if (parts[1] == "*")
            fault.opcode = -1;
        else if (!parse_uint(parts[1], fault.opcode, 0xFF))
            return false;
        // When NTH is omitted, fault.nth keeps whatever the FaultConfig default is.
        if (parts.size() >= 3 && (!parse_uint(parts[2], fault.nth, 0xFFFFFFFF) || fault.nth == 0))
            return false;
        if (parts.size() == 4 && !parse_uint(parts[3], fault.value, 0xFFFFFFFF))
            return false;
        return true;
    };
    // Each kind adds its own bound on VALUE after the shared parse, e.g. fail takes at most 0xFF
    // and stale/short at most 4096.
    if (kind == "fail")
        return opcode_args(FaultKind::Fail, 1) && fault.value <= 0xFF;
    if (kind == "stale")
        return opcode_args(FaultKind::StaleCsw, 1) && fault.value <= 4096;
    if (kind == "short")
        return opcode_args(FaultKind::ShortCsw, 1) && fault.value <= 4096;
    if (kind == "stall")
        return opcode_args(FaultKind::Stall, 0);
    if (kind == "timeout")
        return opcode_args(FaultKind::Timeout, 0);
    if (kind == "disconnect")
        return opcode_args(FaultKind::Disconnect, 0);
    // The comma expression sets the kind before the part-count test; COUNT goes into value and the
    // optional FROM into nth, which must be at least 1.
    if (kind == "busy")  // busy:COUNT[:FROM]
        return (fault.kind = FaultKind::Busy, parts.size() == 2 || parts.size() == 3) &&
               parse_uint(parts[1], fault.value, 100000000) &&
               (parts.size() == 2 || (parse_uint(parts[2], fault.nth, 100000000) && fault.nth > 0));
    if (kind == "stuck")  // stuck:COUNT[:FROM]
        return (fault.kind = FaultKind::Stuck, parts.size() == 2 || parts.size() == 3) &&
               parse_uint(parts[1], fault.value, 100000000) &&
               (parts.size() == 2 || (parse_uint(parts[2], fault.nth, 100000000) && fault.nth > 0));
    // slow takes exactly one argument, stored in value.
    if (kind == "slow") {
        fault.kind = FaultKind::SlowReenum;
        return parts.size() == 2 && parse_uint(parts[1], fault.value, 100000000);
    }
    if (kind == "busy-overrun") {
        fault.kind = FaultKind::BusyOverrun;
        return parts.size() == 2 && parse_uint(parts[1], fault.nth, 100000000) && fault.nth > 0;
    }
    if (kind == "check-lost") {
        fault.kind = FaultKind::CheckLost;
        return parts.size() == 1;
    }
    if (kind == "ctrl-stall") {
        fault.kind = FaultKind::ControlStall;
        return parts.size() == 2 && parse_uint(parts[1], fault.nth, 0xFFFFFFFF) && fault.nth > 0;
    }
    // Takes a single number or an inclusive range FIRST-LAST with FIRST <= LAST; a single number
    // sets both ends, so "flip:100" covers just 100.
    if (kind == "flip" || kind == "raw-flip") {
        fault.kind = kind == "flip" ? FaultKind::BitFlip : FaultKind::RawBitFlip;
        if (parts.size() != 2)
            return false;
        size_t dash = parts[1].find('-');
        if (dash == std::string::npos)
            return parse_u64(parts[1], fault.first) && (fault.last = fault.first, true);
        return parse_u64(parts[1].substr(0, dash), fault.first) && parse_u64(parts[1].substr(dash + 1), fault.last) &&
               fault.first <= fault.last;
    }
    return false;
}

// Items are split on spaces or semicolons, each either BLOCK or CS:BLOCK with CS 0..3 and BLOCK up
// to 0xFFFFFFF; a missing CS means 0. Example: "1:20 7;" gives (1,20) and (0,7).
bool parse_bad_blocks(const std::string &text, std::vector<std::pair<uint8_t, uint32_t>> &blocks)
{
    blocks.clear();
    size_t start = 0;
    // Runs one more time when start equals the size, so trailing separators just produce an empty
    // item that is skipped.
    while (start <= text.size()) {
        size_t sep = text.find_first_of(" ;", start);
        std::string item = trim(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (!item.empty()) {
            uint8_t cs = 0;
            uint32_t block = 0;
            size_t colon = item.find(':');
            if (colon != std::string::npos) {
                if (!parse_uint(item.substr(0, colon), cs, 3) || !parse_uint(item.substr(colon + 1), block, 0xFFFFFFF))
                    return false;
            } else if (!parse_uint(item, block, 0xFFFFFFF)) {
                return false;
            }
            blocks.emplace_back(cs, block);
        }
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    return true;
}

// Returns the last storage section, creating one if there are none, so storage keys seen before
// any [storage] line still have a target.
StorageConfig &current_storage(BoardConfig &config)
{
    if (config.storages.empty())
        config.storages.emplace_back();
    return config.storages.back();
}

// known reports whether the key belongs to storage at all, which lets apply_key fall through to
// board keys when it is false.
bool apply_storage_key(StorageConfig &storage, const std::string &key, const std::string &value, bool &known)
{
    known = true;
    if (key == "storage" || key == "type")
        return parse_kind(value, storage.kind);
    // Size must be at least 512 KiB, a whole number of 512-byte sectors, and its sector count must
    // fit in 32 bits.
    if (key == "size")
        return parse_size(value, storage.sizeBytes) && storage.sizeBytes >= 512 * 1024 &&
               storage.sizeBytes % 512 == 0 && storage.sizeBytes / 512 <= 0xFFFFFFFFull;
    if (key == "image") {
        storage.image = value;
        return !value.empty();
    }
    if (key == "flash_id") {
        storage.flashIdSet = true;
        return parse_hex_array(value, storage.flashId);
    }
    if (key == "block_sectors")
        return parse_uint(value, storage.blockSectors, 0xFFFF) && storage.blockSectors > 0;
    if (key == "page_sectors")
        return parse_uint(value, storage.pageSectors, 15) && storage.pageSectors > 0;
    if (key == "page_used")
        return parse_uint(value, storage.pageUsedSectors, 15);
    if (key == "ecc_bits")
        return parse_uint(value, storage.eccBits, 0xFF);
    if (key == "access_time")
        return parse_uint(value, storage.accessTime, 0xFF);
    if (key == "lba_factor")
        return parse_uint(value, storage.lbaFactor, 55) && storage.lbaFactor > 0;
    // Bit 0 must be set, so chip select 0 is always in the mask.
    if (key == "cs_mask")
        return parse_uint(value, storage.csMask, 0x0F) && (storage.csMask & 1);
    if (key == "lba_start_block")
        return parse_uint(value, storage.lbaStartBlock, 0xFFFFFF);
    if (key == "flash_info_len")
        return parse_uint(value, storage.flashInfoLength, 512) && storage.flashInfoLength >= 11;
    if (key == "bad_blocks")
        return parse_bad_blocks(value, storage.badBlocks);
    if (key == "erased") {
        storage.erasedSet = true;
        // Only 0 and 0xFF are accepted; finish_board_config later forces 0xFF for flash kinds.
        return parse_uint(value, storage.erased, 0xFF) && (storage.erased == 0 || storage.erased == 0xFF);
    }
    known = false;
    return false;
}

// Lists the same keys that apply_storage_key handles, so a storage key outside a [storage] section
// is still routed to a storage.
bool is_storage_key(const std::string &key)
{
    static const char *const kKeys[] = {"storage",  "type",        "size",          "image",           "flash_id",
                                        "block_sectors", "page_sectors", "page_used", "ecc_bits",    "access_time",
                                        "lba_factor", "cs_mask",    "lba_start_block", "flash_info_len", "bad_blocks",
                                        "erased"};
    for (const char *k : kKeys)
        if (key == k)
            return true;
    return false;
}

// Storage keys go to the storage section being read (board file) or to the first storage (SPEC).
bool apply_key(BoardConfig &config, const std::string &key, const std::string &value, bool inStorage,
               std::string &error, bool firstStorage = false)
{
    bool known = false;
    bool ok = false;
    // Storage keys are tried first; a key that apply_storage_key does not know falls through to
    // the board keys below even inside a storage section.
    if (inStorage || is_storage_key(key)) {
        if (config.storages.empty())
            config.storages.emplace_back();
        // firstStorage is used by the SPEC path so that its storage keys land on the first storage
        // rather than the last one read from a board file.
        StorageConfig &target = firstStorage ? config.storages.front() : current_storage(config);
        ok = apply_storage_key(target, key, value, known);
    }
    if (!known) {
        known = true;
        if (key == "name") {
            config.name = value;
            ok = !value.empty() && value.find(' ') == std::string::npos;
        } else if (key == "port") {
            uint8_t bus;
            std::vector<uint8_t> ports;
            // The text is stored as given; parse_port_path only validates it, and the bus and port
            // list it fills are discarded here.
            config.port = value;
            ok = parse_port_path(value, bus, ports);
        } else if (key == "usb3_port") {
            uint8_t bus;
            std::vector<uint8_t> ports;
            config.usb3Port = value;
            ok = parse_port_path(value, bus, ports);
        } else if (key == "mode") {
            ok = parse_mode(value, config.mode);
        } else if (key == "switch_to") {
            // Only Loader and MaskRom are valid targets for switch_to.
            ok = parse_mode(value, config.switchTo) &&
                 (config.switchTo == BoardMode::Loader || config.switchTo == BoardMode::MaskRom);
        } else if (key == "vid") {
            ok = parse_uint(value, config.vendorId, 0xFFFF);
        } else if (key == "pid") {
            ok = parse_uint(value, config.productId, 0xFFFF);
        } else if (key == "msc_vid") {
            ok = parse_uint(value, config.mscVendorId, 0xFFFF);
        } else if (key == "msc_pid") {
            ok = parse_uint(value, config.mscProductId, 0xFFFF);
        } else if (key == "camera_pid") {
            ok = parse_uint(value, config.cameraProductId, 0xFFFF);
        } else if (key == "serial") {
            config.serial = value;
            ok = value.size() <= 59;
        } else if (key == "manufacturer") {
            config.manufacturer = value;
            ok = value.size() <= 126;
        } else if (key == "product") {
            config.product = value;
            ok = value.size() <= 126;
        } else if (key == "capability") {
            ok = parse_hex_array(value, config.capability);
            config.capabilitySet = true;
        } else if (key == "capability_len") {
            ok = parse_uint(value, config.capabilityLength, 64) && config.capabilityLength > 0;
        } else if (key == "band") {
            ok = parse_uint(value, config.bandExponent, 15);
        } else if (key == "user_sectors") {
            ok = parse_uint(value, config.userSectors, 0xFFFFFFFE);
        } else if (key == "chip_info") {
            ok = parse_hex_array(value, config.chipInfo);
        } else if (key == "otp") {
            ok = parse_hex_array(value, config.otp);
        } else if (key == "efuse") {
            // Replaces the whole efuse contents with up to 4096 bytes; a later efuse_size key then
            // pads with zeros or truncates, so the order of the two keys matters.
            ok = parse_hex_bytes(value, config.efuse, 4096);
        } else if (key == "efuse_size") {
            uint32_t size = 0;
            ok = parse_uint(value, size, 4096);
            if (ok)
                config.efuse.resize(size, 0);
        } else if (key == "secure") {
            ok = parse_bool(value, config.secure);
        } else if (key == "endpoints") {
            // One to eight endpoint bytes, each with a nonzero endpoint number and bits 4-6 clear,
            // so 0x81 and 0x01 pass while 0x80 and 0x11 fail.
            ok = parse_hex_bytes(value, config.endpoints, 8) && !config.endpoints.empty();
            for (uint8_t ep : config.endpoints)
                ok = ok && (ep & 0x0F) != 0 && (ep & 0x70) == 0;
        } else if (key == "kernel_driver") {
            ok = parse_bool(value, config.kernelDriver);
        } else if (key == "node_access") {
            ok = parse_bool(value, config.nodeAccess);
        } else if (key == "boot_crc") {
            // Any value other than "check" clears bootCrc, while ok still reports whether the word
            // was valid.
            ok = value == "check" || value == "none";
            config.bootCrc = value == "check";
        } else if (key == "reset_storage") {
            // "last" sets resetKeepsStorage; "boot" clears it.
            ok = value == "boot" || value == "last";
            config.resetKeepsStorage = value == "last";
        } else if (key == "loader_check") {
            ok = parse_bool(value, config.loaderCheck);
        } else if (key == "lowformat") {
            ok = parse_bool(value, config.lowFormat);
        } else if (key == "format_steps") {
            ok = parse_uint(value, config.formatSteps, 0xFFFF) && config.formatSteps > 0;
        } else if (key == "comlog") {
            config.comLog = value;
            ok = value.size() <= 65536 - 8;
        } else if (key == "vendor_sn") {
            config.vendorSn = value;
            ok = value.size() <= 4096;
        } else if (key == "unplug_ms") {
            ok = parse_uint(value, config.unplugMs, 600000);
        } else if (key == "plug_at_ms") {
            ok = parse_uint(value, config.plugAtMs, 3600000);
        } else if (key == "swap_at_ms") {
            ok = parse_uint(value, config.swapAtMs, 3600000) && config.swapAtMs > 0;
        } else if (key == "write_mbps") {
            ok = parse_uint(value, config.writeMbps, 1000000) && config.writeMbps > 0;
        } else if (key == "replug_ms") {
            ok = parse_uint(value, config.replugMs, 600000);
        } else if (key == "boot_start_ms") {
            ok = parse_uint(value, config.bootStartMs, 600000);
        } else if (key == "timing") {
            // The three bus times at once: the quick defaults, or what a real board takes.
            ok = value == "fast" || value == "real";
            // Fast mode uses 20, 150 and 300 ms for unplug, replug and boot start; real mode uses
            // the kReal constants.
            const bool real = value == "real";
            config.unplugMs = real ? kRealUnplugMs : 20;
            config.replugMs = real ? kRealReplugMs : 150;
            config.bootStartMs = real ? kRealBootStartMs : 300;
        } else if (key == "forgiving") {
            ok = parse_bool(value, config.forgiving);
        } else if (key == "fault") {
            FaultConfig fault;
            ok = parse_fault(value, fault);
            if (ok)
                config.faults.push_back(fault);
        } else {
            known = false;
        }
    }
    // An unknown key is reported before a bad value, so a misspelled key never shows up as a value
    // error.
    if (!known) {
        error = "unknown key '" + key + "'";
        return false;
    }
    if (!ok) {
        error = "bad value for " + key + ": '" + value + "'";
        return false;
    }
    return true;
}

}  // namespace

// Maps each mode to the name parse_mode accepts, plus "off"; "?" covers values outside the enum.
const char *board_mode_name(BoardMode mode)
{
    switch (mode) {
    case BoardMode::MaskRom: return "maskrom";
    case BoardMode::MaskRomLoaded: return "maskrom-loaded";
    case BoardMode::Loader: return "loader";
    case BoardMode::Msc: return "msc";
    case BoardMode::Camera: return "camera";
    case BoardMode::Off: return "off";
    }
    return "?";
}

// Gives the same names parse_kind accepts; also used to build default image names and error texts.
const char *storage_kind_name(StorageKind kind)
{
    switch (kind) {
    case StorageKind::Emmc: return "emmc";
    case StorageKind::Sd: return "sd";
    case StorageKind::Nand: return "nand";
    case StorageKind::Nor: return "nor";
    case StorageKind::SpiNand: return "spinand";
    case StorageKind::Sata: return "sata";
    case StorageKind::Pcie: return "pcie";
    }
    return "?";
}

// USB IDs default to the first rows of the download and MSC ID tables, and the camera product ID
// to its own constant.
BoardConfig::BoardConfig()
    : vendorId(QX_DOWNLOAD_ID_ROWS[0].vendorId),
      productId(QX_DOWNLOAD_ID_ROWS[0].productId),
      mscVendorId(QX_MSC_ID_ROWS[0].vendorId),
      mscProductId(QX_MSC_ID_ROWS[0].productId),
      cameraProductId(QX_CAMERA_PRODUCT_ID)
{
    // Direct LBA, vendor storage, read LBA, com log; switch storage, OTP read and USB 3.
    capability = {0x1B, 0x1A, 0, 0, 0, 0, 0, 0};
    // Chip code in the first four bytes, little-endian: the chip type of the board's ID row.
    uint32_t chip = QX_DOWNLOAD_ID_ROWS[0].deviceType;
    // Lays the 32-bit chip code out in little-endian order, lowest byte first.
    chipInfo = {static_cast<uint8_t>(chip), static_cast<uint8_t>(chip >> 8), static_cast<uint8_t>(chip >> 16),
                static_cast<uint8_t>(chip >> 24), 'V', 'B', '-', '2', '0', '2', '6', 0, 0, 0, 0, 0};
    otp = {'Q', 'X', 0, 0, 0, 0, 0, 0, 0x20, 0x26, 0x00, 0x01, 'L', 'O', 'T', '0', '0', '0', '1'};
    // Efuse defaults to 512 zero bytes, with the first 16 set to 0xA0 through 0xAF.
    efuse.assign(512, 0);
    for (size_t i = 0; i < 16; ++i)
        efuse[i] = static_cast<uint8_t>(0xA0 + i);
}

// Format BUS-PORT[.PORT...], bus 1..15 and each port 1..15, at most seven ports; "1-2.3" gives bus
// 1 and ports {2, 3}.
bool parse_port_path(const std::string &text, uint8_t &bus, std::vector<uint8_t> &ports)
{
    ports.clear();
    size_t dash = text.find('-');
    // A missing dash or bus 0 fails at once; an empty port field such as "1-" or "1-2." fails in
    // parse_u64.
    if (dash == std::string::npos || !parse_uint(text.substr(0, dash), bus, 15) || bus == 0)
        return false;
    size_t start = dash + 1;
    while (true) {
        size_t dot = text.find('.', start);
        uint8_t port = 0;
        if (!parse_uint(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), port, 15) ||
            port == 0)
            return false;
        ports.push_back(port);
        // Checked after each push, so an eighth port fails the path.
        if (ports.size() > 7)
            return false;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Digits only: strtoull would also take "0x..." and signs.
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

// An optional K/M/G/T suffix in either case multiplies by a power of 1024; "4M" gives 4 * 2^20 =
// 4194304 bytes, and a bare number is taken as bytes.
bool parse_size(const std::string &text, uint64_t &bytes)
{
    if (text.empty())
        return false;
    uint64_t unit = 1;
    std::string number = text;
    char last = text.back();
    if (last == 'K' || last == 'k')
        unit = 1ull << 10;
    else if (last == 'M' || last == 'm')
        unit = 1ull << 20;
    else if (last == 'G' || last == 'g')
        unit = 1ull << 30;
    else if (last == 'T' || last == 't')
        unit = 1ull << 40;
    if (unit != 1)
        number.pop_back();
    uint64_t value = 0;
    // Rejects a product that would overflow 64 bits, e.g. "20000000T".
    if (!parse_u64(number, value) || value > (UINT64_MAX / unit))
        return false;
    bytes = value * unit;
    return true;
}

// Lines are trimmed, blank lines and # comments skipped, and section headers switch where keys go;
// any other line must be key = value, and the first bad line stops parsing with path:line in the
// error.
bool parse_board_file(const std::string &path, BoardConfig &config, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open board file " + path;
        return false;
    }
    std::string line;
    // Starts in the board section, so keys before any header are board keys.
    bool inStorage = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Each [storage] header appends a new storage, so later storage keys fill that one until
        // the next header.
        if (text == "[storage]") {
            config.storages.emplace_back();
            inStorage = true;
            continue;
        }
        // Returns to board keys, but a storage key after [board] still goes to the last storage.
        if (text == "[board]") {
            inStorage = false;
            continue;
        }
        // Splits at the first '=', so the value may itself contain '=' characters.
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        std::string key = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        if (!apply_key(config, key, value, inStorage, error)) {
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

// Splits the SPEC on commas into key=value pairs, skipping empty items; a pair without '=' or with
// an empty key fails, while an empty value is passed on to apply_key to judge.
bool parse_board_spec(const std::string &spec, BoardConfig &config, std::string &error)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0) {
                error = "expected key=value, got '" + item + "'";
                return false;
            }
            pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The board file is the base; the other keys of the SPEC refine it.
    for (const auto &pair : pairs)
        if (pair.first == "file" && !parse_board_file(pair.second, config, error))
            return false;
    // All file= entries are loaded first, in order, whatever their position, and the other keys
    // then override them.
    for (const auto &pair : pairs) {
        if (pair.first == "file")
            continue;
        // inStorage is false and firstStorage true, so storage keys from the SPEC change the first
        // storage.
        if (!apply_key(config, pair.first, pair.second, false, error, true))
            return false;
    }
    return true;
}

// Call once, after every board file and SPEC key has been applied; it both fills defaults and
// rejects inconsistent storages.
bool finish_board_config(BoardConfig &config, std::string &error)
{
    // With no name the port text is used, which also shapes the default image names below.
    if (config.name.empty())
        config.name = config.port;
    if (config.storages.empty())
        config.storages.emplace_back();
    // Raw NAND is addressed by blocks and pages, not directly by LBA.
    if (!config.capabilitySet && (config.storages.front().kind == StorageKind::Nand ||
                                  config.storages.front().kind == StorageKind::SpiNand))
        config.capability[0] &= static_cast<uint8_t>(~0x01);
    if (config.storages.size() > 8) {
        error = "at most 8 storages per board";
        return false;
    }
    for (size_t i = 0; i < config.storages.size(); ++i) {
        StorageConfig &s = config.storages[i];
        bool nandLike = s.kind == StorageKind::Nand || s.kind == StorageKind::SpiNand;
        // Defaults by kind: NAND and SPI NAND use 256-sector blocks with 4-sector pages, NOR uses
        // 128 and 1, and all others use 1024 and 4.
        if (s.blockSectors == 0)
            s.blockSectors = nandLike ? 256 : s.kind == StorageKind::Nor ? 128 : 1024;
        if (s.pageSectors == 0)
            s.pageSectors = nandLike ? 4 : s.kind == StorageKind::Nor ? 1 : 4;
        if (!s.flashIdSet) {
            switch (s.kind) {
            case StorageKind::Emmc:
            case StorageKind::Sd: s.flashId = {'E', 'M', 'M', 'C', ' '}; break;
            case StorageKind::Nor: s.flashId = {'N', 'O', 'R', ' ', ' '}; break;
            case StorageKind::Nand: s.flashId = {0x2C, 0xDA, 0x90, 0x95, 0x06}; break;
            case StorageKind::SpiNand: s.flashId = {0xC8, 0xD1, 0x48, 0x00, 0x00}; break;
            case StorageKind::Sata: s.flashId = {'S', 'A', 'T', 'A', ' '}; break;
            case StorageKind::Pcie: s.flashId = {'P', 'C', 'I', 'E', ' '}; break;
            }
        }
        if (s.eccBits == 0 && nandLike)
            s.eccBits = 16;
        // Block size in bytes is blockSectors * 512, e.g. 1024 sectors is 512 KiB, so a 1536K
        // storage fits and a 1000K one fails.
        if (s.sizeBytes % (uint64_t(s.blockSectors) * 512) != 0) {
            error = std::string("storage size must be a whole number of ") + std::to_string(s.blockSectors) +
                    "-sector blocks";
            return false;
        }
        // Example: block_sectors 256 with page_sectors 3 fails because 256 % 3 is nonzero.
        if (s.pageSectors > s.blockSectors || s.blockSectors % s.pageSectors != 0) {
            error = "page_sectors must divide block_sectors";
            return false;
        }
        bool flash = nandLike || s.kind == StorageKind::Nor;
        if (flash && s.erasedSet && s.erased != 0xFF) {
            error = std::string(storage_kind_name(s.kind)) + " storage erases to 0xff";
            return false;
        }
        // Flash kinds always erase to 0xFF, and a contrary explicit erased value has already
        // failed above.
        if (flash)
            s.erased = 0xFF;
        // Erased flash is stored as 0xFF, not as holes: keep such files to a sensible size.
        if (s.erased == 0xFF && s.sizeBytes > (8ull << 30)) {
            error = std::string(storage_kind_name(s.kind)) + " storage is limited to 8G" +
                    (flash ? "" : " when it erases to 0xff");
            return false;
        }
        // Whole blocks in the storage; size was checked above to divide evenly.
        uint64_t blocks = s.sizeBytes / (uint64_t(s.blockSectors) * 512);
        // Default LBA start for NAND kinds is block 64, or half the blocks on small parts: 1G with
        // 256-sector blocks is 8192 blocks and gives 64, while 8M gives 64 blocks and so 32.
        if (nandLike && s.lbaStartBlock == 0)
            s.lbaStartBlock = blocks >= 128 ? 64 : static_cast<uint32_t>(blocks / 2);
        if (nandLike && uint64_t(s.lbaStartBlock) * s.blockSectors * 512 >= s.sizeBytes) {
            error = "lba_start_block leaves no LBA area";
            return false;
        }
        // Each storage carries its own copy of the board-wide forgiving flag.
        s.forgiving = config.forgiving;
        // Default name is vdev-NAME-INDEX-KIND.img, e.g. vdev-b1-0-emmc.img for the first eMMC
        // storage of board b1.
        if (s.image.empty())
            s.image = "vdev-" + config.name + "-" + std::to_string(i) + "-" + storage_kind_name(s.kind) + ".img";
        // Each bad block's chip select (0..3) must be a bit set in cs_mask, so 1:20 needs bit 1
        // set.
        for (const auto &bad : s.badBlocks)
            if (!(s.csMask & (1u << bad.first))) {
                error = "bad block on a chip select outside cs_mask";
                return false;
            }
    }
    return true;
}

}  // namespace vdev
