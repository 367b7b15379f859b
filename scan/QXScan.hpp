// Finds and classifies the program's USB devices and waits for them to come back.
#pragma once
#include <cstdint>
#include <vector>

#include "Property.hpp"
#include "QXTypes.hpp"

class CQXLog;
struct libusb_device;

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
    // Appends a record (holding one device reference) for every USB device on the system.
    void EnumerateUsbDevice(std::vector<STRUCT_QXUSB_DEVICE> &list, int &count);
    bool LookupDownloadType(uint16_t vid, uint16_t pid, ENUM_QXDEVICE_TYPE &deviceType) const;
    // True for IDs of either table (or the maker's download-mode fallback).
    bool IsOwnDevice(uint16_t vid, uint16_t pid) const;
    int Search(uint32_t mask);
    bool GetDevice(int index, STRUCT_QXUSB_DEVICE &device);

    // Wait until the device reappears at the record's location (or with its serial number) in
    // the given mode, seen in 8 consecutive polls; the record is updated when found. The record
    // borrows the device reference the wait takes; the scanner releases it when it goes.
    bool WaitForDevice(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid = 0, uint16_t pid = 0);
    bool WaitForDeviceBySerial(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid = 0, uint16_t pid = 0);

private:
    struct DownloadIdRow {
        uint16_t vendorId;
        uint16_t productId;
        ENUM_QXDEVICE_TYPE deviceType;
    };
    struct MscIdRow {
        uint16_t vendorId;
        uint16_t productId;
    };

    int GetMscTimeout() { return m_mscTimeout; }
    void SetMscTimeout(int value) { m_mscTimeout = value; }
    int GetQxusbTimeout() { return m_qxusbTimeout; }
    void SetQxusbTimeout(int value) { m_qxusbTimeout = value; }
    int GetDeviceCount() { return static_cast<int>(m_devices.size()); }

    bool InMscTable(uint16_t vid, uint16_t pid) const;
    // Drops the records that match, releasing their references.
    template <typename Predicate> void RemoveDevices(Predicate drop);
    static void ReleaseAll(std::vector<STRUCT_QXUSB_DEVICE> &list);
    bool WaitLoop(STRUCT_QXUSB_DEVICE &device, ENUM_QXUSB_TYPE mode, uint16_t vid, uint16_t pid, bool bySerial);

    int m_mscTimeout;
    int m_qxusbTimeout;
    std::vector<STRUCT_QXUSB_DEVICE> m_devices;
    // References taken by waits, lent to the records they updated.
    std::vector<libusb_device *> m_waitReferences;
    std::vector<DownloadIdRow> m_downloadIds;
    std::vector<MscIdRow> m_mscIds;
};

// The kernel's name of a port path ("1-3.2"), empty without ports; 7 ports of 3 digits fit.
void format_usb_path(uint8_t bus, const uint8_t *ports, int depth, char (&path)[32]);

// Builds a scanner the way every part of the program does, with the configured extra IDs.
CQXScan *create_configured_scanner();
