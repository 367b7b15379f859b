/*
 * Implements UsbApi over virtual boards held in the same process. The libusb_device and
 * libusb_device_handle pointers handed out are Device and Handle objects, and they are accepted
 * back only if found in m_devices or m_handles. A Device records one generation of a board, so
 * after the board re-enumerates, old devices and handles no longer reach it through live().
 * Virtual time m_nowMs moves only in advanceMs, which is called by the installed clock's sleep and
 * by waiting bulk reads. Most entry points first call advanceBoards so that boards apply events
 * that are due.
 */
#include "vdev/InProcessUsb.hpp"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.hpp"

namespace vdev {

namespace {
// The static clock callbacks take no instance, so they reach the object through this pointer. The
// constructor sets it and the destructor clears it.
InProcessUsb *g_active = nullptr;
// Virtual wall clock: a fixed epoch plus virtual milliseconds.
constexpr time_t kEpoch = 1800000000;

// Nak becomes a time-out and Invalid becomes an I/O error. A status outside the switch yields
// LIBUSB_ERROR_OTHER.
int to_libusb(XferStatus status)
{
    switch (status) {
    case XferStatus::Ok: return LIBUSB_SUCCESS;
    case XferStatus::Stall: return LIBUSB_ERROR_PIPE;
    case XferStatus::Nak: return LIBUSB_ERROR_TIMEOUT;
    case XferStatus::NoDevice: return LIBUSB_ERROR_NO_DEVICE;
    case XferStatus::Busy: return LIBUSB_ERROR_BUSY;
    case XferStatus::Invalid: return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}
}  // namespace

// Holds the storage that the returned libusb_config_descriptor points into, so those pointers stay
// valid while the block sits in m_configs.
struct InProcessUsb::ConfigBlock {
    libusb_config_descriptor config{};
    libusb_interface interface{};
    libusb_interface_descriptor setting{};
    std::vector<libusb_endpoint_descriptor> endpoints;
};

InProcessUsb::InProcessUsb()
{
    // Installs its clock and itself as the USB binding, keeping the previous ones for the
    // destructor to restore.
    g_active = this;
    m_clock.sleepMs = &InProcessUsb::virtualSleep;
    m_clock.nowSeconds = &InProcessUsb::virtualNow;
    m_previousClock = set_host_clock(&m_clock);
    m_previousApi = set_usb_api(this);
}

InProcessUsb::~InProcessUsb()
{
    // If the previous binding was this object, nullptr is restored rather than a pointer to the
    // object being destroyed. Devices and handles the product never released are deleted here.
    set_usb_api(m_previousApi == this ? nullptr : m_previousApi);
    set_host_clock(m_previousClock);
    for (Handle *h : m_handles)
        delete h;
    for (Device *d : m_devices)
        delete d;
    g_active = nullptr;
}

// Sleeping advances the active instance's virtual time; with no instance it does nothing.
void InProcessUsb::virtualSleep(unsigned int ms)
{
    if (g_active)
        g_active->advanceMs(ms);
}

time_t InProcessUsb::virtualNow()
{
    // Only whole virtual seconds count: at m_nowMs 2500 this returns kEpoch + 2.
    return g_active ? kEpoch + static_cast<time_t>(g_active->m_nowMs / 1000) : kEpoch;
}

Board *InProcessUsb::addBoard(const std::string &spec, std::string &error)
{
    BoardConfig config;
    if (!parse_board_spec(spec, config, error))
        return nullptr;
    return addBoard(config, error);
}

Board *InProcessUsb::addBoard(const BoardConfig &input, std::string &error)
{
    BoardConfig config = input;
    if (!finish_board_config(config, error))
        return nullptr;
    // A repeated port or name is refused, and the message names the port in both cases.
    for (const auto &other : m_boards)
        if (other->config().port == config.port || other->name() == config.name) {
            error = "two boards on port " + config.port;
            return nullptr;
        }
    // The lambda lets each board read the virtual clock.
    auto board = Board::create(config, &m_trace, [this] { return m_nowMs; }, error);
    if (!board)
        return nullptr;
    m_boards.push_back(std::move(board));
    return m_boards.back().get();
}

void InProcessUsb::advanceBoards()
{
    for (auto &board : m_boards)
        board->advance();
}

// A negative ms counts as 0. Example: now 100, ms 500, board events at 250 and 400. Time becomes
// 250 and boards advance, then 400 and they advance again. No event falls at or before 600, so
// time is set to 600 and boards advance once more.
void InProcessUsb::advanceMs(int64_t ms)
{
    int64_t target = m_nowMs + std::max<int64_t>(ms, 0);
    // Step through the boards' events in order so each sees its own time.
    while (true) {
        int64_t next = -1;
        for (auto &board : m_boards) {
            int64_t at = board->nextEventMs();
            if (at >= 0 && (next < 0 || at < next))
                next = at;
        }
        if (next < 0 || next > target)
            break;
        // std::max keeps an event that is already overdue from moving the clock back.
        m_nowMs = std::max(m_nowMs, next);
        advanceBoards();
    }
    m_nowMs = target;
    advanceBoards();
}

// Accepts the pointer only if this object allocated it and has not freed it; anything else gives
// nullptr.
InProcessUsb::Device *InProcessUsb::device(libusb_device *dev) const
{
    auto *d = reinterpret_cast<Device *>(dev);
    return m_devices.count(d) ? d : nullptr;
}

InProcessUsb::Handle *InProcessUsb::handle(libusb_device_handle *h) const
{
    auto *p = reinterpret_cast<Handle *>(h);
    return m_handles.count(p) ? p : nullptr;
}

// Boards advance before the check, so a due detach or re-enumeration is seen. A handle from an
// older generation gets nullptr.
Board *InProcessUsb::live(Handle *h)
{
    advanceBoards();
    if (!h)
        return nullptr;
    Board *board = h->device->board;
    return board->attached() && board->generation() == h->device->generation ? board : nullptr;
}

int InProcessUsb::init()
{
    ++m_initCount;
    return LIBUSB_SUCCESS;
}

void InProcessUsb::exit()
{
    if (m_initCount > 0)
        --m_initCount;
}

// Reuses the Device of a board's current generation and adds one reference per listing, so
// repeated listings return the same pointer. A new generation gets a new Device with one
// reference. Detached boards are left out.
ssize_t InProcessUsb::get_device_list(libusb_device ***list)
{
    advanceBoards();
    std::vector<Device *> found;
    for (auto &board : m_boards) {
        if (!board->attached())
            continue;
        Device *existing = nullptr;
        for (Device *d : m_devices)
            if (d->board == board.get() && d->generation == board->generation())
                existing = d;
        if (existing) {
            ++existing->refs;
            found.push_back(existing);
            continue;
        }
        auto *d = new Device{board.get(),
                             board->generation(),
                             1,
                             board->deviceDescriptor(),
                             board->configDescriptor(),
                             board->bus(),
                             board->ports(),
                             static_cast<int>(board->speed())};
        m_devices.insert(d);
        found.push_back(d);
    }
    // The array is terminated by nullptr, which free_device_list relies on to find its end.
    auto **array = new libusb_device *[found.size() + 1];
    for (size_t i = 0; i < found.size(); ++i)
        array[i] = reinterpret_cast<libusb_device *>(found[i]);
    array[found.size()] = nullptr;
    *list = array;
    return static_cast<ssize_t>(found.size());
}

// With unrefDevices set, drops the reference each listing added. A Device left with no references
// is deleted.
void InProcessUsb::free_device_list(libusb_device **list, int unrefDevices)
{
    if (!list)
        return;
    if (unrefDevices)
        for (size_t i = 0; list[i]; ++i)
            unref_device(list[i]);
    delete[] list;
}

int InProcessUsb::get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc)
{
    Device *d = device(dev);
    // Only the 18-byte standard device descriptor is decoded, with 16-bit fields little-endian.
    if (!d || d->deviceDescriptor.size() != 18)
        return LIBUSB_ERROR_INVALID_PARAM;
    const uint8_t *p = d->deviceDescriptor.data();
    desc->bLength = p[0];
    desc->bDescriptorType = p[1];
    desc->bcdUSB = get_le16(p + 2);
    desc->bDeviceClass = p[4];
    desc->bDeviceSubClass = p[5];
    desc->bDeviceProtocol = p[6];
    desc->bMaxPacketSize0 = p[7];
    desc->idVendor = get_le16(p + 8);
    desc->idProduct = get_le16(p + 10);
    desc->bcdDevice = get_le16(p + 12);
    desc->iManufacturer = p[14];
    desc->iProduct = p[15];
    desc->iSerialNumber = p[16];
    desc->bNumConfigurations = p[17];
    return LIBUSB_SUCCESS;
}

int InProcessUsb::get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config)
{
    Device *d = device(dev);
    if (!d)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t> &raw = d->configDescriptor;
    // The layout is flat: 9 configuration bytes, 9 interface bytes, then 7-byte endpoint
    // descriptors. One interface with one alternate setting is modelled, and a trailing piece
    // shorter than 7 bytes is ignored.
    if (raw.size() < 18)
        return LIBUSB_ERROR_IO;
    auto block = std::make_unique<ConfigBlock>();
    libusb_config_descriptor &c = block->config;
    c.bLength = raw[0];
    c.bDescriptorType = raw[1];
    c.wTotalLength = static_cast<uint16_t>(raw[2] | raw[3] << 8);
    c.bNumInterfaces = raw[4];
    c.bConfigurationValue = raw[5];
    c.iConfiguration = raw[6];
    c.bmAttributes = raw[7];
    c.MaxPower = raw[8];
    libusb_interface_descriptor &s = block->setting;
    s.bLength = raw[9];
    s.bDescriptorType = raw[10];
    s.bInterfaceNumber = raw[11];
    s.bAlternateSetting = raw[12];
    s.bNumEndpoints = raw[13];
    s.bInterfaceClass = raw[14];
    s.bInterfaceSubClass = raw[15];
    s.bInterfaceProtocol = raw[16];
    s.iInterface = raw[17];
    for (size_t offset = 18; offset + 7 <= raw.size(); offset += 7) {
        libusb_endpoint_descriptor e{};
        e.bLength = raw[offset];
        e.bDescriptorType = raw[offset + 1];
        e.bEndpointAddress = raw[offset + 2];
        e.bmAttributes = raw[offset + 3];
        e.wMaxPacketSize = static_cast<uint16_t>(raw[offset + 4] | raw[offset + 5] << 8);
        e.bInterval = raw[offset + 6];
        block->endpoints.push_back(e);
    }
    // Set to the number of endpoints actually parsed, so it matches the endpoint array rather than
    // raw[13].
    s.bNumEndpoints = static_cast<uint8_t>(block->endpoints.size());
    s.endpoint = block->endpoints.empty() ? nullptr : block->endpoints.data();
    block->interface.altsetting = &block->setting;
    block->interface.num_altsetting = 1;
    c.interface = &block->interface;
    *config = &block->config;
    // Keyed by the pointer handed out; free_config_descriptor erases the entry, which frees the
    // block.
    m_configs[&block->config] = std::move(block);
    return LIBUSB_SUCCESS;
}

