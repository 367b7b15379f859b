// Binds the product's USB interface (comm/UsbApi.hpp) to virtual boards in the same process, and
// makes the host clock virtual: sleeps advance virtual time, in which the boards re-enumerate and
// bulk reads that get no answer time out. Transport, scanner and wait tests run fast and
// deterministically on it. One instance at a time; it installs itself on construction and
// restores the previous binding and clock on destruction.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/HostServices.hpp"
#include "comm/UsbApi.hpp"
#include "vdev/model/Board.hpp"
#include "vdev/model/Trace.hpp"

namespace vdev {

class InProcessUsb final : public UsbApi {
public:
    InProcessUsb();
    ~InProcessUsb() override;
    InProcessUsb(const InProcessUsb &) = delete;
    InProcessUsb &operator=(const InProcessUsb &) = delete;

    // Adds a board from a SPEC (see vdev/README.md); nullptr with a message on error.
    Board *addBoard(const std::string &spec, std::string &error);
    Board *addBoard(const BoardConfig &config, std::string &error);
    Board &board(size_t index) { return *m_boards[index]; }
    size_t boardCount() const { return m_boards.size(); }
    Trace &trace() { return m_trace; }

    int64_t nowMs() const { return m_nowMs; }
    // Lets virtual time pass (the boards' scheduled re-enumerations happen).
    void advanceMs(int64_t ms);

    // Leak checks for the product's reference handling.
    size_t liveDeviceCount() const { return m_devices.size(); }
    size_t openHandleCount() const { return m_handles.size(); }
    size_t liveConfigCount() const { return m_configs.size(); }
    // Counts of calls, for tests that a refusal touched nothing.
    size_t transferCount() const { return m_transfers; }

    int init() override;
    void exit() override;
    ssize_t get_device_list(libusb_device ***list) override;
    void free_device_list(libusb_device **list, int unrefDevices) override;
    int get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) override;
    int get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config) override;
    void free_config_descriptor(libusb_config_descriptor *config) override;
    uint8_t get_bus_number(libusb_device *dev) override;
    int get_port_numbers(libusb_device *dev, uint8_t *ports, int length) override;
    int get_device_speed(libusb_device *dev) override;
    libusb_device *ref_device(libusb_device *dev) override;
    void unref_device(libusb_device *dev) override;
    int open(libusb_device *dev, libusb_device_handle **handle) override;
    void close(libusb_device_handle *handle) override;
    int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                    int length) override;
    int kernel_driver_active(libusb_device_handle *handle, int interfaceNumber) override;
    int detach_kernel_driver(libusb_device_handle *handle, int interfaceNumber) override;
    int claim_interface(libusb_device_handle *handle, int interfaceNumber) override;
    int release_interface(libusb_device_handle *handle, int interfaceNumber) override;
    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeoutMs) override;
    int control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length, unsigned int timeoutMs) override;
    int reset_device(libusb_device_handle *handle) override;

private:
    // What libusb knows of a device: a snapshot taken when it was listed.
    struct Device {
        Board *board;
        uint32_t generation;
        int refs;
        std::vector<uint8_t> deviceDescriptor;
        std::vector<uint8_t> configDescriptor;
        uint8_t bus;
        std::vector<uint8_t> ports;
        int speed;
    };
    struct Handle {
        Device *device;
        std::set<int> claimed;
    };
    struct ConfigBlock;

    Device *device(libusb_device *dev) const;
    Handle *handle(libusb_device_handle *h) const;
    // The board behind a handle while it is still the same USB device, else nullptr.
    Board *live(Handle *h);
    void advanceBoards();
    void releaseDevice(Device *d);
    static void virtualSleep(unsigned int ms);
    static time_t virtualNow();

    Trace m_trace;
    std::vector<std::unique_ptr<Board>> m_boards;
    std::set<Device *> m_devices;
    std::set<Handle *> m_handles;
    std::map<libusb_config_descriptor *, std::unique_ptr<ConfigBlock>> m_configs;
    int64_t m_nowMs = 0;
    size_t m_transfers = 0;
    int m_initCount = 0;
    UsbApi *m_previousApi = nullptr;
    const HostClock *m_previousClock = nullptr;
    HostClock m_clock{};
};

}  // namespace vdev
