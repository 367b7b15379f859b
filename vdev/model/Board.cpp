#include "vdev/model/Board.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vdev/model/DeviceCodecs.hpp"

namespace vdev {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355;
constexpr uint32_t kCswSignature = 0x53425355;
// Largest data stage a command can announce (65535 sectors of 528 bytes, rounded up).
constexpr uint32_t kMaxDataStage = 36u << 20;
constexpr uint32_t kVendorStorageBase = 0xFFF00000;
constexpr uint32_t kLoaderCheckLba = 0xFFFFF000;
constexpr size_t kMaxBootEntry = 4u << 20;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Direction flag and command-block length the board expects for each opcode it knows.
struct OpcodeRule {
    uint8_t opcode;
    bool in;
    uint8_t cbLength;
};
const OpcodeRule kRules[] = {
    {0x00, true, 6},   {0x01, true, 6},   {0x03, true, 10},  {0x04, true, 10},  {0x05, false, 10},
    {0x06, false, 10}, {0x0B, false, 10}, {0x14, true, 10},  {0x15, false, 10}, {0x18, false, 10},
    {0x19, false, 10}, {0x1A, true, 6},   {0x1B, true, 6},   {0x23, false, 10}, {0x24, true, 10},
    {0x25, false, 10}, {0x28, true, 10},  {0x2A, false, 6},  {0x2B, true, 6},   {0x2C, true, 6},
    {0xAA, true, 6},   {0xBB, false, 10}, {0xFF, false, 6},
};
const OpcodeRule *find_rule(uint8_t opcode)
{
    for (const auto &rule : kRules)
        if (rule.opcode == opcode)
            return &rule;
    return nullptr;
}

// Storage table indexes of the switch-storage command.
int storage_index(uint32_t code)
{
    switch (code) {
    case 0x001: return 0;
    case 0x002: return 1;
    case 0x004: return 2;
    case 0x008: return 3;
    case 0x100: return 8;
    case 0x200: return 9;
    }
    return -1;
}

}  // namespace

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
        if (fault.kind == FaultKind::Busy)
            board->m_busyPolls = fault.value;
    }
    board->attachNow(board->m_config.mode, false);
    return board;
}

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
    parse_port_path(m_superSpeed && !m_config.usb3Port.empty() ? m_config.usb3Port : m_config.port, bus, ports);
    return ports;
}

std::string Board::portPath() const
{
    std::string path = std::to_string(bus()) + "-";
    std::vector<uint8_t> p = ports();
    for (size_t i = 0; i < p.size(); ++i)
        path += (i ? "." : "") + std::to_string(p[i]);
    return path;
}

uint16_t Board::vendorId() const
{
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
    return m_mode == BoardMode::Loader ? static_cast<uint16_t>(base | 1) : base;
}

std::string Board::serial() const
{
    return m_mode == BoardMode::MaskRom ? std::string() : m_serial;
}

bool Board::downloadInterface() const
{
    return m_mode == BoardMode::MaskRom || m_mode == BoardMode::MaskRomLoaded || m_mode == BoardMode::Loader;
}

uint8_t Board::bulkInEndpoint() const
{
    if (!downloadInterface())
        return m_mode == BoardMode::Msc ? 0x81 : 0;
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
    uint8_t cls = 0xFF, sub = 0x06, proto = 0x05;
    std::vector<Endpoint> eps;
    uint16_t bulkPacket = m_superSpeed ? 1024 : 512;
    if (m_mode == BoardMode::Msc) {
        cls = 0x08, sub = 0x06, proto = 0x50;
        eps = {{0x81, 2, bulkPacket, 0}, {0x02, 2, bulkPacket, 0}};
    } else if (m_mode == BoardMode::Camera) {
        cls = 0x0E, sub = 0x01, proto = 0x00;
        eps = {{0x83, 3, 16, 6}};
    } else {
        for (uint8_t ep : m_config.endpoints)
            eps.push_back({ep, 2, bulkPacket, 0});
    }
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, static_cast<uint8_t>(eps.size()), cls, sub,
                              proto, 0};
    for (const auto &ep : eps) {
        d.insert(d.end(), {7, 5, ep.address, ep.attributes, static_cast<uint8_t>(ep.maxPacket),
                           static_cast<uint8_t>(ep.maxPacket >> 8), ep.interval});
    }
    put_le16(&d[2], static_cast<uint16_t>(d.size()));
    return d;
}