void InProcessUsb::free_config_descriptor(libusb_config_descriptor *config)
{
    m_configs.erase(config);
}

uint8_t InProcessUsb::get_bus_number(libusb_device *dev)
{
    Device *d = device(dev);
    return d ? d->bus : 0;
}

int InProcessUsb::get_port_numbers(libusb_device *dev, uint8_t *ports, int length)
{
    Device *d = device(dev);
    if (!d || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The caller's buffer must hold every port: ports {1,3} with length 1 gives OVERFLOW.
    if (static_cast<size_t>(length) < d->ports.size())
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(d->ports.begin(), d->ports.end(), ports);
    return static_cast<int>(d->ports.size());
}

int InProcessUsb::get_device_speed(libusb_device *dev)
{
    Device *d = device(dev);
    return d ? d->speed : LIBUSB_SPEED_UNKNOWN;
}

libusb_device *InProcessUsb::ref_device(libusb_device *dev)
{
    if (Device *d = device(dev))
        ++d->refs;
    return dev;
}

// Listings and open handles each hold a reference, so a Device outlives its list while a handle is
// open.
void InProcessUsb::releaseDevice(Device *d)
{
    if (--d->refs <= 0) {
        m_devices.erase(d);
        delete d;
    }
}

void InProcessUsb::unref_device(libusb_device *dev)
{
    if (Device *d = device(dev))
        releaseDevice(d);
}

int InProcessUsb::open(libusb_device *dev, libusb_device_handle **out)
{
    advanceBoards();
    Device *d = device(dev);
    if (!d)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!d->board->attached() || d->board->generation() != d->generation)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!d->board->config().nodeAccess)
        return LIBUSB_ERROR_ACCESS;
    // The handle holds its own reference to the device; close releases it.
    auto *h = new Handle{d, {}};
    ++d->refs;
    m_handles.insert(h);
    *out = reinterpret_cast<libusb_device_handle *>(h);
    return LIBUSB_SUCCESS;
}

