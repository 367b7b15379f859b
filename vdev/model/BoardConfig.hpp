// The description of one virtual board: identity per mode, device data, storages and faults,
// parsed from a SPEC string (key=value,...) and an optional board file. vdev/README.md documents
// every key.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vdev {

enum class BoardMode {
    MaskRom,        // boot ROM, no loader yet: empty serial number, limited command set
    MaskRomLoaded,  // mask-ROM identity with a downloaded loader running: serial, full command set
    Loader,         // loader started from the storage: odd bcdUSB
    Msc,            // mass-storage firmware
    Camera,         // camera firmware (video-class interface)
    Off,            // powered off / off the bus
};
const char *board_mode_name(BoardMode mode);

enum class StorageKind { Emmc, Sd, Nand, Nor, SpiNand, Sata, Pcie };
const char *storage_kind_name(StorageKind kind);

struct StorageConfig {
    StorageKind kind = StorageKind::Emmc;
    uint64_t sizeBytes = 64ull << 20;  // per chip select for NAND
    std::string image;                 // backing file; empty: derived from the port and kind
    bool flashIdSet = false;
    std::array<uint8_t, 5> flashId{};
    uint32_t blockSectors = 0;  // 0: the kind's default
    uint8_t pageSectors = 0;
    uint8_t pageUsedSectors = 0;  // high nibble of the page-size byte when non-zero
    uint8_t eccBits = 0;
    uint8_t accessTime = 40;
    uint8_t lbaFactor = 1;    // 1, or 2..55 reported as 200 + factor
    uint8_t csMask = 0x01;
    uint32_t lbaStartBlock = 0;  // raw NAND: first block of the LBA view; 0: 64, or half the blocks of a small chip
    uint32_t flashInfoLength = 11;
    uint8_t erased = 0;         // what an erased sector reads; raw NAND and SPI NOR always 0xFF
    bool erasedSet = false;
    std::vector<std::pair<uint8_t, uint32_t>> badBlocks;  // (chip select, block)
    bool forgiving = false;     // the board's forgiving key, copied in by finish_board_config
};

enum class FaultKind {
    Fail,        // the n-th command of an opcode ends with the given status
    StaleCsw,    // count stale status wrappers (another tag) before the real one
    ShortCsw,    // a 7-byte status wrapper before the real one
    Stall,       // the bulk-IN pipe halts instead of answering
    Timeout,     // the device never answers (the host times out)
    Disconnect,  // the board drops off the bus in the middle of the command
    Busy,        // test-ready polls nth .. nth + count - 1 answer busy
    BusyOverrun, // the nth test-ready poll answers busy with a current above its total
    Stuck,       // test-ready polls nth .. nth + count - 1 answer busy with counters that never move
    BitFlip,     // reading back an LBA in [first, last] flips bit 0 of each sector's first byte
    RawBitFlip,  // the same for raw sector reads, by raw sector address
    CheckLost,   // a passed loader check is forgotten at every re-enumeration
    SlowReenum,  // re-enumeration takes count milliseconds
    ControlStall,  // the n-th vendor control request of a boot download stalls
};

struct FaultConfig {
    FaultKind kind = FaultKind::Fail;
    int opcode = -1;       // -1: any opcode
    uint32_t nth = 1;      // 1-based occurrence of the opcode
    uint32_t value = 1;    // status, count or milliseconds
    uint64_t first = 0, last = 0;
};

// timing=real: a real board's loader finishes its answer and shuts down before the chip leaves the bus,
// comes back after its boot ROM or loader has started, and starts a downloaded loader after it has set
// up its memory.
constexpr uint32_t kRealUnplugMs = 400;
constexpr uint32_t kRealReplugMs = 800;
constexpr uint32_t kRealBootStartMs = 600;

struct BoardConfig {
    std::string name;    // trace name; defaults to the port
    std::string port = "1-2";
    std::string usb3Port;  // empty: the same ports on the next bus
    BoardMode mode = BoardMode::Loader;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t mscVendorId;
    uint16_t mscProductId;
    uint16_t cameraProductId;
    std::string serial = "VB0001";
    std::string manufacturer = "Virtual Board";
    std::string product = "zentool virtual board";
    std::array<uint8_t, 8> capability{};
    bool capabilitySet = false;  // false: the default suits the first storage
    uint32_t capabilityLength = 8;  // bytes sent for the capability answer (zero-padded past 8)
    uint8_t bandExponent = 3;    // answer to the 0xF7 band query
    uint32_t userSectors = 0;    // answer to the 0xF9 user-area query; 0: the current storage's LBA size
    std::array<uint8_t, 16> chipInfo{};
    std::array<uint8_t, 32> otp{};
    std::vector<uint8_t> efuse;
    bool secure = false;
    std::vector<uint8_t> endpoints{0x81, 0x01};  // bulk endpoints of the download interface, in order
    bool kernelDriver = true;  // mass-storage / camera interface bound to a kernel driver at start
    bool nodeAccess = true;    // false: the device node cannot be opened by the caller
    BoardMode switchTo = BoardMode::Loader;  // what the mass-storage / camera switch comes back as
    bool bootCrc = true;       // the boot ROM checks entry CRCs (false: expects two zero bytes)
    bool loaderCheck = false;  // the loader waits for package check data
    bool lowFormat = true;     // the loader supports the 0xFD low-level format
    bool resetKeepsStorage = false;  // after a reset: true stays on the storage last switched to, false
                                     // comes back on the boot storage, as a real board does
    uint32_t formatSteps = 4;  // test-ready polls a low-level format takes
    std::string comLog = "virtual board communication log\n";
    std::string vendorSn;      // preset serial-number item of the vendor storage
    uint32_t unplugMs = 20;    // from the triggering command to leaving the bus
    uint32_t replugMs = 150;   // time off the bus
    uint32_t plugAtMs = 0;     // the board joins the bus this long after the start (0: at once)
    uint32_t swapAtMs = 0;     // the board is swapped for a blank one in mode `mode` this long after the start
    uint32_t writeMbps = 0;    // storage write speed in 10^6 bytes per second (0: unlimited)
    uint32_t bootStartMs = 300; // from the end of the last 472 entry to the loader start
    // Raw NAND takes raw sector writes onto sectors not erased since they were last written, ANDing
    // their bits in, instead of failing them as a real chip does.
    bool forgiving = false;
    std::vector<StorageConfig> storages;
    std::vector<FaultConfig> faults;

    BoardConfig();
};

// Parses a SPEC (comma-separated key=value; "file=PATH" reads a board file first). False with a
// message on any unknown key or bad value.
bool parse_board_spec(const std::string &spec, BoardConfig &config, std::string &error);
// Reads a board file (lines of key = value, "#" comments, "[storage]" opens a storage section).
bool parse_board_file(const std::string &path, BoardConfig &config, std::string &error);
// Fills defaults that depend on other keys (name, storage geometry, image paths). Call once after parsing.
bool finish_board_config(BoardConfig &config, std::string &error);

// Linux USB path "B-P[.P...]" to bus and ports; false when malformed (bus and ports 1..15, at most 7 ports).
bool parse_port_path(const std::string &text, uint8_t &bus, std::vector<uint8_t> &ports);
bool parse_size(const std::string &text, uint64_t &bytes);

}  // namespace vdev
