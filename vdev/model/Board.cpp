/*
 * Simulates one USB board on a virtual bus: what identity and descriptors it shows in its current
 * mode, when it attaches or detaches over time, and how it answers control and bulk transfers.
 * Timed plug, unplug and swap events sit in a queue that advance() drains against the injected
 * clock; nextEventMs() tells the bus when to call it again. On the bulk pipes a command wrapper
 * arrives on bulk out, an optional data stage is collected, then finishCommand runs the command
 * and queues response data and a status wrapper for bulk in. Configured faults, chosen by kind,
 * opcode and nth occurrence, bend each of these steps.
 */
#include "vdev/model/Board.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vdev/model/BoardWire.hpp"
#include "vdev/model/DeviceCodecs.hpp"

namespace vdev {

using namespace wire;

namespace {
// A port stays empty this long when a board is swapped by hand.
constexpr int64_t kSwapOffBusMs = 3000;
}  // namespace

// Opens every configured storage in order and returns nullptr on the first failure, leaving the
// message Storage::open wrote in error. A SlowReenum fault overwrites replugMs, and if several are
// listed the last one wins. The board then either attaches at once in the configured mode at high
// speed, or queues that attach plugAtMs from now.
std::unique_ptr<Board> Board::create(const BoardConfig &config, Trace *trace, Clock clock, std::string &error)
{
    std::unique_ptr<Board> board(new Board(config, trace, std::move(clock)));
    for (const auto &storageConfig : board->m_config.storages) {
        auto storage = std::make_unique<Storage>();
        if (!storage->open(storageConfig, error))
            return nullptr;
        board->m_storages.push_back(std::move(storage));
    }
    for (const auto &fault : board->m_config.faults) {
        if (fault.kind == FaultKind::SlowReenum)
            board->m_config.replugMs = fault.value;
    }
    // A board plugged in later, as on a station where boards come one after another.
    if (board->m_config.plugAtMs > 0)
        board->m_events.push_back({board->nowMs() + board->m_config.plugAtMs, true, board->m_config.mode, false});
    else
        board->attachNow(board->m_config.mode, false);
    if (board->m_config.swapAtMs > 0)
        board->m_swapAt = board->nowMs() + board->m_config.swapAtMs;
    return board;
}

// A non-empty vendorSn becomes vendor item 1, holding the raw bytes of the string.
Board::Board(const BoardConfig &config, Trace *trace, Clock clock)
    : m_config(config), m_trace(trace), m_clock(std::move(clock)), m_serial(config.serial), m_efuse(config.efuse)
{
    if (!config.vendorSn.empty()) {
        std::vector<uint8_t> item(config.vendorSn.begin(), config.vendorSn.end());
        m_vendorItems.emplace_back(1, item);
    }
}

void Board::trace(const std::string &text) const
{
    if (m_trace)
        m_trace->add(m_config.name, text);
}

// ---------------------------------------------------------------- identity

uint8_t Board::bus() const
{
    // Bus defaults to 1 when the port path names none. In super speed without a usb3Port the bus
    // is shifted to a companion bus number that wraps within 1..15, e.g. bus 1 becomes 2 and bus
    // 15 becomes 1.
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    parse_port_path(m_config.port, bus, ports);
    if (m_superSpeed) {
        if (!m_config.usb3Port.empty())
            parse_port_path(m_config.usb3Port, bus, ports);
        else
            bus = static_cast<uint8_t>(bus % 15 + 1);
    }
    return bus;
}

std::vector<uint8_t> Board::ports() const
{
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    // The USB3 path is used only when super speed is on and one is configured; otherwise super
    // speed keeps the USB2 ports under the shifted bus from bus().
    parse_port_path(m_superSpeed && !m_config.usb3Port.empty() ? m_config.usb3Port : m_config.port, bus, ports);
    return ports;
}

std::string Board::portPath() const
{
    // Built as bus, dash, ports joined by dots, e.g. bus 1 with ports {2,3} gives "1-2.3".
    std::string path = std::to_string(bus()) + "-";
    std::vector<uint8_t> p = ports();
    for (size_t i = 0; i < p.size(); ++i)
        path += (i ? "." : "") + std::to_string(p[i]);
    return path;
}

uint16_t Board::vendorId() const
{
    // Mass storage and camera modes share the second vendor ID; every other mode uses the main
    // one.
    return m_mode == BoardMode::Msc || m_mode == BoardMode::Camera ? m_config.mscVendorId : m_config.vendorId;
}

uint16_t Board::productId() const
{
    if (m_mode == BoardMode::Msc)
        return m_config.mscProductId;
    if (m_mode == BoardMode::Camera)
        return m_config.cameraProductId;
    return m_config.productId;
}

uint16_t Board::bcdUsb() const
{
    uint16_t base = m_superSpeed ? 0x0300 : 0x0200;
    // Loader mode sets the low bit, giving 0x0201 or 0x0301, so the loader can be told apart from
    // mask ROM by its descriptor alone.
    return m_mode == BoardMode::Loader ? static_cast<uint16_t>(base | 1) : base;
}

std::string Board::serial() const
{
    // Mask ROM reports no serial, which also sets iSerialNumber to 0 and makes string index 3
    // stall.
    return m_mode == BoardMode::MaskRom ? std::string() : m_serial;
}

bool Board::downloadInterface() const
{
    return m_mode == BoardMode::MaskRom || m_mode == BoardMode::MaskRomLoaded || m_mode == BoardMode::Loader;
}

uint8_t Board::bulkInEndpoint() const
{
    // Download modes take endpoints from the config, mass storage has fixed 0x81/0x02, and any
    // other mode returns 0, which the bulk calls treat as no endpoint.
    if (!downloadInterface())
        return m_mode == BoardMode::Msc ? 0x81 : 0;
    // The first configured endpoint with the direction bit set is the IN endpoint.
    for (uint8_t ep : m_config.endpoints)
        if (ep & 0x80)
            return ep;
    return 0;
}

uint8_t Board::bulkOutEndpoint() const
{
    if (!downloadInterface())
        return m_mode == BoardMode::Msc ? 0x02 : 0;
    for (uint8_t ep : m_config.endpoints)
        if (!(ep & 0x80))
            return ep;
    return 0;
}

std::vector<uint8_t> Board::deviceDescriptor() const
{
    uint16_t bcd = bcdUsb(), vid = vendorId(), pid = productId();
    // Standard 18-byte device descriptor: class is set per interface, EP0 max packet is 9 (an
    // exponent, 512 bytes) in super speed or 64 otherwise, bcdDevice is 0x0100, strings 1 and 2
    // are manufacturer and product.
    return {18, 1, static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8), 0, 0, 0,
            static_cast<uint8_t>(m_superSpeed ? 9 : 64), static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), 0x00, 0x01, 1, 2,
            static_cast<uint8_t>(serial().empty() ? 0 : 3), 1};
}

