// Virtual boards in-process, with a pass-through recorder of the interface-level calls the
// transport makes (claim, detach, release...), which the wire trace does not show.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/UsbApi.hpp"
#include "scan/QXScan.hpp"
#include "support/BoardFixture.hpp"
#include "support/ForwardingUsb.hpp"

// Every override records a short name, with the interface number where one is passed, and forwards
// unchanged, so return values stay the virtual board's.
class RecordingUsb final : public testsupport::ForwardingUsb {
public:
    using ForwardingUsb::ForwardingUsb;
    // Never cleared by the recorder itself; tests clear it before the steps they check.
    std::vector<std::string> calls;

    int open(libusb_device *dev, libusb_device_handle **handle) override
    {
        calls.push_back("open");
        return ForwardingUsb::open(dev, handle);
    }
    void close(libusb_device_handle *handle) override
    {
        calls.push_back("close");
        ForwardingUsb::close(handle);
    }
    int kernel_driver_active(libusb_device_handle *handle, int interfaceNumber) override
    {
        calls.push_back("kernel_driver_active " + std::to_string(interfaceNumber));
        return ForwardingUsb::kernel_driver_active(handle, interfaceNumber);
    }
    int detach_kernel_driver(libusb_device_handle *handle, int interfaceNumber) override
    {
        calls.push_back("detach " + std::to_string(interfaceNumber));
        return ForwardingUsb::detach_kernel_driver(handle, interfaceNumber);
    }
    int claim_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        calls.push_back("claim " + std::to_string(interfaceNumber));
        return ForwardingUsb::claim_interface(handle, interfaceNumber);
    }
    int release_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        calls.push_back("release " + std::to_string(interfaceNumber));
        return ForwardingUsb::release_interface(handle, interfaceNumber);
    }
    int reset_device(libusb_device_handle *handle) override
    {
        calls.push_back("reset");
        return ForwardingUsb::reset_device(handle);
    }
};

class VirtualBus : public ::testing::Test, protected testsupport::BoardBus {
protected:
    // The recorder becomes the process-wide USB API for the test and the destructor restores the
    // previous one, so no later test uses a recorder whose bus is gone.
    VirtualBus() : recorder(usb) { previous = set_usb_api(&recorder); }
    ~VirtualBus() override { set_usb_api(previous); }

    vdev::Board &Add(const std::string &spec) { return add(spec); }

    // The scanner's record of the device at a location (fails the test when absent).
    STRUCT_QXUSB_DEVICE Record(uint32_t locationId)
    {
        // Each call runs a fresh search, which releases the devices of any earlier search.
        scanner.Search(7);
        STRUCT_QXUSB_DEVICE record{};
        // GetDevice returns false past the last record, which ends the loop.
        for (int i = 0; scanner.GetDevice(i, record); ++i)
            if (record.locationId == locationId)
                return record;
        ADD_FAILURE() << "no device at " << std::hex << locationId;
        // On a miss the test is marked failed but goes on with a zeroed record.
        return STRUCT_QXUSB_DEVICE{};
    }

    // Trace lines of the command wrappers, without the board name.
    std::vector<std::string> CbwLines()
    {
        std::vector<std::string> out;
        for (const std::string &line : usb.trace().lines()) {
            // Keeps the text from "cbw" onwards, dropping the board name and the space before it.
            size_t at = line.find(" cbw ");
            if (at != std::string::npos)
                out.push_back(line.substr(at + 1));
        }
        return out;
    }
    std::vector<std::string> Matching(const std::vector<std::string> &fragments)
    {
        return usb.trace().matching(fragments);
    }

    RecordingUsb recorder;
    UsbApi *previous = nullptr;
    CQXScan scanner{30, 5};
    // Declared after scanner, so its constructor runs InitIdTables on a built scanner before any
    // test body.
    struct InitTables {
        explicit InitTables(CQXScan &s) { s.InitIdTables(0, 0); }
    } tables{scanner};
};