void InProcessUsb::close(libusb_device_handle *hp)
{
    Handle *h = handle(hp);
    if (!h)
        return;
    m_handles.erase(h);
    releaseDevice(h->device);
    delete h;
}

int InProcessUsb::get_string_descriptor_ascii(libusb_device_handle *hp, uint8_t index, unsigned char *data,
                                              int length)
{
    Board *board = live(handle(hp));
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    // Index 0 is refused here, so the language table is never read.
    if (index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<uint8_t> raw;
    if (!board->stringDescriptor(index, raw) || raw.size() < 2)
        return LIBUSB_ERROR_PIPE;
    int n = 0;
    // Reads UTF-16LE pairs after the 2-byte header. The low byte is kept only when the high byte
    // is 0 and the low byte is below 0x80; otherwise '?' is written. Output stops at length-1
    // characters so the 0 fits: length 4 with "ABCD" gives "ABC" and returns 3.
    for (size_t i = 2; i + 1 < raw.size() && n < length - 1; i += 2)
        data[n++] = raw[i + 1] == 0 && raw[i] < 0x80 ? raw[i] : '?';
    data[n] = 0;
    return n;
}

int InProcessUsb::kernel_driver_active(libusb_device_handle *hp, int interfaceNumber)
{
    Board *board = live(handle(hp));
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!board->hasInterface(interfaceNumber))
        return LIBUSB_ERROR_NOT_FOUND;
    return board->kernelDriverActive(interfaceNumber) ? 1 : 0;
}

