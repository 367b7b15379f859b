// Enumeration and classification of the program's USB devices.
#include "scan/QXScan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QXConstants.hpp"
#include "base/Config.hpp"
#include "comm/UsbApi.hpp"

// Binds the three properties to this scanner's getters and setters; DeviceCount gets no setter.
CQXScan::CQXScan(int mscTimeout, int qxusbTimeout) : m_mscTimeout(mscTimeout), m_qxusbTimeout(qxusbTimeout)
{
    MscTimeout.setContainer(this);
    MscTimeout.getter(&CQXScan::GetMscTimeout);
    MscTimeout.setter(&CQXScan::SetMscTimeout);
    QxusbTimeout.setContainer(this);
    QxusbTimeout.getter(&CQXScan::GetQxusbTimeout);
    QxusbTimeout.setter(&CQXScan::SetQxusbTimeout);
    DeviceCount.setContainer(this);
    DeviceCount.getter(&CQXScan::GetDeviceCount);
}

// Releases each libusb reference the scanner holds: those of the listed devices and those in
// m_waitReferences.
CQXScan::~CQXScan()
{
    ReleaseAll(m_devices);
    for (libusb_device *reference : m_waitReferences)
        usb_api().unref_device(reference);
}

void CQXScan::ReleaseAll(std::vector<STRUCT_QXUSB_DEVICE> &list)
{
    for (STRUCT_QXUSB_DEVICE &record : list)
        if (record.usbDevice)
            usb_api().unref_device(record.usbDevice);
    list.clear();
}

// Compacts in place, keeping order. A dropped entry's reference is released before its slot is
// overwritten; kept entries move forward with theirs, so each reference is released once.
template <typename Predicate> void CQXScan::RemoveDevices(Predicate drop)
{
    auto kept = m_devices.begin();
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (drop(*it)) {
            if (it->usbDevice)
                usb_api().unref_device(it->usbDevice);
        } else {
            *kept++ = *it;
        }
    }
    m_devices.erase(kept, m_devices.end());
}

void CQXScan::InitIdTables(uint16_t mscVid, uint16_t mscPid)
{
    m_downloadIds.clear();
    for (const QX_DOWNLOAD_ID_ROW &row : QX_DOWNLOAD_ID_ROWS)
        m_downloadIds.push_back({row.vendorId, row.productId, row.deviceType});
    m_mscIds.clear();
    for (const QX_MSC_ID_ROW &row : QX_MSC_ID_ROWS)
        m_mscIds.push_back({row.vendorId, row.productId});
    // The configured mass-storage pair is added only when it is not 0:0 and not listed yet;
    // calling again rebuilds both tables from the built-in rows.
    if ((mscVid != 0 || mscPid != 0) && !InMscTable(mscVid, mscPid))
        m_mscIds.push_back({mscVid, mscPid});
}

void CQXScan::AddQxusbId(uint16_t vid, uint16_t pid, uint16_t refVid, uint16_t refPid)
{
    // Nothing is added when any ID is 0 or the reference pair is not in the download table; the
    // new pair takes the reference pair's device type.
    if (vid == 0 || pid == 0 || refVid == 0 || refPid == 0)
        return;
    for (const DownloadIdRow &row : m_downloadIds) {
        if (row.vendorId == refVid && row.productId == refPid) {
            m_downloadIds.push_back({vid, pid, row.deviceType});
            return;
        }
    }
}

bool CQXScan::InMscTable(uint16_t vid, uint16_t pid) const
{
    return std::any_of(m_mscIds.begin(), m_mscIds.end(),
                       [&](const MscIdRow &row) { return row.vendorId == vid && row.productId == pid; });
}

bool CQXScan::IsOwnDevice(uint16_t vid, uint16_t pid) const
{
    ENUM_QXDEVICE_TYPE type{};
    return InMscTable(vid, pid) || LookupDownloadType(vid, pid, type);
}

bool CQXScan::LookupDownloadType(uint16_t vid, uint16_t pid, ENUM_QXDEVICE_TYPE &deviceType) const
{
    for (const DownloadIdRow &row : m_downloadIds) {
        if (row.vendorId == vid && row.productId == pid) {
            deviceType = row.deviceType;
            return true;
        }
    }
    // After the table, any product ID from 0x0100 up under QX_MAKER_VENDOR_ID also counts as
    // download mode, with type 0.
    if (vid == QX_MAKER_VENDOR_ID && pid >= 0x0100) {
        deviceType = 0;
        return true;
    }
    return false;
}