bool Board::stringDescriptor(uint8_t index, std::vector<uint8_t> &out) const
{
    std::string text;
    if (index == 0) {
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
    out.assign(2 + text.size() * 2, 0);
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = 3;
    for (size_t i = 0; i < text.size(); ++i)
        out[2 + i * 2] = static_cast<uint8_t>(text[i]);
    return true;
}

bool Board::kernelDriverActive(int interfaceNumber) const
{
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
    m_mode = mode;
    m_superSpeed = superSpeed;
    m_attached = true;
    ++m_generation;
    m_driverBound = (mode == BoardMode::Msc || mode == BoardMode::Camera) && m_config.kernelDriver;
    resetPipes();
    m_entry.clear();
    m_formatting = false;
    if (mode != BoardMode::Loader)
        m_checkPassed = false;
    trace(fmt("attach port=%s mode=%s vid=%04x pid=%04x bcd=%04x speed=%s serial=%s", portPath().c_str(),
              board_mode_name(mode), vendorId(), productId(), bcdUsb(), superSpeed ? "super" : "high",
              serial().c_str()));
}

void Board::detachNow(const char *why)
{
    if (!m_attached)
        return;
    m_attached = false;
    resetPipes();
    trace(fmt("detach port=%s reason=%s", portPath().c_str(), why));
}

void Board::scheduleReenumeration(BoardMode mode, bool superSpeed, uint32_t unplugMs)
{
    int64_t now = m_clock();
    m_events.clear();
    m_events.push_back({now + unplugMs, false, mode, superSpeed});
    if (mode != BoardMode::Off)
        m_events.push_back({now + unplugMs + m_config.replugMs, true, mode, superSpeed});
}

bool Board::advance()
{
    bool changed = false;
    int64_t now = m_clock();
    while (!m_events.empty() && m_events.front().at <= now) {
        Event event = m_events.front();
        m_events.erase(m_events.begin());
        if (event.attach) {
            attachNow(event.mode, event.superSpeed);
        } else {
            detachNow(event.mode == BoardMode::Off ? "off" : "re-enumerate");
            m_mode = event.mode == BoardMode::Off ? BoardMode::Off : m_mode;
        }
        changed = true;
    }
    return changed;
}

int64_t Board::nextEventMs() const
{
    return m_events.empty() ? -1 : m_events.front().at;
}

void Board::resetPipes()
{
    m_expectingData = false;
    m_out.clear();
    m_in.clear();
    m_inOffset = 0;
    m_inHalted = false;
    m_outHalted = false;
    m_disconnectOnData = false;
}

void Board::portReset()
{
    if (!m_attached)
        return;
    trace("port-reset");
    resetPipes();
}

void Board::clearHalt(uint8_t endpoint)
{
    if (endpoint & 0x80)
        m_inHalted = false;
    else
        m_outHalted = false;
    trace(fmt("clear-halt ep=%02x", endpoint));
}

// ---------------------------------------------------------------- control requests

XferResult Board::control(const SetupPacket &setup, uint8_t *data)
{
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
        size_t n = std::min<size_t>(d.size(), setup.length);
        memcpy(data, d.data(), n);
        return {XferStatus::Ok, n};
    }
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
    if (m_mode != BoardMode::MaskRom || setup.value != 0 || (setup.index != 0x471 && setup.index != 0x472) ||
        setup.length > 4096)
        return {XferStatus::Stall, 0};
    ++m_vendorRequests;
    uint32_t unused = 0;
    if (fireFault(FaultKind::ControlStall, 0, m_vendorRequests, unused)) {
        line += " fault=ctrl-stall";
        m_entry.clear();
        return {XferStatus::Stall, 0};
    }
    if (!m_entry.empty() && m_entryIndex != setup.index) {
        line += " dropped-partial-entry";
        m_entry.clear();
    }
    m_entryIndex = setup.index;
    if (m_entry.size() + setup.length > kMaxBootEntry) {
        line += " entry-too-large";
        m_entry.clear();
        return {XferStatus::Stall, 0};
    }
    m_entry.insert(m_entry.end(), data, data + setup.length);
    if (setup.length == 4096)
        return {XferStatus::Ok, setup.length};

    // A short chunk ends the entry; a lone byte after whole chunks only terminates it.
    std::vector<uint8_t> entry;
    entry.swap(m_entry);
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
    line += fmt(" entry=%x size=%zu crc=%s", setup.index, dataLength, crcText);
    if (!good)
        return {XferStatus::Stall, 0};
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
    if (endpoint == 0 || endpoint != bulkOutEndpoint()) {
        trace(fmt("bulk-out ep=%02x len=%zu result=invalid-endpoint", endpoint, length));
        return {XferStatus::Invalid, 0};
    }
    if (m_driverBound)
        return {XferStatus::Busy, 0};
    if (m_outHalted)
        return {XferStatus::Stall, 0};
    if (!m_expectingData) {
        receiveCbw(data, length);
        return {XferStatus::Ok, length};
    }
    if (m_disconnectOnData) {
        // Half of the data stage arrives, then the board is gone.
        detachNow("fault");
        m_mode = BoardMode::Off;
        m_events.clear();
        return {XferStatus::NoDevice, 0};
    }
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
    if (m_in.empty())
        return {XferStatus::Nak, 0};
    std::vector<uint8_t> &packet = m_in.front();
    size_t n = std::min(length, packet.size() - m_inOffset);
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
    if (!m_attached || m_inHalted || m_driverBound || endpoint != bulkInEndpoint())
        return true;
    return !m_in.empty();
}

