// Finds and classifies the program's USB devices and waits for them to come back.
#pragma once
#include <cstdint>
#include <vector>

#include "Property.hpp"
#include "QXTypes.hpp"

class CQXLog;

class CQXScan {
public:
    CQXScan(int mscTimeout, int qxusbTimeout);
    ~CQXScan();
    CQXScan(const CQXScan &) = delete;
    CQXScan &operator=(const CQXScan &) = delete;

    property<CQXScan, int, 3> MscTimeout;
    property<CQXScan, int, 3> QxusbTimeout;
    property<CQXScan, int, 1> DeviceCount;

    void InitIdTables(uint16_t mscVid, uint16_t mscPid);
    void AddQxusbId(uint16_t vid, uint16_t pid, uint16_t refVid, uint16_t refPid);
    int Search(uint32_t mask);
    bool GetDevice(int index, STRUCT_QXUSB_DEVICE &device);
    void PrintDevices();

private:
    int GetMscTimeout() { return m_mscTimeout; }
    void SetMscTimeout(int value) { m_mscTimeout = value; }
    int GetQxusbTimeout() { return m_qxusbTimeout; }
    void SetQxusbTimeout(int value) { m_qxusbTimeout = value; }
    int GetDeviceCount() { return static_cast<int>(m_devices.size()); }

    int m_mscTimeout;
    int m_qxusbTimeout;
    std::vector<STRUCT_QXUSB_DEVICE> m_devices;
};

// Builds a scanner the way every part of the program does, with the configured extra IDs.
CQXScan *create_configured_scanner();
