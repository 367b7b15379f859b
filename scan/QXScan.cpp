// Placeholder scanner until enumeration is built: it finds no device.
#include "scan/QXScan.hpp"

#include "app/Config.hpp"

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

CQXScan::~CQXScan() = default;

void CQXScan::InitIdTables(uint16_t, uint16_t) {}
void CQXScan::AddQxusbId(uint16_t, uint16_t, uint16_t, uint16_t) {}
int CQXScan::Search(uint32_t)
{
    m_devices.clear();
    return 0;
}

bool CQXScan::GetDevice(int index, STRUCT_QXUSB_DEVICE &device)
{
    if (index < 0 || index >= static_cast<int>(m_devices.size()))
        return false;
    device = m_devices[static_cast<size_t>(index)];
    return true;
}

void CQXScan::PrintDevices() {}

CQXScan *create_configured_scanner()
{
    const ProcessSettings &settings = process_settings();
    CQXScan *scanner = new CQXScan(30, 5);
    scanner->InitIdTables(settings.mscId[0], settings.mscId[1]);
    scanner->AddQxusbId(settings.qxusbId[0], settings.qxusbId[1], settings.qxusbId[2], settings.qxusbId[3]);
    return scanner;
}