std::vector<uint8_t> Board::configDescriptor() const
{
    struct Endpoint {
        uint8_t address, attributes;
        uint16_t maxPacket;
        uint8_t interval;
    };
    // Defaults are the vendor-specific interface used by the download modes.
    uint8_t cls = 0xFF, sub = 0x06, proto = 0x05;
    std::vector<Endpoint> eps;
    uint16_t bulkPacket = m_superSpeed ? 1024 : 512;
    if (m_mode == BoardMode::Msc) {
        // Mass storage, SCSI transparent command set, bulk-only transport.
        cls = 0x08, sub = 0x06, proto = 0x50;
        eps = {{0x81, 2, bulkPacket, 0}, {0x02, 2, bulkPacket, 0}};
    } else if (m_mode == BoardMode::Camera) {
        // Video class, video control subclass, with one interrupt endpoint.
        cls = 0x0E, sub = 0x01, proto = 0x00;
        eps = {{0x83, 3, 16, 6}};
    } else {
        for (uint8_t ep : m_config.endpoints)
            eps.push_back({ep, 2, bulkPacket, 0});
    }
    // One configuration with one interface, bus powered; wTotalLength at bytes 2-3 is left zero
    // until all endpoints are appended.
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, static_cast<uint8_t>(eps.size()), cls, sub,
                              proto, 0};
    for (const auto &ep : eps) {
        d.insert(d.end(), {7, 5, ep.address, ep.attributes, static_cast<uint8_t>(ep.maxPacket),
                           static_cast<uint8_t>(ep.maxPacket >> 8), ep.interval});
    }
    // Patched last, e.g. mass storage gives 9 + 9 + 2 * 7 = 32 bytes.
    put_le16(&d[2], static_cast<uint16_t>(d.size()));
    return d;
}