void Board::receiveCbw(const uint8_t *data, size_t length)
{
    // A new command abandons whatever the previous one left unread.
    m_in.clear();
    m_inOffset = 0;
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
    ++m_opcodeCount[opcode];
    uint32_t unused = 0;
    m_disconnectOnData = false;
    if (fireFault(FaultKind::Disconnect, opcode, m_opcodeCount[opcode], unused)) {
        trace(fmt("fault disconnect op=%02x", opcode));
        if (!(cbw.flags & 0x80) && cbw.dataLength > 0 && cbw.dataLength <= kMaxDataStage) {
            m_expectingData = true;
            m_disconnectOnData = true;
        } else {
            m_events.clear();
            m_events.push_back({m_clock(), false, BoardMode::Off, false});
            advance();
        }
        return;
    }
    if (!(cbw.flags & 0x80) && cbw.dataLength > 0) {
        if (cbw.dataLength > kMaxDataStage) {
            trace(fmt("bad-cbw op=%02x dlen=%u too-large", opcode, cbw.dataLength));
            m_outHalted = true;
            return;
        }
        m_expectingData = true;
        return;
    }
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
            size_t length = opcode == 0x28 ? size_t(be16(&cbw.cb[7])) * 512 : cbw.dataLength;
            response.data.assign(std::min<size_t>(length, kMaxDataStage), 0);
        }
        faultNote = fmt(" fault=fail:%u", value);
    } else {
        response = m_mode == BoardMode::Msc ? executeMsc(cbw) : execute(cbw, m_out);
    }
    std::string line = fmt("cbw op=%02x lun=%u flags=%02x cblen=%u dlen=%u cb=%s out=%zu in=%zu status=%u", opcode,
                           cbw.lun, cbw.flags, cbw.cbLength, cbw.dataLength, hex(cbw.cb.data(), 16).c_str(),
                           m_out.size(), response.dataSent ? response.data.size() : 0, response.status);
    if (!response.note.empty())
        line += " " + response.note;
    trace(line + faultNote);
    m_out.clear();
    m_out.shrink_to_fit();

    if (fireFault(FaultKind::Timeout, opcode, count, value)) {
        trace(fmt("fault timeout op=%02x", opcode));
        return;  // nothing is ever sent for this command
    }
    if (response.dataSent && !response.data.empty())
        m_in.push_back(std::move(response.data));
    if (fireFault(FaultKind::StaleCsw, opcode, count, value)) {
        trace(fmt("fault stale-csw op=%02x count=%u", opcode, value));
        uint32_t staleTag = m_lastTag != cbw.tag ? m_lastTag : cbw.tag ^ 0x5A5A5A5A;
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
    m_lastTag = cbw.tag;
    if (fireFault(FaultKind::Stall, opcode, count, value)) {
        trace(fmt("fault stall op=%02x", opcode));
        m_inHalted = true;
    }
}

