// One virtual board: its USB identity in every mode, its descriptors, and the behaviour of its
// boot ROM, its loader and its mass-storage / camera firmware over the storage models. No USB
// stack is involved: adapters (in-process, umockdev) turn host calls into the transfer calls below.
//
// Choices the host-side protocol leaves to the device, made here:
//  - Identity: mask ROM and loader share vendor/product ID; bcdUSB 0x0200 in mask ROM, 0x0201 in
//    loader mode (0x0300 / 0x0301 after the switch to USB 3, which also moves the board to its
//    super-speed port and makes the text of the switch command its serial number). The boot ROM
//    reports no serial-number string; a running loader reports the board's serial.
//  - Boot ROM: vendor requests 0x40/0x0C, index 0x471 or 0x472, chunks of at most 4096 bytes; a
//    chunk shorter than 4096 ends an entry, and a 1-byte chunk after whole chunks is the terminator
//    (not part of the entry). The last two bytes of an entry are its CRC-16/CCITT-FALSE, high byte
//    first (two zero bytes with boot_crc=none). A bad CRC stalls the chunk that ends the entry and
//    drops the entry. bootStartMs after the last good 472 entry (unless another 472 chunk comes) the loader
//    starts: the board re-enumerates as mask ROM with a serial number and the full command set.
//    Before that only test-ready (sub-code 0), capability, chip info and efuse are answered; every
//    other command fails (status 1).
//  - Refusals: a command wrapper that is not 31 bytes with the "USBC" signature halts both bulk
//    pipes (cleared by CLEAR_FEATURE(ENDPOINT_HALT)). A wrapper whose direction flag, command-block
//    length or transfer length does not fit its opcode, a command outside the current mode, a bad
//    argument or a storage error ends with status 1; a refused data-in command still sends its
//    data stage (zero bytes) when the wrapper's length fits the command, else only the status.
//    More data-out than announced stalls the OUT pipe. Halts last until the host clears them (closing
//    and opening the device again does not). A command still waiting for its data-out stage takes
//    the next wrapper as data, until a clear-halt of the OUT pipe drops it.
//  - Test-ready sub-codes: 0 is ready (status 0) or busy (status 1; residue bytes 8-9 total and
//    10-11 current, big-endian); 0xFD starts a low-level format that takes format_steps polls
//    (busy with progress, then every storage but its IDBlock area is erased) under a running
//    loader (from storage or downloaded), or answers ready when unsupported; 0xF7
//    answers status 0 with the band exponent as "current"; 0xF9 answers status 0 with the
//    user-area size in sectors as one big-endian u32 in residue bytes 8-11 (total = high half,
//    current = low half). Other sub-codes fail. A loader with loader_check waits (busy, total 0)
//    until a check block is written to LBA 0xFFFFF000; any block whose first 256 bytes are not
//    all zero is accepted, and reading LBA 0xFFFFF000 then returns those 256 bytes twice.
//  - Reset sub-codes: 0, 4, 5 boot from storage: the boot ROM tries the storages in order and each
//    one's IDBlock copies in turn (BootCopy.hpp) and runs the loader of the first good copy (loader
//    mode), else stays in mask ROM; 1 sets the reset flag (no re-enumeration); 2 powers off (the
//    board leaves the bus for good); 3 mask ROM; 6 loader mode. Others fail. After a reset the board
//    is back on its boot storage: the one it booted from, else the first one (reset_storage=last
//    keeps the storage last switched to).
//  - Capability: bit 0 (direct LBA) follows the storage in use.
//  - Vendor storage: LBA 0xFFF00000 + n is item n, exchanged whole; a read of an item never
//    written fails. Storage list: the current storage's code. Switch storage: the index of the
//    storage table (0 FLASH, 1 EMMC, 2 SD, 3 SD1, 8 SPINAND, 9 SPINOR).
//  - Run SDRAM: needs the "RSPM" block in RAM; then the board leaves the bus to boot its system.
//  - Mass-storage mode: only the switch command (0xFF, 0xE0, FF FF FF FE) is served; camera mode:
//    only the class request 0x21/0x01/0x0100/0x0600 with FF FF FF FF. Both come back as switch_to.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vdev/model/BoardConfig.hpp"
#include "vdev/model/BootCopy.hpp"
#include "vdev/model/Storage.hpp"
#include "vdev/model/Trace.hpp"

namespace vdev {

enum class XferStatus {
    Ok,
    Stall,     // endpoint halted / request refused
    Nak,       // nothing to send now: the host waits until its timeout
    NoDevice,  // the board is off the bus
    Busy,      // the interface is bound to a kernel driver
    Invalid,   // no such endpoint or malformed request
};

struct XferResult {
    XferStatus status = XferStatus::Ok;
    size_t length = 0;
};

struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

enum class BusSpeed { Low = 1, Full = 2, High = 3, Super = 4 };  // libusb's numbering

class Board {
public:
    // Milliseconds, monotonic; with a fraction where the clock has one (write_mbps times writes finer).
    using Clock = std::function<double()>;

    static std::unique_ptr<Board> create(const BoardConfig &config, Trace *trace, Clock clock, std::string &error);

    const std::string &name() const { return m_config.name; }
    const BoardConfig &config() const { return m_config; }

    // Applies the re-enumerations that are due; true when the board left or joined the bus.
    bool advance();
    // Time of the next scheduled change (a re-enumeration, or the end of a write still under way), or -1.
    int64_t nextEventMs() const;