bool Board::stringDescriptor(uint8_t index, std::vector<uint8_t> &out) const
{
    std::string text;
    if (index == 0) {
        // Index 0 lists the supported languages, here only 0x0409.
        out = {4, 3, 0x09, 0x04};
        return true;
    }
    if (index == 1)
        text = m_config.manufacturer;
    else if (index == 2)
        text = m_config.product;
    else if (index == 3 && !serial().empty())
        text = serial();
    else
        return false;
    // Each byte becomes one 16-bit unit with a zero high byte, so "AB" gives 6 bytes: length, type
    // 3, 'A', 0, 'B', 0.
    out.assign(2 + text.size() * 2, 0);
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = 3;
    for (size_t i = 0; i < text.size(); ++i)
        out[2 + i * 2] = static_cast<uint8_t>(text[i]);
    return true;
}

bool Board::kernelDriverActive(int interfaceNumber) const
{
    // m_driverBound is set only on attach in mass storage or camera mode when the config asks for
    // a kernel driver; while it holds, bulk transfers and the camera switch report Busy.
    return interfaceNumber == 0 && m_driverBound;
}

bool Board::detachKernelDriver(int interfaceNumber)
{
    if (interfaceNumber != 0 || !m_driverBound)
        return false;
    m_driverBound = false;
    trace("kernel-driver-detach if=0");
    return true;
}

// ---------------------------------------------------------------- bus events

void Board::attachNow(BoardMode mode, bool superSpeed)
{
    // Each attach bumps the generation and clears pipes, any half-received boot entry and any
    // format in progress.
    m_mode = mode;
    m_superSpeed = superSpeed;
    m_attached = true;
    ++m_generation;
    m_driverBound = (mode == BoardMode::Msc || mode == BoardMode::Camera) && m_config.kernelDriver;
    resetPipes();
    m_entry.clear();
    m_formatting = false;
    // The passed check survives only an attach into Loader mode without a CheckLost fault.
    if (mode != BoardMode::Loader || hasFault(FaultKind::CheckLost))
        m_checkPassed = false;
    trace(fmt("attach port=%s mode=%s vid=%04x pid=%04x bcd=%04x speed=%s serial=%s", portPath().c_str(),
              board_mode_name(mode), vendorId(), productId(), bcdUsb(), superSpeed ? "super" : "high",
              serial().c_str()));
}

void Board::detachNow(const char *why)
{
    // Detaching twice is a no-op. m_mode is left as it was; callers that mean power off set it to
    // Off themselves.
    if (!m_attached)
        return;
    m_attached = false;
    resetPipes();
    trace(fmt("detach port=%s reason=%s", portPath().c_str(), why));
}

void Board::scheduleReenumeration(BoardMode mode, bool superSpeed, uint32_t unplugMs, int storage)
{
    // Any pending events are replaced. E.g. at t=0 with unplugMs 500 and replugMs 1000, the board
    // drops at 500 and returns at 1500 in the new mode; a target of Off only drops. A storage
    // index of 0 or more switches the medium on reattach.
    int64_t now = nowMs();
    m_events.clear();
    m_events.push_back({now + unplugMs, false, mode, superSpeed});
    if (mode != BoardMode::Off)
        m_events.push_back({now + unplugMs + m_config.replugMs, true, mode, superSpeed, storage});
}

// Someone unplugs the board and, a while later, plugs another one of the same kind into the port.
void Board::swapNow(int64_t now)
{
    // Clearing m_swapAt makes the swap happen only once.
    m_swapAt = -1;
    detachNow("swap");
    m_mode = BoardMode::Off;
    // The replacement board comes with blank media, starts from the first storage and returns in
    // the configured mode at high speed.
    for (auto &storage : m_storages)
        storage->blank();
    m_current = 0;
    m_events.clear();
    m_events.push_back({now + kSwapOffBusMs, true, m_config.mode, false});
}