bool Board::fireFault(FaultKind kind, uint8_t opcode, uint32_t count, uint32_t &value) const
{
    for (const auto &fault : m_config.faults)
        if (fault.kind == kind && (fault.opcode < 0 || fault.opcode == opcode) && fault.nth == count) {
            value = fault.value;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- commands

Board::Response Board::executeMsc(const Cbw &cbw)
{
    Response r;
    static const uint8_t kSwitch[6] = {0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xFE};
    if (cbw.cbLength == 10 && cbw.flags == 0 && cbw.dataLength == 0 && memcmp(cbw.cb.data(), kSwitch, 6) == 0) {
        scheduleReenumeration(m_config.switchTo, false, m_config.unplugMs);
        r.note = std::string("switch=") + board_mode_name(m_config.switchTo);
        return r;
    }
    // Only the switch is modelled; other SCSI commands fail without a data stage.
    r.status = 1;
    r.dataSent = false;
    r.note = "refused=not-in-msc";
    return r;
}

Board::Response Board::execute(const Cbw &cbw, const std::vector<uint8_t> &out)
{
    Response r;
    const uint8_t *cb = cbw.cb.data();
    uint8_t opcode = cb[0];
    uint32_t address = be32(cb + 2);
    uint16_t count = be16(cb + 7);
    const OpcodeRule *rule = find_rule(opcode);
    bool in = cbw.flags & 0x80;

    auto refuse = [&](const char *why) {
        r.status = 1;
        r.note = std::string("refused=") + why;
        r.data.clear();
        r.dataSent = false;
        r.residue = 0;
        return r;
    };
    // A well-formed command that fails still sends the data stage it announced.
    auto fail = [&](const char *why, size_t inLength) {
        r.status = 1;
        r.note = std::string("failed=") + why;
        r.data.assign(in ? inLength : 0, 0);
        r.residue = 0;
        return r;
    };

    if (!rule)
        return refuse("unknown-opcode");
    bool cbLengthOk = cbw.cbLength == rule->cbLength || (opcode == 0x15 && cbw.cbLength == 13);
    if (rule->in != in || !cbLengthOk || cbw.cbLength > 16)
        return refuse("wrapper");
    if (!out.empty() && out.size() != cbw.dataLength)
        return refuse("short-data");

    // The data length each command announces.
    size_t expected = 0;
    uint32_t sectorSize = 0;
    switch (opcode) {
    case 0x01: expected = 5; break;
    case 0x03: expected = 64; break;
    case 0x04:
    case 0x05:
        if (count == 0 || cbw.dataLength % count != 0)
            return refuse("length");
        sectorSize = cbw.dataLength / count;
        if (sectorSize != 512 && sectorSize != 528)
            return refuse("sector-size");
        expected = size_t(count) * sectorSize;
        break;
    case 0x14:
    case 0x15: expected = size_t(count) * 512; break;
    case 0x18: expected = cbw.dataLength; break;
    case 0x1A: expected = 11; break;
    case 0x1B: expected = 16; break;
    case 0x23: expected = count; break;
    case 0x24: expected = cb[1] == 2 ? 0 : count; break;
    case 0x28: expected = cbw.dataLength == 0 ? 0 : size_t(count) * 512; break;
    case 0x2B: expected = 4; break;
    case 0x2C: expected = 32; break;
    case 0xAA: expected = 8; break;
    default: expected = 0; break;
    }
    if (cbw.dataLength != expected)
        return refuse("length");
    // The communication log is sent by its sector count even though the wrapper announces none.
    if (opcode == 0x28)
        expected = size_t(count) * 512;
    if (opcode == 0x18 && (cbw.dataLength & 0xFFFF) != count)
        return refuse("length");

    // What the boot ROM answers before a loader runs.
    bool bootRom = m_mode == BoardMode::MaskRom;
    bool maskRom = m_mode == BoardMode::MaskRom || m_mode == BoardMode::MaskRomLoaded;
    if (bootRom && opcode != 0x00 && opcode != 0xAA && opcode != 0x1B && opcode != 0x23 && opcode != 0x24)
        return fail("boot-rom", expected);
    if ((opcode == 0x23 || opcode == 0x24) && !maskRom)
        return fail("efuse-not-in-loader", expected);

    Storage &storage = *m_storages[m_current];
    const auto &caps = m_config.capability;
    switch (opcode) {
    case 0x00: return executeTestReady(cbw);
    case 0x01:
        r.data.assign(storage.config().flashId.begin(), storage.config().flashId.end());
        return r;
    case 0x03: {
        r.data.assign(64, 0);
        bool anyBad = false;
        if (!storage.testBadBlocks(cbw.lun, address, count, r.data.data(), anyBad))
            return fail("range", 64);
        r.status = anyBad ? 1 : 0;
        return r;
    }
    case 0x04:
        if (count > 32)
            return fail("count", expected);
        r.data.assign(expected, 0);
        if (!storage.readSectors(address, count, sectorSize, r.data.data()))
            return fail("range", expected);
        return r;
    case 0x05:
        if (count > 32)
            return fail("count", 0);
        if (!storage.writeSectors(address, count, sectorSize, out.data()))
            return fail("range-or-bad-block", 0);
        return r;
    case 0x06:
    case 0x0B: {
        if (count > 16)
            return fail("count", 0);
        bool someFailed = false;
        if (!storage.eraseBlocks(cbw.lun, address, count, someFailed))
            return fail("range", 0);
        r.status = someFailed ? 1 : 0;
        if (someFailed)
            r.note = "bad-block";
        return r;
    }
    case 0x14:
        if (cb[1] != 0)
            return fail("sub-code", expected);
        return executeReadLba(cbw, address, count);
    case 0x15:
        if (cb[1] != 0)
            return fail("sub-code", 0);
        return executeWriteLba(cbw, address, count, out);
    case 0x18:
        if (cb[1] != 0xAA)
            return fail("sub-code", 0);
        m_ram = out;
        return r;
    case 0x19: {
        if (cb[1] != 0xAA || m_ram.size() < 56 || memcmp(m_ram.data(), "RSPM", 4) != 0 || le32(&m_ram[4]) != 3)
            return fail("no-start-block", 0);
        std::string entries;
        for (int i = 0; i < 3; ++i) {
            const uint8_t *e = &m_ram[8 + 16 * i];
            entries += fmt(" entry%d=%u:%u:%u", i + 1, le32(e), le32(e + 4), le32(e + 8));
        }
        r.note = "run-system" + entries;
        scheduleReenumeration(BoardMode::Off, false, m_config.unplugMs);
        return r;
    }
    case 0x1A: {
        std::vector<uint8_t> info = storage.flashInfo();
        r.data = info;  // may be longer than announced: the host reads up to 512 bytes
        return r;
    }
    case 0x1B:
        r.data.assign(m_config.chipInfo.begin(), m_config.chipInfo.end());
        return r;
    case 0x23:
    case 0x24: return executeEfuse(cbw, out);
    case 0x25:
        if (!storage.eraseLba(address, count))
            return fail("range", 0);
        return r;
    case 0x28: {
        if (!(caps[0] & 0x14))
            return fail("no-com-log", expected);
        size_t length = size_t(count) * 512;
        r.data.assign(length, 0);
        std::vector<uint8_t> log(8 + m_config.comLog.size());
        memcpy(log.data(), "DEBU", 4);
        put_le32(&log[4], static_cast<uint32_t>(log.size()));
        memcpy(&log[8], m_config.comLog.data(), m_config.comLog.size());
        memcpy(r.data.data(), log.data(), std::min(length, log.size()));
        return r;
    }
    case 0x2A: {
        if (!(caps[1] & 0x02))
            return fail("no-switch-storage", 0);
        for (size_t i = 0; i < m_storages.size(); ++i)
            if (storage_index(m_storages[i]->code()) == cb[1]) {
                m_current = i;
                r.note = fmt("storage=%s", storage_kind_name(m_storages[i]->kind()));
                return r;
            }
        return fail("no-such-storage", 0);
    }
    case 0x2B:
        r.data.assign(4, 0);
        put_le32(r.data.data(), storage.code());
        return r;
    case 0x2C:
        if (!(caps[1] & 0x08))
            return fail("no-otp", expected);
        r.data.assign(m_config.otp.begin(), m_config.otp.end());
        return r;
    case 0xAA:
        r.data.assign(caps.begin(), caps.end());
        return r;
    case 0xBB: {
        if (!(caps[1] & 0x10))
            return fail("no-usb3", 0);
        std::string text(reinterpret_cast<const char *>(cb + 1), 8);
        text = text.substr(0, text.find('\0'));
        if (text.empty())
            return fail("no-text", 0);
        m_serial = text;
        r.note = "usb3-serial=" + text;
        scheduleReenumeration(m_mode, true, m_config.unplugMs);
        return r;
    }
    case 0xFF: return executeReset(cb[1]);
    }
    return fail("unhandled", expected);
}

Board::Response Board::executeTestReady(const Cbw &cbw)
{
    Response r;
    uint8_t sub = cbw.cb[1];
    auto counters = [](uint32_t total, uint32_t current) { return (total & 0xFFFF) << 16 | (current & 0xFFFF); };
    if (m_mode == BoardMode::MaskRom) {
        if (sub != 0) {
            r.status = 1;
            r.note = "failed=boot-rom";
        }
        return r;
    }
    if (m_formatting) {
        m_formatCurrent += 1;
        if (m_formatCurrent >= m_config.formatSteps) {
            m_formatting = false;
            for (auto &storage : m_storages)
                storage->format();
            r.note = "format-done";
            return r;
        }
        r.status = 1;
        r.residue = counters(m_config.formatSteps, m_formatCurrent);
        return r;
    }
    switch (sub) {
    case 0x00:
        if (m_busyDone < m_busyPolls) {
            ++m_busyDone;
            r.status = 1;
            r.residue = counters(m_busyPolls, m_busyDone - 1);
            r.note = "busy";
            return r;
        }
        if (m_mode == BoardMode::Loader && m_config.loaderCheck && !m_checkPassed) {
            r.status = 1;
            r.note = "waiting-check";
        }
        return r;
    case 0xFD:
        if (m_mode != BoardMode::Loader || !m_config.lowFormat)
            return r;  // ready: no format
        m_formatting = true;
        m_formatCurrent = 0;
        r.status = 1;
        r.residue = counters(m_config.formatSteps, 0);
        r.note = "format-start";
        return r;
    case 0xF7: r.residue = counters(0, m_config.bandExponent); return r;
    case 0xF9: {
        uint64_t sectors = m_config.userSectors ? m_config.userSectors : m_storages[m_current]->lbaSectors();
        r.residue = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFE));
        return r;
    }
    }
    r.status = 1;
    r.note = "failed=sub-code";
    return r;
}