    bool attached() const { return m_attached; }
    BoardMode mode() const { return m_mode; }
    uint32_t generation() const { return m_generation; }  // changes at every attach
    uint8_t bus() const;
    std::vector<uint8_t> ports() const;
    std::string portPath() const;
    uint16_t vendorId() const;
    uint16_t productId() const;
    uint16_t bcdUsb() const;
    BusSpeed speed() const { return m_superSpeed ? BusSpeed::Super : BusSpeed::High; }
    std::string serial() const;  // empty when the mode reports no serial string

    std::vector<uint8_t> deviceDescriptor() const;
    std::vector<uint8_t> configDescriptor() const;
    // A string descriptor (index 0: language IDs); false when there is none.
    bool stringDescriptor(uint8_t index, std::vector<uint8_t> &out) const;

    bool kernelDriverActive(int interfaceNumber) const;
    bool detachKernelDriver(int interfaceNumber);
    bool hasInterface(int interfaceNumber) const { return interfaceNumber == 0; }

    // data holds setup.length bytes (OUT: what the host sends; IN: filled).
    XferResult control(const SetupPacket &setup, uint8_t *data);
    XferResult bulkOut(uint8_t endpoint, const uint8_t *data, size_t length);
    XferResult bulkIn(uint8_t endpoint, uint8_t *data, size_t length);
    // Would a bulk-IN transfer complete now (data, a halt or a disconnect)?
    bool bulkInReady(uint8_t endpoint) const;
    void clearHalt(uint8_t endpoint);
    // USB port reset by the host: the board stays, its pipes start over.
    void portReset();

    size_t storageCount() const { return m_storages.size(); }
    Storage &storage(size_t index) { return *m_storages[index]; }
    size_t currentStorage() const { return m_current; }

private:
    struct Cbw {
        uint32_t tag = 0;
        uint32_t dataLength = 0;
        uint8_t flags = 0;
        uint8_t lun = 0;
        uint8_t cbLength = 0;
        std::array<uint8_t, 16> cb{};
    };
    struct Response {
        uint8_t status = 0;
        uint32_t residue = 0;
        std::vector<uint8_t> data;
        bool dataSent = true;  // false: a refusal that skips the data stage
        std::string note;
    };
    struct Event {
        int64_t at;
        bool attach;
        BoardMode mode;
        bool superSpeed;
        int storage = -1;  // the storage current after the attach; -1 keeps it
    };
    struct BootSource {
        size_t storage = 0;
        CopyPlace place;
    };

    Board(const BoardConfig &config, Trace *trace, Clock clock);
    void trace(const std::string &text) const;
    int64_t nowMs() const;
    // A write still under way: its answer waits (write_mbps).
    bool writing() const;
    void attachNow(BoardMode mode, bool superSpeed);
    void detachNow(const char *why);
    void swapNow(int64_t now);
    void scheduleReenumeration(BoardMode mode, bool superSpeed, uint32_t unplugMs, int storage = -1);
    void resetPipes();

    bool downloadInterface() const;
    uint8_t bulkInEndpoint() const;
    uint8_t bulkOutEndpoint() const;

    void receiveCbw(const uint8_t *data, size_t length);
    void finishCommand();
    Response execute(const Cbw &cbw, const std::vector<uint8_t> &out);
    Response executeMsc(const Cbw &cbw);
    Response executeTestReady(const Cbw &cbw);
    Response executeReadLba(const Cbw &cbw, uint64_t lba, uint32_t count);
    Response executeWriteLba(const Cbw &cbw, uint64_t lba, uint32_t count, const std::vector<uint8_t> &out);
    Response executeEfuse(const Cbw &cbw, const std::vector<uint8_t> &out);
    Response executeReset(uint8_t subCode);
    std::optional<BootSource> bootSource() const;
    void scheduleReset(BoardMode mode, const std::optional<BootSource> &source);
    bool fireFault(FaultKind kind, uint8_t opcode, uint32_t count, uint32_t &value) const;
    bool hasFault(FaultKind kind) const;
    std::array<uint8_t, 8> capabilityNow() const;
    XferResult bootRequest(const SetupPacket &setup, const uint8_t *data, std::string &line);

    BoardConfig m_config;
    Trace *m_trace;
    Clock m_clock;
    std::vector<std::unique_ptr<Storage>> m_storages;
    size_t m_current = 0;

    bool m_attached = false;
    BoardMode m_mode = BoardMode::Off;
    bool m_superSpeed = false;
    std::string m_serial;
    uint32_t m_generation = 0;
    bool m_driverBound = false;
    std::vector<Event> m_events;
    int64_t m_swapAt = -1;  // when the board is swapped for a blank one; -1: never

    // Bulk-only transport state.
    bool m_expectingData = false;
    Cbw m_cbw;
    std::vector<uint8_t> m_out;
    std::deque<std::vector<uint8_t>> m_in;
    size_t m_inOffset = 0;
    bool m_inHalted = false;
    bool m_outHalted = false;
    bool m_disconnectOnData = false;
    double m_writeDoneMs = 0;  // the answer of the last write is held until then
    uint32_t m_lastTag = 0;
    std::array<uint32_t, 256> m_opcodeCount{};

    // Device state.
    std::vector<uint8_t> m_efuse;
    std::vector<uint8_t> m_ram;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> m_vendorItems;
    uint32_t m_readyPolls = 0;  // test-ready sub-code 0 polls answered in loader modes
    uint32_t m_zeroPolls = 0;   // every test-ready sub-code 0 poll outside the boot ROM, formats included
    bool m_formatting = false;
    uint32_t m_formatCurrent = 0;
    bool m_checkPassed = false;
    std::vector<uint8_t> m_checkBlock;
    std::vector<uint8_t> m_entry;
    uint16_t m_entryIndex = 0;
    uint32_t m_vendorRequests = 0;
};

}  // namespace vdev