int InProcessUsb::detach_kernel_driver(libusb_device_handle *hp, int interfaceNumber)
{
    Board *board = live(handle(hp));
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    return board->detachKernelDriver(interfaceNumber) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int InProcessUsb::claim_interface(libusb_device_handle *hp, int interfaceNumber)
{
    Handle *h = handle(hp);
    Board *board = live(h);
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!board->hasInterface(interfaceNumber))
        return LIBUSB_ERROR_NOT_FOUND;
    // Claims are refused while the kernel driver is active, and they are recorded per handle.
    if (board->kernelDriverActive(interfaceNumber))
        return LIBUSB_ERROR_BUSY;
    h->claimed.insert(interfaceNumber);
    return LIBUSB_SUCCESS;
}

int InProcessUsb::release_interface(libusb_device_handle *hp, int interfaceNumber)
{
    Handle *h = handle(hp);
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The claim is dropped even if the board is gone; NO_DEVICE is reported only after the erase.
    if (!h->claimed.erase(interfaceNumber))
        return LIBUSB_ERROR_NOT_FOUND;
    return live(h) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int InProcessUsb::bulk_transfer(libusb_device_handle *hp, unsigned char endpoint, unsigned char *data, int length,
                                int *transferred, unsigned int timeoutMs)
{
    // Counted before any check, so refused calls are included.
    ++m_transfers;
    if (transferred)
        *transferred = 0;
    Handle *h = handle(hp);
    Board *board = live(h);
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    XferResult result;
    if (endpoint & 0x80) {
        // A time-out of 0 means 60000 virtual ms. IN endpoints (bit 7) wait in virtual time while
        // the board answers Nak. Example: now 1000, time-out 500, next event at 1200. Time
        // advances to 1200 and the read is retried. If the answer is still Nak and no event comes
        // before 1500, time moves to 1500 and TIMEOUT is returned.
        int64_t deadline = m_nowMs + (timeoutMs ? timeoutMs : 60000);
        while (true) {
            result = board->bulkIn(endpoint, data, static_cast<size_t>(length));
            if (result.status != XferStatus::Nak)
                break;
            // The board has nothing to send: wait in virtual time for a change or the time-out.
            int64_t next = board->nextEventMs();
            if (next < 0 || next >= deadline) {
                advanceMs(deadline - m_nowMs);
                // The board may have detached or re-enumerated while time passed, which is
                // reported as NO_DEVICE instead of a time-out.
                if (!live(h))
                    return LIBUSB_ERROR_NO_DEVICE;
                return LIBUSB_ERROR_TIMEOUT;
            }
            advanceMs(next - m_nowMs);
            if (!live(h))
                return LIBUSB_ERROR_NO_DEVICE;
        }
    } else {
        result = board->bulkOut(endpoint, data, static_cast<size_t>(length));
    }
    // The length the board moved is reported even when the status is not Ok.
    if (transferred)
        *transferred = static_cast<int>(result.length);
    return to_libusb(result.status);
}

int InProcessUsb::control_transfer(libusb_device_handle *hp, uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, unsigned char *data, uint16_t length, unsigned int)
{
    ++m_transfers;
    // The time-out is ignored. On success the byte count is returned instead of a status.
    Board *board = live(handle(hp));
    if (!board)
        return LIBUSB_ERROR_NO_DEVICE;
    if (length > 0 && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    SetupPacket setup{requestType, request, value, index, length};
    XferResult result = board->control(setup, data);
    if (result.status != XferStatus::Ok)
        return to_libusb(result.status);
    return static_cast<int>(result.length);
}

int InProcessUsb::reset_device(libusb_device_handle *hp)
{
    Board *board = live(handle(hp));
    // A handle whose board is gone gives NOT_FOUND here, not NO_DEVICE.
    if (!board)
        return LIBUSB_ERROR_NOT_FOUND;
    board->portReset();
    return LIBUSB_SUCCESS;
}

}  // namespace vdev