Board::Response Board::executeReadLba(const Cbw &cbw, uint64_t lba, uint32_t count)
{
    (void)cbw;
    Response r;
    size_t length = size_t(count) * 512;
    r.data.assign(length, 0);
    if (lba >= kVendorStorageBase && lba <= kVendorStorageBase + 0xFF) {
        uint16_t id = static_cast<uint16_t>(lba - kVendorStorageBase);
        if (!(m_config.capability[0] & 0x02)) {
            r.status = 1;
            r.note = "failed=no-vendor-storage";
            return r;
        }
        for (const auto &item : m_vendorItems)
            if (item.first == id) {
                if (length < 8 + item.second.size()) {
                    r.status = 1;
                    r.note = "failed=short-read";
                    return r;
                }
                put_le16(&r.data[0], id);
                put_le16(&r.data[4], static_cast<uint16_t>(item.second.size()));
                memcpy(&r.data[8], item.second.data(), item.second.size());
                r.note = fmt("vendor-item=%u", id);
                return r;
            }
        r.status = 1;
        r.note = "failed=no-vendor-item";
        return r;
    }
    if (lba == kLoaderCheckLba) {
        if (m_checkBlock.empty() || count != 1) {
            r.status = 1;
            r.note = "failed=no-check-block";
            return r;
        }
        memcpy(&r.data[0], m_checkBlock.data(), 256);
        memcpy(&r.data[256], m_checkBlock.data(), 256);
        if (!m_checkPassed)
            for (size_t i = 256; i < 512; ++i)
                r.data[i] = static_cast<uint8_t>(~r.data[i]);
        return r;
    }
    Storage &storage = *m_storages[m_current];
    if (!storage.readLba(lba, count, r.data.data())) {
        std::fill(r.data.begin(), r.data.end(), 0);
        r.status = 1;
        r.note = "failed=range";
        return r;
    }
    for (const auto &fault : m_config.faults)
        if (fault.kind == FaultKind::BitFlip)
            for (uint64_t s = std::max<uint64_t>(fault.first, lba); s <= fault.last && s < lba + count; ++s) {
                r.data[(s - lba) * 512] ^= 0x01;
                r.note = "fault=flip";
            }
    return r;
}