bool Board::advance()
{
    bool changed = false;
    int64_t now = nowMs();
    // A due swap runs first, since it clears the queue and sets its own reattach.
    if (m_swapAt >= 0 && m_swapAt <= now) {
        swapNow(now);
        changed = true;
    }
    // Only the front is checked, so the queue must be in time order; every push in this file
    // either clears it first or appends a later time.
    while (!m_events.empty() && m_events.front().at <= now) {
        Event event = m_events.front();
        m_events.erase(m_events.begin());
        if (event.attach) {
            // The medium is switched before attaching so the new attach is traced with it in
            // place.
            if (event.storage >= 0 && static_cast<size_t>(event.storage) != m_current) {
                m_current = static_cast<size_t>(event.storage);
                trace(fmt("storage=%s", storage_kind_name(m_storages[m_current]->kind())));
            }
            attachNow(event.mode, event.superSpeed);
        } else {
            detachNow(event.mode == BoardMode::Off ? "off" : "re-enumerate");
            // A detach toward another mode keeps the old mode until the attach event sets the new
            // one.
            m_mode = event.mode == BoardMode::Off ? BoardMode::Off : m_mode;
        }
        changed = true;
    }
    // True when anything happened, so the caller knows to look at the board again.
    return changed;
}

int64_t Board::nowMs() const
{
    // The clock gives fractional milliseconds; events are scheduled in whole milliseconds,
    // floored.
    return static_cast<int64_t>(std::floor(m_clock()));
}

bool Board::writing() const
{
    // Compared against the unrounded clock, so a write ending at 1234.2 is still in progress at
    // 1234.0.
    return m_writeDoneMs > m_clock();
}

int64_t Board::nextEventMs() const
{
    // Returns the earliest of the queued event, the pending swap and the end of a flash write, or
    // -1 when none is pending.
    int64_t next = m_events.empty() ? -1 : m_events.front().at;
    if (m_swapAt >= 0 && (next < 0 || m_swapAt < next))
        next = m_swapAt;
    if (writing()) {
        // Rounded up, so a bus that wakes then finds the answer ready.
        auto done = static_cast<int64_t>(std::ceil(m_writeDoneMs));
        if (next < 0 || done < next)
            next = done;
    }
    return next;
}

void Board::resetPipes()
{
    // Drops every partial command, unread response and halt, and cancels any pending write delay.
    m_expectingData = false;
    m_out.clear();
    m_in.clear();
    m_inOffset = 0;
    m_inHalted = false;
    m_outHalted = false;
    m_disconnectOnData = false;
    m_writeDoneMs = 0;
}

void Board::portReset()
{
    // Ignored while detached, as no device sits on the port.
    if (!m_attached)
        return;
    trace("port-reset");
    resetPipes();
}

void Board::clearHalt(uint8_t endpoint)
{
    std::string dropped;
    // The direction bit picks the pipe. Clearing IN leaves queued responses in place, so a status
    // wrapper held back by a stall can still be read.
    if (endpoint & 0x80) {
        m_inHalted = false;
    } else {
        m_outHalted = false;
        // The host gave up on a command whose data stage never came: the next wrapper is a command again.
        if (m_expectingData) {
            dropped = fmt(" dropped-command op=%02x", m_cbw.cb[0]);
            m_expectingData = false;
            m_disconnectOnData = false;
            m_out.clear();
        }
    }
    trace(fmt("clear-halt ep=%02x", endpoint) + dropped);
}

// ---------------------------------------------------------------- control requests