void CQXScan::EnumerateUsbDevice(std::vector<STRUCT_QXUSB_DEVICE> &list, int &count)
{
    UsbApi &usb = usb_api();
    libusb_device **devices = nullptr;
    ssize_t total = usb.get_device_list(&devices);
    if (total < 0 || !devices)
        return;
    // Stops at the first null entry. A descriptor failure ends the scan, keeping the devices found
    // so far.
    for (ssize_t i = 0; i < total && devices[i]; ++i) {
        libusb_device *dev = devices[i];
        libusb_device_descriptor descriptor{};
        if (usb.get_device_descriptor(dev, &descriptor) != 0)
            break;
        STRUCT_QXUSB_DEVICE record{};
        record.vendorId = descriptor.idVendor;
        record.productId = descriptor.idProduct;
        record.bcdUsb = descriptor.bcdUSB;
        record.usbType = QXUSB_NONE;
        record.deviceType = 0;
        record.usbSpeed = USB_SPEED_HIGH;

        uint8_t bus = usb.get_bus_number(dev);
        // Four bits of the bus, then four per port: bus 1 with ports 3 and 2 gives 0x132. Only the
        // low four bits of the bus and of each port are kept.
        uint32_t location = bus & 0x0F;
        uint8_t ports[7] = {0};
        int depth = usb.get_port_numbers(dev, ports, static_cast<int>(sizeof(ports)));
        for (int p = 0; p < depth && p < static_cast<int>(sizeof(ports)); ++p)
            location = (location << 4) + (ports[p] & 0x0F);
        record.locationId = location;
        format_usb_path(bus, ports, depth, record.usbPath);

        int speed = usb.get_device_speed(dev);
        if (speed == LIBUSB_SPEED_LOW)
            record.usbSpeed = USB_SPEED_LOW;
        else if (speed == LIBUSB_SPEED_FULL)
            record.usbSpeed = USB_SPEED_FULL;
        else if (speed == LIBUSB_SPEED_HIGH)
            record.usbSpeed = USB_SPEED_HIGH;
        else if (speed >= LIBUSB_SPEED_SUPER)
            record.usbSpeed = USB_SPEED_SUPER;

        // The serial is read only when the device names a string index and opens. Otherwise the
        // field stays empty. Longer text is cut to the field size minus one.
        if (descriptor.iSerialNumber != 0) {
            libusb_device_handle *handle = nullptr;
            if (usb.open(dev, &handle) == 0 && handle) {
                unsigned char text[60] = {0};
                int length = usb.get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                             static_cast<int>(sizeof(text)));
                usb.close(handle);
                if (length > 0) {
                    size_t kept = std::min<size_t>(static_cast<size_t>(length), sizeof(record.serialNumber) - 1);
                    memcpy(record.serialNumber, text, kept);
                    record.serialNumber[kept] = '\0';
                }
            }
        }
        // Each record takes its own reference, so freeing the list with unref (the 1) leaves the
        // records' devices valid.
        record.usbDevice = usb.ref_device(dev);
        list.push_back(record);
        ++count;
    }
    usb.free_device_list(devices, 1);
}

int CQXScan::Search(uint32_t mask)
{
    // Releases the previous scan's references before listing again.
    ReleaseAll(m_devices);
    int count = 0;
    EnumerateUsbDevice(m_devices, count);

    // Ownership: the mass-storage table wins over the download-mode table and the fallback.
    RemoveDevices([this](STRUCT_QXUSB_DEVICE &record) {
        if (InMscTable(record.vendorId, record.productId)) {
            record.deviceType = 0;
            return false;
        }
        ENUM_QXDEVICE_TYPE type = 0;
        if (LookupDownloadType(record.vendorId, record.productId, type)) {
            record.deviceType = type;
            return false;
        }
        return true;
    });
    if (m_devices.empty())
        return 0;

    ENUM_QXDEVICE_TYPE ignored = 0;
    // bcdUsb's low bit splits download-mode devices: even ones go with QXUSB_MASKROM, odd ones
    // with QXUSB_LOADER.
    if (!(mask & QXUSB_MASKROM)) {
        RemoveDevices([&](const STRUCT_QXUSB_DEVICE &record) {
            return LookupDownloadType(record.vendorId, record.productId, ignored) && !(record.bcdUsb & 1);
        });
        if (m_devices.empty())
            return 0;
    }
    if (!(mask & QXUSB_LOADER)) {
        RemoveDevices([&](const STRUCT_QXUSB_DEVICE &record) {
            return LookupDownloadType(record.vendorId, record.productId, ignored) && (record.bcdUsb & 1);
        });
        if (m_devices.empty())
            return 0;
    }
    if (!(mask & QXUSB_MSC)) {
        RemoveDevices([&](const STRUCT_QXUSB_DEVICE &record) { return InMscTable(record.vendorId, record.productId); });
        if (m_devices.empty())
            return 0;
    }
    // Download devices get type 1 when bcdUsb is even and 2 when it is odd; mass-storage devices
    // get QXUSB_MSC.
    for (STRUCT_QXUSB_DEVICE &record : m_devices)
        record.usbType = InMscTable(record.vendorId, record.productId)
                             ? QXUSB_MSC
                             : static_cast<ENUM_QXUSB_TYPE>((record.bcdUsb & 1) + 1);
    return DeviceCount;
}

bool CQXScan::GetDevice(int index, STRUCT_QXUSB_DEVICE &device)
{
    if (index < 0 || index >= static_cast<int>(m_devices.size()))
        return false;
    // The copy keeps the scanner's usbDevice pointer without a reference of its own. It stays
    // valid only until the next Search or the scanner's destruction.
    device = m_devices[static_cast<size_t>(index)];
    return true;
}

// Writes "bus-port.port..." as is_usb_path reads it: bus 1 with ports 3 and 2 gives "1-3.2". A
// depth of 0 or below leaves the path empty. The loop stops once snprintf has no room left.
void format_usb_path(uint8_t bus, const uint8_t *ports, int depth, char (&path)[32])
{
    memset(path, 0, sizeof path);
    if (depth <= 0)
        return;
    int used = snprintf(path, sizeof path, "%u", bus);
    for (int p = 0; p < depth && p < 7 && used > 0 && static_cast<size_t>(used) < sizeof path; ++p)
        used += snprintf(path + used, sizeof path - static_cast<size_t>(used), "%c%u", p == 0 ? '-' : '.', ports[p]);
}

CQXScan *create_configured_scanner()
{
    const ProcessSettings &settings = process_settings();
    // The caller owns the new scanner; 30 is the mass-storage timeout and 5 the qxusb one.
    CQXScan *scanner = new CQXScan(30, 5);
    scanner->InitIdTables(settings.mscId[0], settings.mscId[1]);
    // Must follow InitIdTables, since AddQxusbId looks its reference pair up in the download table
    // that InitIdTables fills.
    scanner->AddQxusbId(settings.qxusbId[0], settings.qxusbId[1], settings.qxusbId[2], settings.qxusbId[3]);
    return scanner;
}