Board::Response Board::executeWriteLba(const Cbw &cbw, uint64_t lba, uint32_t count, const std::vector<uint8_t> &out)
{
    Response r;
    if (cbw.cbLength == 13) {
        uint32_t parity = 0x55AA;
        for (size_t i = 0; i + 4 <= out.size(); i += 4)
            parity += le32(&out[i]);
        if (parity != le32(&cbw.cb[9])) {
            r.status = 2;
            r.note = "failed=parity";
            return r;
        }
    }
    if (lba >= kVendorStorageBase && lba <= kVendorStorageBase + 0xFF) {
        uint16_t id = static_cast<uint16_t>(lba - kVendorStorageBase);
        if (!(m_config.capability[0] & 0x02) || out.size() < 8) {
            r.status = 1;
            r.note = "failed=no-vendor-storage";
            return r;
        }
        uint16_t size = le16(&out[4]);
        if (le16(&out[0]) != id || size > out.size() - 8) {
            r.status = 1;
            r.note = "failed=bad-vendor-item";
            return r;
        }
        std::vector<uint8_t> data(out.begin() + 8, out.begin() + 8 + size);
        bool replaced = false;
        for (auto &item : m_vendorItems)
            if (item.first == id) {
                item.second = data;
                replaced = true;
            }
        if (!replaced)
            m_vendorItems.emplace_back(id, data);
        r.note = fmt("vendor-item=%u size=%u", id, size);
        return r;
    }
    if (lba == kLoaderCheckLba) {
        if (count != 1) {
            r.status = 1;
            r.note = "failed=check-block";
            return r;
        }
        m_checkBlock.assign(out.begin(), out.begin() + 512);
        m_checkPassed = std::any_of(out.begin(), out.begin() + 256, [](uint8_t b) { return b != 0; });
        r.note = m_checkPassed ? "check=accepted" : "check=rejected";
        return r;
    }
    if (!m_storages[m_current]->writeLba(lba, count, out.data())) {
        r.status = 1;
        r.note = "failed=range";
    }
    return r;
}