XferResult Board::control(const SetupPacket &setup, uint8_t *data)
{
    // Every request fails with NoDevice while detached.
    if (!m_attached)
        return {XferStatus::NoDevice, 0};
    std::string line = fmt("ctrl type=%02x req=%02x value=%04x index=%04x len=%u", setup.requestType, setup.request,
                           setup.value, setup.index, setup.length);
    XferResult result{XferStatus::Stall, 0};
    uint8_t type = setup.requestType;
    if (type == 0x80 && setup.request == 6) {
        // GET_DESCRIPTOR: answered silently, every enumeration does it.
        std::vector<uint8_t> d;
        uint8_t kind = static_cast<uint8_t>(setup.value >> 8), index = static_cast<uint8_t>(setup.value);
        bool found = kind == 1 ? (d = deviceDescriptor(), true)
                     : kind == 2 ? (d = configDescriptor(), true)
                     : kind == 3 ? stringDescriptor(index, d)
                                 : false;
        if (!found)
            return {XferStatus::Stall, 0};
        // Answers are cut to the host's length, e.g. a request for 8 bytes of the device
        // descriptor gets its first 8.
        size_t n = std::min<size_t>(d.size(), setup.length);
        if (n)
            memcpy(data, d.data(), n);
        return {XferStatus::Ok, n};
    }
    // CLEAR_FEATURE(ENDPOINT_HALT) succeeds only for the current bulk endpoints; any other
    // endpoint stalls.
    if (type == 0x02 && setup.request == 1 && setup.value == 0 && setup.length == 0) {
        uint8_t ep = static_cast<uint8_t>(setup.index);
        if (ep == bulkInEndpoint() || ep == bulkOutEndpoint()) {
            clearHalt(ep);
            return {XferStatus::Ok, 0};
        }
        trace(line + " result=stall");
        return result;
    }
    if (type == 0x00 && setup.request == 9 && setup.length == 0)
        return {XferStatus::Ok, 0};  // SET_CONFIGURATION
    if (type == 0x40 && setup.request == 0x0C) {
        result = bootRequest(setup, data, line);
    } else if (type == 0x21 && setup.request == 0x01 && setup.value == 0x0100 && setup.index == 0x0600 &&
               m_mode == BoardMode::Camera) {
        if (m_driverBound) {
            trace(line + " result=busy");
            return {XferStatus::Busy, 0};
        }
        static const uint8_t kSwitch[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Only exactly four 0xFF bytes switch modes; any other payload leaves result as Stall.
        if (setup.length == 4 && memcmp(data, kSwitch, 4) == 0) {
            scheduleReenumeration(m_config.switchTo, false, m_config.unplugMs);
            line += " switch=" + std::string(board_mode_name(m_config.switchTo));
            result = {XferStatus::Ok, 4};
        }
    }
    trace(line + (result.status == XferStatus::Ok ? " result=ok" : " result=stall"));
    return result;
}

XferResult Board::bootRequest(const SetupPacket &setup, const uint8_t *data, std::string &line)
{
    // Boot entries are taken only in mask ROM, on index 0x471 or 0x472, in chunks of at most 4096
    // bytes.
    if (m_mode != BoardMode::MaskRom || setup.value != 0 || (setup.index != 0x471 && setup.index != 0x472) ||
        setup.length > 4096)
        return {XferStatus::Stall, 0};
    // Counts accepted vendor requests, so a ControlStall fault with nth N stalls the Nth; opcode 0
    // is passed, so such a fault matches only with opcode 0 or a negative one.
    ++m_vendorRequests;
    uint32_t unused = 0;
    if (fireFault(FaultKind::ControlStall, 0, m_vendorRequests, unused)) {
        line += " fault=ctrl-stall";
        m_entry.clear();
        return {XferStatus::Stall, 0};
    }
    // Switching index mid-entry throws away the bytes gathered so far for the other index.
    if (!m_entry.empty() && m_entryIndex != setup.index) {
        line += " dropped-partial-entry";
        m_entry.clear();
    }
    m_entryIndex = setup.index;
    // A too-large entry is dropped entirely, so the host must resend it from its first chunk.
    if (m_entry.size() + setup.length > kMaxBootEntry) {
        line += " entry-too-large";
        m_entry.clear();
        return {XferStatus::Stall, 0};
    }
    m_entry.insert(m_entry.end(), data, data + setup.length);
    // A full chunk means more may follow; the entry stays open.
    if (setup.length == 4096)
        return {XferStatus::Ok, setup.length};

    // A short chunk ends the entry; a lone byte after whole chunks only terminates it.
    std::vector<uint8_t> entry;
    entry.swap(m_entry);
    // E.g. two full chunks then a single 0 byte gives 8193 bytes, 8193 % 4096 == 1, and the byte
    // is removed leaving 8192. A lone byte as the whole entry is not a terminator and fails as too
    // short.
    if (setup.length == 1 && entry.size() % 4096 == 1 && entry.size() > 1) {
        if (entry.back() != 0) {
            line += " entry-end bad-terminator";
            return {XferStatus::Stall, 0};
        }
        entry.pop_back();
    }
    if (entry.size() < 2) {
        line += " entry-end too-short";
        return {XferStatus::Stall, 0};
    }
    // The last two bytes are the check value: a big-endian CRC-16 when bootCrc is set, otherwise
    // two zero bytes. The CRC-32 is only written to the trace.
    size_t dataLength = entry.size() - 2;
    bool good;
    const char *crcText;
    if (m_config.bootCrc) {
        good = device_crc16_ccitt_false(entry.data(), dataLength) == be16(&entry[dataLength]);
        crcText = good ? "ok" : "bad";
    } else {
        good = entry[dataLength] == 0 && entry[dataLength + 1] == 0;
        crcText = good ? "none" : "bad";
    }
    line += fmt(" entry=%x size=%zu crc=%s crc32=%08x", setup.index, dataLength, crcText,
                device_crc32(entry.data(), dataLength));
    if (!good)
        return {XferStatus::Stall, 0};
    // Each 0x472 entry pushes the restart further back, so the board reappears as MaskRomLoaded
    // bootStartMs after the last one.
    if (setup.index == 0x472) {
        // The loader starts once the 472 entries stop coming.
        m_events.clear();
        scheduleReenumeration(BoardMode::MaskRomLoaded, false, m_config.bootStartMs);
    }
    return {XferStatus::Ok, setup.length};
}

// ---------------------------------------------------------------- bulk transport

XferResult Board::bulkOut(uint8_t endpoint, const uint8_t *data, size_t length)
{
    if (!m_attached)
        return {XferStatus::NoDevice, 0};
    // Endpoint 0 is refused even when bulkOutEndpoint() returns 0 because the mode has no bulk
    // pipe.
    if (endpoint == 0 || endpoint != bulkOutEndpoint()) {
        trace(fmt("bulk-out ep=%02x len=%zu result=invalid-endpoint", endpoint, length));
        return {XferStatus::Invalid, 0};
    }
    if (m_driverBound)
        return {XferStatus::Busy, 0};
    if (m_outHalted)
        return {XferStatus::Stall, 0};
    // With no data stage pending, every write is taken as a new command wrapper and reported as
    // fully accepted, even if it is malformed.
    if (!m_expectingData) {
        receiveCbw(data, length);
        return {XferStatus::Ok, length};
    }
    if (m_disconnectOnData) {
        // Half of the data stage arrives, then the board is gone.
        detachNow("fault");
        // Off with an empty queue means the board stays gone until something else attaches it.
        m_mode = BoardMode::Off;
        m_events.clear();
        return {XferStatus::NoDevice, 0};
    }
    // E.g. dataLength 512 with 500 already received and 100 arriving: 12 bytes are kept, OUT
    // halts, and the command still runs with its full 512 bytes.
    size_t remaining = m_cbw.dataLength - m_out.size();
    if (length > remaining) {
        m_out.insert(m_out.end(), data, data + remaining);
        m_outHalted = true;
        trace(fmt("data-out overrun expected=%zu got=%zu", remaining, length));
        finishCommand();
        return {XferStatus::Stall, remaining};
    }
    m_out.insert(m_out.end(), data, data + length);
    if (m_out.size() == m_cbw.dataLength)
        finishCommand();
    return {XferStatus::Ok, length};
}

XferResult Board::bulkIn(uint8_t endpoint, uint8_t *data, size_t length)
{
    if (!m_attached)
        return {XferStatus::NoDevice, 0};
    if (endpoint == 0 || endpoint != bulkInEndpoint()) {
        trace(fmt("bulk-in ep=%02x len=%zu result=invalid-endpoint", endpoint, length));
        return {XferStatus::Invalid, 0};
    }
    if (m_driverBound)
        return {XferStatus::Busy, 0};
    if (m_inHalted)
        return {XferStatus::Stall, 0};
    // Nak while nothing is queued or the flash write time has not run out, so the status wrapper
    // is held back until the write is done.
    if (m_in.empty() || writing())
        return {XferStatus::Nak, 0};
    std::vector<uint8_t> &packet = m_in.front();
    // A read never crosses into the next queued packet, so a 512-byte read of a 13-byte status
    // wrapper returns 13 and the host sees a short packet.
    size_t n = std::min(length, packet.size() - m_inOffset);
    if (n)  // a zero-length read may come with no buffer at all
        memcpy(data, packet.data() + m_inOffset, n);
    m_inOffset += n;
    if (m_inOffset == packet.size()) {
        m_in.pop_front();
        m_inOffset = 0;
    }
    return {XferStatus::Ok, n};
}

bool Board::bulkInReady(uint8_t endpoint) const
{
    // True also means a read would end at once with an error, stall or Busy rather than Nak, so
    // the bus has no need to wait.
    if (!m_attached || m_inHalted || m_driverBound || endpoint != bulkInEndpoint())
        return true;
    return !m_in.empty() && !writing();
}

void Board::receiveCbw(const uint8_t *data, size_t length)
{
    // A new command abandons whatever the previous one left unread.
    m_in.clear();
    m_inOffset = 0;
    // A bad wrapper halts both pipes, so the host must clear both halts before the next command.
    if (length != 31 || le32(data) != kCbwSignature) {
        trace(fmt("bad-cbw len=%zu sig=%08x", length, length >= 4 ? le32(data) : 0));
        m_inHalted = true;
        m_outHalted = true;
        return;
    }
    Cbw cbw;
    cbw.tag = le32(data + 4);
    cbw.dataLength = le32(data + 8);
    cbw.flags = data[12];
    cbw.lun = data[13];
    cbw.cbLength = data[14];
    memcpy(cbw.cb.data(), data + 15, 16);
    m_cbw = cbw;
    m_out.clear();
    uint8_t opcode = cbw.cb[0];
    // Counted for every valid wrapper before any fault is checked, so a fault's nth refers to this
    // opcode's running count.
    ++m_opcodeCount[opcode];
    uint32_t unused = 0;
    m_disconnectOnData = false;
    if (fireFault(FaultKind::Disconnect, opcode, m_opcodeCount[opcode], unused)) {
        trace(fmt("fault disconnect op=%02x", opcode));
        // For a host-to-device command with an acceptable data length, the disconnect waits for
        // the first data chunk; otherwise the board drops now.
        if (!(cbw.flags & 0x80) && cbw.dataLength > 0 && cbw.dataLength <= kMaxDataStage) {
            m_expectingData = true;
            m_disconnectOnData = true;
        } else {
            m_events.clear();
            m_events.push_back({nowMs(), false, BoardMode::Off, false});
            // The Off event is due now, so advance() detaches at once within this call.
            advance();
        }
        return;
    }
    if (!(cbw.flags & 0x80) && cbw.dataLength > 0) {
        // An oversized data stage halts OUT without running the command or expecting data.
        if (cbw.dataLength > kMaxDataStage) {
            trace(fmt("bad-cbw op=%02x dlen=%u too-large", opcode, cbw.dataLength));
            m_outHalted = true;
            return;
        }
        m_expectingData = true;
        return;
    }
    // Commands with no data out, including all data-in ones, run as soon as the wrapper arrives.
    finishCommand();
}

void Board::finishCommand()
{
    m_expectingData = false;
    const Cbw &cbw = m_cbw;
    uint8_t opcode = cbw.cb[0];
    uint32_t count = m_opcodeCount[opcode];
    uint32_t value = 0;

    Response response;
    std::string faultNote;
    if (fireFault(FaultKind::Fail, opcode, count, value)) {
        // The command fails without its effect; a data-in stage still comes, as zeros.
        response.status = static_cast<uint8_t>(value);
        if (cbw.flags & 0x80) {
            // READ(10) takes its length from the block count in bytes 7-8 times 512, e.g. 8 blocks
            // give 4096 zero bytes; others use the wrapper's length, both capped at kMaxDataStage.
            size_t length = opcode == 0x28 ? size_t(be16(&cbw.cb[7])) * 512 : cbw.dataLength;
            response.data.assign(std::min<size_t>(length, kMaxDataStage), 0);
        }
        faultNote = fmt(" fault=fail:%u", value);
    } else {
        // Mass storage mode has its own command set; every other mode goes to execute, which also
        // receives the collected data stage.
        response = m_mode == BoardMode::Msc ? executeMsc(cbw) : execute(cbw, m_out);
    }
    std::string line = fmt("cbw op=%02x lun=%u flags=%02x cblen=%u dlen=%u cb=%s out=%zu in=%zu status=%u", opcode,
                           cbw.lun, cbw.flags, cbw.cbLength, cbw.dataLength, hex(cbw.cb.data(), 16).c_str(),
                           m_out.size(), response.dataSent ? response.data.size() : 0, response.status);
    if (!response.note.empty())
        line += " " + response.note;
    trace(line + faultNote);
    // Writing the flash takes its time before the answer; the bus keeps serving other boards meanwhile.
    if (m_config.writeMbps > 0 && (opcode == 0x15 || opcode == 0x05) && response.status == 0 && !m_out.empty())
        m_writeDoneMs = m_clock() + static_cast<double>(m_out.size()) / (m_config.writeMbps * 1000.0);
    m_out.clear();
    // Releases the data-stage buffer, which can be large.
    m_out.shrink_to_fit();

    if (fireFault(FaultKind::Timeout, opcode, count, value)) {
        trace(fmt("fault timeout op=%02x", opcode));
        return;  // nothing is ever sent for this command
    }
    if (response.dataSent && !response.data.empty())
        m_in.push_back(std::move(response.data));
    if (fireFault(FaultKind::StaleCsw, opcode, count, value)) {
        trace(fmt("fault stale-csw op=%02x count=%u", opcode, value));
        // The stale tag never equals the current one: the previous tag is used, or if it is the
        // same, the current tag XOR 0x5A5A5A5A.
        uint32_t staleTag = m_lastTag != cbw.tag ? m_lastTag : cbw.tag ^ 0x5A5A5A5A;
        // The fault value sets how many stale wrappers are queued ahead of the real one.
        for (uint32_t i = 0; i < value; ++i) {
            std::vector<uint8_t> stale(13, 0);
            put_le32(&stale[0], kCswSignature);
            put_le32(&stale[4], staleTag);
            m_in.push_back(std::move(stale));
        }
    }
    if (fireFault(FaultKind::ShortCsw, opcode, count, value)) {
        trace(fmt("fault short-csw op=%02x count=%u", opcode, value));
        for (uint32_t i = 0; i < value; ++i) {
            // Seven bytes with only the signature set, shorter than the 13 bytes a status wrapper
            // needs.
            std::vector<uint8_t> shortCsw(7, 0);
            put_le32(&shortCsw[0], kCswSignature);
            m_in.push_back(std::move(shortCsw));
        }
    }
    std::vector<uint8_t> csw(13, 0);
    put_le32(&csw[0], kCswSignature);
    put_le32(&csw[4], cbw.tag);
    // The residue field carries big-endian counters for test-ready, so it is stored as given.
    csw[8] = static_cast<uint8_t>(response.residue >> 24);
    csw[9] = static_cast<uint8_t>(response.residue >> 16);
    csw[10] = static_cast<uint8_t>(response.residue >> 8);
    csw[11] = static_cast<uint8_t>(response.residue);
    csw[12] = response.status;
    m_in.push_back(std::move(csw));
    // Kept so a later StaleCsw fault can reuse this tag.
    m_lastTag = cbw.tag;
    if (fireFault(FaultKind::Stall, opcode, count, value)) {
        trace(fmt("fault stall op=%02x", opcode));
        // The wrapper is already queued; the host reads it only after clearing the IN halt.
        m_inHalted = true;
    }
}

bool Board::hasFault(FaultKind kind) const
{
    // Matches on kind alone, ignoring opcode and nth.
    return std::any_of(m_config.faults.begin(), m_config.faults.end(),
                       [kind](const FaultConfig &fault) { return fault.kind == kind; });
}

bool Board::fireFault(FaultKind kind, uint8_t opcode, uint32_t count, uint32_t &value) const
{
    // The first matching fault wins. A negative opcode matches any opcode, and nth must equal the
    // count exactly, so each fault fires once per count value.
    for (const auto &fault : m_config.faults)
        if (fault.kind == kind && (fault.opcode < 0 || fault.opcode == opcode) && fault.nth == count) {
            value = fault.value;
            return true;
        }
    return false;
}

}  // namespace vdev