Board::Response Board::executeEfuse(const Cbw &cbw, const std::vector<uint8_t> &out)
{
    Response r;
    const uint8_t *cb = cbw.cb.data();
    uint8_t mode = cb[1];
    uint16_t length = be16(cb + 7);
    bool read = cb[0] == 0x24;
    if (read && mode == 2) {
        r.status = m_config.secure ? 1 : 0;
        r.note = m_config.secure ? "secure" : "normal";
        return r;
    }
    if (mode > 1) {
        r.status = 1;
        r.data.assign(read ? length : 0, 0);
        r.note = "failed=mode";
        return r;
    }
    uint32_t offset = read ? (mode == 0 ? 0 : be32(cb + 2)) : (mode == 0 ? be16(cb + 13) : be32(cb + 2));
    if ((mode == 0 && be32(cb + 2) != 0) || offset > m_efuse.size() || length > m_efuse.size() - offset) {
        r.status = 1;
        r.data.assign(read ? length : 0, 0);
        r.note = "failed=range";
        return r;
    }
    if (read) {
        r.data.assign(m_efuse.begin() + offset, m_efuse.begin() + offset + length);
    } else {
        // Fuses only ever blow: bits can be set, never cleared.
        for (uint16_t i = 0; i < length; ++i)
            m_efuse[offset + i] |= out[i];
    }
    return r;
}

Board::Response Board::executeReset(uint8_t subCode)
{
    Response r;
    switch (subCode) {
    case 0:
    case 4:
    case 5: {
        BoardMode next = hasValidIdBlock() ? BoardMode::Loader : BoardMode::MaskRom;
        r.note = std::string("reset=") + board_mode_name(next);
        scheduleReenumeration(next, false, m_config.unplugMs);
        return r;
    }
    case 1: r.note = "reset-flag"; return r;
    case 2:
        r.note = "power-off";
        scheduleReenumeration(BoardMode::Off, false, m_config.unplugMs);
        return r;
    case 3:
        r.note = "reset=maskrom";
        scheduleReenumeration(BoardMode::MaskRom, false, m_config.unplugMs);
        return r;
    case 6:
        r.note = "reset=loader";
        scheduleReenumeration(BoardMode::Loader, false, m_config.unplugMs);
        return r;
    }
    r.status = 1;
    r.note = "failed=sub-code";
    return r;
}

bool Board::hasValidIdBlock()
{
    auto validHeader = [](uint8_t *sectors /* 3 × 512 */) {
        uint8_t s0[512], s2[512];
        memcpy(s0, sectors, 512);
        memcpy(s2, sectors + 1024, 512);
        device_rc4(s0, 512);
        device_rc4(s2, 512);
        return le32(s0) == 0x0FF0AA55 && memcmp(sectors + 512 + 10, "QX28", 4) == 0 &&
               le16(s2 + 494) == device_crc16_xmodem(s0, 512) &&
               le16(s2 + 496) == device_crc16_xmodem(sectors + 512, 512);
    };
    bool newIdb = m_config.capability[1] & 0x01;
    for (auto &storage : m_storages) {
        uint8_t buffer[3 * 528];
        if (storage->isRawNand()) {
            for (uint32_t block = 0; block < 50 && block < storage->blocksPerChip(); ++block) {
                uint32_t first = block * storage->config().blockSectors;
                uint8_t sectors[3 * 512];
                if (!storage->readSectors(first, 3, 528, buffer))
                    continue;
                for (int i = 0; i < 3; ++i)
                    memcpy(sectors + i * 512, buffer + i * 528, 512);
                if (validHeader(sectors))
                    return true;
            }
            continue;
        }
        uint32_t blockSectors = storage->config().blockSectors;
        const uint64_t places[] = {64, 1088, 2112, 3136, 4160, blockSectors, 2ull * blockSectors};
        for (uint64_t lba : places) {
            if (!storage->readLba(lba, 3, buffer))
                continue;
            if (validHeader(buffer))
                return true;
            if (newIdb && lba == 64) {
                bool blank0 = std::all_of(buffer, buffer + 512, [](uint8_t b) { return b == 0; });
                bool blankF = std::all_of(buffer, buffer + 512, [](uint8_t b) { return b == 0xFF; });
                if (!blank0 && !blankF)
                    return true;
            }
        }
    }
    return false;
}

}  // namespace vdev
